#!/usr/bin/env bash
# Builds every target and runs every test: once under AddressSanitizer with
# UndefinedBehaviorSanitizer, once more for the threaded layers under
# ThreadSanitizer, then each fuzz target briefly. Ends with one line counting
# the tests that ran.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

jobs=$(nproc)
build_root=${BUILD_ROOT:-$here/build}
total_passed=0
total_failed=0

run_suite() {
  local name=$1 sanitize=$2 label=$3
  local dir=$build_root/$name
  echo "== $name: build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUT_SANITIZE="$sanitize" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  echo "== $name: tests"
  local args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300)
  [ -n "$label" ] && args+=(-L "$label")
  local rc=0
  ctest "${args[@]}" | tee "$dir.ctest.log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$dir.ctest.log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local failed all
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_passed=$((total_passed + all - failed))
    total_failed=$((total_failed + failed))
  fi
  return "$rc"
}

mkdir -p "$build_root"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
run_suite asan address "" || status=1
run_suite tsan thread threaded || status=1
echo "== fuzz"
FUZZ_BUILD_DIR=$build_root/fuzz bash scripts/fuzz.sh || status=1

echo "linux: $total_passed passed, $total_failed failed"
exit "$status"
