#!/usr/bin/env python3
"""A second launch that hands a link to the running program, against a bare GtkApplication's
remote activation (see bench/README.md, "startup").

The program runs as the first instance, on its front page; a bare `remote-activation` runs
as its own first instance beside it. The driver then launches, alternating, the program and
the bare activation (and, with --webkit, the bare activation linked with WebKit) with the same
deep link, and takes for each launch the wall time to its exit, its user and system CPU time
(wait4) and its exit status. The program's first instance must show the link's page after
each of its second launches, so the hand-over is real. A separate pass under strace counts
the threads and processes each launch creates (strace slows a launch, so those are not timed).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchsession as bs  # noqa: E402

LINK = "ferrolin://auth?err=bench"


def timed(argv, env, timeout=30):
    """Wall time, user and system CPU time and exit status of one run to its end."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise RuntimeError("%s did not end within %d s" % (argv, timeout))
        time.sleep(0.0005)
    wall = time.monotonic() - start
    stderr = proc.stderr.read().decode("utf-8", "replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return {"wall": wall, "user": usage.ru_utime, "system": usage.ru_stime,
            "status": proc.returncode, "stderr": stderr[-500:]}


def created(argv, env):
    """Threads and processes one run creates, from strace's record of clone and clone3."""
    with tempfile.NamedTemporaryFile(prefix="second-strace-", suffix=".txt") as out:
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", out.name] + argv,
                       env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        with open(out.name, encoding="utf-8", errors="replace") as f:
            lines = [l for l in f if re.search(r"\bclone3?\(", l) and not re.search(r"= -\d", l)]
    threads = sum(1 for l in lines if "CLONE_THREAD" in l)
    return {"threads": threads, "processes": len(lines) - threads}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    bs.add_arguments(parser)
    parser.add_argument("--webkit", action="store_true",
                        help="also the bare activation linked with WebKit, as the program is")
    args = parser.parse_args()
    args.runs = max(args.runs, 1)
    program, _ = bs.programs(args)
    prefix = program[:-1]
    bare = os.path.join(args.build, "bench", "remote-activation")
    bare_webkit = os.path.join(args.build, "bench", "remote-activation-webkit")
    kinds = {"program": program + [LINK], "bare": prefix + [bare, LINK]}
    if args.webkit:
        kinds["bare+webkit"] = prefix + [bare_webkit, LINK]
    for argv in kinds.values():
        if not os.access(argv[len(prefix)], os.X_OK):
            sys.exit("missing %s: cmake --build %s --target bench" % (argv[len(prefix)], args.build))

    session = bs.BenchSession(args.port).start()
    results = {k: [] for k in kinds}
    counts = {}
    first = first_bare = None
    load = [os.getloadavg()[0]]
    try:
        first = bs.Launch(session, "program", program)
        first_bare = subprocess.Popen(prefix + [bare], env=session.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        env = session.env
        # One uncounted launch of each warms the page cache.
        for argv in kinds.values():
            timed(argv, env)
        order = list(kinds)
        for i in range(args.runs):
            for kind in (order if i % 2 == 0 else order[::-1]):
                since = session.svc.last_report_seq()
                run = timed(kinds[kind], env)
                if run["status"] != 0:
                    raise RuntimeError("%s ended with %d: %s" % (kind, run["status"], run["stderr"]))
                if kind == "program":
                    # The first instance shows the sign-in failure page for the link.
                    shown = session.svc.wait_for_report(
                        30, kind="load", since=since, pred=lambda r: "glogin=err" in r.href)
                    if shown is None:
                        raise RuntimeError("the running program did not show the link's page")
                results[kind].append(run)
                print("%-12s wall %6.1f ms  user %6.1f ms  system %6.1f ms"
                      % (kind, run["wall"] * 1e3, run["user"] * 1e3, run["system"] * 1e3), flush=True)
        for kind, argv in kinds.items():
            counts[kind] = created(argv, env)
        load.append(os.getloadavg()[0])
    finally:
        if first_bare is not None:
            first_bare.terminate()
            first_bare.wait(10)
        if first is not None:
            first.stop()
        session.stop()

    print()
    print("load average (1 min) %.2f -> %.2f" % tuple(load))
    print("medians of %d runs   wall ms   user ms  system ms  CPU ms  threads  processes" % args.runs)
    medians = {}
    for kind, runs in results.items():
        med = {f: bs.median([r[f] for r in runs]) * 1e3 for f in ("wall", "user", "system")}
        med["cpu"] = bs.median([(r["user"] + r["system"]) for r in runs]) * 1e3
        medians[kind] = med
        print("%-18s %8.1f %9.1f %10.1f %7.1f %8d %10d" % (kind, med["wall"], med["user"], med["system"],
                                                           med["cpu"], counts[kind]["threads"],
                                                           counts[kind]["processes"]))
    for kind in kinds:
        if kind != "program":
            print("program / %-10s wall %.2f  CPU %.2f" % (
                kind, medians["program"]["wall"] / medians[kind]["wall"],
                medians["program"]["cpu"] / medians[kind]["cpu"]))
    bs.report({"load": load, "runs": results, "created": counts, "medians": medians, "cpus": args.cpus},
              args.json)


if __name__ == "__main__":
    main()
