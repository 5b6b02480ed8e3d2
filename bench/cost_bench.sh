#!/bin/bash
# What a request costs: for misses of a 1 KiB file that may not be cached
# and memory-cache hits of a cacheable one, against nginx directly, through
# squid (default settings) and through this proxy, prints requests per
# second, p99 latency and wrk's time-outs, and per request the server's CPU
# time (user + system, from /proc/PID/stat, its child processes included:
# the origin nginx runs four workers, so that the misses measure the proxy
# and not the origin) and the system part of it apart (a server that sleeps
# and wakes for every request spends it in the kernel), its context switches
# (every thread, from /proc/PID/task/*/status) and, for the proxy, its heap
# allocations (counted by bench/alloc_count.c, preloaded for the bench
# only). Three loads: wrk -t2 -c64, -t2 -c1000 and -t1 -c1, all keep-alive
# on loopback. Each figure is the median of ROUNDS interleaved rounds
# (direct, squid, proxy, again).
#
#   bench/cost_bench.sh [seconds per run, default 5]
#   ROUNDS=5 bench/cost_bench.sh   rounds per figure (default 3)
#   BEFORE=/tmp/old/zelvantor bench/cost_bench.sh
#                                  an older build of the proxy measured in the
#                                  same rounds, beside this one ("before")
#   LOADS=64,1 bench/cost_bench.sh only these connection counts
#   KEEP_LOGS=dir bench/cost_bench.sh
#                                  keeps each proxy's logs under dir
#
# The proxy is built with the project's default build type. A benchmark,
# never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-5}

bench_start wrk squid nginx
cc -O2 -shared -fPIC bench/alloc_count.c -o build/alloc_count.so
# wrk, squid and the proxy hold one descriptor per client, the proxy two.
ulimit -n "$(ulimit -Hn)"

bench_python --seconds "$seconds" <<'EOF'
import os
import re
import shutil
import struct
import subprocess

import zvtest
from benchlib import (CACHE, HIT, bench_argument, context_switches, cpu_seconds, cpu_times, family,
                      peers, proxy_configuration, wrk)

seconds = bench_argument("seconds")

ROUNDS = int(os.environ.get("ROUNDS", "3"))
LOADS = [(2 if c > 1 else 1, c) for c in
         map(int, os.environ.get("LOADS", "64,1000,1").split(","))]
MISS = "1k"


def cpu_us(pid):
    # The server's processes, an nginx master's workers too.
    return sum(cpu_seconds(member) for member in family(pid)) * 1e6


def system_us(pid):
    return sum(cpu_times(member)[1] for member in family(pid)) * 1e6


def allocations(path):
    if not path:
        return 0
    with open(path, "rb") as f:
        data = f.read()
    return sum(struct.unpack(f"{len(data) // 8}Q", data)[::8])


def run(server, name, lua, threads, connections):
    """One wrk run against server (name, pid, port, allocation file, through proxy)."""
    label, pid, port, count_file, through_proxy = server
    cpu, system = cpu_us(pid), system_us(pid)
    switches, allocs = context_switches(pid), allocations(count_file)
    r = wrk(port, origin, name, through_proxy, lua, seconds, connections, threads)
    n = max(r["requests"], 1)
    r["cpu"] = (cpu_us(pid) - cpu) / n
    r["sys"] = (system_us(pid) - system) / n
    r["cs"] = (context_switches(pid) - switches) / n
    r["alloc"] = (allocations(count_file) - allocs) / n
    return r


