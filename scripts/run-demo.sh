#!/usr/bin/env bash
# The main job on the bundled scenarios of the simulated machine:
#  1. Devflash updates a simulated NXP-updater HID device with a generated image
#     and the machine's dump shows what the device stored;
#  2. the Obel stand-in drives Sonflash through an update of the simulated Avnera
#     host and client devices with a generated package: load, endpoint snapshot,
#     audio-service stop, boot mode, flash and reset of both devices, restart,
#     result lines, and what the devices' NV memories hold afterwards;
#  3. the same with a Conexant patch file for a simulated CX2070x-based device,
#     and the machine's dump shows the patch in its EEPROM;
#  4. the same with an SFS image for a simulated CX20805, and the dump shows
#     the flash as planned (the idle partition written and running, the other
#     partition's header marked temporary).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

build=${DEMO_BUILD_DIR:-$here/build/demo}
mkdir -p "$(dirname "$build")"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUT_BUILD_TESTS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target Devflash Sonflash obel devpurge_x86 devpurge_x64

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== Devflash: update of the simulated NXP device (simulator/scenarios/nxp.json)"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
# A 64 KiB image carrying the tag the device checks: "@@", vendor id, product id.
img = bytearray(((i * 13 + 5) ^ (i >> 8)) & 0xFF for i in range(64 * 1024))
img[256:262] = b"@@" + (0x1FC9).to_bytes(2, "little") + (0x0100).to_bytes(2, "little")
open(work + "/image.bin", "wb").write(img)
s = json.load(open("simulator/scenarios/nxp.json"))
s["dump"] = work + "/nxp-dump.json"
json.dump(s, open(work + "/nxp.json", "w"))
PY
rc=0
SIM_SCENARIO=$work/nxp.json "$build/devflash/Devflash" usb-vid=1fc9 usb-pid=0100 hid-up=ffc2 "image=$work/image.bin" || rc=$?
echo "Devflash exit code: $rc"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
image = open(work + "/image.bin", "rb").read()
for d in json.load(open(work + "/nxp-dump.json"))["devices"]:
    data = bytes.fromhex(d.get("memories", {}).get("stored", ""))
    print("device %s stored %d bytes, %s the image file" % (d["name"], len(data),
          "equal to" if data == image else "NOT equal to"))
PY

echo
echo "== Sonflash through the Obel stand-in: update of the simulated Avnera host and client (simulator/scenarios/avnera.json)"
python3 tests/e2e/sonflash_e2e.py --write-package vmi "$work/package.zip"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
# The two VMI devices, with the audio service and endpoints of the Sonflash scenario.
s = json.load(open("simulator/scenarios/avnera.json"))
audio = json.load(open("simulator/scenarios/sonflash.json"))
s["services"], s["audio"] = audio["services"], audio["audio"]
s["dump"] = work + "/avnera-dump.json"
s.pop("transcript", None)
json.dump(s, open(work + "/avnera.json", "w"))
PY
rc=0
SIM_SCENARIO=$work/avnera.json DEVPURGE_LOG=$work/devpurge.log "$build/tools/obel/obel" --sonflash "$build/sonflash/Sonflash" -- \
  -host-path '\\?\hid#vid_1a2b&pid_0a01&mi_02#7&8ac3f8c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}' \
  -host-vid 1a2b -host-pid 0a01 \
  -client-path '\\?\hid#vid_1a2b&pid_0a02&mi_02#7&9aeef28&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}' \
  -client-vid 1a2b -client-pid 0a02 \
  -firmware "$work/package.zip" -ulvenorVendorId 1a2b -chipManufacturer avnera >"$work/lines.txt" || rc=$?
echo "Sonflash exit code: $rc"
python3 - "$work" <<'PY'
import io, json, sys, zipfile
work = sys.argv[1]
images = {}
with zipfile.ZipFile(work + "/package.zip") as z:
    for name in z.namelist():
        images[name.split("_")[0]] = bytes(int(l, 16) for l in z.read(name).decode().split())
d = json.load(open(work + "/avnera-dump.json"))
for dev in d["devices"]:
    m = dev["memories"]
    nv = bytes.fromhex(m["nv"])
    image = images[m["slot"]]
    print("device %s (%s mode, %d commits): NV %s the %d-byte %s image" % (
        dev["name"], m["mode"], m["commits"], "holds" if nv[:len(image)] == image else "does NOT hold",
        len(image), m["slot"]))
