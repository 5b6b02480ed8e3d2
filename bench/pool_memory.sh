#!/bin/bash
# Resident memory and threads of the process with N idle keep-alive clients
# parked in the client pool (default 10000). Builds the plain tree first and
# links the bench against its objects.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-10000}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j4 --target zvcore >/dev/null
objects=(build/CMakeFiles/zvcore.dir/src/*.cpp.o)
g++ -std=gnu++20 -O2 -Isrc bench/pool_memory.cpp "${objects[@]}" -o build/bench_pool_memory \
    -rdynamic -lssl -lcrypto -lz -lpcre2-8 -lpcre2-posix -ltinyxml2 -lntlm -lpam -ldl -lpthread
# The proxy side holds one descriptor per client, the client side one more.
ulimit -n "$(ulimit -Hn)"
./build/bench_pool_memory "$count" data/section.xml
