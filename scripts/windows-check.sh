#!/usr/bin/env bash
# The Windows check: cross-compiles every program and the Windows-run tests for
# 32-bit Windows with mingw-w64, then runs them under Wine in a private prefix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

build=${WINDOWS_BUILD_DIR:-$here/build/win}
jobs=$(nproc)
stage_start=$(date +%s)
stage() {
  local now; now=$(date +%s)
  echo "[windows-check] $1 ($(( now - stage_start )) s)"
  stage_start=$now
}

# Wine (32-bit) and the cross toolchain.
install_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  local need=()
  for p in wine wine32:i386 wine64 mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
           cmake ninja-build; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}
install_packages
stage "packages"

prefix=$(bash scripts/build-windows-deps.sh | tail -n 1)
stage "windows dependencies in $prefix"

mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DWINDOWS_DEPS_PREFIX="$prefix" -DUT_BUILD_TESTS=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
stage "cross build"

# A private Wine prefix with no graphics.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
if [ ! -f "$WINEPREFIX/.ready" ]; then
  rm -rf "$WINEPREFIX"
  timeout 300 wineboot -i >/dev/null 2>&1
  timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  timeout 120 wineserver -w || true
  touch "$WINEPREFIX/.ready"
fi
stage "wine prefix"

failures=0
passed=0
run() { # run NAME TIMEOUT EXE [ARGS...]
  local name=$1 limit=$2 exe=$3; shift 3
  if [ ! -f "$exe" ]; then
    echo "skipped: $name ($(basename "$exe") not built)"
    return 0
  fi
  # The output goes to a log; a failure shows its end.
  local log=$build/wine-$name.out
  if timeout "$limit" wine "$exe" "$@" >"$log" 2>&1; then
    echo "wine: $name passed"; passed=$((passed + 1))
  else
    echo "wine: $name FAILED (exit $?)"; tr -d '\r' <"$log" | tail -n 40 | sed 's/^/  | /'
    failures=$((failures + 1))
  fi
}

# Tests and programs run under Wine; each names its own executable.
if [ -f tests/windows/wine-tests.sh ]; then
  # shellcheck source=/dev/null
  source tests/windows/wine-tests.sh
fi

timeout 60 wineserver -k >/dev/null 2>&1 || true
stage "wine runs"
echo "windows: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
