#!/bin/bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs them, one
# per core at a time, each for a short while; any sanitizer report or crash
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
export FUZZ_SECONDS=${FUZZ_SECONDS:-15}
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DZV_FUZZ=ON \
    -DZV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DZV_DEBUG_LEVEL=1 >/dev/null
cmake --build "$dir" -j "$(nproc)"

run_one() {
    local target=$1 name corpus
    name=$(basename "$target")
    corpus=$(mktemp -d)
    if "$target" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -rss_limit_mb=1024 \
        -artifact_prefix="$corpus/" "$corpus" >"$corpus/log" 2>&1; then
        echo "fuzz $name: ok ($(grep -c '' "$corpus/log") log lines)"
        rm -rf "$corpus"
    else
        echo "fuzz $name: FAILED"
        tail -40 "$corpus/log"
        rm -rf "$corpus"
        return 1
    fi
}
export -f run_one

find "$dir" -maxdepth 1 -name 'fuzz_*' -type f -executable -print0 | sort -z |
    xargs -0 -r -n 1 -P "$(nproc)" bash -c 'run_one "$1"' _
