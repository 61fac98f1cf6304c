# Sourced by scripts/windows-check.sh: what runs under Wine. $build is the
# Windows build folder; run NAME TIMEOUT EXE ARGS... runs one executable and
# counts it; expect_exit NAME CODE TIMEOUT EXE ARGS... checks an exit code.

expect_exit() { # expect_exit NAME CODE TIMEOUT EXE [ARGS...]
  local name=$1 code=$2 limit=$3 exe=$4; shift 4
  if [ ! -f "$exe" ]; then
    echo "skipped: $name ($(basename "$exe") not built)"
    return 0
  fi
  local rc=0
  timeout "$limit" wine "$exe" "$@" >"$build/wine-$name.out" 2>&1 || rc=$?
  if [ "$rc" -eq "$code" ]; then
    echo "wine: $name passed"; passed=$((passed + 1))
  else
    echo "wine: $name FAILED (exit $rc, expected $code)"; sed 's/^/  | /' "$build/wine-$name.out" | tail -n 20
    failures=$((failures + 1))
  fi
}

# Record layouts are checked when struct_sizes compiles; running it shows the
# 32-bit program starts at all.
run struct_sizes 60 "$build/tests/windows/struct_sizes.exe"

# The stand-in's contract tests, now against Wine's kernel32, user32 and rpcrt4.
run winapi_contract 300 "$build/tests/winapi/winapi_contract_tests.exe"

# A detector starts, completes its enumeration and stops.
run detector_smoke 120 "$build/tests/devicedetector/detector_smoke.exe"

# Devflash: bad options give 1; with no matching device 3 after its pause. The
# arguments pass through Wine's own command-line splitting.
devflash=$build/devflash/Devflash.exe
expect_exit devflash_no_args 1 60 "$devflash"
expect_exit devflash_bad_vid 1 60 "$devflash" "usb-vid=0" "usb-pid=1" "image=C:\\fw.bin"
expect_exit devflash_no_device 3 60 "$devflash" "usb-vid=1fc9" "usb-pid=0021" "image=C:\\some dir\\fw.bin"

# Further Windows-run groups bring their own scripts beside this one.
for extra in "$here"/tests/windows/wine-*.inc.sh; do
  [ -f "$extra" ] || continue
  # shellcheck source=/dev/null
  source "$extra"
done
