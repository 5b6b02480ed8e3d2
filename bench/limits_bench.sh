#!/bin/bash
# The per-request cost of limit rules: wrk (keep-alive, 16 connections, two
# threads) through this proxy for a 1 KiB file from nginx, once with the
# limits section off and once with ten rules that all apply to every request
# (download, upload and request quotas far above what the run uses, so each
# request is tested against all ten and then counted under the section's
# write lock). Prints requests per second and p50/p99 latency of each, and
# the ratio. Each measurement is taken in ROUNDS interleaved rounds and the
# median round is shown.
#
#   bench/limits_bench.sh [seconds per run, default 8]
#   ROUNDS=5 bench/limits_bench.sh  rounds per measurement (default 3)
#
# A benchmark, never a test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}

./scripts/setup.sh wrk nginx
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j3 --target zelvantor >/dev/null

PYTHONPATH=tests/integration:bench exec python3 - --daemon build/zelvantor --source . \
    --seconds "$seconds" <<'EOF'
import os
import re
import sys

seconds = int(sys.argv[sys.argv.index("--seconds") + 1])
del sys.argv[sys.argv.index("--seconds"):sys.argv.index("--seconds") + 2]
import zvtest  # noqa: E402  (reads --daemon and --source)
from benchlib import LUA, proxy_configuration, start_nginx, stop, wait_port, wrk  # noqa: E402

CONNECTIONS, THREADS = 16, 2
ROUNDS = int(os.environ.get("ROUNDS", "3"))
RULE = ("<rule><enabled>true</enabled><comment>rule {n}</comment><profiles></profiles>"
        "<block>false</block><page></page><download_quota>1T</download_quota>"
        "<upload_quota>1T</upload_quota><request_quota>4000000000</request_quota>"
        "<rate>0</rate><recurring>true</recurring><flags></flags></rule>")
LIMITS = "<limits>\n<enabled>true</enabled>\n{}\n</limits>".format(
    "\n".join(RULE.format(n=n) for n in range(10)))


def configuration(limits):
    text = proxy_configuration(CONNECTIONS)
    if limits:
        text = re.sub(r"^  <limits>\n.*?^  </limits>$", "  " + limits, text, flags=re.M | re.S)
    return text


with zvtest.TempDir() as root:
    origin = zvtest.free_port()
    lua = f"{root}/proxy.lua"
    zvtest.write(lua, LUA)
    nginx = start_nginx(root, origin)
    try:
        wait_port(origin, nginx, "nginx")
        with zvtest.Proxy(configuration(None)) as off, \
                zvtest.Proxy(configuration(LIMITS)) as on:
            rounds = {"off": [], "ten rules": []}
            for _ in range(ROUNDS):
                for name, proxy in (("off", off), ("ten rules", on)):
                    rounds[name].append(wrk(proxy.port, origin, "1k", True, lua, seconds,
                                            CONNECTIONS, THREADS))
            requests_counted = zvtest.read(on.access_log).count("\n")
    finally:
        stop(nginx)

results = {name: sorted(r, key=lambda x: x["rps"])[len(r) // 2] for name, r in rounds.items()}
print(f"wrk -t{THREADS} -c{CONNECTIONS} -d{seconds}s, keep-alive, loopback, 1 KiB; "
      f"median of {ROUNDS} rounds")
print(f"{'limits':10} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8}  errors")
for name, r in results.items():
    print(f"{name:10} {r['rps']:10.0f} {r['p50']:8.3f} {r['p99']:8.3f}  {r['errors']}")
off, on = results["off"], results["ten rules"]
print(f"ten rules / off: {on['rps'] / off['rps']:.3f} of the requests per second, "
      f"p99 {on['p99'] - off['p99']:+.3f} ms")
print(f"(the run with rules answered {requests_counted} requests in all)")
EOF
