#!/bin/bash
# The FTP gateway beside the HTTP path: a 50 MB anonymous download from
# pyftpdlib through the proxy (passive mode) beside the same file from nginx
# through the proxy, timed with curl in ROUNDS interleaved rounds (median
# kept), with the proxy's CPU time per download; then cache hits of a
# 1 KiB file, an FTP object against an HTTP one, with wrk (keep-alive, 16
# connections). Prints the figures and the FTP ones as ratios of the HTTP
# ones. A benchmark, never a test.
#
#   bench/ftp_bench.sh [seconds per wrk run, default 5]
#   ROUNDS=5 bench/ftp_bench.sh
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-5}

bench_start wrk nginx python3-pyftpdlib

BENCH_PATH=tests/integration/ftp bench_python --seconds "$seconds" <<'EOF'
import os
import re
import statistics
import subprocess

import zvtest
import ftptest
from benchlib import CACHE, HIT, bench_argument, cpu_seconds, nginx_origin

seconds = bench_argument("seconds")

ROUNDS = int(os.environ.get("ROUNDS", "3"))
BIG = 50 * 1000 * 1000


def download(port, url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}",
                          "-x", f"127.0.0.1:{port}", url], capture_output=True, text=True,
                         timeout=120).stdout.split()
    if int(out[1]) != BIG:
        raise SystemExit(f"{url}: {out[1]} bytes")
    return float(out[0])


def wrk(port, target, host):
    env = dict(os.environ, BENCH_TARGET=target, BENCH_HOST=host)
    out = subprocess.run(["wrk", "-t", "2", "-c", "16", "-d", f"{seconds}s", "-s", lua,
                          f"http://127.0.0.1:{port}/"], capture_output=True, text=True, env=env,
                         timeout=seconds + 60).stdout
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        raise SystemExit(f"{target}: {errors.group(0)}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


with zvtest.TempDir() as root, nginx_origin(f"{root}/nginx") as (origin, lua):
    with open(f"{root}/nginx/www/big.bin", "wb") as f:
        f.write(b"z" * BIG)
    ftp = ftptest.FtpServer(root)
    ftptest.file_write(f"{ftp.root}/big.bin", b"z" * BIG)
    ftptest.file_write(f"{ftp.root}/hit.bin", b"h" * 1024)
    configuration = zvtest.configuration({"ftp": ftptest.ftp_section(timeout=30),
                                          "cache": CACHE})
    try:
        with zvtest.Proxy(configuration) as proxy:
            pid = proxy.process.pid
            ftp_url = f"ftp://127.0.0.1:{ftp.port}/big.bin"
            http_url = f"http://127.0.0.1:{origin}/big.bin"
            times = {"ftp": [], "http": []}
            cpu = {"ftp": [], "http": []}
            for _ in range(ROUNDS):
                for kind, url in (("http", http_url), ("ftp", ftp_url)):
                    before = cpu_seconds(pid)
                    times[kind].append(download(proxy.port, url))
                    cpu[kind].append(cpu_seconds(pid) - before)
            rate = {k: BIG / statistics.median(v) / 1e6 for k, v in times.items()}
            cpu_ms = {k: statistics.median(v) * 1000 for k, v in cpu.items()}
            for kind in ("http", "ftp"):
                print(f"50 MB {kind:4} miss: {rate[kind]:8.1f} MB/s, proxy CPU "
                      f"{cpu_ms[kind]:6.1f} ms per download")
            print(f"FTP/HTTP download throughput: {rate['ftp'] / rate['http']:.2f}, "
                  f"CPU: {cpu_ms['ftp'] / cpu_ms['http']:.2f}")

            ftp_hit = f"ftp://127.0.0.1:{ftp.port}/hit.bin"
            http_hit = f"http://127.0.0.1:{origin}/{HIT}.bin"
            for url in (ftp_hit, http_hit):
                subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{proxy.port}",
                                url], timeout=10)
            hits = {"ftp": [], "http": []}
            for _ in range(ROUNDS):
                hits["http"].append(wrk(proxy.port, http_hit, f"127.0.0.1:{origin}"))
                hits["ftp"].append(wrk(proxy.port, ftp_hit, f"127.0.0.1:{ftp.port}"))
            fetched = [c for c in ftp.commands("RETR") if c.endswith("hit.bin")]
            median = {k: statistics.median(v) for k, v in hits.items()}
            for kind in ("http", "ftp"):
                print(f"1 KiB {kind:4} hit: {median[kind]:9.0f} requests/s")
            print(f"FTP/HTTP hit rate: {median['ftp'] / median['http']:.2f} "
                  f"(the FTP object was fetched {len(fetched)} time(s))")
    finally:
        ftp.stop()
EOF
