#!/usr/bin/env python3
"""Prints two Google Benchmark JSON files side by side.

    scripts/bench-compare.py BEFORE.json AFTER.json

One line per benchmark that either file holds: its time in each (the median of
the repetitions when the file has aggregates, else the mean of its runs), the
ratio after / before, and the spread (coefficient of variation) of each where
the files have it. Times are in the unit of the benchmark as recorded.
"""
import json
import sys
from collections import OrderedDict


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = OrderedDict()
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        entry = runs.setdefault(name, {"times": [], "median": None, "cv": None, "unit": "ns"})
        entry["unit"] = b.get("time_unit", "ns")
        kind = b.get("run_type", "iteration")
        aggregate = b.get("aggregate_name")
        if kind == "aggregate":
            if aggregate == "median":
                entry["median"] = b["real_time"]
            elif aggregate == "cv":
                entry["cv"] = b["real_time"]
        else:
            entry["times"].append(b["real_time"])
    result = OrderedDict()
    for name, entry in runs.items():
        if entry["median"] is not None:
            time = entry["median"]
        elif entry["times"]:
            time = sum(entry["times"]) / len(entry["times"])
        else:
            continue
        result[name] = (time, entry["unit"], entry["cv"])
    return data.get("context", {}), result


def spread(cv):
    return "" if cv is None else "%5.1f%%" % (100.0 * cv)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    (ctx_a, a), (ctx_b, b) = load(sys.argv[1]), load(sys.argv[2])
    for label, path, ctx in (("before", sys.argv[1], ctx_a), ("after", sys.argv[2], ctx_b)):
        print("%-6s %s  (%s, %s CPUs, benchmark library %s)" % (label, path, ctx.get("date", "?"),
                                             ctx.get("num_cpus", "?"),
                                             ctx.get("library_build_type", "?")))
    names = list(a) + [n for n in b if n not in a]
    width = max([len(n) for n in names] + [9])
    print("%-*s %14s %7s %14s %7s %7s" % (width, "benchmark", "before", "cv", "after", "cv",
                                          "after/before"))
    for name in names:
        ta = a.get(name)
        tb = b.get(name)
        cell_a = "%12.3f %-2s" % (ta[0], ta[1]) if ta else "%14s" % "-"
        cell_b = "%12.3f %-2s" % (tb[0], tb[1]) if tb else "%14s" % "-"
        ratio = "%7.3f" % (tb[0] / ta[0]) if ta and tb and ta[1] == tb[1] and ta[0] > 0 else ""
        print("%-*s %s %7s %s %7s %7s" % (width, name, cell_a, spread(ta[2]) if ta else "",
                                         cell_b, spread(tb[2]) if tb else "", ratio))


if __name__ == "__main__":
    main()
