"""A medallion TAXII 2.1 server on 127.0.0.1 for the TAXII client tests.

    taxii_server.py serve PORT DIR [EXTRA [HOST]]  # writes DIR/data.json and DIR/config.json, then serves
                                             # (EXTRA more address indicators, pages of up to 1000;
                                             # on HOST, 127.0.0.1 unless given)
    taxii_server.py count URL USER PASS LIMIT   # taxii2-client's reading: objects, pages

The collection is made with stix2: "=" and "IN" patterns, a 'SHA-256' hash,
another pattern language, a revoked new version, a past valid_until, and
more objects than one page of the tests. Each object is added one second
after the one before, from 2024-01-01T10:00:00.000Z.
"""
import datetime
import json
import os
import sys


def collection_objects(extra=0):
    import stix2

    t0 = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    objs = []
    for i in range(1, 9):
        objs.append(stix2.Indicator(name=f"ip {i}", pattern=f"[ipv4-addr:value = '198.51.100.{i}']",
                                    pattern_type="stix", valid_from=t0, confidence=70))
    objs.append(stix2.Indicator(name="list", pattern="[ipv4-addr:value IN ('192.0.2.1', '192.0.2.2', '192.0.2.3')]",
                                pattern_type="stix", valid_from=t0))
    objs.append(stix2.Indicator(name="hash", pattern="[file:hashes.'SHA-256' = '" + "ab" * 32 + "']",
                                pattern_type="stix", valid_from=t0))
    objs.append(stix2.Indicator(name="snort", pattern="alert tcp any any -> any any (msg:\"x\";)",
                                pattern_type="snort", valid_from=t0))
    gone = stix2.Indicator(name="revoked", pattern="[domain-name:value = 'revoked.example']",
                           pattern_type="stix", valid_from=t0)
    objs.append(gone.new_version(revoked=True))
    objs.append(stix2.Indicator(name="expired", pattern="[url:value = 'http://expired.example/a']",
                                pattern_type="stix", valid_from=t0,
                                valid_until=datetime.datetime(2024, 6, 1, tzinfo=datetime.timezone.utc)))
    for i in range(extra):
        addr = f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"
        objs.append(stix2.Indicator(name=f"extra {i}", pattern=f"[ipv4-addr:value = '{addr}']",
                                    pattern_type="stix", valid_from=t0))
    return [json.loads(o.serialize()) for o in objs]


def added(i):
    t = datetime.datetime(2024, 1, 1, 10, 0, 0, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=i)
    return t.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def serve(port, folder, extra=0, host="127.0.0.1"):
    objs = collection_objects(extra)
    manifest = [{"id": o["id"], "date_added": added(i), "version": o["modified"],
                 "media_type": "application/stix+json;version=2.1"} for i, o in enumerate(objs)]
    base = f"http://{host}:{port}"
    data = {
        "/discovery": {"title": "Test TAXII", "contact": "ops@example.org", "default": f"{base}/api1/",
                       "api_roots": [f"{base}/api1/"]},
        "api1": {
            "information": {"title": "API root one", "versions": ["application/taxii+json;version=2.1"],
                            "max_content_length": 104857600},
            "status": [],
            "collections": [{
                "id": "91a7b528-80eb-42ed-a74d-c6fbd5a26116", "title": "Indicators", "description": "test",
                "can_read": True, "can_write": False,
                "media_types": ["application/stix+json;version=2.1"],
                "objects": objs, "manifest": manifest,
            }],
        },
    }
    data_path = os.path.join(folder, "data.json")
    with open(data_path, "w") as f:
        json.dump(data, f)
    config = {"backend": {"module": "medallion.backends.memory_backend", "module_class": "MemoryBackend",
                          "filename": data_path},
              "users": {"reader": "s3cret-pass"}, "taxii": {"max_page_size": 1000 if extra else 100}}
    config_path = os.path.join(folder, "config.json")
    with open(config_path, "w") as f:
        json.dump(config, f)
    sys.argv = ["medallion", "--host", host, "--port", str(port), config_path]
    from medallion.scripts.run import main
    main()


def count(url, user, password, limit):
    from taxii2client.v21 import Collection, as_pages
    c = Collection(url, user=user, password=password)
    objects = pages = 0
    for env in as_pages(c.get_objects, per_request=int(limit)):
        pages += 1
        objects += len(env.get("objects", []))
    print(objects, pages)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0, *sys.argv[5:6])
    else:
        count(*sys.argv[2:6])
