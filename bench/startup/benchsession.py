"""What the start-up and IPC benchmarks share: an isolated desktop (the end-to-end harness's
temporary HOME and XDG folders, Xvfb, a private session bus), the local test service, and
launches of either mirvale-test or the minimal WebKitGTK baseline that report when the
boot page asked for /desktop/version.json, when the service's front page loaded, and the
memory of the UI process after it has been idle for a while.

Both programs run the same boot page (ui/index.html): the program from its embedded
assets under mvapp://, the baseline from the source tree under its own scheme. The page
calls info, then check_server (which makes the UI process fetch /desktop/version.json from
the service), then boot_target, and goes to the service's front page, /desktop/.
"""

import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

import harness  # noqa: E402
import service as service_module  # noqa: E402

PROBE = "/desktop/version.json"
UI_DIR = os.path.join(ROOT, "ui")


def add_arguments(parser):
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                        help="a Release build folder holding mirvale-test and the baseline")
    parser.add_argument("--port", type=int, default=service_module.PORT,
                        help="the port of the test build's origin (MIRVALE_TEST_ORIGIN)")
    parser.add_argument("--runs", type=int, default=7, help="counted launches of each program")
    parser.add_argument("--idle", type=float, default=3.0,
                        help="seconds between the front page's load and the memory reading")
    parser.add_argument("--nice", type=int, default=0,
                        help="run both programs at this niceness (negative needs root): keeps "
                             "other work on a shared machine from deciding the figures")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--cpus", help="run both programs, and every process they start, on "
                                       "these CPUs only (taskset list, e.g. 3 or 2-7); for IPC, "
                                       "one CPU leaves the work the two programs do per call")


def programs(args):
    """The two programs' command prefixes (nice, then the executable)."""
    program = os.path.join(args.build, "src", "app", "mirvale-test")
    baseline = os.path.join(args.build, "bench", "minimal-webkit")
    for path in (program, baseline):
        if not os.access(path, os.X_OK):
            sys.exit("missing %s: cmake --build %s --target bench" % (path, args.build))
    prefix = ["nice", "-n", str(args.nice)] if args.nice else []
    if getattr(args, "cpus", None):
        prefix = ["taskset", "-c", args.cpus] + prefix
    return prefix + [program], prefix + [baseline]


class BenchSession(harness.Session):
    """The harness's session without the accessibility bus and the bus monitor, with the
    service on the port the program under test was built for."""

    def __init__(self, port):
        super().__init__("bench")
        self.port = port
        # Both programs see the same environment; the accessibility bridge stays out of it.
        self.env["NO_AT_BRIDGE"] = "1"

    def start(self):
        try:
            self.x = harness.XServer(self.logs, self.env)
            self._start_bus()
            self.svc = service_module.Service(port=self.port, alt_port=self.port + 1).start()
        except BaseException:
            self.stop()
            raise
        return self


