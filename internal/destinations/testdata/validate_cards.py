"""Validates Teams workflow messages against an Adaptive Card schema.

Usage: validate_cards.py SCHEMA MESSAGE.json...
Each file is a whole message; the card is its one attachment's content.
Exits 1 naming every file and error that does not validate.
"""
import glob
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    validator = jsonschema.Draft7Validator(schema)
    files = [f for pattern in sys.argv[2:] for f in sorted(glob.glob(pattern))]
    if not files:
        print("no cards to validate", file=sys.stderr)
        return 1
    bad = 0
    for path in files:
        message = json.load(open(path, encoding="utf-8"))
        card = message["attachments"][0]["content"]
        for err in validator.iter_errors(card):
            bad += 1
            print(f"{path}: {'/'.join(str(p) for p in err.absolute_path)}: {err.message}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
