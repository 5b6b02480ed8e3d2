#!/bin/bash
# Pass-through throughput and latency: wrk (keep-alive, 64 connections, two
# threads) against nginx directly, through squid (default settings, no disk
# cache) and through this proxy, all on loopback, for a 1 KiB file that may
# not be cached and a 100 KiB one; then cache hits of a cacheable 1 KiB
# file, through squid's memory cache and this proxy with its memory cache
# on. Prints requests per second and p50/p99 latency of each, and the
# proxy's figures as ratios of the other two. Each measurement is taken in
# ROUNDS interleaved rounds (direct, squid, proxy, again) and the round with
# the median requests per second is shown, so that one disturbed run of any
# of the three does not decide a ratio.
#
#   bench/http_bench.sh [seconds per run, default 8]
#   ROUNDS=5 bench/http_bench.sh  rounds per measurement (default 3)
#   PROXY_OPTIONS="-b 0:0" bench/http_bench.sh
#                                extra command-line options for the proxy
#                                (-b 0:0 leaves the kernel's socket buffers)
#   PERF=1 bench/http_bench.sh   also records perf profiles of the proxy
#                                under the 1 KiB run (build/http_bench.perf)
#                                and the hits (build/http_bench_hit.perf)
#
# wrk and squid are installed with apt-get when missing (service starts
# refused, so squid does not take port 3128). A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-8}

packages=(wrk squid nginx)
[ "${PERF:-0}" = 1 ] && packages+=(linux-perf)
bench_start "${packages[@]}"

bench_python --seconds "$seconds" <<'EOF'
import os
import signal
import subprocess

import zvtest
from benchlib import CACHE, FILES, HIT, bench_argument, peers, proxy_configuration, wrk

seconds = bench_argument("seconds")

CONNECTIONS, THREADS = 64, 2
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def warm(port, origin, name):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{port}",
                    f"http://127.0.0.1:{origin}/{name}.bin"], timeout=10)


def misses(access_log, name):
    return sum(1 for line in zvtest.read(access_log).splitlines()
               if f"/{name}.bin" in line and "TCP_HIT" not in line)


def perf_record(pid, path):
    if os.environ.get("PERF") != "1":
        return None
    return subprocess.Popen(["perf", "record", "-g", "-o", path, "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def perf_stop(perf):
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=60)


def measure(results, name, ports, origin, lua, seconds):
    """ROUNDS rounds of one wrk run of name on each of ports (path -> port:
    "direct" asks the origin itself); the median round of each path is kept."""
    rounds = {path: [] for path in ports}
    for _ in range(ROUNDS):
        for path, port in ports.items():
            rounds[path].append(wrk(port, origin, name, path != "direct", lua, seconds,
                                    CONNECTIONS, THREADS))
    for path, figures in rounds.items():
        results[(name, path)] = sorted(figures, key=lambda r: r["rps"])[len(figures) // 2]


with zvtest.TempDir() as root, peers(root) as (origin, squid_port, _, _, lua):
    options = os.environ.get("PROXY_OPTIONS", "").split()
    with zvtest.Proxy(proxy_configuration(CONNECTIONS), options=options) as proxy:
        results = {}
        for name in FILES:
            perf = perf_record(proxy.process.pid, "build/http_bench.perf") if name == "1k" else None
            ports = {"direct": origin, "squid": squid_port, "proxy": proxy.port}
            measure(results, name, ports, origin, lua, seconds)
            perf_stop(perf)
    warm(squid_port, origin, HIT)
    with zvtest.Proxy(zvtest.configuration({"cache": CACHE}), options=options) as proxy:
        warm(proxy.port, origin, HIT)
        perf = perf_record(proxy.process.pid, "build/http_bench_hit.perf")
        ports = {"direct": origin, "squid": squid_port, "proxy": proxy.port}
        measure(results, HIT, ports, origin, lua, seconds)
        perf_stop(perf)
        hit_misses = misses(proxy.access_log, HIT)

print(f"wrk -t{THREADS} -c{CONNECTIONS} -d{seconds}s, keep-alive, loopback; median of {ROUNDS} rounds")
print(f"{'file':6} {'path':7} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8}  errors")
for (name, path), r in results.items():
    print(f"{name:6} {path:7} {r['rps']:10.0f} {r['p50']:8.3f} {r['p99']:8.3f}  {r['errors']}")
print()
goals = {name: ("3x", "40%") for name in FILES}
goals[HIT] = ("2.5x", "80%")
for name, (squid_goal, direct_goal) in goals.items():
    proxy, squid, direct = (results[(name, p)] for p in ("proxy", "squid", "direct"))
    if proxy["rps"] == 0:
        print(f"{name}: the proxy answered no request")
        continue
    print(f"{name}: proxy/squid {proxy['rps'] / squid['rps']:.2f}x (goal {squid_goal}), "
          f"proxy/direct {100 * proxy['rps'] / direct['rps']:.0f}% (goal {direct_goal}), "
          f"p99 proxy-squid {proxy['p99'] - squid['p99']:+.3f} ms (goal <= +0.2)")
print(f"{HIT}: requests the proxy did not answer from its cache: {hit_misses} (the warm-up: 1)")
EOF
