#!/bin/bash
# The cost of a scan by the F-Prot, Kaspersky and Sophie connectors: a 1 MiB
# body fetched through this proxy from nginx, passed through and then held
# and scanned by each connector against its fake daemon (the Python fakes of
# tests/integration/scanners, which read the whole file or stream and answer
# clean). Sequential requests on loopback; prints the median time per
# request, its ratio to the pass-through, and the proxy's CPU time per
# request. F-Prot's ports are fixed, so everything runs in a network
# namespace of its own (root).
#
#   bench/scanner_daemons_bench.sh [requests per run, default 40]
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
requests=${1:-40}

bench_start nginx

export PYTHONPATH=tests/integration:tests/integration/scanners:bench
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh python3 - --daemon build/zelvantor \
    --source . --requests "$requests" <<'EOF'
import os
import statistics

import zvtest
from fake_fprot import FakeFProt
from fake_kaspersky import FakeKaspersky
from fake_sophie import FakeSophie
from benchlib import bench_argument, timed_fetches

requests = bench_argument("requests")

SIZE = 1 << 20


def run(config, url):
    with zvtest.Proxy(config) as proxy:
        times, cpu = timed_fetches(proxy, url, requests, lambda answer: len(answer) >= SIZE)
    return statistics.median(times) * 1000, cpu * 1000


def entry(extra=""):
    return ("<scanner><enabled>true</enabled><comment></comment><profiles></profiles>"
            f"<template_name></template_name>{extra}</scanner>")


with zvtest.TempDir() as root:
    os.chmod(root, 0o755)  # nginx's workers read the files as another user
    scandir = os.path.join(root, "scan")
    os.mkdir(scandir)
    general = zvtest.example_section("general").replace(
        "<temp_dir>/tmp</temp_dir>", f"<temp_dir>{scandir}</temp_dir>")
    fprot = FakeFProt(10200)
    kaspersky = FakeKaspersky(os.path.join(root, "kav.sock"))
    sophie = FakeSophie(os.path.join(root, "sophie.sock"))
    runs = {
        "pass-through": {},
        "F-Prot": {"fprot": "<fprot><enabled>true</enabled><template_name></template_name>"
                            + entry("<archive_depth>0</archive_depth><options>0</options>")
                            + "</fprot>"},
        "Kaspersky": {"kaspersky": "<kaspersky><enabled>true</enabled><template_name>"
                                   f"</template_name><socket>{kaspersky.path}</socket>"
                                   + entry() + "</kaspersky>"},
        "Sophie (Unix)": {"sophie": f"<sophie><enabled>true</enabled><socket>{sophie.path}"
                                    "</socket><host></host><port>0</port><template_name>"
                                    "</template_name>" + entry() + "</sophie>"},
        "Sophie (TCP)": {"sophie": "<sophie><enabled>true</enabled><socket></socket>"
                                   f"<host>127.0.0.1</host><port>{sophie.port}</port>"
                                   "<template_name></template_name>" + entry() + "</sophie>"},
    }
    with zvtest.Nginx(root, {"body.bin": os.urandom(SIZE)}) as nginx:
        url = f"http://127.0.0.1:{nginx.port}/body.bin"
        figures = {name: run(zvtest.configuration({"general": general, **sections}), url)
                   for name, sections in runs.items()}
    base = figures["pass-through"][0]
    print(f"1 MiB body, {requests} requests each    median ms   ratio   proxy CPU ms/request")
    for name, (median, cpu) in figures.items():
        print(f"{name:30} {median:9.2f} {median / base:7.2f} {cpu:12.2f}")
    leftover = os.listdir(scandir)
    if leftover:
        raise SystemExit(f"temporary files left: {leftover}")
    for fake in (fprot, kaspersky, sophie):
        fake.close()
EOF
