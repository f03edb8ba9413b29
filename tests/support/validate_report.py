#!/usr/bin/python3
"""Checks a velmo --report file: every line against the report's JSON Schema, and the order of
the records (run first, each item's findings and problems before its item record, summary last,
the summary's counts the sums of the items').

usage: validate_report.py SCHEMA REPORT; exit 0 when sound, else 1 with the faults listed."""
import json
import sys

import jsonschema


def main():
    schema_path, report_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = []
    records = []
    with open(report_path, encoding="utf-8") as report:
        for number, line in enumerate(report, 1):
            try:
                record = json.loads(line)
            except ValueError as error:
                faults.append(f"line {number}: not JSON: {error}")
                continue
            for error in validator.iter_errors(record):
                faults.append(f"line {number}: {error.message}")
            records.append(record)
    kinds = [r.get("record") for r in records]
    if not kinds or kinds[0] != "run":
        faults.append("the first record is not the run record")
    if not kinds or kinds[-1] != "summary":
        faults.append("the last record is not the summary record")
    if kinds.count("run") != 1 or kinds.count("summary") != 1:
        faults.append("not exactly one run and one summary record")
    pending = {"finding": 0, "problem": 0}
    pending_items = set()
    totals = {"items": 0, "findings": 0, "problems": 0, "verdict": 0}
    for record in records[1:-1]:
        kind = record.get("record")
        if kind in pending:
            pending[kind] += 1
            pending_items.add(record.get("item"))
        elif kind == "item":
            if pending_items - {record.get("item")}:
                faults.append(f"item {record.get('item')!r}: records of another item before it")
            if (pending["finding"], pending["problem"]) != (record.get("findings"),
                                                            record.get("problems")):
                faults.append(f"item {record.get('item')!r}: its counts are not its records'")
            verdict = (1 if pending["finding"] else 0) | (2 if pending["problem"] else 0)
            if record.get("verdict") != verdict:
                faults.append(f"item {record.get('item')!r}: verdict is not its records'")
            totals["items"] += 1
            totals["findings"] += pending["finding"]
            totals["problems"] += pending["problem"]
            totals["verdict"] |= verdict
            pending = {"finding": 0, "problem": 0}
            pending_items = set()
        else:
            faults.append(f"a {kind!r} record between the run and the summary")
    if pending != {"finding": 0, "problem": 0}:
        faults.append("findings or problems after the last item record")
    if records and kinds[-1] == "summary":
        summary = records[-1]
        for field in ("items", "findings", "problems", "verdict"):
            if summary.get(field) != totals[field]:
                faults.append(f"summary {field} {summary.get(field)} is not {totals[field]}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