def memory(pid):
    """Rss and Pss of one process in KiB, from smaps_rollup."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Rss", "Pss"):
                    out[name.lower()] = int(rest.split()[0])
    except OSError:
        pass
    return out


def process_cpu(pid):
    """User and system CPU seconds of a process so far, ended threads included: the
    process's CPU-time clock (clock_getcpuclockid's number for PID, to the nanosecond),
    or /proc/PID/stat in steps of 10 ms where that clock cannot be read."""
    try:
        return time.clock_gettime_ns(((~pid) << 3) | 2) / 1e9
    except OSError:
        pass
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return float("nan")


def cpu_ns(pid):
    """CPU time used so far by every thread of a process, in nanoseconds (schedstat)."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return total


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class Launch:
    """One run of one program up to its front page; stop() ends it and everything it started."""

    def __init__(self, session, kind, argv, timeout=60, timeline=False, extra_env=None):
        self.session = session
        self.kind = kind
        svc = session.svc
        since_req, since_rep = svc.last_seq(), svc.last_report_seq()
        session._launches += 1
        start = time.time()
        env = dict(session.env, **(extra_env or {}))
        self.proc = harness.Process("%s-%d" % (kind, session._launches), argv, env, session.logs)
        # With timeline on, the driver also notes when the UI process starts WebKit's network
        # and web processes (a /proc scan every 10 ms, so not for the counted figures).
        self.spawned = {}
        if timeline:
            deadline = time.monotonic() + timeout
            while not svc.requests(path=PROBE, since=since_req) and time.monotonic() < deadline:
                for child in descendants(self.proc.pid):
                    name = comm(child)
                    if name and name not in self.spawned:
                        self.spawned[name] = time.time() - start
                time.sleep(0.01)
        probe = svc.wait_for_request(timeout, path=PROBE, since=since_req)
        if probe is None:
            self.stop()
            raise RuntimeError("%s never asked for %s; stderr:\n%s" % (
                kind, PROBE, self.proc.stderr()[-2000:]))
        self.start = start
        self.probe = probe.time - start
        self.probe_cpu = process_cpu(self.proc.pid)
        front = svc.wait_for_report(timeout, kind="load", since=since_rep,
                                    pred=lambda r: r.href.rstrip("/").endswith("/desktop"))
        if front is None:
            self.stop()
            raise RuntimeError("%s never loaded the front page; stderr:\n%s" % (
                kind, self.proc.stderr()[-2000:]))
        self.front = front.time - start
        self.report = front

    def read_memory(self, idle, smaps_dir=None):
        time.sleep(idle)
        ui = memory(self.proc.pid)
        if smaps_dir:
            with open("/proc/%d/smaps" % self.proc.pid) as src, \
                    open(os.path.join(smaps_dir, "%s.%d.smaps" % (self.kind, self.proc.pid)), "w") as dst:
                dst.write(src.read())
        helpers = [memory(p) for p in descendants(self.proc.pid)]
        return {"ui_rss": ui.get("rss", 0), "ui_pss": ui.get("pss", 0),
                "all_pss": ui.get("pss", 0) + sum(h.get("pss", 0) for h in helpers)}

    def cpu(self):
        """CPU nanoseconds so far: the UI process, and the processes it started, by name."""
        out = {"ui": cpu_ns(self.proc.pid)}
        for pid in descendants(self.proc.pid):
            name = comm(pid)
            if name:
                out[name] = out.get(name, 0) + cpu_ns(pid)
        return out

    def page(self):
        return harness.Page(self.session.svc, self.report)

    def window_size(self):
        found = self.session.x.windows(name="^Mirvale", pid=self.proc.pid)
        if not found:
            return None
        _, _, width, height = self.session.x.geometry(found[0])
        return width, height

    def stop(self):
        self.proc.stop(grace=5)


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio_interval(program, baseline, share=0.90, draws=2000):
    """How far the ratio of the two medians could move with other launches alike: the middle
    `share` of the ratios of medians of samples drawn with replacement from each side (a
    fixed seed, so the same launches give the same interval)."""
    if not program or not baseline:
        return float("nan"), float("nan")
    rng = random.Random(1)
    ratios = sorted(statistics.median(rng.choices(program, k=len(program))) /
                    statistics.median(rng.choices(baseline, k=len(baseline)))
                    for _ in range(draws))
    cut = int(draws * (1 - share) / 2)
    return ratios[cut], ratios[draws - 1 - cut]


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                            text=True).stdout.strip()
    return {"nproc": os.cpu_count(), "cpu": cpu, "webkitgtk": webkit}


def report(figures, json_path):
    """Prints the machine's line and, given --json's path, writes it with the figures there."""
    out = {"machine": machine(), **figures}
    print(json.dumps(out["machine"]))
    if json_path:
        with open(json_path, "w") as f:
            json.dump(out, f, indent=1)


def alternate(runs):
    """The order of the two programs in each round: which goes first changes every round."""
    for i in range(runs):
        yield ("program", "baseline") if i % 2 == 0 else ("baseline", "program")
