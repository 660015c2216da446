#!/usr/bin/env bash
# Builds UVO five times. Every test runs in four of them: a normal build
# (g++), the same with the POSIX platform layer's portable forms
# (UVO_PORTABLE_POSIX, what macOS would run), an AddressSanitizer +
# UndefinedBehaviorSanitizer build (clang) that also runs each libFuzzer
# target for a short while, and, last, the Windows x64 build (mingw-w64,
# against the libraries scripts/windows-deps.sh builds once into its cache)
# whose tests run under Wine; all with warnings as errors (UVO_WERROR). A
# Release tree (g++, -O3), with warnings as errors too, is built without
# running its tests. Fails if anything fails.
#   UVO_FUZZ_SECONDS  seconds per fuzz target (default 20; 0 skips fuzzing)
#   UVO_WINDOWS=0     leaves the Windows build out
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${UVO_FUZZ_SECONDS:-20}

stage_start=$SECONDS
stage_end() { echo "== $1 took $(( SECONDS - stage_start )) s"; stage_start=$SECONDS; }

echo "== normal build"
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUVO_WERROR=ON >/dev/null
cmake --build build/normal -j "$jobs"
ctest --test-dir build/normal --output-on-failure -j "$jobs"
stage_end "normal build and tests"

echo "== portable POSIX build"
# The POSIX platform layer without the calls only Linux has (what macOS
# runs: docs/porting.md), built beside the normal one and tested the same.
cmake -S . -B build/portable -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUVO_PORTABLE_POSIX=ON -DUVO_WERROR=ON \
  -DUVO_BENCH=OFF >/dev/null
cmake --build build/portable -j "$jobs"
ctest --test-dir build/portable --output-on-failure -j "$jobs"
stage_end "portable POSIX build and tests"

echo "== sanitizer build"
CC=clang CXX=clang++ cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DUVO_SANITIZE=ON -DUVO_FUZZ=ON -DUVO_BENCH=OFF -DUVO_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
# intercept_tls_get_addr=0: clang 14's leak checker misreads the thread-local
# blocks of libraries loaded with dlopen under this glibc and crashes at exit.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

stage_end "sanitizer build and tests"

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzzing, ${fuzz_seconds}s per target"
  for fuzzer in build/sanitize/bin/fuzz_*; do
    name=$(basename "$fuzzer")
    name=${name#fuzz_}
    corpus=$(mktemp -d)
    seeds=tests/fuzz/regressions/$name
    # Kept inputs first (each one once), then fresh fuzzing from them.
    if [ -d "$seeds" ]; then
      "$fuzzer" -runs=0 "$seeds" >"$corpus/regressions.log" 2>&1 || { cat "$corpus/regressions.log"; echo "fuzz_$name fails on a kept input"; exit 1; }
      cp "$seeds"/* "$corpus"/ 2>/dev/null || true
    fi
    echo "fuzz_$name"
    "$fuzzer" -max_total_time="$fuzz_seconds" -artifact_prefix="$corpus/" "$corpus" >"$corpus/fuzz.log" 2>&1 ||
      { tail -n 60 "$corpus/fuzz.log"; echo "fuzz_$name found a failing input"; exit 1; }
      tail -n 1 "$corpus/fuzz.log"
    rm -rf "$corpus"
  done
  stage_end "fuzzing"
fi
# Build only: the tests ran above; what -O3 alone can break is the build
# (its own warnings are errors here too, so a user's build, which only
# shows them, builds clean).
echo "== release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUVO_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
stage_end "release build"

if [ "${UVO_WINDOWS:-1}" != 0 ]; then
  echo "== windows build (mingw-w64; tests under Wine)"
  windows_deps=$(scripts/windows-deps.sh)
  stage_end "windows dependencies"
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUVO_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DUVO_WINDOWS_DEPS="$windows_deps" >/dev/null
  cmake --build build/windows -j "$jobs"
  # A failed test runs once more here, and only here: under Wine a program
  # can end before it runs at all (no output, 10 ms: seen in two full runs;
  # the cause is not found, it looks like a start-up race with the prefix's
  # Wine server), and Wine's timing of a peer's reset varies (end of stream
  # or reset: docs/porting.md). Every test also runs without a second
  # chance in the three Linux builds above.
  ctest --test-dir build/windows --output-on-failure -j "$jobs" --repeat until-pass:2
  stage_end "windows build and tests"
fi

echo "== all tests passed"
