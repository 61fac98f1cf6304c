#!/usr/bin/env bash
# End-to-end runs of the real Sonflash binary through the Obel stand-in.
# Usage: sonflash_e2e.sh <obel> <Sonflash> <case>
set -euo pipefail
obel=$1 sonflash=$2 case=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL ($case): $*" >&2; echo "--- stdout" >&2; cat "$work/out" >&2 || true;
         echo "--- stderr" >&2; cat "$work/err" >&2 || true; exit 1; }

# run <obel options...> -- <Sonflash arguments...>: sets $rc, $work/out (lines
# received by Obel) and $work/err (Sonflash's console, prefixed, and Obel's notes).
run() {
  set +e
  timeout 60 "$obel" --sonflash "$sonflash" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
}

expect_rc() { [ "$rc" -eq "$1" ] || fail "exit code $rc, expected $1"; }
expect_out() {
  local expected=$1
  [ "$(cat "$work/out")" = "$expected" ] || fail "lines differ; expected:
$expected"
}
expect_err() { grep -qF -- "$1" "$work/err" || fail "stderr lacks: $1"; }
no_console_lines() {
  # While captured nothing reaches Sonflash's console but the debug lines,
  # which go to the C library's stderr: no line that Obel received may show
  # up there too.
  if grep -q '^sonflash stdout: ' "$work/err"; then fail "standard output reached the console"; fi
  local line
  while IFS= read -r line; do
    line=${line#stderr: }
    if grep -qxF "sonflash stderr: $line" "$work/err"; then fail "captured line on the console: $line"; fi
  done <"$work/out"
  if grep '^sonflash stderr: Debug: ' "$work/err" | grep -qv ' ((null):0, (null))$'; then
    fail "debug line without the empty log context"
  fi
}

# A zip package with an Avnera image per kind given (host, client), made with
# Python's zipfile so that no code of ours writes it.
make_package() {
  python3 - "$work/package.zip" "$@" <<'PY'
import sys, zipfile
path, kinds = sys.argv[1], sys.argv[2:]
def record(tag, body):
    n = len(body)
    return bytes([tag, n & 0xFF, n >> 8, (0xFF - tag - (n & 0xFF) - (n >> 8)) & 0xFF]) + body
def image(kind, pid, vid=0x4d3f):
    img = bytes(5) + record(0x05, b"3.1.4," + kind.encode())
    table = bytes([15]) + bytes(9) + bytes([1, 0, 6, 0, 18, 0])
    desc = bytearray(18); desc[0] = 18; desc[1] = 1
    desc[8:10] = vid.to_bytes(2, "little"); desc[10:12] = pid.to_bytes(2, "little")
    return img + record(0x0C, table + bytes(desc)) + bytes(range(64))
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("readme.txt", "test package\n")
    for kind in kinds:
        pid = 0x0A31 if kind == "host" else 0x0A32
        z.writestr(kind + "/" + kind + "_256B.ef", "".join("%02X\n" % b for b in image(kind, pid)))
PY
}

host=(-host-path '\\?\hid#vid_4d3f&pid_1234#7&1&0000' -host-vid 4d3f -host-pid 1234)
client=(--client-path '\\?\hid#vid_4d3f&pid_5678#7&2&0000' --client-vid 0x4d3f --client-pid 5678)
printf 'bad: not a zip archive' >"$work/broken.zip"

case $case in
help)
  run -- --help
  expect_rc 0
  expect_out ""
  expect_err "sonflash stdout: Usage:"
  expect_err "--firmware <filepath>"
  expect_err "--updserver-id <updserver-id>"
  ;;
bad_options)
  run -- "${host[@]}"
  expect_rc 255
  expect_out ""
  run -- "${host[@]}" -firmware "$work/broken.zip" -host-pid 0x10000
  expect_rc 255
  run -- "${host[@]}" -firmware "$work/broken.zip" -nonsense 1
  expect_rc 1
  expect_err "Unknown option 'nonsense'"
  ;;
package_fails_to_load)
  # No polling: the line must come without a request.
  run --poll-interval 600000 -- "${host[@]}" -firmware "$work/broken.zip" -chipManufacturer avnera
  expect_rc 0
  expect_out "Finished: Error: 2"
  no_console_lines
  run -- "${host[@]}" -firmware "$work/broken.zip"
  expect_rc 0
  expect_out "Finished: Error: 2"
  ;;
commands)
  # Unknown and wrong-case commands are ignored; abort ends with -2.
  run --send Close --send bogus --send pendingMessagesRequest --finish-command abort -- \
      "${host[@]}" -firmware "$work/broken.zip" -chipManufacturer Avnera
  expect_rc 254
  expect_out "Finished: Error: 2"
  # Without "start" nothing happens until Obel gives up and aborts.
  run --no-start --timeout 1000 -- "${host[@]}" -firmware "$work/broken.zip"
  expect_rc 254
  expect_out ""
  expect_err "obel: time-out, sending abort"
  ;;
package_without_client_image)
  make_package host
  run -- "${host[@]}" "${client[@]}" -firmware "$work/package.zip" -chipManufacturer avnera
  expect_rc 0
  expect_out "Finished: Error: 2"
  ;;
run_captures_both_streams)
  # A package that loads; the updaters of this build report both devices as
  # not updatable on the standard error stream, captured with its prefix.
  make_package host client
  run -- "${host[@]}" "${client[@]}" -firmware "$work/package.zip" -chipManufacturer avnera
  expect_rc 0
  expect_out "stderr: No Avnera updater for device 4660
FlashingError: 4660 401
stderr: No Avnera updater for device 22136
FlashingError: 22136 401
Finished: were some errors"
  no_console_lines
  ;;
client_only)
  # An incomplete host device beside a complete client: only the client is
  # updated, with the client's image (the package has no host image).
  make_package client
  run -- -host-path x -host-vid 4d3f "${client[@]}" -firmware "$work/package.zip" -chipManufacturer AVNERA
  expect_rc 0
  expect_out "stderr: No Avnera updater for device 22136
FlashingError: 22136 401
Finished: were some errors"
  ;;
*)
  echo "unknown case $case" >&2
  exit 2
  ;;
esac
echo "ok: $case"
