"""Runs every benchmark in bench/ (or those named on the command line) and prints a table of
ratios against the peers measured in the same run."""

import importlib
import pathlib
import sys

from harness import format_seconds

HERE = pathlib.Path(__file__).resolve().parent


def main(names):
    modules = sorted(p.stem for p in HERE.glob("bench_*.py"))
    if names:
        modules = [m for m in modules if any(n in m for n in names)]
    rows = []
    for name in modules:
        print(f"running {name} ...", flush=True)
        rows.extend(importlib.import_module(name).bench())
    header = ("benchmark", "ours", "peer", "peer time", "ratio", "target", "met")
    table = [header]
    missed = 0
    for r in rows:
        met = "" if r.target is None else ("ok" if r.ratio <= r.target else "MISSED")
        missed += met == "MISSED"
        table.append(
            (
                r.name,
                format_seconds(r.ours),
                r.peer_name,
                format_seconds(r.peer),
                f"{r.ratio:.3f}",
                "" if r.target is None else f"<= {r.target}",
                met,
            )
        )
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    print()
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    notes = [r for r in rows if r.note]
    if notes:
        print()
        for r in notes:
            print(f"{r.name}: {r.note}")
    print(f"\n{len(rows)} measurements, {missed} above target")


if __name__ == "__main__":
    main(sys.argv[1:])
