#!/bin/bash
# The unit tests of code that runs on several threads (section locks,
# statistics counters, thread table, workers, client pool, TLS from many
# threads, cache followers) under ThreadSanitizer, in a build directory of
# their own (build-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-tsan -G Ninja -DZV_SANITIZE=thread -DZV_DEBUG_LEVEL=1 >/dev/null
cmake --build build-tsan -j "$jobs" --target zv_unit_threads
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ./build-tsan/zv_unit_threads --gtest_filter='SectionRwLock.*:Section.Readers*:Section.Locks*:Section.MutexSections*:StatsThreads.*:Log.Concurrent*:Log.TheLogWriter*:LogEntryTest.Concurrent*:Log.ASlowFile*:KeepAliveWait.*:ThreadTable.*:Worker.*:ClientPool.*:SslThreads*:CacheTest.Follower*:CacheTest.WaitingReader*:CacheTest.StalledClient*:CacheTest.ParseCopiesAreMade*'
