#!/bin/bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# short while; any sanitizer report or crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DZV_FUZZ=ON \
    -DZV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j "$(nproc)"

status=0
for target in "$dir"/fuzz_*; do
    [[ -x "$target" ]] || continue
    name=$(basename "$target")
    corpus=$(mktemp -d)
    if "$target" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 \
        -artifact_prefix="$corpus/" "$corpus" >"$corpus/log" 2>&1; then
        echo "fuzz $name: ok ($(grep -c '' "$corpus/log") log lines)"
    else
        echo "fuzz $name: FAILED"
        tail -40 "$corpus/log"
        status=1
    fi
    rm -rf "$corpus"
done
exit $status
