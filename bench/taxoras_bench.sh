#!/bin/bash
# The per-request cost of site categories: wrk (keep-alive, 16 connections,
# two threads) through this proxy for a 1 KiB file from nginx, once with the
# Taxoras section off and once with it on, the site's scores in the cache
# (from a hint file, so no DNS is asked) and a rule that matches them and
# adds a profile. Prints requests per second, p50/p99 latency and the
# proxy's CPU time per request of each, and the ratios to the section off.
# Each measurement is taken in ROUNDS interleaved rounds and the median round
# is shown.
#
#   bench/taxoras_bench.sh [seconds per run, default 8]
#   ROUNDS=5 bench/taxoras_bench.sh  rounds per measurement (default 3)
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-8}

bench_start wrk nginx

bench_python --seconds "$seconds" <<'PYEOF'
import contextlib
import os
import re

import zvtest
from benchlib import (bench_argument, median_rounds, nginx_origin, proxy_configuration,
                      results_print)

seconds = bench_argument("seconds")

CONNECTIONS, THREADS = 16, 2
ROUNDS = int(os.environ.get("ROUNDS", "3"))
RULE = ("<rule><enabled>true</enabled><comment></comment><log>false</log><profiles></profiles>"
        "<categories>porn,adult</categories><score_range>50-100</score_range>"
        "<add_profiles>blockedcontent</add_profiles><remove_profiles></remove_profiles></rule>")
# Adult 80: the rule adds its profile on every request.
HINT = "127.0.0.1\t0,80" + ",0" * 30 + "\n"


def configuration(hints):
    text = proxy_configuration(CONNECTIONS)
    if hints:
        taxoras = f"<Taxoras>\n<enabled>true</enabled>\n<hints_dir>{hints}</hints_dir>\n{RULE}\n</Taxoras>"
        text = re.sub(r"^  <Taxoras>\n.*?^  </Taxoras>$", "  " + taxoras, text,
                      flags=re.M | re.S)
    return text


with zvtest.TempDir() as root, nginx_origin(root) as (origin, lua):
    hints = f"{root}/hints"
    os.makedirs(hints)
    zvtest.write(f"{hints}/bench.taxoras", HINT)
    with contextlib.ExitStack() as stack:
        proxies = {name: stack.enter_context(zvtest.Proxy(configuration(dir_)))
                   for name, dir_ in (("off", None), ("on, cached", hints))}
        if not proxies["on, cached"].wait_log(f"Taxoras: read from {hints}/bench.taxoras"):
            raise SystemExit("the hint file was not read")
        results = median_rounds(proxies, origin, lua, seconds, CONNECTIONS, THREADS, ROUNDS)
        if "failed to lookup site" in proxies["on, cached"].native():
            raise SystemExit("a lookup was made: the site was not answered from the cache")

results_print("categories", results, seconds, CONNECTIONS, THREADS, ROUNDS)
off, on = results["off"], results["on, cached"]
print(f"on, cached / off: {on['rps'] / off['rps']:.3f} of the requests per second, "
      f"CPU per request {on['cpu_us'] / off['cpu_us']:.2f}x")
PYEOF
