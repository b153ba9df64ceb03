#!/usr/bin/env python3
"""The download task against curl: a 1 GiB file from a local nginx, fetched alternately by
bench_download (the program's download command and task: record, part file, rename) and
by `curl -s -o`; then COUNT downloads of a smaller file at once, bench_download with a
COUNT against `curl -Z --parallel-max COUNT`, checking that every record ends "done" and
every file is whole. The COUNT downloads fetch COUNT links to one file (mid-1.bin ...), so
each side writes COUNT names taken from the URLs and neither searches for a free name;
--same-name fetches one URL COUNT times instead (the task then numbers the names, curl
writes the outputs it is given). Compares wall time, CPU time and peak memory growth, and reports how
many threads the program had. With --disk each run ends with an fsync of its output
files, for both programs.

    bench/download/run.py --bench build-release/bench/bench_download [--runs 7] [--disk]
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


def compare(args, tmp, port, path, count, size_mib, title, numbered=False):
    """count downloads of path at once (one when count is 1), the task against curl. With
    numbered, path holds "{n}" and download n fetches path with n in its place."""
    url = "http://127.0.0.1:%d/%s" % (port, path)
    folder = os.path.join(tmp, "dl")
    curl_idle = bl.curl_idle_kib(port)
    if count == 1:
        curl = ["curl", "-s", "-o", os.path.join(folder, path), url]
    elif numbered:
        curl = bl.curl_parallel_pairs(tmp, [(url.replace("{n}", str(n)), os.path.join(folder, path.replace("{n}", str(n))))
                                            for n in range(1, count + 1)])
    else:
        curl = bl.curl_parallel(tmp, url, folder, count)
    threads = []

    def one(name):
        fresh(folder)
        if name == "task":
            cmd = [args.bench, url, folder] + ([str(count)] if count > 1 else [])
            wall, cpu, _, report = bl.timed_run(cmd, folder, args.disk)
            r = json.loads(report)
            if r["done"] != count:
                sys.exit("the task did not finish cleanly: %s" % report)
            growth = r["hwm_kib"] - r["rss_before_kib"]
            threads.append(r["threads"])
        else:
            report = ""
            wall, cpu, peak, _ = bl.timed_run(curl, folder, args.disk, peak=True)
            growth = peak - curl_idle
        bl.check_folder(name, folder, count, size_mib << 20, report)
        return wall, cpu, growth

    print()
    print("load average at the start:", bl.load_average())
    results = bl.alternate(("task", "curl"), args.runs, one)
    shutil.rmtree(folder, ignore_errors=True)
    print("runs: %d of each, alternating; %s%s" % (args.runs, title, "; fsync counted" if args.disk else ""))
    bl.print_medians(results)
    print("task threads at most: %d" % max(threads))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="path of bench_download (a Release build)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024, help="the single download (0: skip)")
    parser.add_argument("--parallel", type=int, default=200, help="downloads at once in the second part (0: skip)")
    parser.add_argument("--parallel-size-mib", type=int, default=8)
    parser.add_argument("--same-name", action="store_true",
                        help="the COUNT downloads fetch one URL (the task numbers the names)")
    bl.add_nginx_argument(parser)
    bl.add_disk_argument(parser)
    bl.add_pin_argument(parser)
    args = parser.parse_args()
    bl.apply_pin(args)

    with bl.site("mirvale-bench-dl-") as tmp:
        bl.write_random(os.path.join(tmp, "www", "big.bin"), args.size_mib)
        bl.write_random(os.path.join(tmp, "www", "mid.bin"), args.parallel_size_mib)
        for n in range(1, args.parallel + 1):
            os.link(os.path.join(tmp, "www", "mid.bin"), os.path.join(tmp, "www", "mid-%d.bin" % n))
        with bl.nginx(args.nginx, tmp, listen_options=" backlog=1024") as port:
            if args.size_mib > 0:
                compare(args, tmp, port, "big.bin", 1, args.size_mib,
                        "%d MiB over loopback from nginx" % args.size_mib)
            if args.parallel > 0:
                compare(args, tmp, port, "mid.bin" if args.same_name else "mid-{n}.bin", args.parallel,
                        args.parallel_size_mib,
                        "%d downloads of %d MiB at once, %s" % (args.parallel, args.parallel_size_mib,
                                                               "one URL" if args.same_name else "one URL each"),
                        numbered=not args.same_name)


if __name__ == "__main__":
    main()
