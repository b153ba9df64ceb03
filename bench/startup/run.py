#!/usr/bin/env python3
"""Start-up and idle memory: mirvale-test against the minimal WebKitGTK program (see
benchsession.py and bench/README.md).

For each launch: the time from starting the process to the service seeing the boot page's
server check (GET /desktop/version.json), the time to the service's front page having
loaded, and, after --idle seconds, the Rss and Pss of the UI process (and, for the record,
the Pss of the UI process with every process it started)."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchsession as bs  # noqa: E402

FIELDS = ("probe", "probe_cpu", "front", "ui_rss", "ui_pss", "all_pss")


def one(session, kind, argv, idle, timeline=False, env=None, smaps_dir=None):
    launch = bs.Launch(session, kind, argv, timeline=timeline, extra_env=(env or {}).get(kind))
    try:
        figures = {"probe": launch.probe, "probe_cpu": launch.probe_cpu, "front": launch.front}
        if timeline:
            figures["network_process"] = launch.spawned.get("WebKitNetworkPr", float("nan"))
            figures["web_process"] = launch.spawned.get("WebKitWebProces", float("nan"))
        figures.update(launch.read_memory(idle, smaps_dir))
        return figures, launch.window_size() if kind == "program" else None
    finally:
        launch.stop()


def timeline(session, argv, args):
    fields = ("network_process", "web_process", "probe")
    got = {"program": [], "baseline": []}
    for order in bs.alternate(args.runs):
        for kind in order:
            figures, _ = one(session, kind, argv[kind], 0, timeline=True, env=args.env)
            got[kind].append(figures)
            print("%-8s " % kind + "  ".join("%s %.3f s" % (f, figures[f]) for f in fields),
                  flush=True)
    print()
    for kind in got:
        print("%-8s medians: " % kind + "  ".join(
            "%s %.3f s" % (f, bs.median([r[f] for r in got[kind]])) for f in fields))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    bs.add_arguments(parser)
    parser.add_argument("--timeline", action="store_true",
                        help="instead: when the network and web processes start and when the "
                             "probe arrives (scans /proc every 10 ms; no memory figures)")
    parser.add_argument("--self", action="store_true",
                        help="diagnosis: the baseline in the program's place as well, to see how "
                             "far a session's ratios move with nothing different")
    parser.add_argument("--baseline-registers", action="store_true",
                        help="diagnosis: the baseline also registers as a single instance on the "
                             "session bus before its window, as the program must (with --self, "
                             "only the launches in the baseline's place do)")
    parser.add_argument("--smaps", metavar="DIR",
                        help="diagnosis: also keep each counted launch's /proc/PID/smaps, read "
                             "with the memory figures, in DIR (KIND.PID.smaps)")
    parser.add_argument("--pool", nargs="+", metavar="JSON",
                        help="instead of launching: the figures of the launches in these --json "
                             "files of earlier sessions, taken together")
    args = parser.parse_args()
    if args.pool:
        return pool(args.pool)
    program, baseline = bs.programs(args)
    args.env = {"baseline": {"MINIMAL_WEBKIT_REGISTER": "1"}} if args.baseline_registers else {}
    origin = "http://127.0.0.1:%d" % args.port

    session = bs.BenchSession(args.port).start()
    results = {"program": [], "baseline": []}
    try:
        # Warm-up, not counted: fills the page cache and the folders both programs write,
        # and gives the size of the program's window for the baseline's.
        _, size = one(session, "program", program, 0.5)
        width, height = size or (800, 600)
        argv = {"program": program,
                "baseline": baseline + [bs.UI_DIR, origin, str(width), str(height)]}
        if args.self:
            argv["program"] = argv["baseline"]
        one(session, "baseline", argv["baseline"], 0.5, env=args.env)
        if args.timeline:
            return timeline(session, argv, args)
        for order in bs.alternate(args.runs):
            for kind in order:
                figures, _ = one(session, kind, argv[kind], args.idle, env=args.env,
                                 smaps_dir=args.smaps)
                results[kind].append(figures)
                print("%-8s probe %6.3f s (UI CPU %6.3f s)  front %6.3f s  UI rss %7d KiB pss %7d KiB  all pss %7d KiB"
                      % (kind, figures["probe"], figures["probe_cpu"], figures["front"], figures["ui_rss"],
                         figures["ui_pss"], figures["all_pss"]), flush=True)
    finally:
        session.stop()

    med, ratio, intervals = summarise(results)
    bs.report({"window": [width, height], "cpus": args.cpus, "self": args.self,
               "baseline_registers": args.baseline_registers, "runs": results,
               "medians": med, "ratios": ratio, "intervals": intervals}, args.json)


def summarise(results):
    """Prints the medians of each side's launches, their ratios and how sure the time ratios
    are; returns the three."""
    med = {k: {f: bs.median([r[f] for r in results[k]]) for f in FIELDS} for k in results}
    ratio = {f: med["program"][f] / med["baseline"][f] for f in FIELDS}
    print()
    print("medians of %d runs          program   baseline   ratio"
          % min(len(results["program"]), len(results["baseline"])))
    units = {"probe": ("start to boot page's probe", "s", 1),
             "probe_cpu": ("UI process CPU by then", "s", 1), "front": ("start to front page", "s", 1),
             "ui_rss": ("UI process Rss", "MiB", 1024), "ui_pss": ("UI process Pss", "MiB", 1024),
             "all_pss": ("all processes Pss", "MiB", 1024)}
    for f in FIELDS:
        label, unit, div = units[f]
        print("%-26s %8.3f %10.3f %7.3f  (%s)" % (label, med["program"][f] / div,
                                                   med["baseline"][f] / div, ratio[f], unit))
    # One launch varies by about 7 %, so a session's ratio is known only within a few per cent.
    intervals = {f: bs.ratio_interval([r[f] for r in results["program"]],
                                      [r[f] for r in results["baseline"]]) for f in ("probe", "front")}
    for f, label in (("probe", "boot probe"), ("front", "front page")):
        print("90 %% interval of the %s ratio: %.3f to %.3f" % (label, *intervals[f]))
    return med, ratio, intervals


def pool(paths):
    """The launches of several sessions (their --json files) taken together, as one session."""
    results = {"program": [], "baseline": []}
    for path in paths:
        with open(path) as f:
            runs = json.load(f)["runs"]
        for kind in results:
            results[kind] += runs[kind]
    print("%d sessions: %s" % (len(paths), " ".join(os.path.basename(p) for p in paths)))
    summarise(results)


if __name__ == "__main__":
    main()
