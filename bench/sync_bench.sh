#!/bin/bash
# The cost of a slave's sync tick, which runs on the timer thread beside the
# one-second limits reset: three daemons side by side, one that is no slave
# and two slaves (-M, -K, -I 1: a sync every second) of a small stub master
# that serves the example configuration signed with the key, to one with
# the same Last-Modified every time (after the first tick each tick only
# fetches and compares the stamp) and to the other with a new one every
# time (each tick loads every section and saves the file). Measured:
#  - idle, over a fixed time: the CPU time of each daemon, the extra CPU per
#    tick, and how long a tick holds the timer thread (the master sees a
#    request every second plus what the previous tick took);
#  - under load (wrk, 16 connections, a 1 KiB file from nginx): requests per
#    second and CPU time per request, as ratios to the daemon that is no
#    slave, and the tick time meanwhile;
#  - what a real master (-K) spends answering one "/xml" request.
# Each load measurement is taken in ROUNDS interleaved rounds and the median
# round is shown.
#
#   bench/sync_bench.sh [seconds per run, default 8]
#   ROUNDS=5 bench/sync_bench.sh  rounds per measurement (default 3)
#   IDLE=60 bench/sync_bench.sh   seconds of the idle measurement (default 30)
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
seconds=${1:-8}

bench_start wrk nginx

bench_python --seconds "$seconds" <<'EOF'
import contextlib
import email.utils
import hashlib
import hmac
import os
import statistics
import threading
import time
import urllib.request

import zvtest
from benchlib import (bench_argument, cpu_seconds, median_rounds, nginx_origin,
                      proxy_configuration)

seconds = bench_argument("seconds")

CONNECTIONS, THREADS = 16, 2
ROUNDS = int(os.environ.get("ROUNDS", "3"))
IDLE = int(os.environ.get("IDLE", "30"))
KEY = b"bench sync key"
# A fixed point in the past; a changing master counts a second up from it
# at every answer.
BASE = 1767225600


class StubMaster:
    """Answers every request with document, signed with KEY, under the same
    Last-Modified each time or a new one each time; notes when requests
    come."""

    def __init__(self, document, changing):
        self.document = document.encode()
        self.changing = changing
        self.arrivals = []
        # When each request came and how long its answer took, in s.
        self.answers = []
        self.lock = threading.Lock()
        self.listener = zvtest.Listener(self.serve)
        self.port = self.listener.port

    def serve(self, conn):
        with conn:
            conn.settimeout(10)
            if zvtest.head_read(conn, b"")[0] is None:
                return
            came = time.monotonic()
            with self.lock:
                self.arrivals.append(came)
                stamp = BASE + (len(self.arrivals) if self.changing else 0)
            modified = email.utils.formatdate(stamp, usegmt=True)
            signature = hmac.new(KEY, modified.encode() + b"\n" + self.document,
                                 hashlib.sha256).hexdigest()
            conn.sendall((f"HTTP/1.1 200 OK\r\nConnection: close\r\n"
                          f"Content-Length: {len(self.document)}\r\nLast-Modified: {modified}\r\n"
                          f"X-Config-Signature: {signature}\r\n\r\n").encode() + self.document)
            with self.lock:
                self.answers.append((came, time.monotonic() - came))

    def ticks(self, since, until):
        """The times between two requests that came in [since, until] and the
        times the answers took, in ms."""
        with self.lock:
            times = [t for t in self.arrivals if since <= t <= until]
            answers = [1e3 * took for t, took in self.answers if since <= t <= until]
        return [1e3 * (b - a) for a, b in zip(times, times[1:])], answers


class Sleeper:
    """A thread that sleeps a second again and again, as the timer thread
    does: what its rounds take above the second is the machine's lateness in
    waking a thread, which the ticks' intervals hold too."""

    def __init__(self):
        self.wakes = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            time.sleep(1)
            self.wakes.append(time.monotonic())

    def late_ms(self, since, until):
        times = [t for t in self.wakes if since <= t <= until]
        return statistics.mean(1e3 * (b - a) - 1e3 for a, b in zip(times, times[1:]))

    def stop(self):
        self.running = False
        self.thread.join()


def tick(figures, late):
    """Mean and largest time a tick held the timer thread, in ms: what the
    interval between two requests has above the second the thread sleeps and
    the lateness of a sleeper; and how much of it the stub master took to
    answer."""
    intervals, answers = figures
    if not intervals:
        return "no ticks"
    return (f"{len(intervals) + 1} ticks, held {statistics.mean(intervals) - 1e3 - late:.2f} ms "
            f"on average, {max(intervals) - 1e3 - late:.2f} ms at most (the stub's answer "
            f"{statistics.mean(answers):.2f} ms of it)")


