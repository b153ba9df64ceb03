#!/usr/bin/env python3
"""Memory of one large print_html: the UI process's peak resident size while a page of the
service prints a document of 80 MiB, less its resident size when idle just before.

The program (mirvale-test) runs in an end-to-end session (Xvfb, private bus, the local
service), booted to the front page. Once it has settled, its resident size is read
(VmRSS), its peak is reset (clear_refs 5), and the front page calls print_html with a
document of the given size (a comment, so that laying the page out costs little) and waits
for the answer, which comes once the print window has asked for its document; the driver
then waits until the print dialog is up and a few seconds more, and reads the peak
(VmHWM). Each run is a fresh program. The report gives every run, the median of
(peak - idle) / size and the load average at the start and the end.

    python3 bench/print_memory/run.py --program build-release/src/app/mirvale-test --runs 3
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "e2e"))
import harness  # noqa: E402

MIB = 1024 * 1024

PRINT = """
var html = "<!doctype html><html><body><!--" + "a".repeat(%d) + "--></body></html>";
return await window.__MVN_IPC__.invoke("print_html", {html: html, title: "Bản in thử"});
"""


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (field, pid))


def one_run(size):
    session = harness.Session("bench-print-memory")
    session.start()
    try:
        app = session.launch()
        origin = session.svc.origin
        front = session.page(lambda r: r.href == origin + "/desktop/")
        time.sleep(5)
        idle = status_kib(app.pid, "VmRSS")
        with open("/proc/%d/clear_refs" % app.pid, "w") as f:
            f.write("5")
        overhead = len("<!doctype html><html><body><!----></body></html>")
        answer = front.eval(PRINT % (size - overhead), timeout=600)
        if answer is not True:
            raise RuntimeError("print_html answered %r" % (answer,))
        harness.wait_until(lambda: session.x.windows(name="^Print$"), 120, "the print dialog")
        time.sleep(5)
        peak = status_kib(app.pid, "VmHWM")
        return idle, peak
    finally:
        session.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=80)
    args = parser.parse_args()
    os.environ["MIRVALE_TEST_PROGRAM"] = os.path.abspath(args.program)
    size = args.size_mib * MIB
    load_start = os.getloadavg()
    ratios = []
    for run in range(args.runs):
        idle, peak = one_run(size)
        growth = (peak - idle) * 1024
        ratios.append(growth / size)
        print("run %d: idle %.1f MiB, peak %.1f MiB, growth %.1f MiB = %.2f x the document"
              % (run + 1, idle / 1024, peak / 1024, growth / MIB, growth / size), flush=True)
    print("median growth: %.2f x a document of %d MiB (target: under 2.5 x)"
          % (statistics.median(ratios), args.size_mib))
    print("load average: start %.2f %.2f %.2f, end %.2f %.2f %.2f" % (load_start + os.getloadavg()))


if __name__ == "__main__":
    main()
