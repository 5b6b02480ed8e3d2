#!/bin/bash
# Worker threads and the client pool under keep-alive load: requests per
# second and context switches per request through this proxy and through
# squid (default settings) at 64, 256 and 1,000 keep-alive clients (wrk, two
# threads, the 1 KiB file from nginx on loopback), and the share of the
# proxy's requests handed to a worker through the client pool. The share
# comes from the proxy's debug line in a separate shorter pass, so the debug
# lines do not weigh on the timed figures. A benchmark, never a test.
#
#   bench/pool_bench.sh [seconds per run, default 6]
#   PROXY_OPTIONS="-b 0:0" bench/pool_bench.sh   extra proxy options
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-6}

bench_start wrk squid nginx
# 1,000 clients take a descriptor each on both sides of the proxy.
ulimit -n "$(ulimit -Hn)"

bench_python --seconds "$seconds" <<'EOF'
import os
import re
import time

import zvtest
from benchlib import bench_argument, context_switches, peers, proxy_configuration, wrk

seconds = bench_argument("seconds")

CLIENTS = (64, 256, 1000)
SHARE_SECONDS = 3
# The default log level with the debug lines added.
LOGLEVEL_WITH_DEBUG = 134217727 | 0x8000000


def measured(port, origin, pid, lua, clients):
    before = context_switches(pid)
    result = wrk(port, origin, "1k", True, lua, seconds, clients)
    result["ctx"] = (context_switches(pid) - before) / max(result["requests"], 1)
    return result


def pool_share(origin, lua, clients, options):
    """The last share line of a proxy that served clients for a few seconds."""
    debug = ["-d", str(LOGLEVEL_WITH_DEBUG)]
    with zvtest.Proxy(proxy_configuration(max(CLIENTS)), options=options + debug) as proxy:
        wrk(proxy.port, origin, "1k", True, lua, SHARE_SECONDS, clients)
        time.sleep(2.5)  # the performance writer's interval
        lines = re.findall(r"performance: (\d+) of (\d+) requests came through the client pool",
                           proxy.native())
    if not lines:
        return None
    handed, requests = map(int, lines[-1])
    return 100.0 * handed / requests


with zvtest.TempDir() as root, peers(root) as (origin, squid_port, _, squid, lua):
    rows = []
    options = os.environ.get("PROXY_OPTIONS", "").split()
    with zvtest.Proxy(proxy_configuration(max(CLIENTS)), options=options) as proxy:
        for clients in CLIENTS:
            s = measured(squid_port, origin, squid.pid, lua, clients)
            p = measured(proxy.port, origin, proxy.process.pid, lua, clients)
            rows.append((clients, s, p))
    shares = {clients: pool_share(origin, lua, clients, options) for clients in CLIENTS}

print(f"wrk -t2 -d{seconds}s, keep-alive, loopback, 1 KiB; context switches of every thread")
print(f"{'clients':>7} {'squid req/s':>12} {'ctx/req':>8} {'proxy req/s':>12} {'ctx/req':>8} "
      f"{'ratio':>6} {'via pool':>9}  errors")
for clients, s, p in rows:
    share = shares[clients]
    share_text = f"{share:8.1f}%" if share is not None else "       ?"
    print(f"{clients:7} {s['rps']:12.0f} {s['ctx']:8.2f} {p['rps']:12.0f} {p['ctx']:8.2f} "
          f"{p['rps'] / s['rps']:5.2f}x {share_text}  {s['errors']} {p['errors']}")
EOF
