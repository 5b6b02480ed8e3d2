#!/bin/bash
# Memory under pass-through load: the proxy's resident memory after the first
# 10,000 requests and after 100,000 (ab -k -c 50, the 1 KiB file from nginx
# on loopback). The goal: the second within 10% of the first. A benchmark,
# never a test.
#
#   bench/http_memory.sh [total requests, default 100000]
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
total=${1:-100000}

bench_start apache2-utils nginx

bench_python --total "$total" <<'EOF'
import re
import subprocess

import zvtest
from benchlib import (bench_argument, nginx_origin, proxy_configuration, resident_kbytes,
                      threads_of)

total = bench_argument("total")

FIRST, CONCURRENCY = 10000, 50


def ab(proxy, origin, requests):
    out = subprocess.run(["ab", "-k", "-q", "-s", "10", "-n", str(requests),
                          "-c", str(CONCURRENCY), "-X", f"127.0.0.1:{proxy.port}",
                          f"http://127.0.0.1:{origin}/1k.bin"],
                         capture_output=True, text=True, timeout=600).stdout
    failed = re.search(r"^Failed requests:\s+(\d+)", out, re.M)
    return int(failed.group(1)) if failed else -1


with zvtest.TempDir() as root, nginx_origin(root) as (origin, _):
    with zvtest.Proxy(proxy_configuration(CONCURRENCY)) as proxy:
        pid = proxy.process.pid
        start = resident_kbytes(pid)
        failed = ab(proxy, origin, FIRST)
        first = resident_kbytes(pid)
        failed += ab(proxy, origin, total - FIRST)
        last = resident_kbytes(pid)
        threads = threads_of(pid)

print(f"resident at start {start} KiB, after {FIRST} requests {first} KiB, "
      f"after {total} {last} KiB ({100.0 * (last - first) / first:+.1f}%, goal within 10%)")
print(f"threads at the end {threads}, failed requests {failed}")
EOF
