#!/bin/bash
# What the cache browser costs the proxy's hits: wrk (64 connections, two
# threads, keep-alive) asks for one cached 1 KiB object while the memory
# cache holds 10,000 objects, first alone, then while one client loops the
# "/cache" page with show=yes (each page walks every bucket under the cache
# mutex and lists the 10,000 objects). Prints the requests per second of
# both runs and their ratio, and the time of one page (median and worst).
#
#   bench/cache_browser_bench.sh [seconds per run, default 8]
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-8}

bench_start wrk nginx

BENCH_PATH=tests/integration/interface bench_python --seconds "$seconds" <<'EOF'
import socket
import statistics
import subprocess
import threading
import time

import ifacetest
import zvtest
from benchlib import CACHE, HIT, bench_argument, nginx_origin, wrk

seconds = bench_argument("seconds")

OBJECTS = 10_000
CONNECTIONS, THREADS = 64, 2


def fill(port, origin):
    """OBJECTS distinct cached copies of the 1 KiB file, over one keep-alive
    connection; the number of answers that came whole."""
    whole = 0
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        reader = s.makefile("rb")
        for n in range(OBJECTS):
            s.sendall(f"GET http://127.0.0.1:{origin}/{HIT}.bin?n={n} HTTP/1.1\r\n"
                      f"Host: 127.0.0.1\r\n\r\n".encode())
            length = 0
            while (line := reader.readline()) not in (b"\r\n", b""):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            whole += len(reader.read(length)) == length == 1024
    return whole


def browse(port, stop_at, times, rows):
    """Loops the "/cache" page until stop_at; each page's seconds in times."""
    while time.monotonic() < stop_at:
        began = time.monotonic()
        out = subprocess.run(["curl", "-s", "--interface", "127.0.0.3", "-x", f"127.0.0.1:{port}",
                              "-e", f"http://{ifacetest.HOST}/", "--data-raw", "show=yes",
                              f"http://{ifacetest.HOST}/cache"], capture_output=True,
                             timeout=120).stdout
        times.append(time.monotonic() - began)
        rows.append(out.count(b'<tr class="list'))


with zvtest.TempDir() as root, nginx_origin(root) as (origin, lua):
    config = zvtest.configuration({"cache": CACHE, "access": ifacetest.ACCESS})
    with zvtest.Proxy(config) as proxy:
        filled = fill(proxy.port, origin)
        wrk(proxy.port, origin, HIT, True, lua, 2, CONNECTIONS, THREADS)  # warm-up
        alone = wrk(proxy.port, origin, HIT, True, lua, seconds, CONNECTIONS, THREADS)
        times, rows = [], []
        browser = threading.Thread(target=browse, args=(proxy.port,
                                                        time.monotonic() + seconds + 1,
                                                        times, rows))
        browser.start()
        beside = wrk(proxy.port, origin, HIT, True, lua, seconds, CONNECTIONS, THREADS)
        browser.join()
        quiet = []
        browse(proxy.port, time.monotonic() + 3, quiet, [])

print(f"{filled} of {OBJECTS} objects cached; wrk -t{THREADS} -c{CONNECTIONS} -d{seconds}s on one hit")
print(f"hits alone:              {alone['rps']:10.0f} req/s  p99 {alone['p99']:.3f} ms  {alone['errors']}")
print(f"hits beside the browser: {beside['rps']:10.0f} req/s  p99 {beside['p99']:.3f} ms  "
      f"{beside['errors']}")
print(f"ratio beside/alone: {beside['rps'] / alone['rps']:.2f}")
print(f"pages during the load: {len(times)}, rows listed {max(rows) if rows else 0}, "
      f"median {statistics.median(times) * 1000:.0f} ms, worst {max(times) * 1000:.0f} ms")
print(f"page without load: median {statistics.median(quiet) * 1000:.0f} ms over {len(quiet)} pages")
EOF
