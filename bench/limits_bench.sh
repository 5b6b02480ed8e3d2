#!/bin/bash
# The per-request cost of limit rules: wrk (keep-alive, 16 connections, two
# threads) through this proxy for a 1 KiB file from nginx, once with the
# limits section off and once with ten rules that all apply to every request
# (download, upload and request quotas far above what the run uses, so each
# request is tested against all ten and then counted under the section's
# write lock), and once more with those rules but without the limits lines
# of the native log (two per request that a rule applies to). Prints
# requests per second, p50/p99 latency and the proxy's CPU time per request
# of each, and the ratios to the section off. Each measurement is taken in
# ROUNDS interleaved rounds and the median round is shown.
#
#   bench/limits_bench.sh [seconds per run, default 8]
#   ROUNDS=5 bench/limits_bench.sh  rounds per measurement (default 3)
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-8}

bench_start wrk nginx

bench_python --seconds "$seconds" <<'EOF'
import contextlib
import os
import re

import zvtest
from benchlib import (bench_argument, median_rounds, nginx_origin, proxy_configuration,
                      results_print)

seconds = bench_argument("seconds")

CONNECTIONS, THREADS = 16, 2
ROUNDS = int(os.environ.get("ROUNDS", "3"))
RULE = ("<rule><enabled>true</enabled><comment>rule {n}</comment><profiles></profiles>"
        "<block>false</block><page></page><download_quota>1000G</download_quota>"
        "<upload_quota>1000G</upload_quota><request_quota>4000000000</request_quota>"
        "<rate>0</rate><recurring>true</recurring><flags></flags></rule>")
LIMITS = "<limits>\n<enabled>true</enabled>\n{}\n</limits>".format(
    "\n".join(RULE.format(n=n) for n in range(10)))


def configuration(limits):
    text = proxy_configuration(CONNECTIONS)
    if limits:
        text = re.sub(r"^  <limits>\n.*?^  </limits>$", "  " + limits, text, flags=re.M | re.S)
    return text


# Every category but the debug lines, as by default, and the same without the
# limits lines (two per request that a rule applies to).
QUIET = ["-d", str(134217727 & ~0x400)]
RUNS = (("off", None, []), ("ten rules", LIMITS, []), ("ten, quiet", LIMITS, QUIET))

with zvtest.TempDir() as root, nginx_origin(root) as (origin, lua):
    with contextlib.ExitStack() as stack:
        proxies = {name: stack.enter_context(zvtest.Proxy(configuration(limits), options=options))
                   for name, limits, options in RUNS}
        results = median_rounds(proxies, origin, lua, seconds, CONNECTIONS, THREADS, ROUNDS)

results_print("limits", results, seconds, CONNECTIONS, THREADS, ROUNDS)
off = results["off"]
for name in ("ten rules", "ten, quiet"):
    r = results[name]
    print(f"{name} / off: {r['rps'] / off['rps']:.3f} of the requests per second, "
          f"CPU per request {r['cpu_us'] / off['cpu_us']:.2f}x")
EOF
