"""Pieces the HTTP benches share: an nginx origin with a 1 KiB file that may
not be cached and a 100 KiB one, squid with default settings and no disk
cache, wrk runs through a proxy, and the figures of a process. Imported by
the bench scripts with tests/integration on the path (for zvtest)."""

import contextlib
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import zvtest

FILES = {"1k": 1024, "100k": 100 * 1024}
# A cacheable 1 KiB file, for the cache-hit runs.
HIT = "1k-hit"
# The memory cache of the hit runs: a copy stays fresh for a day, or by its
# Last-Modified when it has no Expires.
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
      <lm_factor>10</lm_factor>
    </refresh>
  </cache>"""

LUA = """local target = os.getenv("BENCH_TARGET")
if target then
  wrk.path = target
  wrk.headers["Host"] = os.getenv("BENCH_HOST")
end
"""


def bench_argument(name):
    """The whole number after --NAME on the command line, taken off it: zvtest
    reads the rest."""
    at = sys.argv.index(f"--{name}")
    value = int(sys.argv[at + 1])
    del sys.argv[at:at + 2]
    return value


def wrk_script(root):
    """The wrk script that sends requests through a proxy, written in root
    (made when missing): its path."""
    os.makedirs(root, exist_ok=True)
    path = f"{root}/proxy.lua"
    zvtest.write(path, LUA)
    return path


def proxy_configuration(pool_size, sections=None):
    """The example configuration with a server pool of pool_size connections:
    the example's 20 would close and reopen server connections all the time
    under more clients than that, which is not what is measured. sections
    replace others as zvtest.configuration does."""
    return re.sub(r"<pool_size>\d+</pool_size>", f"<pool_size>{pool_size}</pool_size>",
                  zvtest.configuration(sections))


def wait_port(port, process, what):
    def up():
        if process.poll() is not None:
            raise SystemExit(f"{what} ended at start")
        return subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/"],
                              timeout=5).returncode == 0
    if not zvtest.wait_until(up, 20):
        raise SystemExit(f"{what} did not listen on {port}")


def start_nginx(root, port):
    # Four workers: fewer saturate on the misses of a proxy before the proxy
    # does, and would be what a miss bench measures. A listen queue deeper
    # than the default 511, and every waiting
    # connection accepted in one round of the event loop rather than one per
    # round: a thousand clients through a proxy open a thousand server
    # connections at once, and SYNs dropped by this origin, or connections
    # it leaves in its queue while it serves the others, would be measured
    # as the proxy's waits.
    os.makedirs(f"{root}/www")
    for name, size in {**FILES, HIT: 1024}.items():
        zvtest.write(f"{root}/www/{name}.bin", "x" * size)
    temps = "".join(f" {t}_temp_path {root}/{t};\n"
                    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    zvtest.write(f"{root}/nginx.conf", f"""daemon off;
