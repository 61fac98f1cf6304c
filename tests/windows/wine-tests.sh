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

# Unit tests that use the Windows API, Qt and QuaZip only, built for Windows.
run hid_tests 120 "$build/tests/hid/hid_tests.exe"
run devflash_options 60 "$build/tests/devflash/devflash_options_test.exe"
run devflash_update_process 120 "$build/tests/devflash/devflash_update_process_test.exe"
run avnera_images 60 "$build/tests/avnera/avnera_image_test.exe"
run avnera_units 60 "$build/tests/avnera/avnera_unit_test.exe"
run conexant_s37 60 "$build/tests/conexant/cx_s37_test.exe"
run conexant_library 60 "$build/tests/conexant/cx_library_test.exe"
run conexant_sfs 60 "$build/tests/conexant/cx_sfs_test.exe"
run sonflash_package 120 "$build/tests/sonflash/package_test.exe"
run sonflash_capture 120 "$build/tests/sonflash/sonflash_capture_test.exe"
run sonflash_cmdline 300 "$build/tests/sonflash/sonflash_cmdline_test.exe"
run sonflash_hostlink 300 "$build/tests/sonflash/sonflash_hostlink_test.exe"

# Devflash: bad options give 1; with no matching device 3 after its pause. The
# arguments pass through Wine's own command-line splitting.
devflash=$build/devflash/Devflash.exe
expect_exit devflash_no_args 1 60 "$devflash"
expect_exit devflash_bad_vid 1 60 "$devflash" "usb-vid=0" "usb-pid=1" "image=C:\\fw.bin"
expect_exit devflash_no_device 3 60 "$devflash" "usb-vid=1fc9" "usb-pid=0021" "image=C:\\some dir\\fw.bin"

# Devpurge's stand-in names the device it was given and exits 0, under the
# name that a 32-bit Sonflash starts on 64-bit Windows.
expect_exit devpurge 0 60 "$build/sonflash/Devpurge_x64.exe" 5439 2609
if [ -f "$build/wine-devpurge.out" ] &&
   ! tr -d '\r' <"$build/wine-devpurge.out" | grep -qx 'Devpurge: vendor id 5439, product id 2609'; then
  echo "wine: devpurge_line FAILED"; failures=$((failures + 1))
fi

# Further Windows-run groups bring their own scripts beside this one.
for extra in "$here"/tests/windows/wine-*.inc.sh; do
  [ -f "$extra" ] || continue
  # shellcheck source=/dev/null
  source "$extra"
done
