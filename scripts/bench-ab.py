#!/usr/bin/env python3
"""Runs one benchmark program of two or more builds in alternation.

    scripts/bench-ab.py [--rounds N] [--cpus LIST] [--min-time S]
                        [--filter REGEX] PROGRAM BUILD_DIR BUILD_DIR...

Each round runs BUILD_DIR/bench/PROGRAM of every build once, one right after
the other (the order turns by one build per round), with the same options,
pinned to LIST (as taskset -c takes it) when given. Each round prints the time
of every benchmark in every build; the end prints, per benchmark, the median
time of each build and the median and range of the per-round ratios to the
first build. A machine whose speed drifts between minutes drifts for all the
builds of a round alike, so the per-round ratios stay comparable where the
times are not.

Example, the 2-thread navigation frame of a worktree of the previous main
(../base) against this tree:

    scripts/bench-ab.py --rounds 12 --cpus 9,10 --filter '^Frame/w:640/h:480/threads:2' \\
        bench_navigation ../base/build build
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys


def run_once(program, cpus, bench_filter, min_time):
    command = [program, "--benchmark_format=json", "--benchmark_min_time=%g" % min_time]
    if bench_filter:
        command.append("--benchmark_filter=" + bench_filter)
    if cpus:
        command = ["taskset", "-c", cpus] + command
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s exited with %d" % (" ".join(command), result.returncode))
    if not result.stdout.strip():
        raise RuntimeError("%s ran no benchmark (check --filter)" % program)
    times = {}
    for b in json.loads(result.stdout).get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        times[b["name"]] = (b["real_time"], b.get("time_unit", "ns"))
    return times


def main():
    parser = argparse.ArgumentParser(
        description="Runs a benchmark program of several builds in alternation.")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--cpus", default="", help="CPU list for taskset -c (default: unpinned)")
    parser.add_argument("--min-time", type=float, default=0.5, help="seconds per benchmark")
    parser.add_argument("--filter", default="", help="--benchmark_filter of the program")
    parser.add_argument("program", help="benchmark program, e.g. bench_navigation")
    parser.add_argument("builds", nargs="+", help="build directories; the first is the baseline")
    args = parser.parse_args()

    if len(args.builds) < 2:
        parser.error("give at least two build directories")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.cpus and shutil.which("taskset") is None:
        parser.error("--cpus needs taskset (util-linux)")
    programs = [os.path.join(b, "bench", args.program) for b in args.builds]
    for p in programs:
        if not os.access(p, os.X_OK):
            parser.error("%s is not a built program" % p)

    # times[build][benchmark] = [per-round times]
    times = [dict() for _ in programs]
    units = {}
    for r in range(args.rounds):
        order = [(r + k) % len(programs) for k in range(len(programs))]
        round_times = [None] * len(programs)
        for k in order:
            try:
                round_times[k] = run_once(programs[k], args.cpus, args.filter, args.min_time)
            except (RuntimeError, ValueError) as error:
                sys.exit("bench-ab: %s" % error)
        names = [n for n in round_times[0] if all(n in t for t in round_times)]
        if not names:
            sys.exit("bench-ab: no benchmark ran in every build (check --filter)")
        for n in names:
            units[n] = round_times[0][n][1]
            for k, t in enumerate(round_times):
                times[k].setdefault(n, []).append(t[n][0])
            print("round %d %s: %s" % (r + 1, n, "  ".join(
                "%.4g" % t[n][0] for t in round_times)), flush=True)

    print()
    print("median %s over %d rounds; ratio = build / first build, per round" %
          ("time", args.rounds))
    for n in times[0]:
        if not all(n in t and len(t[n]) == len(times[0][n]) for t in times):
            continue
        base = times[0][n]
        print(n)
        for k, build in enumerate(args.builds):
            line = "  %-40s %10.4g %s" % (build, statistics.median(times[k][n]), units[n])
            if k > 0:
                ratios = [a / b for a, b in zip(times[k][n], base)]
                line += "   ratio median %.3f (%.3f .. %.3f)" % (
                    statistics.median(ratios), min(ratios), max(ratios))
            print(line)


if __name__ == "__main__":
    main()
