#!/usr/bin/env python3
"""Writes sign_cases.json: the Authorization (and date) headers botocore's
SigV4Auth and duo-client's sign (signature version 5) give for a table of
requests at one fixed time. Run from this folder with botocore and
duo_client installed: python3 sign_oracle.py"""
import datetime
import json
import urllib.parse
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
import duo_client.client

NOW = datetime.datetime(2026, 12, 18, 8, 1, 2, tzinfo=datetime.timezone.utc)


class S3PathSigV4(botocore.auth.SigV4Auth):
    """SigV4 with S3's path rule (the path not escaped again) and no content-hash header."""

    def _normalize_url_path(self, path):
        return path


def sigv4(method, url, headers, body, region, service, session=None):
    parts = urllib.parse.urlsplit(url)
    params = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    bare = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))
    req = AWSRequest(method=method, url=bare, data=body.encode(), headers=dict(headers), params=params)
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", session)
    cls = S3PathSigV4 if service == "s3" else botocore.auth.SigV4Auth
    with mock.patch("botocore.auth.get_current_datetime", return_value=NOW):
        cls(creds, service, region).add_auth(req)
    out = {"Authorization": req.headers["Authorization"], "X-Amz-Date": req.headers["X-Amz-Date"]}
    if session:
        out["X-Amz-Security-Token"] = req.headers["X-Amz-Security-Token"]
    return out


def duo(method, url, body):
    parts = urllib.parse.urlsplit(url)
    params = {}
    for k, v in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
        params.setdefault(k, []).append(v)
    date = NOW.strftime("%a, %d %b %Y %H:%M:%S +0000")
    auth = duo_client.client.sign("DIWJ8X6AEYOR5OMC6TQ1", "Zh5eGmUq9zpfQnyUIu5OL9iWoMMv5ZNmk3zLJ4Ep", method,
                                  parts.netloc, urllib.parse.unquote(parts.path), date, 5, params, body=body)
    return {"Authorization": auth, "Date": date}


cases = []
for method, url, headers, body, region, service, session in [
    ("GET", "https://monitoring.us-east-1.amazonaws.com/", {}, "", "us-east-1", "monitoring", None),
    ("GET", "https://cloudtrail.eu-west-1.amazonaws.com/?b=2&a=1&a=0", {}, "", "eu-west-1", "cloudtrail", None),
    ("POST", "https://cloudtrail.eu-west-1.amazonaws.com/",
     {"Content-Type": "application/x-amz-json-1.1",
      "X-Amz-Target": "com.amazonaws.cloudtrail.v20131101.CloudTrail_20131101.LookupEvents"},
     '{"StartTime":1766044800,"MaxResults":50}', "eu-west-1", "cloudtrail", None),
    ("POST", "https://cloudtrail.eu-west-1.amazonaws.com/",
     {"Content-Type": "application/x-amz-json-1.1", "X-Amz-Target": "CloudTrail_20131101.LookupEvents"},
     '{"NextToken":"abc=="}', "eu-west-1", "cloudtrail", "FQoGZXIvYXdzEXAMPLETOKEN"),
    ("GET", "https://logs.us-west-2.amazonaws.com/a%20b/c", {}, "", "us-west-2", "logs", None),
    ("GET", "https://bucket.s3.us-west-2.amazonaws.com/a%20b/c.json", {}, "", "us-west-2", "s3", None),
    ("GET", "https://bucket.s3.us-west-2.amazonaws.com/logs/2026/12/18/?prefix=AWSLogs%2F&max-keys=10", {}, "",
     "us-west-2", "s3", "SESSIONTOKEN"),
    ("GET", "https://guardduty.eu-central-1.amazonaws.com/detector/abc123/findings?maxResults=50&nextToken=x%2By",
     {}, "", "eu-central-1", "guardduty", None),
    ("POST", "https://securityhub.us-east-1.amazonaws.com/findings",
     {"Content-Type": "application/json", "X-Amz-Meta-Note": "two  words   here"},
     '{"MaxResults": 100}', "us-east-1", "securityhub", None),
    ("GET", "https://example.execute-api.us-east-1.amazonaws.com:8443/prod/items~x?q=caf%C3%A9", {}, "",
     "us-east-1", "execute-api", None),
    ("GET", "https://sqs.ap-southeast-2.amazonaws.com/?Action=ListQueues&Version=2012-11-05", {}, "",
     "ap-southeast-2", "sqs", None),
    ("POST", "https://logs.us-east-1.amazonaws.com/",
     {"Content-Type": "application/x-amz-json-1.1", "X-Amz-Target": "Logs_20140328.FilterLogEvents"},
     '{"logGroupName":"/aws/lambda/x","startTime":1766044800000}', "us-east-1", "logs", "TOKEN"),
]:
    cases.append({"scheme": "sigv4", "method": method, "url": url, "headers": headers, "body": body,
                  "region": region, "service": service, "session": session or "",
                  "want": sigv4(method, url, headers, body, region, service, session)})
for method, url, body in [
    ("GET", "https://api-abcd1234.duosecurity.com/admin/v2/logs/authentication?mintime=1766044800000&maxtime=1766048400000&limit=1000", ""),
    ("GET", "https://API-ABCD1234.duosecurity.com/admin/v1/users?username=ada%20lovelace", ""),
    ("GET", "https://api-abcd1234.duosecurity.com/admin/v1/logs/telephony?mintime=1766044800", ""),
    ("GET", "https://api-abcd1234.duosecurity.com/admin/v2/logs/activity?next_offset=1766044800000%2Cabc&limit=100", ""),
    ("POST", "https://api-abcd1234.duosecurity.com/admin/v2/logs/authentication", '{"limit":"100"}'),
    ("GET", "https://api-abcd1234.duosecurity.com/admin/v1/info/summary", ""),
    ("GET", "https://api-abcd1234.duosecurity.com/admin/v1/users?b=2&a=1&a=0", ""),
    ("GET", "https://api-abcd1234.duosecurity.com:8443/admin/v1/logs/administrator?mintime=1", ""),
]:
    cases.append({"scheme": "duo", "method": method, "url": url, "headers": {}, "body": body,
                  "want": duo(method, url, body)})
with open("sign_cases.json", "w") as f:
    json.dump({"now": NOW.strftime("%Y-%m-%dT%H:%M:%SZ"), "cases": cases}, f, indent=1)
    f.write("\n")
