#!/bin/bash
# Pass-through throughput and latency: wrk (keep-alive, 64 connections, two
# threads) against nginx directly, through squid (default settings, no disk
# cache) and through this proxy, all on loopback, for a 1 KiB file that may
# not be cached and a 100 KiB one; then cache hits of a cacheable 1 KiB
# file, through squid's memory cache and this proxy with its memory cache
# on. Prints requests per second and p50/p99 latency of each, and the
# proxy's figures as ratios of the other two.
#
#   bench/http_bench.sh [seconds per run, default 8]
#   PROXY_OPTIONS="-b 0:0" bench/http_bench.sh
#                                extra command-line options for the proxy
#                                (-b 0:0 leaves the kernel's socket buffers)
#   PERF=1 bench/http_bench.sh   also records perf profiles of the proxy
#                                under the 1 KiB run (build/http_bench.perf)
#                                and the hits (build/http_bench_hit.perf)
#
# wrk and squid are installed with apt-get when missing (service starts
# refused, so squid does not take port 3128). A benchmark, never a test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}

packages=(wrk squid nginx)
[ "${PERF:-0}" = 1 ] && packages+=(linux-perf)
./scripts/setup.sh "${packages[@]}"

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j4 --target zelvantor >/dev/null

PYTHONPATH=tests/integration exec python3 - --daemon build/zelvantor --source . \
    --seconds "$seconds" <<'EOF'
import os
import re
import shutil
import signal
import subprocess
import sys
import time

seconds = int(sys.argv[sys.argv.index("--seconds") + 1])
del sys.argv[sys.argv.index("--seconds"):sys.argv.index("--seconds") + 2]
import zvtest  # noqa: E402  (reads --daemon and --source)

CONNECTIONS, THREADS = 64, 2
FILES = {"1k": 1024, "100k": 100 * 1024}
HIT = "1k-hit"
CACHE = """<cache>
    <enabled>true</enabled>
    <memory_size>64M</memory_size>
    <memory_free_extra>8M</memory_free_extra>
    <max_object_size>32M</max_object_size>
    <store_selection>2</store_selection>
    <refresh>
      <enabled>true</enabled>
      <cacheable>true</cacheable>
      <max_age>86400</max_age>
      <validate_age>86400</validate_age>
    </refresh>
  </cache>"""


def wait_port(port, process, what):
    def up():
        if process.poll() is not None:
            raise SystemExit(f"{what} ended at start")
        return subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/"],
                              timeout=5).returncode == 0
    if not zvtest.wait_until(up, 20):
        raise SystemExit(f"{what} did not listen on {port}")


def start_nginx(root, port):
    os.makedirs(f"{root}/www")
    for name, size in {**FILES, HIT: 1024}.items():
        zvtest.write(f"{root}/www/{name}.bin", "x" * size)
    temps = "".join(f" {t}_temp_path {root}/{t};\n"
                    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    zvtest.write(f"{root}/nginx.conf", f"""daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
 access_log off;
{temps} keepalive_requests 1000000;
 server {{
  listen 127.0.0.1:{port};
  root {root}/www;
  location = /1k.bin {{ add_header Cache-Control no-store; }}
  location = /{HIT}.bin {{ expires 1h; }}
 }}
}}
""")
    return subprocess.Popen(["nginx", "-p", root, "-c", f"{root}/nginx.conf"])


def start_squid(root, port):
    os.makedirs(f"{root}/squid")
    shutil.chown(f"{root}/squid", "proxy")
    zvtest.write(f"{root}/squid.conf", f"""http_port 127.0.0.1:{port}
pid_filename {root}/squid/squid.pid
cache_log {root}/squid/cache.log
access_log none
cache_effective_user proxy
visible_hostname localhost
dns_nameservers 127.0.0.1
http_access allow localhost
http_access deny all
shutdown_lifetime 1 seconds
""")
    return subprocess.Popen(["squid", "-f", f"{root}/squid.conf", "-N"])


LUA = """local target = os.getenv("BENCH_TARGET")
if target then
  wrk.path = target
  wrk.headers["Host"] = os.getenv("BENCH_HOST")
end
"""


def ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def warm(port, origin, name):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{port}",
                    f"http://127.0.0.1:{origin}/{name}.bin"], timeout=10)


