#!/bin/bash
# The cost of the DNS blacklist and the URL blacklist: wrk (keep-alive, 32
# connections, two threads) through this proxy to nginx for a 1 KiB file that
# may not be cached, once with both checks on (a 100000-entry database: 50000
# whole domains and 50000 URL prefixes in one category named by a deny rule;
# a blacklist zone whose answer for the site lies outside the listed range,
# so the site passes and its answer stays in the DNS cache) and once with
# both off. Runs in a network namespace of its own with dnsmasq as its name
# server (root). Prints requests per second and the proxy's CPU time per
# request of each, and the ratios, over ROUNDS interleaved rounds (median).
#
#   bench/blacklist_bench.sh [seconds per run, default 8]
#   ROUNDS=5 bench/blacklist_bench.sh   rounds (default 3)
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-8}

bench_start wrk nginx dnsmasq-base iproute2

bench_python --seconds "$seconds" <<'EOF'
import os
import re
import subprocess

import zvtest
from benchlib import bench_argument, cpu_seconds, nginx_origin

seconds = bench_argument("seconds")

ROUNDS = int(os.environ.get("ROUNDS", "3"))
ENTRIES = 100000
SITE = "www.site.test"
RECORDS = ["--local=/test/", "--local=/example/", "--address=/test/127.0.0.1",
           "--address=/site.test.bl.example/10.9.9.9"]


def database(root):
    os.makedirs(f"{root}/ubl/big")
    half = ENTRIES // 2
    zvtest.write(f"{root}/ubl/big/domains", "".join(f"d{i}.example.net\n" for i in range(half)))
    zvtest.write(f"{root}/ubl/big/urls",
                 "".join(f"u{i}.example.org/path/{i}/\n" for i in range(half)))
    return f"{root}/ubl"


def configuration(root, on):
    enabled = "true" if on else "false"
    dnsbl = (f"<dnsbl><enabled>{enabled}</enabled><template_name></template_name>"
             "<zone>bl.example</zone><listed_addresses>127.0.0.2</listed_addresses></dnsbl>")
    urlbl = (f"<urlblacklist><enabled>{enabled}</enabled><allow_first>false</allow_first>"
             f"<directory>{root}</directory><template_name></template_name>"
             "<deny><enabled>true</enabled><categories>big</categories></deny>"
             "</urlblacklist>")
    return zvtest.configuration({"dnsbl": dnsbl, "urlblacklist": urlbl})


def run(proxy, origin, lua):
    env = dict(os.environ, BENCH_TARGET=f"http://{SITE}:{origin}/1k.bin",
               BENCH_HOST=f"{SITE}:{origin}")
    before = cpu_seconds(proxy.process.pid)
    out = subprocess.run(["wrk", "-t", "2", "-c", "32", "-d", f"{seconds}s", "-s", lua,
                          f"http://127.0.0.1:{proxy.port}/1k.bin"],
                         capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    cpu = cpu_seconds(proxy.process.pid) - before
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise SystemExit(f"refused or failed requests: {bad.group(0)}")
    return rps, cpu / max(requests, 1) * 1e6


with zvtest.TempDir() as root:
    ubl = database(root)
    with (zvtest.DnsNamespace(root, RECORDS) as ns,
          nginx_origin(f"{root}/origin") as (origin, lua)):
        figures = {True: [], False: []}
        for _ in range(ROUNDS):
            for on in (False, True):
                with zvtest.Proxy(configuration(ubl, on), wrapper=ns.command([])) as proxy:
                    if on and not proxy.wait_log("loaded 1 categories", 60):
                        raise SystemExit("the database did not load")
                    run(proxy, origin, lua)  # warm: DNS answers cached, pools filled
                    figures[on].append(run(proxy, origin, lua))

    def median(on):
        return sorted(figures[on], key=lambda f: f[0])[len(figures[on]) // 2]

    off, on = median(False), median(True)
    print(f"checks off: {off[0]:9.0f} requests/s  {off[1]:6.1f} us CPU per request")
    print(f"checks on:  {on[0]:9.0f} requests/s  {on[1]:6.1f} us CPU per request")
    print(f"on/off: {on[0] / off[0]:.3f} of the requests per second, "
          f"{on[1] / off[1]:.3f} of the CPU per request")
EOF
