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

--many COUNT adds the album case: COUNT downloads of one URL at once (a file of
--many-size-kib that nginx sends slowly, at --many-rate per response), bench_download
alone under `ulimit -S -n --many-nofile`; every record must end "done" and every file be
whole. It reports the wall time, the most threads and open descriptors the program had
and the slowest answer of the page's status poll while the downloads ran.

    bench/download/run.py --bench build-release/bench/bench_download [--runs 7] [--disk]
    bench/download/run.py --bench ... --size-mib 0 --parallel 0 --many 1500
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


def many(args, tmp, port):
    """COUNT downloads of one slowly sent URL at once, under a lowered descriptor limit."""
    url = "http://127.0.0.1:%d/slow/IMG_0001.JPG" % port
    folder = os.path.join(tmp, "dl")
    cmd = ["sh", "-c", 'ulimit -S -n %d && exec "$@"' % args.many_nofile, "sh",
           args.bench, url, folder, str(args.many)]
    print()
    print("load average at the start:", bl.load_average())
    reports = []
    for run in range(args.many_runs):
        fresh(folder)
        wall, cpu, _, report = bl.timed_run(cmd, folder, False)
        r = json.loads(report)
        if r["done"] != args.many:
            sys.exit("not every download ended \"done\": %s" % report)
        bl.check_folder("task", folder, args.many, args.many_size_kib << 10, report)
        reports.append(dict(r, wall=round(wall, 2), cpu=round(cpu, 2)))
        print("run %d: %.1f s wall, %.2f s CPU, %d threads, %d descriptors at most, status poll %.3f ms on "
              "average and %.2f ms at most, memory growth %.1f MiB"
              % (run + 1, wall, cpu, r["threads"], r["fds"], r["mean_poll_ms"], r["slowest_poll_ms"],
                 (r["hwm_kib"] - r["rss_before_kib"]) / 1024))
    shutil.rmtree(folder, ignore_errors=True)
    print("%d downloads of %d KiB at once, one URL sent at %s each, under ulimit -S -n %d: all done and whole"
          % (args.many, args.many_size_kib, args.many_rate, args.many_nofile))
    print("all runs:", json.dumps(reports))
    print("load average at the end:", bl.load_average())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="path of bench_download (a Release build)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024, help="the single download (0: skip)")
    parser.add_argument("--parallel", type=int, default=200, help="downloads at once in the second part (0: skip)")
    parser.add_argument("--parallel-size-mib", type=int, default=8)
    parser.add_argument("--same-name", action="store_true",
                        help="the COUNT downloads fetch one URL (the task numbers the names)")
    parser.add_argument("--many", type=int, default=0,
                        help="the album case: this many downloads of one slow URL at once (0: skip)")
    parser.add_argument("--many-size-kib", type=int, default=256)
    parser.add_argument("--many-rate", default="64k",
                        help="nginx's limit_rate for each of them (it lets the first second's worth go at once: "
                             "256 KiB then take about 3 s)")
    parser.add_argument("--many-runs", type=int, default=1)
    parser.add_argument("--many-nofile", type=int, default=1024, help="the soft descriptor limit they run under")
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
        if args.many > 0:
            os.mkdir(os.path.join(tmp, "www", "slow"), 0o755)
            with open(os.path.join(tmp, "www", "slow", "IMG_0001.JPG"), "wb") as f:
                f.write(os.urandom(args.many_size_kib << 10))
            os.chmod(os.path.join(tmp, "www", "slow", "IMG_0001.JPG"), 0o644)
        with bl.nginx(args.nginx, tmp, listen_options=" backlog=1024", slow_rate=args.many_rate) as port:
            if args.size_mib > 0:
                compare(args, tmp, port, "big.bin", 1, args.size_mib,
                        "%d MiB over loopback from nginx" % args.size_mib)
            if args.parallel > 0:
                compare(args, tmp, port, "mid.bin" if args.same_name else "mid-{n}.bin", args.parallel,
                        args.parallel_size_mib,
                        "%d downloads of %d MiB at once, %s" % (args.parallel, args.parallel_size_mib,
                                                               "one URL" if args.same_name else "one URL each"),
                        numbered=not args.same_name)
            if args.many > 0:
                many(args, tmp, port)


if __name__ == "__main__":
    main()
