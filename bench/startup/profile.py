#!/usr/bin/env python3
"""Where the UI process's CPU time goes up to the boot probe: the program against the
registering baseline, each launched under `perf record` (software clock, call graphs), the
samples of the UI process from its start to the service receiving the probe taken together
over several launches of each. A diagnosis, not a benchmark figure: perf's sampling adds a
few per cent to both sides.

  python3 bench/startup/profile.py --build build-bench --port 47900 --runs 8 --cpus 6-7 --nice -10

Prints, for the two sides, the milliseconds of samples per launch by library (self time),
then by function both self and with its callees (--top N of each), largest difference first."""

import argparse
import collections
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchsession as bs  # noqa: E402

def record(session, kind, argv, out, freq, env, call_graph):
    perf = ["perf", "record", "-q", "-k", "CLOCK_REALTIME", "-e", "cpu-clock", "-F", str(freq),
            "--call-graph", call_graph, "-o", out, "--"]
    launch = bs.Launch(session, kind, perf + argv, extra_env=env)
    probe_at = launch.probe + launch.start
    launch.stop()
    return probe_at


def samples(path, until):
    """The frames of each sample of the UI process up to `until`, innermost first."""
    text = subprocess.run(["perf", "script", "-i", path, "-F", "comm,pid,time,ip,sym,dso"],
                          capture_output=True, text=True, check=False).stdout
    pids, chunks = set(), []
    for block in text.split("\n\n"):
        lines = [l for l in block.splitlines() if l.strip()]
        if not lines:
            continue
        head = lines[0].split()
        try:
            pid, t = int(head[-2]), float(head[-1].rstrip(":"))
        except (ValueError, IndexError):
            continue
        # The workload perf starts first is the UI process (taskset's exec of it keeps the
        # pid); the processes it starts show its name too between their fork and exec.
        if not pids:
            pids.add(pid)
        frames = []
        for line in lines[1:]:
            parts = line.strip().split(None, 1)
            if len(parts) < 2:
                continue
            rest = parts[1]
            dso = rest[rest.rfind("(") + 1:-1] if rest.endswith(")") else "?"
            sym = rest[:rest.rfind("(")].strip() if "(" in rest else rest
            sym = sym.split("+0x")[0]
            frames.append((os.path.basename(dso), sym))
        chunks.append((pid, t, frames))
    return [frames for pid, t, frames in chunks if pid in pids and t <= until and frames]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    bs.add_arguments(parser)
    parser.add_argument("--freq", type=int, default=10000, help="samples per second")
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--call-graph", default="fp",
                        help="perf's unwinding: fp (frame pointers, which most libraries lack) or "
                             "dwarf (whole stacks, at a lower --freq)")
    args = parser.parse_args()
    program, baseline = bs.programs(args)
    origin = "http://127.0.0.1:%d" % args.port
    env = {"baseline": {"MINIMAL_WEBKIT_REGISTER": "1"}}
    tmp = tempfile.mkdtemp(prefix="mirvale-profile-")
    session = bs.BenchSession(args.port).start()
    got = {"program": [], "baseline": []}
    try:
        warm = bs.Launch(session, "program", program)
        size = warm.window_size() or (800, 600)
        warm.stop()
        argv = {"program": program,
                "baseline": baseline + [bs.UI_DIR, origin, str(size[0]), str(size[1])]}
        for i, order in enumerate(bs.alternate(args.runs)):
            for kind in order:
                out = os.path.join(tmp, "%s-%d.data" % (kind, i))
                until = record(session, kind, argv[kind], out, args.freq, env.get(kind),
                               args.call_graph)
                got[kind].append((out, until))
    finally:
        session.stop()
    ms = 1000.0 / args.freq
    tables = {}
    for kind, runs in got.items():
        by_dso, by_self, by_incl = collections.Counter(), collections.Counter(), collections.Counter()
        for out, until in runs:
            for frames in samples(out, until):
                by_dso[frames[0][0]] += 1
                by_self["%s [%s]" % (frames[0][1], frames[0][0])] += 1
                for f in set("%s [%s]" % (sym, dso) for dso, sym in frames):
                    by_incl[f] += 1
        n = len(runs)
        tables[kind] = {k: {key: v * ms / n for key, v in c.items()}
                        for k, c in (("dso", by_dso), ("self", by_self), ("incl", by_incl))}
    p, b = tables["program"], tables["baseline"]
    print("ms of UI samples per launch to the probe: program %.1f, baseline %.1f" % (
        sum(p["dso"].values()), sum(b["dso"].values())))
    for table, title in (("dso", "by library (self)"), ("self", "by function (self)"),
                         ("incl", "by function (with callees)")):
        print("\n%s: program, baseline, difference" % title)
        keys = set(p[table]) | set(b[table])
        rows = sorted(keys, key=lambda k: -(p[table].get(k, 0) - b[table].get(k, 0)))
        for k in rows[:args.top]:
            print("%7.2f %7.2f %+7.2f  %s" % (p[table].get(k, 0), b[table].get(k, 0),
                                              p[table].get(k, 0) - b[table].get(k, 0), k[:150]))
    print("\nrecordings kept in", tmp)


if __name__ == "__main__":
    main()
