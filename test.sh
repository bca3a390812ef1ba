#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: all suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency suites also under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

# Compiler and test jobs at once: as many as the machine has cores, or VELOCORE_JOBS on a machine shared with other work
# (set, even to nothing, it must be a whole number from 1 up; leading zeros are dropped).
jobs=${VELOCORE_JOBS-$(nproc)}
if ! [[ $jobs =~ ^0*([1-9][0-9]*)$ ]]; then
  echo "test.sh: VELOCORE_JOBS must be a whole number of jobs, 1 or more: '$jobs'" >&2
  exit 2
fi
jobs=${BASH_REMATCH[1]}

./scripts/install-deps.sh

# Line tables are enough for sanitizer reports, and -Og keeps the tests quick while costing far less to compile than
# -O1 under the sanitizers' instrumentation; lld, or else gold, where installed, links the many test programs in far
# less time than the default linker (lld in about half of gold's).
debug_flags="-g1 -Og"
link_flags=""
if command -v ld.lld >/dev/null; then
  link_flags="-fuse-ld=lld"
elif command -v ld.gold >/dev/null; then
  link_flags="-fuse-ld=gold"
fi
# The libraries are compiled in batches of sources (a unity build), which spares parsing and instrumenting the same
# headers for every file; ./run.sh and development builds keep one unit per file.
unity="-DVELOCORE_UNITY_BUILD=ON"

# ThreadSanitizer: only the concurrency suites (label "concurrency") and what they link.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_SHARED_LINKER_FLAGS="$link_flags" $unity -DVELOCORE_SANITIZE=thread -DVELOCORE_TSAN_TESTS_ONLY=ON -DVELOCORE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/tsan --target velocore_concurrency_tests -j "$jobs"
# Without address-space randomisation ThreadSanitizer's fixed memory layout fits on every kernel.
run_tsan=()
setarch "$(uname -m)" -R true 2>/dev/null && run_tsan=(setarch "$(uname -m)" -R)
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "${run_tsan[@]}" ctest --test-dir build/tsan -j "$jobs" --output-on-failure --no-tests=error

# Everything under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_SHARED_LINKER_FLAGS="$link_flags" $unity -DVELOCORE_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1 strict_init_order=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure
