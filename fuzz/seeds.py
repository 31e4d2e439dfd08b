"""Seed inputs for the fuzz targets: the reference table's inputs and the JSON texts written
in the native tests. Usage: python3 fuzz/seeds.py OUT_DIR (one file per distinct text)."""
import csv
import hashlib
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Raw string literals, the form the native tests write their JSON texts in.
RAW = re.compile(r'R"\((.*?)\)"', re.S)


# Observation configurations, which the tests write as Python dicts rather than JSON texts.
OBSERVATIONS = [
    {"window": 3, "features": [{"name": "c", "source": {"type": "price", "field": "close"}, "normalizer": "zscore",
                                "clip": [-2.0, 2.0]},
                               {"name": "v", "source": {"type": "volume"}, "normalizer": "robust"},
                               {"name": "cash", "source": {"type": "portfolio", "field": "cash"}, "normalizer": "minmax"}]},
    {"window": 2, "features": [{"name": "m", "source": {"type": "rolling", "window": 3, "aggregation": "std",
                                                        "source": {"type": "price", "field": "high"}}},
                               {"name": "t", "source": {"type": "time", "kind": "minute_sin", "period": 60}},
                               {"name": "d", "source": {"type": "derived", "label": "range", "inputs": ["a"]}}]},
]


def texts():
    for observation in OBSERVATIONS:
        yield json.dumps(observation).encode("utf-8")
    with open(ROOT / "tests/data/reader-reference.tsv", newline="", encoding="utf-8") as f:
        rows = csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE)
        next(rows)  # header
        for row in rows:
            if len(row) >= 2:
                yield json.loads(row[1]).encode("utf-8")
    for source in sorted((ROOT / "tests/native").rglob("*.[ch]pp")):
        for literal in RAW.findall(source.read_text(encoding="utf-8")):
            if literal.lstrip()[:1] in ("{", "[", '"'):
                yield literal.encode("utf-8")


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    for text in texts():
        path = out / hashlib.sha1(text).hexdigest()
        if not path.exists():
            path.write_bytes(text)
            count += 1
    print(f"seeds: {count} new in {out} ({len(list(out.iterdir()))} in all)")


if __name__ == "__main__":
    main()
