# Sourced by wine-tests.sh: the audio-service stopper against Wine's service
# control manager, with our test service installed as "audiosrv".
audio_exe=$build/tests/windows/audio_wine.exe
service_exe=$build/tests/windows/test_service.exe
if [ -f "$audio_exe" ] && [ -f "$service_exe" ]; then
  # Services live only while the Wine session does: keep it up for this group.
  wineserver -p >/dev/null 2>&1 || true
  svc_dir=$(winepath -w "$service_exe" 2>/dev/null)
  timeout 60 wine sc delete audiosrv >/dev/null 2>&1 || true
  timeout 60 wine sc create audiosrv binPath= "$svc_dir 600 300 2000" type= own start= demand >/dev/null 2>&1
  timeout 60 wine sc start audiosrv >/dev/null 2>&1 || true
  sleep 1
  rc=0
  timeout 120 wine "$audio_exe" >"$build/wine-audio.out" 2>"$build/wine-audio.err" || rc=$?
  sed 's/^/  | /' "$build/wine-audio.out"
  # The stopper's debug lines, in the order a stop and a start produce them.
  expected=("Debug: Service stopped successfully ((null):0, (null))"
            "Debug: Service start pending... ((null):0, (null))"
            "Debug: Service started successfully. ((null):0, (null))"
            "Debug: Service is already stopped. ((null):0, (null))"
            "Debug: Cannot start the service because it is already running ((null):0, (null))")
  for line in "${expected[@]}"; do
    if ! tr -d '\r' <"$build/wine-audio.err" | grep -qxF "$line"; then
      echo "  missing debug line: $line"; rc=1
    fi
  done
  if [ "$rc" -eq 0 ]; then
    echo "wine: audio_service passed"; passed=$((passed + 1))
  else
    echo "wine: audio_service FAILED"; sed 's/^/  ! /' "$build/wine-audio.err" | tail -n 30
    failures=$((failures + 1))
  fi
  timeout 60 wine sc stop audiosrv >/dev/null 2>&1 || true
  timeout 60 wine sc delete audiosrv >/dev/null 2>&1 || true
else
  echo "skipped: audio_service (audio_wine.exe or test_service.exe not built)"
fi
