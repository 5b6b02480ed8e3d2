#!/bin/bash
# The cost of a virus scan: a 1 MiB body fetched through this proxy from
# nginx, once passed through and once held and scanned by a real clamd
# (INSTREAM, a one-signature database written here). Sequential requests on
# loopback; prints the median and mean time per request of each, and the
# difference, which is the scan's cost.
#
#   bench/scan_bench.sh [requests per run, default 50]
#   PROXY_OPTIONS="-b 0:0" bench/scan_bench.sh
#                                extra command-line options for the proxy
#                                (-b 0:0 leaves the kernel's socket buffers)
#
# clamd keeps the digests of clean bodies, so after the first request of a
# run it mostly reads the body and looks it up: the figure is the cost of the
# round trip through the scanner, not of a fresh scan.
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
requests=${1:-50}

bench_start nginx clamav-daemon clamav

bench_python --requests "$requests" <<'EOF'
import os
import shlex
import statistics
import subprocess

import zvtest
from benchlib import bench_argument, timed_fetches

requests = bench_argument("requests")

SIZE = 1 << 20
OPTIONS = shlex.split(os.environ.get("PROXY_OPTIONS", ""))


def start_clamd(root, port):
    os.mkdir(f"{root}/db")
    zvtest.write(f"{root}/sig.txt", "not in any body of this bench\n")
    line = zvtest.run(["sigtool", "--md5", f"{root}/sig.txt"]).stdout.strip()
    zvtest.write(f"{root}/db/bench.hdb", line + "\n")
    conf = zvtest.write(f"{root}/clamd.conf", "\n".join([
        "Foreground yes", f"TCPSocket {port}", "TCPAddr 127.0.0.1",
        f"DatabaseDirectory {root}/db", f"LogFile {root}/clamd.log",
        f"PidFile {root}/clamd.pid", ""]))
    return zvtest.Foreground(["clamd", f"--config-file={conf}"], stderr=subprocess.DEVNULL)


def run(config, url):
    with zvtest.Proxy(config, options=OPTIONS) as proxy:
        times, _ = timed_fetches(proxy, url, requests, lambda answer: len(answer) >= SIZE)
    return statistics.median(times) * 1000, statistics.mean(times) * 1000


clamd_port = zvtest.free_port()
with zvtest.TempDir() as root:
    os.chmod(root, 0o755)  # nginx's workers read the files as another user
    with start_clamd(root, clamd_port), zvtest.Nginx(root, {"body.bin": os.urandom(SIZE)}) as nginx:
        if not zvtest.wait_until(lambda: zvtest.clamd_ready(clamd_port), 60):
            raise SystemExit("clamd did not start")
        url = f"http://127.0.0.1:{nginx.port}/body.bin"
        scanning = zvtest.configuration({"clamav": f"""<clamav>
        <enabled>true</enabled>
        <address>127.0.0.1</address>
        <port>{clamd_port}</port>
        <template_name></template_name>
        <scanner><enabled>true</enabled><comment></comment><profiles></profiles>
          <template_name></template_name></scanner>
      </clamav>"""})
        plain = run(zvtest.configuration(), url)
        scanned = run(scanning, url)
        print(f"1 MiB, {requests} requests each   median ms   mean ms")
        print(f"pass-through                 {plain[0]:9.2f} {plain[1]:9.2f}")
        print(f"scanned by clamd             {scanned[0]:9.2f} {scanned[1]:9.2f}")
        print(f"cost of the scan             {scanned[0] - plain[0]:9.2f} {scanned[1] - plain[1]:9.2f}")
EOF
