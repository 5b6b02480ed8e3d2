#!/bin/bash
# The link parser against the plain relay of the same 1 MiB HTML page, fed
# in 1 KiB and 64 KiB pieces, and its time per MiB on 4 and 8 MiB pages (the
# same for both when it is linear). Builds the plain tree first and links the
# bench against its objects.
#
# A benchmark, never a test.
set -euo pipefail
source "$(dirname "$0")/benchlib.sh"
bench_link bench/htmlstream_bench.cpp bench_htmlstream
./build/bench_htmlstream