print("Devpurge started as:", "; ".join(sorted(open(work + "/devpurge.log").read().splitlines())))
states = d.get("services", {}).get("states", d.get("services"))
print("services after the run:", json.dumps(states))
PY
echo "-- the lines Obel received (progress steps counted, the detector's notes left out):"
python3 - "$work/lines.txt" <<'PY'
import sys
counts = {}
for line in open(sys.argv[1]).read().splitlines():
    if line.startswith("Progress: "):
        pid = line.split()[1]
        counts[pid] = counts.get(pid, 0) + 1
        continue
    if line.startswith("stderr: DD: "):
        continue
    if line.startswith("Finished: "):
        for pid, n in sorted(counts.items()):
            print("(%d progress lines for %s)" % (n, pid))
    print(line)
PY

echo
echo "== Sonflash: Conexant update of the simulated CX2070x device (simulator/scenarios/conexant.json)"
python3 tests/e2e/sonflash_e2e.py --write-package cx2070x "$work/patch.s37"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
s = json.load(open("simulator/scenarios/conexant.json"))
s["dump"] = work + "/conexant-dump.json"
s["clockScale"] = 1  # real time: the chips' answers have their real time-outs
json.dump(s, open(work + "/conexant.json", "w"))
PY
rc=0
SIM_SCENARIO=$work/conexant.json "$build/tools/obel/obel" --sonflash "$build/sonflash/Sonflash" -- \
  -host-path '\\?\hid#vid_4d3f&pid_0c70&mi_02#7&3d76691&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}' \
  -host-vid 4d3f -host-pid 0c70 -firmware "$work/patch.s37" || rc=$?
echo "Sonflash exit code: $rc"
python3 - "$work" <<'PY'
import json, os, sys
sys.path.insert(0, os.path.join("tests", "e2e"))
from sonflash_e2e import CONEXANT_CHIPS, chip_image, eeprom_holds
pid, signature, digit, _ = CONEXANT_CHIPS["cx2070x"]
dump = json.load(open(sys.argv[1] + "/conexant-dump.json"))
problem = eeprom_holds("cx2070x", chip_image(0x4D3F, pid, signature), digit)(dump)
device = next(d for d in dump["devices"] if d["name"] == "cx2070x")
print("device cx2070x: EEPROM %s, reset %d time(s)" % (
    "holds the patch" if problem is None else "does NOT hold the patch (%s)" % problem, device["memories"]["resets"]))
PY

echo
echo "== Sonflash updates a CX20805 from an SFS image (simulator/scenarios/cx20805.json)"
python3 - "$work" <<'PY'
import json, sys
sys.path.insert(0, "tests/e2e")
import sonflash_e2e
work = sys.argv[1]
open(work + "/firmware.sfs", "wb").write(sonflash_e2e.sfs().content())
s = json.load(open("simulator/scenarios/cx20805.json"))
s["dump"] = work + "/cx20805-dump.json"
json.dump(s, open(work + "/cx20805.json", "w"))
PY
rc=0
SIM_SCENARIO=$work/cx20805.json "$build/tools/obel/obel" --sonflash "$build/sonflash/Sonflash" -- \
  -host-path '\\?\hid#vid_0572&pid_0805#7&1&0000' -host-vid 0572 -host-pid 0805 \
  -firmware "$work/firmware.sfs" >"$work/cx20805-lines.txt" || rc=$?
echo "Sonflash exit code: $rc"
echo "-- the lines Obel received (progress steps counted):"
python3 - "$work/cx20805-lines.txt" <<'PY'
import sys
progress = [l for l in open(sys.argv[1]).read().splitlines() if l.startswith("Progress: ")]
for line in open(sys.argv[1]).read().splitlines():
    if line.startswith("Finished: ") and progress:
        print("(%d progress lines, the last %s)" % (len(progress), progress[-1]))
    if not line.startswith("Progress: "):
        print(line)
PY
python3 - "$work" <<'PY'
import json, sys
sys.path.insert(0, "tests/e2e")
import sonflash_e2e
image = sonflash_e2e.sfs_two_headers()
d = json.load(open(sys.argv[1] + "/cx20805-dump.json"))["devices"][0]["memories"]
flash = d["flash"]
written = all(flash.get(str(100 + b)) == image[b].hex() for b in range(2, 50))
print("flash: header 0 %s, header 1 %s, partition 1 %s the image's partition, %d erases, %d programs" % (
    bytes.fromhex(flash["0"][:8]).decode(), bytes.fromhex(flash["1"][:8]).decode(),
    "equal to" if written else "NOT equal to", d["erases"], d["programs"]))
PY