def misses(access_log, name):
    return sum(1 for line in zvtest.read(access_log).splitlines()
               if f"/{name}.bin" in line and "TCP_HIT" not in line)


def wrk(port, origin, name, through_proxy, lua):
    env = dict(os.environ)
    if through_proxy:
        env["BENCH_TARGET"] = f"http://127.0.0.1:{origin}/{name}.bin"
        env["BENCH_HOST"] = f"127.0.0.1:{origin}"
    out = subprocess.run(["wrk", "-t", str(THREADS), "-c", str(CONNECTIONS), "-d", f"{seconds}s",
                          "--latency", "-s", lua, f"http://127.0.0.1:{port}/{name}.bin"],
                         capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return {"rps": rps, "p50": p50, "p99": p99, "errors": errors.group(0) if errors else ""}


with zvtest.TempDir() as root:
    origin, squid_port = zvtest.free_ports(2)
    lua = f"{root}/proxy.lua"
    zvtest.write(lua, LUA)
    nginx = start_nginx(root, origin)
    squid = start_squid(root, squid_port)
    try:
        wait_port(origin, nginx, "nginx")
        wait_port(squid_port, squid, "squid")
        options = os.environ.get("PROXY_OPTIONS", "").split()
        with zvtest.Proxy(zvtest.configuration(), options=options) as proxy:
            results = {}
            for name in FILES:
                results[(name, "direct")] = wrk(origin, origin, name, False, lua)
                results[(name, "squid")] = wrk(squid_port, origin, name, True, lua)
                perf = None
                if os.environ.get("PERF") == "1" and name == "1k":
                    perf = subprocess.Popen(["perf", "record", "-g", "-o", "build/http_bench.perf",
                                             "-p", str(proxy.process.pid)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                results[(name, "proxy")] = wrk(proxy.port, origin, name, True, lua)
                if perf:
                    perf.send_signal(signal.SIGINT)
                    perf.wait(timeout=60)
        results[(HIT, "direct")] = wrk(origin, origin, HIT, False, lua)
        warm(squid_port, origin, HIT)
        results[(HIT, "squid")] = wrk(squid_port, origin, HIT, True, lua)
        configuration = zvtest.configuration({"cache": CACHE})
        with zvtest.Proxy(configuration, options=options) as proxy:
            warm(proxy.port, origin, HIT)
            perf = None
            if os.environ.get("PERF") == "1":
                perf = subprocess.Popen(["perf", "record", "-g", "-o", "build/http_bench_hit.perf",
                                         "-p", str(proxy.process.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            results[(HIT, "proxy")] = wrk(proxy.port, origin, HIT, True, lua)
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait(timeout=60)
            hit_misses = misses(proxy.access_log, HIT)
    finally:
        for process in (squid, nginx):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()

print(f"wrk -t{THREADS} -c{CONNECTIONS} -d{seconds}s, keep-alive, loopback")
print(f"{'file':6} {'path':7} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8}  errors")
for (name, path), r in results.items():
    print(f"{name:6} {path:7} {r['rps']:10.0f} {r['p50']:8.3f} {r['p99']:8.3f}  {r['errors']}")
print()
goals = {name: ("3x", "40%") for name in FILES}
goals[HIT] = ("2.5x", "80%")
for name, (squid_goal, direct_goal) in goals.items():
    proxy, squid, direct = (results[(name, p)] for p in ("proxy", "squid", "direct"))
    if proxy["rps"] == 0:
        print(f"{name}: the proxy answered no request")
        continue
    print(f"{name}: proxy/squid {proxy['rps'] / squid['rps']:.2f}x (goal {squid_goal}), "
          f"proxy/direct {100 * proxy['rps'] / direct['rps']:.0f}% (goal {direct_goal}), "
          f"p99 proxy-squid {proxy['p99'] - squid['p99']:+.3f} ms (goal <= +0.2)")
print(f"{HIT}: requests the proxy did not answer from its cache: {hit_misses} (the warm-up: 1)")
EOF
