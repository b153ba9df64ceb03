"""What the download benchmarks share: a temporary folder with a www/ tree that a private
nginx serves on 127.0.0.1 (a free port), timed runs of a command (wall time, CPU time, peak
RSS), and the driver that alternates the program with curl and prints the medians."""

import contextlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

NGINX_CONF = """
daemon off;
worker_processes 1;
user {user};
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/client_body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port}{listen_options};
        root {tmp}/www;
        # A server that sends each response slowly (bench/download/run.py --many).
        location /slow/ {{
            limit_rate {slow_rate};
        }}
    }}
}}
"""


def add_nginx_argument(parser):
    parser.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(cmd, peak=False):
    """Runs cmd; returns wall seconds, CPU seconds (user + system, its children included), its
    peak RSS in KiB (with peak=True, else None) and its stdout.

    The peak comes from /usr/bin/time -f %M, which forks the program from its own small
    process: a parent's wait4 ru_maxrss would start from the driver's own resident size,
    kept across fork and exec (a /bin/true run from Python measures 22 MiB that way)."""
    report = None
    if peak:
        fd, report = tempfile.mkstemp(prefix="bench-peak-")
        os.close(fd)
        cmd = ["/usr/bin/time", "-f", "%M", "-o", report] + list(cmd)
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("failed: %s\n%s" % (" ".join(cmd), out.decode()))
        kib = None
        if report:
            with open(report) as f:
                kib = int(f.read().split()[-1])
    finally:
        if report:
            os.remove(report)
    return wall, usage.ru_utime + usage.ru_stime, kib, out.decode()


def timed_run(cmd, folder, disk=False, peak=False):
    """timed(cmd); with disk=True followed by `sync` of every file in folder (an fsync of
    each), counted in the wall and CPU time: the run ends when the bytes are on the disk,
    not when they are in the page cache."""
    if PIN:
        cmd = ["taskset", "-c", PIN[1]] + cmd  # taskset runs the program in its own place
    wall, cpu, kib, out = timed(cmd, peak)
    if disk:
        files = [os.path.join(folder, n) for n in sorted(os.listdir(folder))]
        sync_wall, sync_cpu, _, _ = timed(["sync"] + files)
        wall, cpu = wall + sync_wall, cpu + sync_cpu
    return wall, cpu, kib, out


# CPUs for nginx and for the program under test (--pin), or None: the scheduler decides.
PIN = None


def add_pin_argument(parser):
    parser.add_argument("--pin", metavar="SERVER_CPUS:PROGRAM_CPUS",
                        help="run nginx on one set of CPUs and both programs on another, e.g. 0-3:4-7 "
                             "(taskset lists): where the scheduler puts a program beside nginx "
                             "otherwise splits single runs into a fast and a slow group")


def apply_pin(args):
    """Takes --pin from parsed arguments; call before nginx() and timed_run()."""
    global PIN
    if args.pin:
        server, sep, program = args.pin.partition(":")
        if not sep or not server or not program:
            sys.exit("--pin wants SERVER_CPUS:PROGRAM_CPUS, e.g. 0-3:4-7")
        PIN = (server, program)


