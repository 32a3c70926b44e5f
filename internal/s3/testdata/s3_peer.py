#!/usr/bin/env python3
"""A small S3-compatible peer for the s3 client's tests: path-style PutObject,
HeadObject, GetObject, DeleteObject and ListObjectsV2 on objects held in
memory, every request's AWS Signature Version 4 checked with its own code, and
each request written to a log as one JSON line.

Keys steer answers: a key holding "etag-upper" gets its MD5 in upper case,
"etag-multipart" a 34-character tag, "etag-wrong" a wrong MD5, "sse-kms" a
wrong MD5 with the SSE-KMS header, "sse-c" the same with the SSE-C header,
"big-error" a 500 with a 70 KiB error document, "not-xml" a 500 in plain text,
"forbidden" a 403, "moved" a 301, "delete-404" a 404 to DELETE; a HEAD of a
key holding "date-rfc850", "date-asctime" or "date-bad" gives its time in that
form (Sunday 6 November 1994, 08:49:37 UTC) or a time that does not parse; a
listing of the prefix "list-not-xml" answers in plain text, of "list-bad-size"
with a size that is no number.

Multipart uploads (CreateMultipartUpload, UploadPart, CompleteMultipartUpload,
AbortMultipartUpload) are kept too; the ids of the open ones are written to
the file --uploads after every change.
"""
import argparse
import email.utils
import hashlib
import hmac
import http.server
import json
import os
import threading
import urllib.parse

EMPTY = hashlib.sha256(b"").hexdigest()


def aws_quote(s):
    return urllib.parse.quote(s, safe="-_.~")


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.objects = {}  # (bucket, key) -> (bytes, md5, mtime)
        self.uploads = {}  # id -> (bucket, key, {number: bytes})
        self.next_upload = 0


