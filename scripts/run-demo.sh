#!/usr/bin/env bash
# The main job on the bundled scenarios of the simulated machine:
#  1. Devflash updates a simulated NXP-updater HID device with a generated image
#     and the machine's dump shows what the device stored;
#  2. the Obel stand-in drives Sonflash through a run with a generated Avnera
#     package: load, endpoint snapshot, audio-service stop, updaters, restart,
#     result lines;
#  3. the same with a Conexant patch file for a simulated CX2070x-based device,
#     and the machine's dump shows the patch in its EEPROM;
#  4. the same with an SFS image for a simulated CX20805, and the dump shows
#     the flash as planned (the idle partition written, both headers valid).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

build=${DEMO_BUILD_DIR:-$here/build/demo}
mkdir -p "$(dirname "$build")"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUT_BUILD_TESTS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target Devflash Sonflash obel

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
echo "== Sonflash through the Obel stand-in (simulator/scenarios/sonflash.json)"
python3 - "$work" <<'PY'
import json, sys, zipfile
work = sys.argv[1]
def record(tag, body):
    n = len(body)
    return bytes([tag, n & 0xFF, n >> 8, (0xFF - tag - (n & 0xFF) - (n >> 8)) & 0xFF]) + body
def image(kind, pid, vid=0x4d3f):
    img = bytes(5) + record(0x05, b"3.1.4," + kind.encode())
    table = bytes([15]) + bytes(9) + bytes([1, 0, 6, 0, 18, 0])
    desc = bytearray(18); desc[0] = 18; desc[1] = 1
    desc[8:10] = vid.to_bytes(2, "little"); desc[10:12] = pid.to_bytes(2, "little")
    return img + record(0x0C, table + bytes(desc)) + bytes(range(64))
with zipfile.ZipFile(work + "/package.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for kind, pid in (("host", 0x0A31), ("client", 0x0A32)):
        z.writestr(kind + "/" + kind + "_256B.ef", "".join("%02X\n" % b for b in image(kind, pid)))
s = json.load(open("simulator/scenarios/sonflash.json"))
s["dump"] = work + "/sonflash-dump.json"
json.dump(s, open(work + "/sonflash.json", "w"))
PY
rc=0
SIM_SCENARIO=$work/sonflash.json "$build/tools/obel/obel" --sonflash "$build/sonflash/Sonflash" -- \
  -host-path '\\?\hid#vid_4d3f&pid_0a31&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}' \
  -host-vid 4d3f -host-pid 0a31 \
  -client-path '\\?\hid#vid_4d3f&pid_0a32&mi_00#7&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}' \
  -client-vid 4d3f -client-pid 0a32 \
  -firmware "$work/package.zip" -ulvenorVendorId 4d3f -chipManufacturer avnera || rc=$?
echo "Sonflash exit code: $rc"
python3 - "$work" <<'PY'
import json, sys
d = json.load(open(sys.argv[1] + "/sonflash-dump.json"))
states = d.get("services", {}).get("states", d.get("services"))
print("services after the run:", json.dumps(states))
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
  -firmware "$work/firmware.sfs" || rc=$?
echo "Sonflash exit code: $rc"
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
