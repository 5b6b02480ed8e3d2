#!/bin/bash
# The link parser against the plain relay of the same 1 MiB HTML page, fed
# in 1 KiB and 64 KiB pieces, and its time per MiB on a larger page. Builds
# the plain tree first and links the bench against its objects.
#
# A benchmark, never a test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j3 --target zvcore >/dev/null
objects=(build/CMakeFiles/zvcore.dir/src/*.cpp.o)
g++ -std=gnu++20 -O2 -Isrc bench/htmlstream_bench.cpp "${objects[@]}" -o build/bench_htmlstream \
    -rdynamic -lssl -lcrypto -lz -lpcre2-8 -lpcre2-posix -ltinyxml2 -lntlm -lpam -ldl -lpthread
./build/bench_htmlstream
