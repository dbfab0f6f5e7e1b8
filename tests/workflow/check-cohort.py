#!/usr/bin/env python3
"""Checks what the cohort workflow made of the cohort of make-cohort.sh in DIR (an assert names the fault)."""

import csv
import json
import os
import sys

out = sys.argv[1]


def files(pair):
    return sorted(os.listdir(os.path.join(out, pair)))


def record(pair):
    with open(os.path.join(out, pair, "report.json"), encoding="utf-8") as stream:
        return json.load(stream)


rows = list(csv.DictReader(open(os.path.join(out, "cohort.tsv"), encoding="utf-8"), delimiter="\t"))
by_id = {row["id"]: row for row in rows}
assert [row["id"] for row in rows] == ["missing", "flat", "inverted", "pair-a", "pair-b", "pair-c"], \
    f"failed pairs first, then the flagged one, then the others in the file's order: {[r['id'] for r in rows]}"

for pair in ("pair-a", "pair-b", "pair-c", "inverted"):
    names = files(pair)
    assert names == ["qa.png", "registered.nii.gz", "regtool.log", "report.json", "transform.tfm"], (pair, names)
    assert by_id[pair]["status"] == "ok", by_id[pair]
    run = record(pair)
    assert run["program"] == "regtool" and len(run["transform"]["parameters"]) == 12, run
    assert float(by_id[pair]["ncc_after"]) == float(f"{run['quality']['after']['ncc']:.6g}"), by_id[pair]
for pair in ("pair-a", "pair-b", "pair-c"):
    assert float(by_id[pair]["ncc_after"]) > 0.9, by_id[pair]
    assert by_id[pair]["flag"] == "", by_id[pair]
assert by_id["inverted"]["flag"].startswith("NCC "), by_id["inverted"]
assert float(by_id["inverted"]["ncc_after"]) < 0, by_id["inverted"]

# A failed pair leaves only its record and the log, with regtool's status and message.
expected_messages = {
    "missing": "Could not read one of the input images.",
    "flat": 'Unsupported dimension | The moving image "flat.mha" has 2 dimensions; regtool registers 3-D images.',
}
for pair, message in expected_messages.items():
    assert files(pair) == ["regtool.log", "report.json"], pair
    run = record(pair)
    assert run["status"] == "failed" and run["exit_status"] == 1, run
    assert by_id[pair]["status"] == "failed" and by_id[pair]["exit_status"] == "1", by_id[pair]
    assert by_id[pair]["message"].startswith(message), by_id[pair]["message"]
    assert by_id[pair]["ncc_after"] == "", by_id[pair]

page = open(os.path.join(out, "report.html"), encoding="utf-8").read()
assert page.count('<tr class="failed"') == 2 and page.count('<tr class="flagged"') == 1, "row classes"
assert page.count('class="thumbnail" src="') == 4, "a thumbnail for each registered pair"
attention = page[page.index('<ul id="attention">'):page.index("</ul>")]
assert all(f"<strong>{pair}</strong>" in attention for pair in ("missing", "flat", "inverted")), attention
assert "http" not in page.replace("http-equiv", ""), "the report loads nothing from the network"
print(f"check-cohort: {len(rows)} pairs as expected in {out}")
