#!/usr/bin/env python3
"""Downloads a 1 GiB file from a local nginx, alternating between the program's HTTP
client (bench_http_download) and `curl -s -o`, and compares wall time, CPU time and
peak memory growth; then COUNT downloads of a smaller file at once, the client in one
process against `curl -Z`. Runs nginx itself on 127.0.0.1 with a private configuration
in a temporary folder, and removes everything when done. With --disk each run ends with
an fsync of its output files, for both programs.

    bench/http_download/run.py --bench build-release/bench/bench_http_download [--runs 5] [--disk]
"""

import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchlib as bl  # noqa: E402


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def run_single(args, port, tmp, curl_idle):
    url = "http://127.0.0.1:%d/big.bin" % port
    folder = os.path.join(tmp, "one")
    out = os.path.join(folder, "out.bin")

    def one(name):
        fresh(folder)
        if name == "client":
            wall, cpu, _, report = bl.timed_run([args.bench, url, out], folder, args.disk)
            r = json.loads(report)
            growth = r["hwm_kib"] - r["rss_before_kib"]
        else:
            wall, cpu, peak, _ = bl.timed_run(["curl", "-s", "-o", out, url], folder, args.disk, peak=True)
            growth = peak - curl_idle
        bl.check_folder(name, folder, 1, args.size_mib << 20)
        return wall, cpu, growth

    print("load average at the start:", bl.load_average())
    results = bl.alternate(("client", "curl"), args.runs, one)
    shutil.rmtree(folder, ignore_errors=True)
    print("runs: %d of each, alternating; %d MiB over loopback from nginx%s" % (
        args.runs, args.size_mib, "; fsync counted" if args.disk else ""))
    bl.print_medians(results)


def run_parallel(args, tmp, port, curl_idle):
    """N downloads of a smaller file at once: the client in one process against
    `curl -Z` (curl's own parallel transfers, also one process)."""
    n, size = args.parallel, args.parallel_size_mib << 20
    url = "http://127.0.0.1:%d/mid.bin" % port
    folder = os.path.join(tmp, "par")
    curl = bl.curl_parallel(tmp, url, folder, n)
    threads = []

    def one(name):
        fresh(folder)
        if name == "client":
            wall, cpu, _, report = bl.timed_run([args.bench, url, os.path.join(folder, "out"), str(n)], folder, args.disk)
            r = json.loads(report)
            growth = r["hwm_kib"] - r["rss_before_kib"]
            threads.append(r["threads"])
        else:
            wall, cpu, peak, _ = bl.timed_run(curl, folder, args.disk, peak=True)
            growth = peak - curl_idle
        bl.check_folder(name, folder, n, size)
        return wall, cpu, growth

    print()
    print("load average at the start:", bl.load_average())
    results = bl.alternate(("client", "curl"), args.runs, one)
    shutil.rmtree(folder, ignore_errors=True)
    print("runs: %d of each, alternating; %d downloads of %d MiB at once%s" % (
        args.runs, n, args.parallel_size_mib, "; fsync counted" if args.disk else ""))
    bl.print_medians(results)
    print("client threads at most: %d" % max(threads))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="path of bench_http_download (a Release build)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024, help="the single download (0: skip)")
    bl.add_nginx_argument(parser)
    bl.add_disk_argument(parser)
    bl.add_pin_argument(parser)
    parser.add_argument("--parallel", type=int, default=200, help="downloads at once in the second part (0: skip)")
    parser.add_argument("--parallel-size-mib", type=int, default=8)
    args = parser.parse_args()
    bl.apply_pin(args)

    with bl.site("mirvale-bench-") as tmp:
        bl.write_random(os.path.join(tmp, "www", "big.bin"), args.size_mib)
        bl.write_random(os.path.join(tmp, "www", "mid.bin"), args.parallel_size_mib)
        with bl.nginx(args.nginx, tmp, listen_options=" backlog=1024") as port:
            curl_idle = bl.curl_idle_kib(port)
            if args.size_mib > 0:
                run_single(args, port, tmp, curl_idle)
            if args.parallel > 0:
                run_parallel(args, tmp, port, curl_idle)


if __name__ == "__main__":
    main()
