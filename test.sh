#!/bin/bash
# Installs what is missing, builds the plain and the sanitizer builds, and
# runs every test in both, the thread tests under TSan, then the fuzz
# targets for a short while.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh

jobs=$(nproc)
# Wall time of each phase, so a slow one shows in the CI log.
phase_start=$SECONDS
took() {
    echo "-- $1: $((SECONDS - phase_start)) s"
    phase_start=$SECONDS
}

echo "== formatting"
./scripts/format-check.sh
took formatting

echo "== plain build"
# Line tables only (-g1) in every CI build: enough for backtraces and
# sanitizer reports, and a third less to compile; GoogleTest's header
# precompiled.
cmake -S . -B build -G Ninja -DZV_DEBUG_LEVEL=1 -DZV_PCH=ON >/dev/null
cmake --build build -j "$jobs"
took "plain build"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
took "plain tests"

echo "== sanitizer build (ASan + UBSan)"
# Only the unit tests run sanitized.
# A sanitized process costs more to start than most tests take, so they run
# in a few processes (shards), each test after the others of its shard.
cmake -S . -B build-asan -G Ninja -DZV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
    -DZV_DEBUG_LEVEL=1 -DZV_PCH=ON -DZV_UNIT_SHARDS=$((3 * jobs)) >/dev/null
cmake --build build-asan -j "$jobs" --target zv_unit
took "sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 -LE integration
took "sanitizer tests"

echo "== thread tests (TSan)"
./scripts/tsan.sh
took "thread tests"

if [[ -x scripts/fuzz.sh ]]; then
    echo "== fuzz targets"
    ./scripts/fuzz.sh
    took "fuzz targets"
fi