def parse_auth(value):
    if not value.startswith("AWS4-HMAC-SHA256 "):
        return None
    fields = {}
    for part in value[len("AWS4-HMAC-SHA256 "):].split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    return fields


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def verify(self, raw_path, raw_query, payload_hash):
        auth = parse_auth(self.headers.get("Authorization", ""))
        if not auth:
            return "no AWS4 authorization"
        cred = auth.get("Credential", "").split("/")
        if len(cred) != 5 or cred[0] != self.server.access or cred[2] != self.server.region or cred[3] != "s3":
            return "bad credential " + auth.get("Credential", "")
        names = auth.get("SignedHeaders", "").split(";")
        for must in ("host", "x-amz-date", "x-amz-content-sha256"):
            if must not in names:
                return "unsigned " + must
        pairs = []
        for pair in raw_query.split("&") if raw_query else []:
            k, _, v = pair.partition("=")
            pairs.append(aws_quote(urllib.parse.unquote(k)) + "=" + aws_quote(urllib.parse.unquote(v)))
        canon_query = "&".join(sorted(pairs))
        lines = []
        for n in names:
            vals = self.headers.get_all(n) or []
            lines.append(n + ":" + ",".join(" ".join(v.split()) for v in vals))
        amz_date = self.headers.get("x-amz-date", "")
        if amz_date[:8] != cred[1]:
            return "date and scope differ"
        canon = "\n".join([self.command, raw_path or "/", canon_query] + lines + ["", ";".join(names), payload_hash])
        scope = "/".join(cred[1:])
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canon.encode()).hexdigest()])
        key = ("AWS4" + self.server.secret).encode()
        for part in (cred[1], cred[2], "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        want = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        if want != auth.get("Signature"):
            return "signature differs; canonical request was " + json.dumps(canon)
        return None

    def send(self, status, body=b"", headers=None):
        self.send_response(status)
        headers = dict(headers or {})
        if self.command != "HEAD" or "Content-Length" not in headers:
            headers.setdefault("Content-Length", str(len(body)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code, message):
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>"
                % (code, message)).encode()
        self.send(status, body, {"Content-Type": "application/xml"})

    def handle_any(self):
        raw_path, _, raw_query = self.path.partition("?")
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        payload_hash = self.headers.get("x-amz-content-sha256", "")
        problem = self.verify(raw_path, raw_query, payload_hash)
        if not problem and self.command == "PUT" and hashlib.sha256(body).hexdigest() != payload_hash:
            problem = "payload hash differs"
        segments = raw_path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(segments[0])
        key = urllib.parse.unquote(segments[1]) if len(segments) > 1 else ""
        query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
        with open(self.server.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": raw_path, "query": raw_query, "key": key,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body_len": len(body), "problem": problem}) + "\n")
        if problem:
            return self.error(403, "SignatureDoesNotMatch", problem)
        store = self.server.store
        if "forbidden" in key:
            return self.error(403, "AccessDenied", "Access Denied")
        if "moved" in key:
            return self.send(301, b"", {"Location": "http://127.0.0.1:1/elsewhere"})
        if "big-error" in key:
            pad = "x" * (70 * 1024)
            return self.send(500, ("<Error><Code>InternalError</Code><Message>%s</Message></Error>" % pad).encode())
        if "not-xml" in key:
            return self.send(500, b"upstream broke", {"Content-Type": "text/plain"})
        if "uploads" in query and self.command == "POST":
            with store.lock:
                store.next_upload += 1
                upload = "up-%d" % store.next_upload
                store.uploads[upload] = (bucket, key, {})
                self.server.write_uploads()
            return self.send(200, ("<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key>"
                                   "<UploadId>%s</UploadId></InitiateMultipartUploadResult>"
                                   % (bucket, escape_xml(key), upload)).encode())
        if "uploadId" in query:
            upload = query["uploadId"][0]
            with store.lock:
                entry = store.uploads.get(upload)
            if entry is None:
                return self.error(404, "NoSuchUpload", "The specified upload does not exist.")
            if self.command == "PUT":
                number = int(query["partNumber"][0])
                entry[2][number] = body
                return self.send(200, b"", {"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
            if self.command == "DELETE":
                with store.lock:
                    store.uploads.pop(upload, None)
                    self.server.write_uploads()
                return self.send(204)
            if self.command == "POST":
                import re
                numbers = [int(n) for n in re.findall(r"<PartNumber>(\d+)</PartNumber>", body.decode())]
                data = b"".join(entry[2][n] for n in numbers)
                md5 = hashlib.md5(data).hexdigest()
                with store.lock:
                    store.objects[(bucket, key)] = (data, md5, self.server.now())
                    store.uploads.pop(upload, None)
                    self.server.write_uploads()
                return self.send(200, ("<CompleteMultipartUploadResult><Key>%s</Key><ETag>&quot;%s-%d&quot;</ETag>"
                                       "</CompleteMultipartUploadResult>" % (escape_xml(key), md5, len(numbers))).encode())
        if self.command == "PUT":
            md5 = hashlib.md5(body).hexdigest()
            tag, extra = md5, {}
            if "etag-upper" in key:
                tag = md5.upper()
            elif "etag-multipart" in key:
                tag = md5[:30] + "ab-2"
            elif "etag-wrong" in key or "sse-kms" in key or "sse-c" in key:
                tag = hashlib.md5(body + b"!").hexdigest()
            if "sse-kms" in key:
                extra["x-amz-server-side-encryption"] = "aws:kms"
            if "sse-c" in key:
                extra["x-amz-server-side-encryption-customer-algorithm"] = "AES256"
            with store.lock:
                store.objects[(bucket, key)] = (body, md5, self.server.now())
            extra["ETag"] = '"%s"' % tag
            return self.send(200, b"", extra)
        if self.command in ("GET", "HEAD") and key:
            with store.lock:
                obj = store.objects.get((bucket, key))
            if obj is None:
                return self.error(404, "NoSuchKey", "The specified key does not exist.")
            modified = email.utils.formatdate(obj[2], usegmt=True)
            if "date-rfc850" in key:
                modified = "Sunday, 06-Nov-94 08:49:37 GMT"
            elif "date-asctime" in key:
                modified = "Sun Nov  6 08:49:37 1994"
            elif "date-bad" in key:
                modified = "yesterday"
            headers = {"ETag": '"%s"' % obj[1], "Content-Length": str(len(obj[0])), "Last-Modified": modified}
            return self.send(200, obj[0], headers)
        if self.command == "DELETE":
            with store.lock:
                had = store.objects.pop((bucket, key), None)
            if had is None and "delete-404" in key:
                return self.error(404, "NoSuchKey", "The specified key does not exist.")
            return self.send(204)
        if self.command == "GET" and not key and query.get("list-type") == ["2"]:
            prefix = query.get("prefix", [""])[0]
            start = query.get("continuation-token", [""])[0]
            if prefix == "list-not-xml":
                return self.send(200, b"a listing, in prose", {"Content-Type": "text/plain"})
            if prefix == "list-bad-size":
                return self.send(200, b"<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key>"
                                      b"<Size>many</Size></Contents></ListBucketResult>")
            with store.lock:
                keys = sorted(k for (b, k) in store.objects if b == bucket and k.startswith(prefix) and k > start)
                page = keys[:self.server.page]
                rows = [(k, store.objects[(bucket, k)]) for k in page]
            truncated = len(keys) > len(page)
            out = ['<?xml version="1.0" encoding="UTF-8"?>',
                   '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
                   "<Name>%s</Name><Prefix>%s</Prefix>" % (bucket, escape_xml(prefix)),
                   "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")]
            if truncated:
                out.append("<NextContinuationToken>%s</NextContinuationToken>" % escape_xml(page[-1]))
            for k, (data, md5, mtime) in rows:
                out.append("<Contents><Key>%s</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
                           "<ETag>&quot;%s&quot;</ETag><Size>%d</Size><StorageClass>STANDARD</StorageClass>"
                           "</Contents>" % (escape_xml(k), md5, len(data)))
            out.append("</ListBucketResult>")
            return self.send(200, "".join(out).encode(), {"Content-Type": "application/xml"})
        return self.error(400, "InvalidRequest", "not served here")

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = handle_any


def escape_xml(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--access", default="AKIDTEST")
    ap.add_argument("--secret", default="secret/key+test")
    ap.add_argument("--region", default="us-east-1")
    ap.add_argument("--page", type=int, default=1000)
    ap.add_argument("--uploads", default="")
    args = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.store = Store()
    srv.log = args.log
    srv.access, srv.secret, srv.region, srv.page = args.access, args.secret, args.region, args.page
    import time
    srv.now = time.time

    def write_uploads():
        if args.uploads:
            with open(args.uploads + ".tmp", "w") as f:
                json.dump(sorted(srv.store.uploads), f)
            os.rename(args.uploads + ".tmp", args.uploads)
    srv.write_uploads = write_uploads
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
