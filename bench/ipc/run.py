#!/usr/bin/env python3
"""IPC round trip: a page's window.__MVN_IPC__.invoke(command, {}) awaited in a loop, in
mirvale-test against the minimal WebKitGTK program's bare user-message round trip.

Both programs run at the same time in the same session, each booted to the service's front
page (http://127.0.0.1:PORT/desktop/); the loops run there through the page agent's eval
channel, so they are page script of the service's origin in both. Timed batches of calls
alternate between the two programs (program, baseline, baseline, program, ...), so that a
change in the machine's load hits both alike; the other program sits idle meanwhile. The
page times each batch with performance.now() (whose resolution is coarse, hence batches
rather than single calls). For each batch the driver also takes the CPU time the UI process
and the web processes used (schedstat of all their threads), per call.

Figures per command: the median of all batches of each program and their ratio, the
median of the ratios of neighbouring batch pairs, and the spread of the rounds' own ratios.

The baseline answers info and settings_get with the program's very texts, read from the
program's page at the uncounted warm-up launch, so that both pages take in the same text
(which names the download folder, "Tải về" here)."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "startup"))
import benchsession as bs  # noqa: E402

KINDS = ("program", "baseline")

BATCH = """
const ipc = window.__MVN_IPC__;
const command = %(command)s, count = %(count)d;
const t0 = performance.now();
for (let i = 0; i < count; i++) {
  try { await ipc.invoke(command, {}); } catch (e) {}
}
return (performance.now() - t0) * 1000 / count;
"""


# The baseline's environment variables for the program's answers to these commands.
ANSWERS = (("info", "MINIMAL_WEBKIT_INFO"), ("settings_get", "MINIMAL_WEBKIT_SETTINGS"))

# The page's view of an answer; JSON.stringify writes it back as the program wrote it (keys in
# the order given, "/" and letters beyond ASCII as they stand).
ANSWER = "return JSON.stringify(await window.__MVN_IPC__.invoke(%s, {}));"


def program_answers(launch):
    page = launch.page()
    return {var: page.eval(ANSWER % json.dumps(command)) for command, var in ANSWERS}


def web_cpu(cpu):
    return sum(v for k, v in cpu.items() if k.startswith("WebKitWebProc"))


def batch(launch, page, command, count):
    before = launch.cpu()
    per_call = page.eval(BATCH % {"command": json.dumps(command), "count": count}, timeout=300)
    after = launch.cpu()
    cpu = {name: (after[name] - before.get(name, 0)) / 1000 / count for name in after}
    return {"us": per_call, "ui_cpu_us": cpu.get("ui", 0), "web_cpu_us": web_cpu(cpu)}


def one_round(session, argv, env, order, commands, args):
    launches = {}
    try:
        for kind in order:
            launches[kind] = bs.Launch(session, kind, argv[kind], extra_env=env[kind])
        pages = {kind: launches[kind].page() for kind in order}
        for command in commands:
            for kind in order:
                batch(launches[kind], pages[kind], command, args.warm)
        out = {kind: {c: [] for c in commands} for kind in order}
        for command in commands:
            for b in range(args.batches):
                for kind in (order if b % 2 == 0 else tuple(reversed(order))):
                    out[kind][command].append(
                        batch(launches[kind], pages[kind], command, args.batch))
        return out
    finally:
        for launch in launches.values():
            launch.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    bs.add_arguments(parser)
    parser.set_defaults(runs=5)
    parser.add_argument("--commands", default="info,settings_get,no_such_command",
                        help="commands the page calls (comma-separated); the baseline answers "
                             "each at once, as the program would (an unknown one refused "
                             "with the program's text). The program refuses an unknown "
                             "command before any command runs, which leaves the IPC layer "
                             "alone")
    parser.add_argument("--batch", type=int, default=500, help="calls per timed batch")
    parser.add_argument("--batches", type=int, default=10,
                        help="timed batches per command, program and round")
    parser.add_argument("--baseline-reads-url", action="store_true",
                        help="diagnosis: the baseline's extension also checks the calling "
                             "context and evaluates document.URL in a script world of its own "
                             "on every call, as the program's extension does")
    parser.add_argument("--warm", type=int, default=200, help="untimed calls before the batches")
    args = parser.parse_args()
    program, baseline = bs.programs(args)
    origin = "http://127.0.0.1:%d" % args.port
    commands = [c for c in args.commands.split(",") if c]

    session = bs.BenchSession(args.port).start()
    batches = {kind: {c: [] for c in commands} for kind in KINDS}
    pairs = {c: [] for c in commands}
    by_round = {c: [] for c in commands}
    try:
        # Warm-up launch, not counted; it also gives the size of the program's window and the
        # program's answers, which the baseline then gives.
        warm = bs.Launch(session, "program", program)
        try:
            size = warm.window_size() or (800, 600)
            answers = program_answers(warm)
        finally:
            warm.stop()
        argv = {"program": program,
                "baseline": baseline + [bs.UI_DIR, origin, str(size[0]), str(size[1])]}
        env = {"program": None, "baseline": dict(answers)}
        if args.baseline_reads_url:
            env["baseline"]["MINIMAL_WEBKIT_READ_URL"] = "1"
        for order in bs.alternate(args.runs):
            got = one_round(session, argv, env, order, commands, args)
            for c in commands:
                for kind in KINDS:
                    batches[kind][c].extend(got[kind][c])
                pairs[c].extend(p["us"] / b["us"] for p, b in zip(got["program"][c],
                                                                   got["baseline"][c]))
                p = bs.median([x["us"] for x in got["program"][c]])
                b = bs.median([x["us"] for x in got["baseline"][c]])
                by_round[c].append(p / b)
                print("round: %-16s program %6.1f us  baseline %6.1f us  ratio %.2f" % (c, p, b, p / b),
                      flush=True)
    finally:
        session.stop()

    print()
    print("per round trip, medians of %d batches of %d calls   program  baseline  ratio"
          % (args.runs * args.batches, args.batch))
    summary = {}
    for c in commands:
        summary[c] = {}
        for field, label in (("us", c + " (µs)"), ("ui_cpu_us", "  CPU of the UI process"),
                             ("web_cpu_us", "  CPU of the web process")):
            p = bs.median([x[field] for x in batches["program"][c]])
            b = bs.median([x[field] for x in batches["baseline"][c]])
            summary[c][field] = {"program": p, "baseline": b, "ratio": p / b if b else None}
            print("%-50s %8.1f %9.1f %6.2f" % (label, p, b, p / b if b else float("nan")))
        summary[c]["paired_ratio"] = bs.median(pairs[c])
        print("%-50s %25.2f" % ("  median ratio of neighbouring batches", summary[c]["paired_ratio"]))
        # Each round starts both programs afresh, and a launch's speed varies more than the
        # two programs differ: the spread says how far one session's figure can be trusted.
        ratios = sorted(by_round[c])
        summary[c]["round_ratios"] = ratios
        print("%-50s %25s" % ("  ratio by round: lowest, median, highest",
                              "%.2f %.2f %.2f" % (ratios[0], bs.median(ratios), ratios[-1])))
    bs.report({"batch": args.batch, "batches": args.batches, "runs": args.runs, "cpus": args.cpus,
               "window": list(size), "answers": answers, "summary": summary, "all": batches}, args.json)


if __name__ == "__main__":
    main()
