#!/usr/bin/env python3
"""Checks an SBOM with the outside validators the tests rely on.

  check_sbom.py cyclonedx FILE   strict CycloneDX 1.6 schema
  check_sbom.py spdx FILE        pyspdxtools' SPDX 2.3 validation
  check_sbom.py purls FILE       every CycloneDX purl decoded (components
                                 without one skipped), one per line:
                                 purl <TAB> type <TAB> namespace <TAB> name <TAB> version

Prints "ok" (or the purl lines) and exits 0, else prints the problems and
exits 1.
"""
import json
import os
import subprocess
import sys


def main():
    kind, path = sys.argv[1], sys.argv[2]
    text = open(path, encoding="utf-8").read()
    if kind == "cyclonedx":
        from cyclonedx.schema import SchemaVersion
        from cyclonedx.validation.json import JsonStrictValidator
        err = JsonStrictValidator(SchemaVersion.V1_6).validate_str(text)
        if err is not None:
            print(err)
            return 1
        print("ok")
        return 0
    if kind == "spdx":
        r = subprocess.run([os.path.join(os.path.dirname(sys.executable), "pyspdxtools"), "-i", path], capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            return 1
        print("ok")
        return 0
    if kind == "purls":
        from packageurl import PackageURL
        for c in json.loads(text).get("components") or []:
            if "purl" not in c:
                continue  # a carried file of a library listed with its purl
            p = PackageURL.from_string(c["purl"])
            print("\t".join([c["purl"], p.type, p.namespace or "", p.name, p.version or ""]))
        return 0
    print("unknown check " + kind)
    return 1


if __name__ == "__main__":
    sys.exit(main())
