#!/bin/bash
# The cost of a body rewrite: a 1 MiB text/html body fetched through this
# proxy from nginx, once with the rewrite section off (the body streams
# through) and once with one body rule, which holds the body whole and
# replaces every "foobar" in it (14170 matches); between them, a rule that
# finds nothing, so the body is held and searched but left as it is.
# Sequential requests on loopback; prints the median and mean time per
# request of each, the proxy's CPU time per request, and the ratios of the
# rewrite to the streamed body.
#
#   bench/rewrite_bench.sh [requests per run, default 50]
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
requests=${1:-50}

bench_start nginx

bench_python --requests "$requests" <<'PY'
import os
import statistics

import zvtest
from benchlib import bench_argument, timed_fetches

requests = bench_argument("requests")

LINE = b"<p>foobar lorem ipsum dolor sit amet, consectetur adipiscing elit sed</p>\n"
BODY = (LINE * ((1 << 20) // len(LINE) + 1))[:1 << 20]


def run(config, url, expected):
    with zvtest.Proxy(config) as proxy:
        times, cpu = timed_fetches(proxy, url, requests,
                                   lambda answer: expected in answer and len(answer) >= len(BODY))
    return statistics.median(times) * 1000, statistics.mean(times) * 1000, cpu * 1000


with zvtest.TempDir() as root:
    os.chmod(root, 0o755)  # nginx's workers read the files as another user
    with zvtest.Nginx(root, {"body.html": BODY},
                      http="    types { text/html html; }\n") as nginx:
        url = f"http://127.0.0.1:{nginx.port}/body.html"
        def rule(pattern):
            return f"""<rewrite><enabled>true</enabled>
          <rule><enabled>true</enabled><comment></comment><profiles></profiles>
            <content_type>text/html</content_type><pattern>{pattern}</pattern>
            <replacement>$2$1</replacement><kinds>body</kinds></rule>
        </rewrite>"""
        plain = run(zvtest.configuration(), url, b"<p>foobar lorem")
        held = run(zvtest.configuration({"rewrite": rule("(nowhere)(found)")}), url,
                   b"<p>foobar lorem")
        rewritten = run(zvtest.configuration({"rewrite": rule("(foo)(bar)")}), url,
                        b"<p>barfoo lorem")
        print(f"1 MiB text/html, {requests} requests each   median ms   mean ms   CPU ms")
        print(f"rewrite off (streamed)         {plain[0]:9.2f} {plain[1]:9.2f} {plain[2]:8.2f}")
        print(f"a rule without match (held)    {held[0]:9.2f} {held[1]:9.2f} {held[2]:8.2f}")
        print(f"one body rule (held)           {rewritten[0]:9.2f} {rewritten[1]:9.2f} "
              f"{rewritten[2]:8.2f}")
        print(f"ratio                          {rewritten[0] / plain[0]:9.2f} "
              f"{rewritten[1] / plain[1]:9.2f} "
              f"{rewritten[2] / plain[2] if plain[2] else float('nan'):8.2f}")
PY
