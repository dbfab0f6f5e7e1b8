#!/usr/bin/env python3
"""Gathers the run records of a cohort into DIR/cohort.tsv and a static DIR/report.html.

    cohort.py --pairs PAIRS.tsv --out DIR

Every pair of PAIRS.tsv has a record DIR/ID/report.json: regtool's own run record, or the record of a failed
run. The table lists every pair with its quality after registration (and before), its time and memory; the
pairs whose quality falls far below the cohort's are flagged. Failed and flagged pairs come first, in the table
and in a list at the top of the report. The report is one HTML file with inline style and script (sorting by
any column) that links the QA pictures beside it: it needs nothing else to be read, moved or archived with DIR.
"""

import argparse
import collections
import csv
import html
import json
import math
import os
import re
import shlex
import statistics
import sys

# Pair ids name a directory of DIR.
ID_PATTERN = r"[A-Za-z0-9][A-Za-z0-9._-]*"

# A pair: the columns of PAIRS.tsv, all but the last (options) required.
Pair = collections.namedtuple("Pair", "id fixed moving options")
REQUIRED_COLUMNS = Pair._fields[:3]

# The robust outlier rule: a quality value more than OUTLIER_MADS scaled median absolute deviations below the
# cohort's median (the scale 1.4826 makes the deviation that of a normal distribution's standard deviation),
# among at least MINIMUM_COHORT registered pairs. The margin is at least MINIMUM_MARGIN of the median's size:
# in a small or very even cohort the deviation is tiny, and a pair a hair below the others is not an outlier.
OUTLIER_MADS = 3.0
MAD_SCALE = 1.4826
MINIMUM_COHORT = 3
MINIMUM_MARGIN = 0.05
QUALITY_MEASURES = (("ncc", "NCC"), ("mi", "MI"))

QA_LEGEND = (
    "QA pictures: columns axial, coronal and sagittal planes through the fixed image's centre; top row the "
    "fixed and registered images as a checkerboard, bottom row the registered image with the fixed image's "
    "edges in red."
)


def read_pairs(path):
    """The pairs of a PAIRS.tsv file, by id, in the file's order; ValueError names the line at fault."""
    with open(path, newline="", encoding="utf-8") as stream:
        rows = list(csv.reader(stream, delimiter="\t"))
    if not rows:
        raise ValueError(f"{path}: empty; its first line is to be the header id, fixed, moving[, options]")
    header = [name.strip() for name in rows[0]]
    missing = [name for name in REQUIRED_COLUMNS if name not in header]
    if missing:
        raise ValueError(f"{path}: the header line has no column {', '.join(missing)} (tab-separated)")
    unknown = [name for name in header if name not in Pair._fields]
    if unknown:
        raise ValueError(f"{path}: unknown column {', '.join(unknown)}")
    pairs = collections.OrderedDict()
    for number, row in enumerate(rows[1:], start=2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) > len(header):
            raise ValueError(f"{path}, line {number}: {len(row)} fields for {len(header)} columns")
        values = dict(zip(header, [cell.strip() for cell in row]))
        pair = Pair(*(values.get(name, "") for name in Pair._fields))
        if not re.fullmatch(ID_PATTERN, pair.id):
            raise ValueError(
                f"{path}, line {number}: the id '{pair.id}' is to be letters, digits, '.', '_' or '-', "
                "starting with a letter or digit"
            )
        if not pair.fixed or not pair.moving:
            raise ValueError(f"{path}, line {number}: the pair '{pair.id}' needs a fixed and a moving image")
        option_words(pair.options, f"{path}, line {number}: the options of '{pair.id}'")
        if pair.id in pairs:
            raise ValueError(f"{path}, line {number}: the id '{pair.id}' is given twice")
        pairs[pair.id] = pair
    if not pairs:
        raise ValueError(f"{path}: no pair below the header line")
    return pairs


def option_words(text, where):
    """The words of regtool options given in one string, split as the shell would; ValueError names where."""
    try:
        return shlex.split(text)
    except ValueError as error:
        raise ValueError(f"{where} are not valid shell words ({error}): {text}") from None


def load_record(out, pair):
    path = os.path.join(out, pair.id, "report.json")
    try:
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)
    except (OSError, ValueError) as error:
        return {"status": "failed", "exit_status": None, "message": f"no readable run record {path}: {error}"}


def number(value):
    return float(value) if isinstance(value, (int, float)) and math.isfinite(value) else None


