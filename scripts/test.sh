#!/usr/bin/env bash
# Builds every target and runs every test: once under AddressSanitizer with
# UndefinedBehaviorSanitizer, once more for the threaded layers under
# ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

jobs=$(nproc)
build_root=${BUILD_ROOT:-$here/build}

run_suite() {
  local name=$1 sanitize=$2 label=$3
  local dir=$build_root/$name
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUT_SANITIZE="$sanitize" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  local args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300)
  [ -n "$label" ] && args+=(-L "$label")
  ctest "${args[@]}"
}

mkdir -p "$build_root"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_suite asan address ""
run_suite tsan thread threaded
