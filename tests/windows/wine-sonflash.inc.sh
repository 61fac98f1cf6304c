# Sourced by wine-tests.sh: Sonflash's end-to-end runs on the host link, with
# the Windows builds of Sonflash and the Obel stand-in under Wine. The cases
# are the rows of the Linux table (tests/e2e/sonflash_e2e.py) that need no
# simulated machine; a wrapper runs obel.exe under Wine, hands it Windows
# paths and gives back its lines without the carriage returns of the Windows
# console.
sonflash_exe=$build/sonflash/Sonflash.exe
obel_exe=$build/tools/obel/obel.exe
if [ -f "$sonflash_exe" ] && [ -f "$obel_exe" ]; then
  obel_wrapper=$build/obel-wine.sh
  cat >"$obel_wrapper" <<WRAP
#!/usr/bin/env bash
# obel under Wine; --sonflash PATH is turned into a Windows path.
args=()
while [ \$# -gt 0 ]; do
  if [ "\$1" = --sonflash ]; then args+=(--sonflash "\$(winepath -w "\$2")"); shift 2; continue; fi
  args+=("\$1"); shift
done
out=\$(mktemp) err=\$(mktemp)
trap 'rm -f "\$out" "\$err"' EXIT
rc=0
wine "$obel_exe" "\${args[@]}" >"\$out" 2>"\$err" || rc=\$?
tr -d '\r' <"\$out"
tr -d '\r' <"\$err" >&2
exit \$rc
WRAP
  chmod +x "$obel_wrapper"
  runner=$here/tests/e2e/sonflash_e2e.py
  for case in $(python3 "$runner" --list --wine); do
    rc=0
    timeout 300 python3 "$runner" --obel "$obel_wrapper" --sonflash "$sonflash_exe" "$case" \
      >"$build/wine-sonflash-$case.out" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
      echo "wine: sonflash_$case passed"; passed=$((passed + 1))
    else
      echo "wine: sonflash_$case FAILED"; sed 's/^/  | /' "$build/wine-sonflash-$case.out" | tail -n 30
      failures=$((failures + 1))
    fi
  done
else
  echo "skipped: sonflash host link (Sonflash.exe or obel.exe not built)"
fi
