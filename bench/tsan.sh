#!/bin/bash
# The thread-table, worker and client-pool unit tests under ThreadSanitizer,
# in a build directory of their own (build-tsan). The whole tree is built
# with the sanitizer, which takes longer than the test command allows.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
cmake -S . -B build-tsan -G Ninja -DZV_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target zv_unit
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ./build-tsan/zv_unit --gtest_filter='KeepAliveWait.*:ThreadTable.*:Worker.*:ClientPool.*'
