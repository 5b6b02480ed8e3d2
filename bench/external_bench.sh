#!/bin/bash
# The cost of an external program on every response: a 1 KiB file fetched
# through this proxy from nginx with the "external" section off, and with a
# pass-through response program (/bin/cat, the response head prepended, so
# its output is the response it got). Sequential keep-alive requests on
# loopback; prints requests per second of each and their ratio.
#
#   bench/external_bench.sh [requests per run, default 300]
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
requests=${1:-300}

bench_start nginx

bench_python --requests "$requests" <<'EOF'
import http.client
import time

import zvtest
from benchlib import bench_argument

requests = bench_argument("requests")

RULE = ("<rule><enabled>true</enabled><comment></comment><profiles></profiles>"
        "<command>/bin/cat</command><input>stdin</input><kinds>response</kinds>"
        "<authentication>false</authentication><prepend>response_header</prepend></rule>")


def configuration(enabled):
    external = f"<external><enabled>{'true' if enabled else 'false'}</enabled>{RULE}</external>"
    return zvtest.configuration({"external": external})


def rate(enabled, url):
    with zvtest.Proxy(configuration(enabled)) as proxy:
        connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
        started = None
        for n in range(requests + 10):
            if n == 10:
                started = time.perf_counter()
            connection.request("GET", url)
            response = connection.getresponse()
            if len(response.read()) != 1024:
                raise SystemExit("a short answer")
        elapsed = time.perf_counter() - started
        connection.close()
    return requests / elapsed


with zvtest.TempDir() as root, zvtest.Nginx(root, {"f": "x" * 1024}) as nginx:
    url = f"http://127.0.0.1:{nginx.port}/f"
    off = rate(False, url)
    on = rate(True, url)
print(f"section off:           {off:8.0f} requests/s")
print(f"pass-through program:  {on:8.0f} requests/s")
print(f"ratio:                 {on / off:8.3f}")
EOF
