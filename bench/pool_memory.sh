#!/bin/bash
# Resident memory and threads of the process with N idle keep-alive clients
# parked in the client pool (default 10000). Builds the plain tree first and
# links the bench against its objects.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
count=${1:-10000}
bench_link bench/pool_memory.cpp bench_pool_memory
# The proxy side holds one descriptor per client, the client side one more.
ulimit -n "$(ulimit -Hn)"
./build/bench_pool_memory "$count" data/section.xml