def thread_cpu_seconds(pid):
    """The CPU time of the live threads of pid, to the nanosecond (the clock
    ticks of /proc/PID/stat are too coarse for an idle daemon)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            total += int(zvtest.read(f"/proc/{pid}/task/{task}/schedstat").split()[0])
    return total / 1e9


def xml_cost(key_path):
    """The CPU time of a real master answering "/xml", in us per request."""
    with zvtest.Proxy(proxy_configuration(CONNECTIONS), options=["-K", key_path]) as master:
        url = f"http://127.0.0.1:{master.port}/zelvantor.config/xml"
        count = 200
        before = cpu_seconds(master.process.pid)
        start = time.monotonic()
        for _ in range(count):
            with urllib.request.urlopen(url, timeout=10) as answer:
                answer.read()
        wall = time.monotonic() - start
        return (1e6 * (cpu_seconds(master.process.pid) - before) / count,
                1e3 * wall / count)


with zvtest.TempDir() as root, nginx_origin(root) as (origin, lua):
    key_path = os.path.join(root, "sync.key")
    zvtest.write(key_path, KEY.decode() + "\n")
    os.chmod(key_path, 0o600)
    configuration = proxy_configuration(CONNECTIONS)
    masters = {"unchanged": StubMaster(configuration, False),
               "changed": StubMaster(configuration, True)}
    try:
        with contextlib.ExitStack() as stack:
            options = {"off": []}
            for name, master in masters.items():
                options[name] = ["-M", f"127.0.0.1:{master.port}", "-I", "1", "-K", key_path]
            proxies = {name: stack.enter_context(zvtest.Proxy(configuration, options=o))
                       for name, o in options.items()}
            for name in masters:
                if not proxies[name].wait_log("synchronized local configuration file", 20):
                    raise SystemExit(f"the {name} slave did not sync")
            sleeper = Sleeper()
            # Idle: every daemon over the same time.
            start = time.monotonic()
            before = {name: thread_cpu_seconds(p.process.pid) for name, p in proxies.items()}
            time.sleep(IDLE)
            idle_cpu = {name: thread_cpu_seconds(p.process.pid) - before[name]
                        for name, p in proxies.items()}
            idle_ticks = {name: m.ticks(start, time.monotonic())
                          for name, m in masters.items()}
            idle_late = sleeper.late_ms(start, time.monotonic())
            # Under load.
            load_start = time.monotonic()
            results = median_rounds(proxies, origin, lua, seconds, CONNECTIONS, THREADS, ROUNDS)
            load_ticks = {name: m.ticks(load_start, time.monotonic())
                          for name, m in masters.items()}
            load_late = sleeper.late_ms(load_start, time.monotonic())
            sleeper.stop()
            failed = {name: proxies[name].native().count("sync: failed") for name in masters}
    finally:
        for master in masters.values():
            master.listener.close()
    master_us, master_ms = xml_cost(key_path)

print(f"idle, {IDLE} s, a sync every second; a sleeper of the bench woke {idle_late:.2f} ms late "
      f"on average (under load {load_late:.2f} ms), taken off the ticks below")
off = idle_cpu["off"]
for name, used in idle_cpu.items():
    line = f"  {name:9} CPU {1e3 * used / IDLE:7.3f} ms/s"
    if name in masters:
        ticks = len(idle_ticks[name][0]) + 1
        line += (f", {1e3 * (used - off) / ticks:+.3f} ms per tick beside the one that is no "
                 f"slave; {tick(idle_ticks[name], idle_late)}")
    print(line)
print(f"under load: wrk -t{THREADS} -c{CONNECTIONS} -d{seconds}s, keep-alive, loopback, 1 KiB; "
      f"median of {ROUNDS} rounds")
print(f"  {'sync':9} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'CPU us/req':>11}  errors")
for name, r in results.items():
    print(f"  {name:9} {r['rps']:10.0f} {r['p50']:8.3f} {r['p99']:8.3f} {r['cpu_us']:11.1f}  "
          f"{r['errors']}")
for name in masters:
    r, base = results[name], results["off"]
    print(f"  {name} / off: {r['rps'] / base['rps']:.3f} of the requests per second, "
          f"CPU per request {r['cpu_us'] / base['cpu_us']:.2f}x; {tick(load_ticks[name], load_late)}")
print(f"failed syncs: " + ", ".join(f"{n} {c}" for n, c in failed.items()))
print(f"a real master's \"/xml\": {master_us:.0f} us of CPU and {master_ms:.2f} ms per request")
EOF