def summarise(pair, record):
    """One row of the cohort table."""
    failed = record.get("status") == "failed"
    quality = record.get("quality", {})
    row = {
        "id": pair.id,
        "status": "failed" if failed else "ok",
        "fixed": pair.fixed,
        "moving": pair.moving,
        "seconds": None if failed else number(record.get("total_seconds")),
        "peak_memory_mib": None if failed else number(record.get("peak_memory_mib")),
        "exit_status": record.get("exit_status") if failed else 0,
        "message": record.get("message", "") if failed else "",
        "flag": "",
    }
    for measure, _ in QUALITY_MEASURES:
        for when in ("before", "after"):
            row[f"{measure}_{when}"] = None if failed else number(quality.get(when, {}).get(measure))
    return row


def add_flag(row, text):
    """Adds a reason to look at the pair to its flag."""
    row["flag"] = ", ".join(filter(None, [row["flag"], text]))


def flag_outliers(rows):
    """Flags the registered pairs whose quality after registration lies far below the cohort's (see
    OUTLIER_MADS); returns the cohort's median and threshold of each measure."""
    limits = {}
    for measure, label in QUALITY_MEASURES:
        values = []
        for row in rows:
            if row["status"] != "ok":
                continue
            if row[f"{measure}_after"] is None:
                # A measure that could not be taken after registration (the registered image misses the fixed
                # image's foreground) is a failure to look at, whatever the cohort's size.
                add_flag(row, f"{label} not measured")
            else:
                values.append(row[f"{measure}_after"])
        if len(values) < MINIMUM_COHORT:
            continue
        median = statistics.median(values)
        deviation = MAD_SCALE * statistics.median(abs(value - median) for value in values)
        threshold = median - max(OUTLIER_MADS * deviation, MINIMUM_MARGIN * abs(median))
        limits[measure] = (median, threshold)
        for row in rows:
            value = row[f"{measure}_after"]
            if row["status"] == "ok" and value is not None and value < threshold:
                add_flag(row, f"{label} {value:.3f} < {threshold:.3f}")
    return limits


def attention_order(rows):
    """Failed pairs first, then flagged ones, then the others, each in the pairs file's order."""
    return sorted(rows, key=lambda row: 0 if row["status"] == "failed" else 1 if row["flag"] else 2)


TSV_COLUMNS = (
    "id", "status", "flag", "ncc_before", "ncc_after", "mi_before", "mi_after", "seconds", "peak_memory_mib",
    "exit_status", "message", "fixed", "moving",
)


def tsv_cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return f"{value:.6g}"
    return str(value).replace("\t", " ").replace("\n", " | ")


def write_whole(path, text):
    """Writes the file under a temporary name and renames it: a reader sees all of it or nothing."""
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(text)
        stream.flush()
        os.fsync(stream.fileno())
    os.replace(temporary, path)


def cohort_tsv(rows):
    lines = ["\t".join(TSV_COLUMNS)]
    lines += ["\t".join(tsv_cell(row[column]) for column in TSV_COLUMNS) for row in rows]
    return "\n".join(lines) + "\n"


STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
.summary { color: #555; margin-top: 0; }
.attention { border-left: 4px solid #c0392b; background: #fdf0ee; padding: 0.4em 1em; margin: 1em 0; }
.attention li { margin: 0.3em 0; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.5em; vertical-align: middle; }
th { background: #eee; cursor: pointer; user-select: none; white-space: nowrap; }
th[aria-sort="ascending"]::after { content: " \\25B2"; }
th[aria-sort="descending"]::after { content: " \\25BC"; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
td:first-child { white-space: nowrap; }
tr.failed td { background: #fbe3e0; }
tr.flagged td { background: #fff4d6; }
td.message { max-width: 28em; white-space: pre-wrap; font-family: monospace; font-size: 0.85em; }
img.thumbnail { width: 192px; height: 128px; display: block; }
.legend { color: #555; font-size: 0.85em; max-width: 60em; }
"""

# Sorting: a click on a column header sorts the rows by that column, numbers as numbers, empty cells last;
# a second click reverses the order.
SCRIPT = """
document.querySelectorAll("#cohort th").forEach(function (header, column) {
  header.addEventListener("click", function () {
    var table = document.getElementById("cohort");
    var body = table.tBodies[0];
    var ascending = header.getAttribute("aria-sort") !== "ascending";
    table.querySelectorAll("th").forEach(function (other) { other.removeAttribute("aria-sort"); });
    header.setAttribute("aria-sort", ascending ? "ascending" : "descending");
    var numeric = header.dataset.type === "number";
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (first, second) {
      var a = first.cells[column].dataset.value, b = second.cells[column].dataset.value;
      if (a === "" || b === "") { return (a === "") - (b === ""); }
      var order = numeric ? parseFloat(a) - parseFloat(b) : a.localeCompare(b);
      return ascending ? order : -order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
"""

HTML_COLUMNS = (
    ("id", "pair", "text"), ("status", "status", "text"), ("flag", "flag", "text"),
    ("ncc_after", "NCC after", "number"), ("ncc_before", "NCC before", "number"),
    ("mi_after", "MI after", "number"), ("mi_before", "MI before", "number"),
    ("seconds", "time s", "number"), ("peak_memory_mib", "peak MiB", "number"),
    ("message", "message", "text"), ("qa", "QA picture", "text"),
)


def html_cell(row, column, kind):
    if column == "qa":
        if row["status"] != "ok":
            return '<td data-value=""></td>'
        link = html.escape(f"{row['id']}/qa.png", quote=True)
        return (f'<td data-value=""><a href="{link}"><img class="thumbnail" src="{link}" '
                f'alt="QA picture of {html.escape(row["id"], quote=True)}"></a></td>')
    value = row[column]
    if value is None:
        return '<td data-value=""></td>'
    if kind == "number":
        text = f"{value:.3f}" if column != "peak_memory_mib" else f"{value:.0f}"
        return f'<td class="number" data-value="{value!r}">{text}</td>'
    css = ' class="message"' if column == "message" else ""
    escaped = html.escape(str(value), quote=True)
    return f'<td{css} data-value="{escaped}">{escaped}</td>'


def report_html(rows, limits):
    failed = [row for row in rows if row["status"] == "failed"]
    flagged = [row for row in rows if row["flag"]]
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        "<title>regtool cohort report</title>",
        f"<style>{STYLE}</style></head><body>",
        "<h1>regtool cohort report</h1>",
        f'<p class="summary">{len(rows)} pairs: {len(rows) - len(failed)} registered, {len(failed)} failed, '
        f"{len(flagged)} flagged.</p>",
    ]
    if failed or flagged:
        parts.append('<div class="attention"><strong>Needs a look</strong><ul id="attention">')
        for row in failed:
            parts.append(f"<li><strong>{html.escape(row['id'])}</strong> failed "
                         f"(exit status {html.escape(str(row['exit_status']))}): "
                         f"{html.escape(row['message'].splitlines()[0] if row['message'] else '')}</li>")
        for row in flagged:
            parts.append(f"<li><strong>{html.escape(row['id'])}</strong> quality far below the cohort's: "
                         f"{html.escape(row['flag'])}</li>")
        parts.append("</ul></div>")
    rule = "; ".join(
        f"{label}: median {limits[measure][0]:.3f}, flagged below {limits[measure][1]:.3f}"
        for measure, label in QUALITY_MEASURES if measure in limits
    )
    parts.append(
        f'<p class="legend">Quality over the fixed image\'s foreground: NCC, normalised cross-correlation; MI, '
        f"mutual information (nats). A pair is flagged when its NCC or MI after registration lies more than "
        f"{OUTLIER_MADS:g} scaled median absolute deviations (and more than {MINIMUM_MARGIN:.0%}) below the cohort's "
        f"median "
        f"({rule or f'not applied: fewer than {MINIMUM_COHORT} registered pairs'}). {QA_LEGEND}</p>"
    )
    parts.append('<table id="cohort"><thead><tr>')
    parts += [f'<th data-type="{kind}" data-column="{column}">{html.escape(title)}</th>'
              for column, title, kind in HTML_COLUMNS]
    parts.append("</tr></thead><tbody>")
    for row in rows:
        css = "failed" if row["status"] == "failed" else "flagged" if row["flag"] else "ok"
        cells = "".join(html_cell(row, column, kind) for column, _, kind in HTML_COLUMNS)
        parts.append(f'<tr class="{css}" data-id="{html.escape(row["id"], quote=True)}">{cells}</tr>')
    parts.append("</tbody></table>")
    parts.append(f"<script>{SCRIPT}</script>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    pairs = read_pairs(args.pairs)
    rows = [summarise(pair, load_record(args.out, pair)) for pair in pairs.values()]
    limits = flag_outliers(rows)
    rows = attention_order(rows)
    write_whole(os.path.join(args.out, "cohort.tsv"), cohort_tsv(rows))
    write_whole(os.path.join(args.out, "report.html"), report_html(rows, limits))
    return 0


if __name__ == "__main__":
    sys.exit(main())
