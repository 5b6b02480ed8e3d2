#!/bin/bash
# Installs what is missing, builds the plain and the sanitizer builds, and
# runs every test in both, the thread tests under TSan, then the fuzz
# targets for a short while.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh

jobs=$(nproc)

echo "== formatting"
./scripts/format-check.sh

build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

echo "== plain build"
build build
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

# One process per shard: a sanitized process per test costs more than the test.
unit_shards() {
    local binary=$1 shards=$2 logs status=0 i
    local -a pids
    logs=$(mktemp -d)
    for ((i = 0; i < shards; i++)); do
        GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
            timeout 900 "$binary" --gtest_brief=1 >"$logs/$i" 2>&1 &
        pids[i]=$!
    done
    for ((i = 0; i < shards; i++)); do
        if wait "${pids[i]}"; then
            tail -n 3 "$logs/$i"
        else
            echo "unit shard $i of $shards FAILED"
            cat "$logs/$i"
            status=1
        fi
    done
    rm -rf "$logs"
    return $status
}

echo "== sanitizer build (ASan + UBSan)"
# Only the unit tests run sanitized.
cmake -S . -B build-asan -G Ninja -DZV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs" --target zv_unit
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    unit_shards build-asan/zv_unit $((jobs < 4 ? 4 : jobs))

echo "== thread tests (TSan)"
./scripts/tsan.sh

if [[ -x scripts/fuzz.sh ]]; then
    echo "== fuzz targets"
    ./scripts/fuzz.sh
fi