def children(pid):
    """The processes whose parent is pid (from /proc)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                # The command name may hold spaces; the fields after it are fixed.
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(name))
    return found


def add_disk_argument(parser):
    parser.add_argument("--disk", action="store_true",
                        help="count an fsync of the output files at the end of each run, for both programs")


def curl_parallel(tmp, url, folder, count):
    """The command of `curl -Z --parallel-max COUNT` fetching url COUNT times into
    folder/1.out ... folder/COUNT.out (one process, curl's own parallel transfers)."""
    return curl_parallel_pairs(tmp, [(url, os.path.join(folder, "%d.out" % i)) for i in range(1, count + 1)])


def curl_parallel_pairs(tmp, pairs):
    """The command of `curl -Z` fetching every (url, output) pair at once (one process,
    curl's own parallel transfers, as many as there are pairs)."""
    config = os.path.join(tmp, "curl-%d.conf" % len(pairs))
    with open(config, "w") as f:
        for url, output in pairs:
            f.write('url = "%s"\noutput = "%s"\n' % (url, output))
    return ["curl", "-s", "--no-progress-meter", "-Z", "--parallel-max", str(len(pairs)), "-K", config]


def check_folder(name, folder, count, size, report=""):
    """Exits unless folder holds count files of size bytes each."""
    names = os.listdir(folder)
    sizes = [os.path.getsize(os.path.join(folder, n)) for n in names]
    if len(names) != count or any(s != size for s in sizes):
        sys.exit("%s left %d files (sizes %s), not %d of %d bytes\n%s" % (
            name, len(names), sorted(set(sizes)), count, size, report))


def curl_idle_kib(port):
    """The peak RSS of a curl that fetches next to nothing (a 404), measured as the runs are:
    curl's baseline, taken off its peak in the runs so that both sides count only what the
    transfer added."""
    return timed(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/missing" % port], peak=True)[2]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def write_random(path, mib):
    """MIB MiB of random bytes (one random MiB repeated), readable by nginx's worker."""
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(block)
    os.chmod(path, 0o644)


@contextlib.contextmanager
def site(prefix):
    """A temporary folder with an empty www/ in it, both open to nginx's worker user; removed
    with everything in it afterwards."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        os.chmod(tmp, 0o755)
        os.mkdir(os.path.join(tmp, "www"), 0o755)
        yield tmp
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


@contextlib.contextmanager
def nginx(binary, tmp, listen_options="", slow_rate="64k"):
    """Serves tmp/www with nginx on 127.0.0.1 and a free port (yielded) until the block ends.
    listen_options go after the address on the listen line, e.g. " backlog=1024"; files under
    www/slow/ go out at slow_rate (nginx's limit_rate) per response."""
    port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    user = "nobody nogroup" if os.geteuid() == 0 else os.environ.get("USER", "nobody")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(tmp=tmp, port=port, user=user, listen_options=listen_options,
                                  slow_rate=slow_rate))
    proc = subprocess.Popen([binary, "-p", tmp, "-c", conf, "-e", os.path.join(tmp, "error.log")])
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=1)
                break
            except urllib.error.HTTPError:
                break
            except OSError:
                time.sleep(0.05)
        if PIN:
            # The master and its workers, which it has started by now.
            for pid in [proc.pid] + children(proc.pid):
                subprocess.run(["taskset", "-a", "-p", "-c", PIN[0], str(pid)], stdout=subprocess.DEVNULL,
                               check=True)
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def alternate(names, runs, one):
    """Calls one(name) for both names, runs + 1 rounds, the first of the two swapping every
    round. The first round is a warm-up and not counted (the served file then sits in the
    page cache for both). Returns {name: [what one returned, ...]}."""
    first, second = names
    results = {first: [], second: []}
    for i in range(runs + 1):
        for name in (first, second) if i % 2 == 0 else (second, first):
            outcome = one(name)
            if i > 0:
                results[name].append(outcome)
    return results


def print_medians(results):
    """The medians of (wall, cpu, growth KiB) runs of the program (the first name) and curl,
    their ratio, and every run."""
    names = list(results)
    width = max(len(n) for n in names) + 2

    def median(name, k):
        return statistics.median(r[k] for r in results[name])

    print("%-*s %10s %10s %16s" % (width, "", "wall s", "cpu s", "mem growth MiB"))
    for name in names:
        print("%-*s %10.3f %10.3f %16.1f" % (width, name, median(name, 0), median(name, 1), median(name, 2) / 1024))
    program, baseline = names
    print("%-*s %10.3f %10.3f" % (width, "ratio", median(program, 0) / median(baseline, 0),
                                  median(program, 1) / median(baseline, 1)))
    print("all runs (wall, cpu, growth KiB):", json.dumps(results))
    print("load average at the end:", load_average())