def median(values):
    return sorted(values)[len(values) // 2]


def proxies(root, configuration):
    """The proxies to measure: (label, daemon) for this build and BEFORE."""
    daemons = [("proxy", os.path.abspath("build/zelvantor"))]
    if os.environ.get("BEFORE"):
        daemons.insert(0, ("before", os.path.abspath(os.environ["BEFORE"])))
    started = []
    for label, daemon in daemons:
        count_file = f"{root}/{label}.{len(started)}.allocs"
        # zvtest puts its own daemon after the wrapper: the shell drops it.
        wrapper = ["env", f"ALLOC_COUNT_FILE={count_file}",
                   f"LD_PRELOAD={os.path.abspath('build/alloc_count.so')}",
                   "sh", "-c", 'daemon="$1"; shift 2; exec "$daemon" "$@"', "sh", daemon]
        proxy = zvtest.Proxy(configuration, wrapper=wrapper)
        proxy.__enter__()
        started.append((label, proxy, count_file))
    return started


def keep_logs(label, phase, proxy):
    target = os.environ.get("KEEP_LOGS")
    if not target:
        return
    os.makedirs(f"{target}/{label}-{phase}", exist_ok=True)
    for log in (proxy.native_log, proxy.access_log, proxy.extended_log, proxy.perf_log):
        if os.path.exists(log):
            shutil.copy(log, f"{target}/{label}-{phase}/")


def warm(port, name):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{port}",
                    f"http://127.0.0.1:{origin}/{name}.bin"], timeout=10)


results = {}
with zvtest.TempDir() as root, peers(root) as (origin, squid_port, nginx, squid, lua):
    pool = proxy_configuration(1024)
    hit_configuration = re.sub(r"^  <cache>\n.*?^  </cache>$", lambda _: "  " + CACHE,
                               pool, flags=re.M | re.S)
    for phase, name, configuration in (("miss", MISS, pool), ("hit", HIT, hit_configuration)):
        started = proxies(root, configuration)
        try:
            servers = [("nginx", nginx.pid, origin, None, False),
                       ("squid", squid.pid, squid_port, None, True)]
            servers += [(label, proxy.process.pid, proxy.port, count_file, True)
                        for label, proxy, count_file in started]
            for server in servers[1:]:
                warm(server[2], name)
            for threads, connections in LOADS:
                rounds = {server[0]: [] for server in servers}
                for round_number in range(ROUNDS):
                    # The proxies change places each round: neither always
                    # runs on the heels of the other.
                    in_turn = servers[2:] if round_number % 2 == 0 else servers[:1:-1]
                    for server in servers[:2] + in_turn:
                        rounds[server[0]].append(run(server, name, lua, threads, connections))
                for label, figures in rounds.items():
                    results[(phase, connections, label)] = {
                        key: median([f[key] for f in figures]) for key in figures[0]}
        finally:
            for label, proxy, _ in started:
                # Stopped first, so that its logs are whole, and kept before
                # its directory goes.
                proxy.stop()
                keep_logs(label, phase, proxy)
                proxy.__exit__(None)

print(f"keep-alive, loopback, {seconds}s per run; each figure the median of {ROUNDS} rounds")
print(f"{'path':5} {'load':10} {'server':7} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} "
      f"{'t/o':>5} {'cpu us':>7} {'sys us':>7} {'allocs':>7} {'cs':>6}")
for (phase, connections, label), r in results.items():
    threads = 2 if connections > 1 else 1
    allocs = f"{r['alloc']:7.1f}" if label not in ("nginx", "squid") else f"{'-':>7}"
    print(f"{phase:5} {f'-t{threads} -c{connections}':10} {label:7} {r['rps']:9.0f} "
          f"{r['p50']:8.3f} {r['p99']:8.3f} {r['timeouts']:5d} {r['cpu']:7.1f} {r['sys']:7.1f} "
          f"{allocs} "
          f"{r['cs']:6.2f}" + (f"  non-2xx {r['bad']}" if r["bad"] else ""))
print()
for phase in ("miss", "hit"):
    for threads, connections in LOADS:
        squid = results.get((phase, connections, "squid"))
        for label in ("before", "proxy"):
            r = results.get((phase, connections, label))
            if r and squid and squid["cpu"] > 0 and squid["rps"] > 0:
                print(f"{phase} -c{connections} {label}: cpu/request {r['cpu'] / squid['cpu']:.2f}x "
                      f"squid's, req/s {r['rps'] / squid['rps']:.2f}x squid's")
EOF