user root;
worker_processes 4;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
worker_rlimit_nofile 20000;
events {{ worker_connections 8192; multi_accept on; }}
http {{
 access_log off;
{temps} keepalive_requests 1000000;
 server {{
  listen 127.0.0.1:{port} backlog=4096;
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


@contextlib.contextmanager
def nginx_origin(root):
    """nginx in root, listening: (its port, the wrk script of wrk_script);
    stopped on the way out."""
    origin = zvtest.free_port()
    lua = wrk_script(root)
    nginx = start_nginx(root, origin)
    try:
        wait_port(origin, nginx, "nginx")
        yield origin, lua
    finally:
        stop(nginx)


@contextlib.contextmanager
def peers(root):
    """nginx and squid in root, listening: (origin port, squid port, nginx,
    squid, the wrk script of wrk_script); both are stopped on the way out."""
    origin, squid_port = zvtest.free_ports(2)
    lua = wrk_script(root)
    nginx = start_nginx(root, origin)
    squid = start_squid(root, squid_port)
    try:
        wait_port(origin, nginx, "nginx")
        wait_port(squid_port, squid, "squid")
        yield origin, squid_port, nginx, squid, lua
    finally:
        stop(squid, nginx)


def stop(*processes):
    for process in processes:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()


def fetch(port, url):
    """The answer to one GET of url through the proxy on port, head included."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        chunks = []
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def timed_fetches(proxy, url, count, whole):
    """count GETs of url one after another through proxy (a zvtest.Proxy),
    after one that warms it; the bench ends at an answer whole(answer) refuses.
    The seconds each took, and the proxy's CPU seconds per request."""
    fetch(proxy.port, url)
    times = []
    before = cpu_seconds(proxy.process.pid)
    for _ in range(count):
        started = time.perf_counter()
        answer = fetch(proxy.port, url)
        times.append(time.perf_counter() - started)
        if not whole(answer):
            raise SystemExit(f"an answer short of the expected body: {len(answer)} bytes")
    return times, (cpu_seconds(proxy.process.pid) - before) / count


def ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(port, origin, name, through_proxy, lua, seconds, connections, threads=2):
    """One wrk run: requests per second, p50 and p99 in ms, requests, errors,
    and the counts of time-outs and of answers other than 2xx or 3xx."""
    env = dict(os.environ)
    if through_proxy:
        env["BENCH_TARGET"] = f"http://127.0.0.1:{origin}/{name}.bin"
        env["BENCH_HOST"] = f"127.0.0.1:{origin}"
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "--latency", "-s", lua, f"http://127.0.0.1:{port}/{name}.bin"],
                         capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    timeouts = re.search(r"timeout (\d+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p50": p50, "p99": p99, "requests": requests,
            "errors": errors.group(0) if errors else "",
            "timeouts": int(timeouts.group(1)) if timeouts else 0,
            "bad": int(bad.group(1)) if bad else 0}


def cpu_times(pid):
    """User and system CPU time of the process pid so far, in seconds each."""
    fields = zvtest.read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    """User and system CPU time of the process pid so far, in seconds."""
    return sum(cpu_times(pid))


def wrk_cpu(port, origin, name, lua, seconds, connections, threads, watched):
    """One wrk run through the proxy on port, as wrk gives it, with the CPU
    time per request of each process of watched (label -> pid) under
    "<label>_us", in microseconds."""
    before = {label: cpu_seconds(pid) for label, pid in watched.items()}
    result = wrk(port, origin, name, True, lua, seconds, connections, threads)
    for label, pid in watched.items():
        used = cpu_seconds(pid) - before[label]
        result[f"{label}_us"] = 1e6 * used / max(result["requests"], 1)
    return result


def status_values(pid, task=None):
    """The fields of /proc/PID/status (or of one of its threads) as text."""
    path = f"/proc/{pid}/task/{task}/status" if task else f"/proc/{pid}/status"
    return dict(line.split(":", 1) for line in zvtest.read(path).splitlines() if ":" in line)


def family(pid):
    """pid and the processes it started, theirs too (an nginx master and its
    workers)."""
    pids = [pid]
    for member in pids:
        for task in os.listdir(f"/proc/{member}/task"):
            children = zvtest.read(f"/proc/{member}/task/{task}/children").split()
            pids += [int(child) for child in children]
    return pids


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of pid and
    of its child processes now (threads that ended meanwhile are not
    counted)."""
    total = 0
    for member in family(pid):
        for task in os.listdir(f"/proc/{member}/task"):
            values = status_values(member, task)
            for name in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                total += int(values.get(name, "0"))
    return total


def resident_kbytes(pid):
    return int(status_values(pid).get("VmRSS", "0 kB").split()[0])


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def median_run(runs):
    """Of wrk runs, the one of median requests per second."""
    return sorted(runs, key=lambda run: run["rps"])[len(runs) // 2]


def median_rounds(proxies, origin, lua, seconds, connections, threads, rounds):
    """wrk through each proxy (a dict of name: zvtest.Proxy) for 1k, in
    interleaved rounds; each name's median round by requests per second,
    with the proxy's CPU time per request in cpu_us."""
    runs = {name: [] for name in proxies}
    for _ in range(rounds):
        for name, proxy in proxies.items():
            runs[name].append(wrk_cpu(proxy.port, origin, "1k", lua, seconds, connections,
                                      threads, {"cpu": proxy.process.pid}))
    return {name: median_run(r) for name, r in runs.items()}


def results_print(title, results, seconds, connections, threads, rounds):
    """The table of median_rounds' results."""
    print(f"wrk -t{threads} -c{connections} -d{seconds}s, keep-alive, loopback, 1 KiB; "
          f"median of {rounds} rounds")
    print(f"{title:11} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'CPU us/req':>11}  errors")
    for name, r in results.items():
        print(f"{name:11} {r['rps']:10.0f} {r['p50']:8.3f} {r['p99']:8.3f} {r['cpu_us']:11.1f}  "
              f"{r['errors']}")
