#!/bin/bash
# The cost of an ICP exchange per request: wrk through this proxy for a
# 1 KiB file from nginx that may not be cached, with squid as the parent,
# once with a plain parent rule (no ICP) and once each with the rule made an
# ICP parent whose peer answers every query HIT or MISS. The peer is a small
# Python UDP program in a process of its own: squid 5.7 dies on the first
# ICP version 3 query it answers, so squid carries only the HTTP side. Each
# path runs with 16 connections (throughput) and with one (the time an
# exchange adds to a request: the difference of the mean request times).
# Prints requests per second, p50/p99 latency and the CPU time per request
# of the proxy and of the ICP peer, and the ratios to the plain parent.
# Each measurement is taken in ROUNDS interleaved rounds and the median
# round is shown.
#
#   bench/icp_bench.sh [seconds per run, default 6]
#   ROUNDS=5 bench/icp_bench.sh  rounds per measurement (default 3)
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-6}

bench_start wrk squid nginx

BENCH_PATH=tests/integration/forward bench_python --seconds "$seconds" <<'EOF'
import contextlib
import os
import re
import subprocess
import sys

import zvtest
from parents import forward_section, icp_rule, rule
from benchlib import bench_argument, median_run, peers, proxy_configuration, stop, wrk_cpu

seconds = bench_argument("seconds")

RUNS = ((16, 2), (1, 1))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
PEER = os.path.join("tests", "integration", "forward", "icppeer.py")


def start_peer(root, mode):
    """The ICP peer answering every query mode ("hit" or "miss"); its process
    and port."""
    port_file = os.path.join(root, f"icp-{mode}.port")
    process = subprocess.Popen([sys.executable, PEER, port_file, mode])
    if not zvtest.wait_until(lambda: os.path.exists(port_file)
                             and zvtest.read(port_file).strip(), 10):
        raise SystemExit(f"the ICP {mode} peer did not start")
    return process, int(zvtest.read(port_file))


def last_route(proxy):
    """The peer code and host of the proxy's last request."""
    routes = re.findall(r" ([A-Z_]+/127\.0\.0\.1) ", zvtest.read(proxy.access_log))
    return routes[-1] if routes else "none"


with zvtest.TempDir() as root, peers(root) as (origin, squid_port, _, _, lua):
    (hit, hit_port), (miss, miss_port) = start_peer(root, "hit"), start_peer(root, "miss")
    icp_peers = {"ICP HIT": hit, "ICP MISS": miss}
    try:
        rules = {"parent": rule("127.0.0.1", squid_port, protocols="http"),
                 "ICP HIT": icp_rule("127.0.0.1", squid_port, "parent", hit_port),
                 "ICP MISS": icp_rule("127.0.0.1", squid_port, "parent", miss_port)}
        with contextlib.ExitStack() as stack:
            proxies = {
                name: stack.enter_context(zvtest.Proxy(proxy_configuration(
                    max(c for c, _ in RUNS), {"forward": forward_section([text])})))
                for name, text in rules.items()}
            rounds = {(name, c): [] for name in proxies for c, _ in RUNS}
            for connections, threads in RUNS:
                for _ in range(ROUNDS):
                    for name, proxy in proxies.items():
                        watched = {"proxy": proxy.process.pid}
                        if name in icp_peers:
                            watched["peer"] = icp_peers[name].pid
                        rounds[(name, connections)].append(wrk_cpu(
                            proxy.port, origin, "1k", lua, seconds, connections, threads,
                            watched))
            routes = {name: last_route(proxy) for name, proxy in proxies.items()}
    finally:
        stop(hit, miss)

results = {key: median_run(r) for key, r in rounds.items()}
print(f"wrk -d{seconds}s, keep-alive, loopback, 1 KiB uncacheable through a squid parent; "
      f"median of {ROUNDS} rounds")
print(f"{'route':9} {'conns':>5} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'proxy us/req':>13} "
      f"{'peer us/req':>12}  errors")
for (name, connections), r in results.items():
    peer = f"{r['peer_us']:12.1f}" if "peer_us" in r else f"{'':12}"
    print(f"{name:9} {connections:5} {r['rps']:9.0f} {r['p50']:8.3f} {r['p99']:8.3f} "
          f"{r['proxy_us']:13.1f} {peer}  {r['errors']}")
print("last access-log route of each: " + ", ".join(f"{n} {r}" for n, r in routes.items()))
for name in ("ICP HIT", "ICP MISS"):
    for connections, _ in RUNS:
        r, base = results[(name, connections)], results[("parent", connections)]
        added = 1e3 * (1 / r["rps"] - 1 / base["rps"]) * connections
        print(f"{name} / parent, {connections:2} connections: "
              f"{r['rps'] / base['rps']:.3f} of the requests per second, "
              f"proxy CPU per request {r['proxy_us'] / base['proxy_us']:.2f}x"
              + (f", {added:+.3f} ms per request" if connections == 1 else ""))
EOF
