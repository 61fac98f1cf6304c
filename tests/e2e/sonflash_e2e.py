#!/usr/bin/env python3
"""End-to-end runs of the real Sonflash binary, driven through the Obel stand-in:
the lines Obel received, the exit code, the stand-in's notes and Sonflash's
console, and the simulated machine's dump at Sonflash's exit.

Every case is one row of the table ROWS below, run by the one runner here; the
build registers a test sonflash_e2e_<name> per row. A device family adds its
cases as rows: name the scenario (a file in simulator/scenarios, or one the row
builds in its work folder), the package to build (avnera(...) zips images, s37(...)
writes a patch file, raw(...) any bytes), Sonflash's arguments ("{package}" and
"{work}" stand for the package's path and the work folder), the stand-in's
options, the exit code, the lines expected (all of them, or the last ones),
texts the stand-in's stderr holds or must not hold, checks on the dump
("a.b.0.c": value) and a time limit. Rows that need nothing
of the simulated machine also run under Wine (tests/windows/wine-sonflash.inc.sh)
unless they say wine=False.

Usage: sonflash_e2e.py --obel OBEL --sonflash SONFLASH [--scenarios DIR] NAME
       sonflash_e2e.py --list [--wine]
       sonflash_e2e.py --write-package avnera|vmi|s37|sfs|cx20562|cx2070x|... PATH   (a package for trying
                                                                            Sonflash by hand; a chip's name: its patch file)
"""
import argparse
import io
import json
import os
import signal
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "simulator", "scenarios")


# ---------------------------------------------------------------------------
# Packages a row can build in its work folder.

@dataclass
class Package:
    name: str
    content: Callable[[], bytes]


def _avnera_image(kind, pid, vid=0x4D3F):
    def record(tag, body):
        n = len(body)
        return bytes([tag, n & 0xFF, n >> 8, (0xFF - tag - (n & 0xFF) - (n >> 8)) & 0xFF]) + body
    img = bytes(5) + record(0x05, b"3.1.4," + kind.encode())
    table = bytes([15]) + bytes(9) + bytes([1, 0, 6, 0, 18, 0])
    desc = bytearray(18)
    desc[0], desc[1] = 18, 1
    desc[8:10] = vid.to_bytes(2, "little")
    desc[10:12] = pid.to_bytes(2, "little")
    return img + record(0x0C, table + bytes(desc)) + bytes(range(64))


def avnera(*kinds, name="package.zip"):
    """A zip of Avnera images in their text form, one per kind ("host" 0x0A31, "client" 0x0A32),
    made with Python's zipfile so that no code of ours writes it."""
    def content():
        data = io.BytesIO()
        with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("readme.txt", "test package\n")
            for kind in kinds:
                pid = 0x0A31 if kind == "host" else 0x0A32
                z.writestr(kind + "/" + kind + "_256B.ef", "".join("%02X\n" % b for b in _avnera_image(kind, pid)))
        return data.getvalue()
    return Package(name, content)


VMI_VENDOR = 0x1A2B
VMI_PIDS = {"host": 0x0A01, "client": 0x0A02}


def vmi_image(kind, size=4097, b0=0x4A):
    """An image for the simulated VMI chips: byte 0 declares the device memory (0x4A: 64 KiB),
    then a version record, a device descriptor with the maker's ids, and filler up to `size`."""
    def record(tag, body):
        n = len(body)
        return bytes([tag, n & 0xFF, n >> 8, (0xFF - tag - (n & 0xFF) - (n >> 8)) & 0xFF]) + body
    table = bytes([15]) + bytes(9) + bytes([1, 0, 6, 0, 18, 0])
    desc = bytearray(18)
    desc[0], desc[1] = 18, 1
    desc[8:10] = VMI_VENDOR.to_bytes(2, "little")
    desc[10:12] = VMI_PIDS[kind].to_bytes(2, "little")
    img = bytes([b0, 0x30, 0, 0, 0]) + record(0x05, b"2.0.0," + kind.encode()) + record(0x0C, table + bytes(desc))
    filler = bytes(((i * 13 + len(kind)) ^ (i >> 8)) & 0xFF for i in range(size - len(img)))
    return img + filler


def vmi(sizes=None, b0s=None, name="package.zip"):
    """A zip of a host and a client image for the simulated VMI chips; `sizes` and `b0s` by kind.
    The images are kept on the package for the rows' NV checks."""
    sizes, b0s = sizes or {}, b0s or {}
    images = {kind: vmi_image(kind, sizes.get(kind, 4097), b0s.get(kind, 0x4A)) for kind in ("host", "client")}

    def content():
        data = io.BytesIO()
        with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
            for kind, image in images.items():
                z.writestr(kind + "_2.0.0_256B.ef", "".join("%02X\n" % b for b in image))
        return data.getvalue()
    package = Package(name, content)
    package.images = images
    return package


def progress(pid, steps):
    """The lines of a whole Avnera flash of one device."""
    return ["ProgressRange: %d 0 %d" % (pid, steps)] + ["Progress: %d %d" % (pid, i) for i in range(1, steps + 1)]


def s3_record(address, data):
    body = bytes([len(data) + 5]) + address.to_bytes(4, "big") + bytes(data)
    return "S3" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF)


END_RECORD = "S70500000000FA"


def layout_patch(vid=0x4D3F, pid=0x1234, version=(1, 7)):
    """The records of an EEPROM patch with a layout (signature 's', version 1) for vid/pid."""
    image = bytearray(0x420)
    image[41], image[42] = ord("s"), 1
    image[44:46] = vid.to_bytes(2, "little")
    image[46:48] = pid.to_bytes(2, "little")
    image[0x411], image[0x412] = version[1], version[0]
    return [s3_record(at, image[at:at + 32]) for at in range(0, len(image), 32)] + [END_RECORD]


def s37(lines=None, name="patch.s37"):
    """A Conexant patch file of the given lines (a valid layout patch when none are given)."""
    return Package(name, lambda: "".join(l + "\r\n" for l in (layout_patch() if lines is None else lines)).encode())


SFS_BLOCK = 4096


def sfs_pattern(block, seed):
    """The data bytes of an image block, as the simulator's image builder makes them."""
    return bytes((((block * 13 + i * 7 + seed * 29) & 0x7F) | 0x80) for i in range(SFS_BLOCK))


def _sfs_header(two, first, last, image, uart, size=1024):
    """An "SFSE" block in the Reno layout, version 0x30000, a file system of `size` blocks."""
    b = bytearray(b"\xff" * SFS_BLOCK)
    b[0:4] = b"SFSE"
    b[4:10] = (1).to_bytes(2, "little") + size.to_bytes(2, "little") + (1 if two else 0).to_bytes(2, "little")
    locations = [image, 0xFFFF, uart] + [0xFFFF] * 5
    for i, value in enumerate(locations):
        b[0x0C + 2 * i:0x0E + 2 * i] = value.to_bytes(2, "little")
    b[0x1C:0x24] = (0x30000).to_bytes(4, "little") + (0).to_bytes(4, "little")
    b[0x2C:0x30] = first.to_bytes(2, "little") + last.to_bytes(2, "little")
    return b


def sfs_two_headers(seed=3, size=1024):
    """The image of two 100-block partitions (51 blocks): partition 0's contents from block 2
    (ENCAPSULATION, BOOT, IMAGE, FILE "CFG1", PADDING) and END at 50; its blocks, one by one."""
    blocks = [bytearray(b"\xff" * SFS_BLOCK) for _ in range(51)]
    blocks[0] = _sfs_header(True, 2, 201, 7, 3, size)
    blocks[1] = _sfs_header(True, 102, 201, 107, 103, size)
    cfg1 = sum(((ord(c) - 0x20) & 0x3F) << (8 + 6 * i) for i, c in enumerate("CFG1"))
    for start, letter, length, file_id in ((2, "M", 1, 0), (3, "L", 4, 0), (7, "J", 40, 0), (47, "F", 2, cfg1),
                                           (49, "K", 53, 0), (50, "O", 1, 0)):
        if letter in "JLF":
            for b in range(start, min(start + length, 51)):
                blocks[b] = bytearray(sfs_pattern(b, seed))
        blocks[start][0:12] = (b"SFS" + letter.encode() + length.to_bytes(2, "little") + b"\0\0" +
                               file_id.to_bytes(4, "little"))
    return [bytes(b) for b in blocks]


def sfs(blocks=None, name="firmware.sfs"):
    """An SFS flash image (the two-partition image when no blocks are given)."""
    return Package(name, lambda: b"".join(sfs_two_headers() if blocks is None else blocks))


# The simulated EEPROM-based chips of simulator/scenarios/conexant*.json: product id, the layout
# signature their patch path counts, the chip digit of their patch files, and the interface path.
CONEXANT_CHIPS = {
    "cx20562": (0x0C62, "s", "1", "751bc0a"),
    "cx2070x": (0x0C70, "S", "2", "3d76691"),
    "cx2076x": (0x0C76, "s", "5", "de5c855"),
    "cx2077x": (0x0C77, "S", "3", "b3a8c5f"),
    "cx2085x": (0x0C85, "S", "7", "c60edf7"),
    "cx2089x": (0x0C89, "S", "8", "cc62473"),
}
CONEXANT_SERIAL_AT = 0x40


def chip_image(vid, pid, signature, size=0x300):
    """An EEPROM patch image for a chip: the layout header with the chip's ids, a serial-number
    template at 0x40 (which the patch leaves alone on a device with a serial number) and a body."""
    image = bytearray(size)
    image[0], image[1] = ord("L"), 5
    image[41], image[42], image[43] = ord(signature), 3, 0
    image[44:46] = vid.to_bytes(2, "little")
    image[46:48] = pid.to_bytes(2, "little")
    image[56:58] = CONEXANT_SERIAL_AT.to_bytes(2, "little")
    image[CONEXANT_SERIAL_AT:CONEXANT_SERIAL_AT + 22] = bytes([22, 3]) + "ZZZZZZZZZZ".encode("utf-16-le")
    for at in range(0x80, size):
        value = (at * 7 + 3) & 0xFF
        image[at] = 0x4D if value == 0x4C else value  # no magic byte where the analysis calls it unsafe
    return image


def chip_patch(image, digit):
    """The image as S3 records of 32 bytes, the chip digit behind "CX" in the last data record."""
    lines = [s3_record(at, image[at:at + 32]) for at in range(0, len(image), 32)]
    return lines + [s3_record(0x700, b"CX" + digit.encode()), END_RECORD]


def eeprom_holds(device, image, digit):
    """The device's EEPROM in the dump holds the image but for the application status and the
    serial number (its pointer and its string), which the patch leaves as they were."""
    kept = {43, 56, 57} | set(range(CONEXANT_SERIAL_AT, CONEXANT_SERIAL_AT + image[CONEXANT_SERIAL_AT]))

    def check(dump):
        entry = next((d for d in dump["devices"] if d["name"] == device), None)
        if entry is None:
            return "no device " + device
        eeprom = bytes.fromhex(entry["memories"]["eeprom"])
        wrong = [at for at in range(len(image)) if at not in kept and eeprom[at] != image[at]]
        if wrong:
            return "%s: EEPROM differs from the patch at %d bytes, first at 0x%X" % (device, len(wrong), wrong[0])
        if eeprom[0x700:0x703] != b"CX" + digit.encode():
            return device + ": the last record is not in the EEPROM"
        return None
    return check


def raw(data, name):
    return Package(name, lambda: data)


# ---------------------------------------------------------------------------
# The table.

@dataclass
class Row:
    name: str
    args: List[str]                     # Sonflash's arguments
    rc: int                             # exit code (Sonflash's; 255 for its -1, 254 for -2)
    obel: List[str] = field(default_factory=list)  # the stand-in's options
    scenario: Optional[str] = None      # in the work folder or simulator/scenarios; none: no machine set-up
    package: Optional[Package] = None   # built as {package}
    lines: Optional[List[str]] = None   # every line Obel received
    last: Optional[List[str]] = None    # or its last lines
    err: List[str] = field(default_factory=list)   # texts the stand-in's stderr holds
    err_absent: List[str] = field(default_factory=list)  # texts it must not hold
    dump: Dict[str, object] = field(default_factory=dict)  # "path.in.dump": value
    dump_checks: List[Callable[[dict], Optional[str]]] = field(default_factory=list)  # what is wrong, or None
    scenario_changes: Dict[str, object] = field(default_factory=dict)  # top-level scenario keys laid over
    captured: bool = False              # nothing but debug lines reached Sonflash's console
    find_sonflash: bool = False         # the stand-in finds Sonflash itself (no --sonflash)
    limit: float = 60                   # seconds
    wine: bool = True                   # also under Wine (rows with a scenario never are)
    final: Optional[str] = None         # the last line that is not a captured standard-error line
    per_pid: Dict[int, List[str]] = field(default_factory=dict)  # the lines naming that pid, in order
    nv: Dict[str, str] = field(default_factory=dict)  # dump device name: kind of the package image its NV begins with
    devpurge: Optional[List[str]] = None  # the Devpurge stand-in's starts (name and arguments), in any order


HOST = ["-host-path", "\\\\?\\hid#vid_4d3f&pid_1234#7&1&0000", "-host-vid", "4d3f", "-host-pid", "1234"]
CLIENT = ["--client-path", "\\\\?\\hid#vid_4d3f&pid_5678#7&2&0000", "--client-vid", "0x4d3f", "--client-pid", "5678"]
BROKEN = raw(b"bad: not a zip archive", "broken.zip")
FIRMWARE = ["-firmware", "{package}"]
OPTIONS_REFUSED = "before connecting: its options were refused"

VMI_DEVICES = [
    "-host-path", "\\\\?\\hid#vid_1a2b&pid_0a01&mi_02#7&8ac3f8c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
    "-host-vid", "1a2b", "-host-pid", "0a01",
    "-client-path", "\\\\?\\hid#vid_1a2b&pid_0a02&mi_02#7&9aeef28&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
    "-client-vid", "1a2b", "-client-pid", "0a02",
    "-firmware", "{package}", "-ulvenorVendorId", "1a2b", "-chipManufacturer", "avnera"]

TWIN_RENDER = "{0.0.0.00000000}.{7c2d4b63-0002-4d3f-8b72-000000000002}"
TWIN_CAPTURE = "{0.0.1.00000000}.{7c2d4b63-0004-4d3f-8b72-000000000004}"

def conexant_host(chip):
    pid, _, _, instance = CONEXANT_CHIPS[chip]
    return ["-host-path", "\\\\?\\hid#vid_4d3f&pid_%04x&mi_02#7&%s&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"
            % (pid, instance), "-host-vid", "4d3f", "-host-pid", "%04x" % pid]


def conexant_success(chip):
    pid, signature, digit, _ = CONEXANT_CHIPS[chip]
    image = chip_image(0x4D3F, pid, signature)
    index = list(CONEXANT_CHIPS).index(chip)
    resets = 1 if chip in ("cx20562", "cx2070x") else 0
    return Row("conexant_%s_success" % chip, conexant_host(chip) + FIRMWARE, 0, scenario="conexant.json",
               scenario_changes={"clockScale": 1}, package=s37(chip_patch(image, digit)),
               last=["Progress: %d 100" % pid, "Finished: success"],
               dump_checks=[eeprom_holds(chip, image, digit)],
               dump={"devices.%d.memories.resets" % index: resets, "services.states.audiosrv.state": "running"},
               wine=False)


ROWS = [
    # The command line.
    Row("help", ["--help"], 0, lines=[],
        err=["sonflash stdout: Usage:", "--firmware <filepath>", "--updserver-id <updserver-id>"]),
    Row("bad_options_incomplete_device", HOST, 255, lines=[], err=[OPTIONS_REFUSED]),
    Row("bad_options_pid_above_16_bits", HOST + FIRMWARE + ["-host-pid", "0x10000"], 255, package=BROKEN,
        err=[OPTIONS_REFUSED]),
    Row("bad_options_unknown_option", HOST + FIRMWARE + ["-nonsense", "1"], 1, package=BROKEN,
        err=["Unknown option 'nonsense'", "before connecting: its option parser refused"]),

    # Runs that cannot start: the line comes without a request (no polling).
    Row("package_fails_to_load_avnera", HOST + FIRMWARE + ["-chipManufacturer", "avnera"], 0,
        obel=["--poll-interval", "600000"], package=BROKEN, lines=["Finished: Error: 2"], captured=True),
    Row("package_fails_to_load_conexant", HOST + FIRMWARE, 0, package=BROKEN, lines=["Finished: Error: 2"]),
    Row("package_without_client_image", HOST + CLIENT + FIRMWARE + ["-chipManufacturer", "avnera"], 0,
        package=avnera("host"), lines=["Finished: Error: 2"]),
    # A patch file without a data byte is refused before the audio service is touched:
    # the stopper, which logs a debug line on each of its paths, never runs.
    Row("patch_without_data_refused_before_the_audio_stop", HOST + FIRMWARE, 0, scenario="sonflash.json",
        package=s37([END_RECORD]), lines=["Finished: Error: 2"], err_absent=["sonflash stderr: Debug: "]),

    # Commands: unknown and wrong-case ones are ignored; abort ends with -2; without
    # "start" nothing happens until Obel gives up.
    Row("commands_ignored_then_abort", HOST + FIRMWARE + ["-chipManufacturer", "Avnera"], 254,
        obel=["--send", "Close", "--send", "bogus", "--send", "pendingMessagesRequest", "--finish-command", "abort"],
        package=BROKEN, lines=["Finished: Error: 2"]),
    Row("commands_none_without_start", HOST + FIRMWARE, 254, obel=["--no-start", "--timeout", "1000"],
        package=BROKEN, lines=[], err=["obel: time-out, sending abort"]),

    # Runs. Neither device of the description is present: the Avnera updater tries its
    # path 200 times, and the HID layer's line for each failed open is captured from the
    # standard error stream with its prefix.
    Row("run_captures_both_streams", HOST + CLIENT + FIRMWARE + ["-chipManufacturer", "avnera"], 0,
        scenario="sonflash.json", package=avnera("host", "client"), captured=True,
        per_pid={4660: ["FlashingError: 4660 401"], 22136: ["FlashingError: 22136 401"]},
        last=["Finished: were some errors"]),
    # An incomplete host device beside a complete client: only the client is updated,
    # with the client's image (the package has no host image). The client is absent:
    # its path is tried 200 times, 100 ms apart.
    Row("client_only", ["-host-path", "x", "-host-vid", "4d3f"] + CLIENT + FIRMWARE + ["-chipManufacturer", "AVNERA"],
        0, package=avnera("client"), per_pid={22136: ["FlashingError: 22136 401"]},
        last=["FlashingError: 22136 401", "Finished: were some errors"]),
    # Avnera devices: both simulated VMI devices in normal mode are switched to boot mode,
    # flashed (NV then holds the image) and reset. (The detector's notes of the devices'
    # return may come after the capture has ended, with the same text as captured ones.)
    Row("avnera_host_and_client", VMI_DEVICES, 0, scenario="avnera.json", package=vmi(),
        per_pid={0x0A01: progress(0x0A01, 36), 0x0A02: progress(0x0A02, 36)}, final="Finished: success",
        nv={"host": "host", "client": "client"},
        devpurge=["Devpurge_x86.exe 6699 2561", "Devpurge_x86.exe 6699 2562"],
        dump={"devices.0.memories.mode": "normal", "devices.1.memories.mode": "normal", "devices.0.memories.protocolErrors": [],
              "devices.1.memories.protocolErrors": []}),
    Row("avnera_unsupported_revision", VMI_DEVICES, 0, scenario="avnera-unsupported.json", package=vmi(),
        per_pid={0x0A01: ["FlashingError: 2561 405"], 0x0A02: progress(0x0A02, 36)},
        final="Finished: were some errors", nv={"client": "client"}),
    # The host image declares 2048 bytes of device memory and holds 4097.
    Row("avnera_oversize_image", VMI_DEVICES, 0, scenario="avnera.json", package=vmi(b0s={"host": 0x45}),
        per_pid={0x0A01: ["FlashingError: 2561 404"], 0x0A02: progress(0x0A02, 36)},
        final="Finished: were some errors", nv={"client": "client"}, dump={"devices.0.memories.commits": 0}),
    # The host ignores the exit command: no boot-mode device within 30 s.
    Row("avnera_no_boot_mode", VMI_DEVICES, 0, scenario="avnera-no-boot.json", package=vmi(),
        per_pid={0x0A01: ["FlashingError: 2561 401"], 0x0A02: progress(0x0A02, 36)},
        final="Finished: were some errors", nv={"client": "client"}, dump={"devices.0.memories.mode": "normal"}),
    # "abort" while 64 KiB images are being written: Sonflash ends with -2 once the
    # flashes have run to their end, since a device left half-written has no firmware.
    Row("avnera_abort_during_the_flash", VMI_DEVICES, 254, obel=["--timeout", "1200"], scenario="avnera.json",
        package=vmi(sizes={"host": 65536, "client": 65536}), err=["obel: time-out, sending abort"],
        nv={"host": "host", "client": "client"}),
    # A patch file whose name is not ASCII opens (on Linux through the one UTF-8
    # conversion of the Windows API layer).
    Row("patch_file_name_outside_ascii", HOST + FIRMWARE, 0, scenario="sonflash.json",
        package=s37(name="Прошивка ü 🔊.s37"), last=["FlashingError: 4660 3", "Finished: were some errors"],
        wine=False),
    # Two endpoints of each flow whose names normalise alike, the second the default:
    # the run leaves the user's defaults where they were.
    Row("endpoints_named_alike_keep_their_defaults", HOST + FIRMWARE, 0, scenario="sonflash-twin-endpoints.json",
        package=s37(), last=["Finished: were some errors"],
        dump={"audio.defaults.render.console": TWIN_RENDER, "audio.defaults.render.multimedia": TWIN_RENDER,
              "audio.defaults.render.communications": TWIN_RENDER, "audio.defaults.capture.console": TWIN_CAPTURE,
              "audio.defaults.capture.multimedia": TWIN_CAPTURE, "audio.defaults.capture.communications": TWIN_CAPTURE,
              "services.states.audiosrv.state": "running"}),
    # The README's example: the stand-in finds the build's Sonflash by itself, and the
    # scenario copied into the work folder keeps its dump there.
    Row("readme_example", ["-host-path", "\\\\?\\hid#vid_4d3f&pid_0a31#7&1&0000", "-host-vid", "4d3f",
                           "-host-pid", "0a31"] + FIRMWARE + ["-chipManufacturer", "avnera"], 0,
        scenario="sonflash.json", package=avnera("host", "client"), find_sonflash=True,
        last=["FlashingError: 2609 401", "Finished: were some errors"],
        dump={"services.states.audiosrv.state": "running",
              "audio.defaults.render.console": "{0.0.0.00000000}.{6b1c3a52-0001-4d3f-9a61-000000000001}"}),

    # Conexant: each simulated chip updated from its patch file, the EEPROM holding the file
    # afterwards (the serial number kept); a file for another device (2), no device (3), a byte
    # that does not take (406), the CX20562 lookalike.
    conexant_success("cx20562"),
    conexant_success("cx2070x"),
    conexant_success("cx2076x"),
    conexant_success("cx2077x"),
    conexant_success("cx2085x"),
    conexant_success("cx2089x"),
    Row("conexant_file_for_another_device", conexant_host("cx2070x") + FIRMWARE, 0, scenario="conexant.json",
        scenario_changes={"clockScale": 1},
        package=s37(chip_patch(chip_image(0x1111, 0x2222, "S"), "2")),
        last=["FlashingError: 3184 2", "Finished: were some errors"], wine=False),
    Row("conexant_no_device", ["-host-path", "\\\\?\\hid#vid_4d3f&pid_0c99", "-host-vid", "4d3f", "-host-pid", "0c99"]
        + FIRMWARE, 0, scenario="conexant.json", scenario_changes={"clockScale": 1},
        package=s37(chip_patch(chip_image(0x4D3F, 0x0C99, "S"), "2")),
        last=["FlashingError: 3225 3", "Finished: were some errors"], wine=False),
    Row("conexant_verification_failure", conexant_host("cx2070x") + FIRMWARE, 0, scenario="conexant-faults.json",
        scenario_changes={"clockScale": 1}, package=s37(chip_patch(chip_image(0x4D3F, 0x0C70, "S", 0x300), "2")),
        last=["FlashingError: 3184 406", "Finished: were some errors"],
        err=["FAILED to handle patch file (error: Patch verification failed )"], wine=False),
    Row("conexant_lookalike_success", ["-host-path", "\\\\?\\hid#vid_0572&pid_1410&mi_02#7&e90cec9&0&0000#"
                                       "{4d1e55b2-f16f-11cf-88cb-001111000030}", "-host-vid", "0572", "-host-pid", "1410"]
        + FIRMWARE, 0, scenario="conexant-legacy.json", scenario_changes={"clockScale": 1},
        package=s37(chip_patch(chip_image(0x0572, 0x1410, "S"), "2")),
        last=["Progress: 5136 100", "Finished: success"],
        dump_checks=[eeprom_holds("legacy", chip_image(0x0572, 0x1410, "S"), "2")],
        dump={"devices.0.memories.resets": 1}, wine=False),
]


# The simulated CX20805 (cx20805.json: two partitions of 100 blocks, partition 0 running) takes the
# two-partition image into partition 1 only: image block 1 to flash block 1, blocks 2 to 49 to 102 to
# 149, then header 0 is marked temporary ("SFSA") so that partition 1 runs; partition 0 stays as it was.
CX20805 = ["-host-path", "\\\\?\\hid#vid_0572&pid_0805#7&1&0000", "-host-vid", "0572", "-host-pid", "0805"]
_IMAGE = sfs_two_headers()
_FLASH = "devices.0.memories."
ROWS += [
    Row("cx20805_sfs_image_updates_the_idle_partition", CX20805 + FIRMWARE, 0, scenario="cx20805.json",
        package=sfs(), last=["Progress: 2053 100", "Finished: success"],
        dump={_FLASH + "flash.0": (b"SFSA" + _IMAGE[0][4:]).hex(), _FLASH + "flash.1": _IMAGE[1].hex(),
              _FLASH + "flash.102": _IMAGE[2].hex(), _FLASH + "flash.149": _IMAGE[49].hex(),
              _FLASH + "flash.2": _IMAGE[2].hex(), _FLASH + "writeProtected": True,
              _FLASH + "powerLosses": 0}),
    # An SFS image names no device: a chip without an SFS flash refuses it with code 2.
    Row("cx20805_sfs_image_for_another_chip", ["-host-path", "x", "-host-vid", "4d3f", "-host-pid", "0c70"] + FIRMWARE,
        0, scenario="conexant.json", package=sfs(), last=["FlashingError: 3184 2", "Finished: were some errors"]),
    # A file system larger than the flash fails the pre-flight, before anything is written.
    Row("cx20805_sfs_image_larger_than_the_flash", CX20805 + FIRMWARE, 0, scenario="cx20805.json",
        package=sfs(sfs_two_headers(size=2048)), last=["FlashingError: 2053 406", "Finished: were some errors"],
        err=["FAILED to start upgrade (error: CAPE: Invalid size of file )"],
        dump={_FLASH + "erases": 0, _FLASH + "programs": 0}),
]


# ---------------------------------------------------------------------------
# The runner.

class Failure(Exception):
    pass


def dig(data, path):
    for part in path.split("."):
        if isinstance(data, list):
            data = data[int(part)]
        elif isinstance(data, dict) and part in data:
            data = data[part]
        else:
            raise Failure("the dump has no %s" % path)
    return data


def run_row(row, obel, sonflash, scenarios, work):
    env = dict(os.environ)
    env.pop("SIM_SCENARIO", None)
    dump_path = os.path.join(work, "dump.json")
    if row.scenario:
        source = os.path.join(work, row.scenario)
        if not os.path.exists(source):
            source = os.path.join(scenarios, row.scenario)
            # Files the scenario's keys name relative to its folder are found from the work folder too.
            folder = os.path.dirname(source)
            for entry in os.listdir(folder):
                if not entry.endswith(".json") and not os.path.exists(os.path.join(work, entry)):
                    os.symlink(os.path.join(folder, entry), os.path.join(work, entry))
        with open(source, encoding="utf-8") as f:
            scenario = json.load(f)
        # The dump and transcript go to the work folder, never beside the bundled scenario.
        scenario.update(row.scenario_changes)
        scenario["dump"] = dump_path
        if "transcript" in scenario:
            scenario["transcript"] = os.path.join(work, "transcript.txt")
        path = os.path.join(work, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f, ensure_ascii=False)
        env["SIM_SCENARIO"] = path
    devpurge_log = os.path.join(work, "devpurge.log")
    if row.devpurge is not None:
        env["DEVPURGE_LOG"] = devpurge_log
    package = ""
    if row.package:
        package = os.path.join(work, row.package.name)
        with open(package, "wb") as f:
            f.write(row.package.content())
    args = [a.replace("{package}", package).replace("{work}", work) for a in row.args]
    command = [obel] + ([] if row.find_sonflash else ["--sonflash", sonflash]) + row.obel + ["--"] + args

    # A session of its own, so that a run past its limit is ended with whatever it started.
    process = subprocess.Popen(command, env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=row.limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise Failure("not done within %s s" % row.limit, out, err)
    out_lines = out.decode("utf-8", "replace").replace("\r", "").splitlines()
    err_text = err.decode("utf-8", "replace").replace("\r", "")

    def check(condition, what):
        if not condition:
            raise Failure(what, out, err)

    check(process.returncode == row.rc, "exit code %d, expected %d" % (process.returncode, row.rc))
    if row.lines is not None:
        check(out_lines == row.lines, "lines differ; expected:\n" + "\n".join(row.lines))
    if row.last is not None:
        check(out_lines[-len(row.last):] == row.last, "last lines differ; expected:\n" + "\n".join(row.last))
    for text in row.err:
        check(text in err_text, "stderr lacks: " + text)
    for text in row.err_absent:
        check(text not in err_text, "stderr holds: " + text)
    if row.captured:
        err_lines = err_text.splitlines()
        # While captured nothing reaches Sonflash's console but the debug lines, which go to
        # the C library's stderr: no line that Obel received may show up there too.
        check(not any(l.startswith("sonflash stdout: ") for l in err_lines), "standard output reached the console")
        for line in out_lines:
            line = line[len("stderr: "):] if line.startswith("stderr: ") else line
            check("sonflash stderr: " + line not in err_lines, "captured line on the console: " + line)
        check(all(l.endswith(" ((null):0, (null))") for l in err_lines if l.startswith("sonflash stderr: Debug: ")),
              "debug line without the empty log context")
    if row.final is not None:
        own = [l for l in out_lines if not l.startswith("stderr: ")]
        check(own[-1:] == [row.final], "the last line is not " + row.final)
    for pid, expected in row.per_pid.items():
        mine = [l for l in out_lines if l.split(" ")[1:2] == [str(pid)]]
        check(mine == expected, "lines of %d differ; expected:\n%s" % (pid, "\n".join(expected)))
    if row.devpurge is not None:
        started = open(devpurge_log).read().splitlines() if os.path.exists(devpurge_log) else []
        check(sorted(started) == sorted(row.devpurge), "Devpurge started as %s" % started)
    if row.dump or row.nv or row.dump_checks:
        check(os.path.exists(dump_path), "no dump in the work folder (the run never used the simulated machine)")
        with open(dump_path, encoding="utf-8") as f:
            dump = json.load(f)
        for path, expected in row.dump.items():
            try:
                value = dig(dump, path)
            except Failure as e:
                raise Failure(str(e), out, err)
            check(value == expected, "dump %s is %s, expected %s" % (path, json.dumps(value), json.dumps(expected)))
        for name, kind in row.nv.items():
            device = [d for d in dump["devices"] if d["name"] == name]
            check(len(device) == 1, "the dump has no device " + name)
            nv = bytes.fromhex(device[0]["memories"]["nv"])
            image = row.package.images[kind]
            check(nv[:len(image)] == image, "NV of %s does not begin with the %s image" % (name, kind))
        for dump_check in row.dump_checks:
            problem = dump_check(dump)
            check(problem is None, "dump: %s" % problem)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--obel")
    parser.add_argument("--sonflash")
    parser.add_argument("--scenarios", default=SCENARIOS)
    parser.add_argument("--list", action="store_true", help="print the names of the rows")
    parser.add_argument("--wine", action="store_true", help="with --list: only the rows that run under Wine")
    parser.add_argument("--write-package", nargs=2, metavar=("KIND", "PATH"),
                        help="write an avnera (host and client images), vmi (the same for the simulated VMI "
                             "devices), s37 or sfs package, or the patch file of a simulated Conexant chip "
                             "(cx2070x, ...), to PATH")
    parser.add_argument("name", nargs="?")
    options = parser.parse_args()

    if options.list:
        for row in ROWS:
            if not options.wine or (row.wine and not row.scenario and not row.find_sonflash):
                print(row.name)
        return 0
    if options.write_package:
        kind, path = options.write_package
        package = {"avnera": lambda: avnera("host", "client"), "s37": s37, "vmi": vmi, "sfs": sfs}.get(kind)
        if kind in CONEXANT_CHIPS:
            pid, signature, digit, _ = CONEXANT_CHIPS[kind]
            package = lambda: s37(chip_patch(chip_image(0x4D3F, pid, signature), digit))
        if not package:
            parser.error("unknown package kind " + kind)
        with open(path, "wb") as f:
            f.write(package().content())
        return 0
    rows = {row.name: row for row in ROWS}
    if not (options.obel and options.sonflash and options.name in rows):
        parser.error("--obel, --sonflash and the name of a row are needed")
    with tempfile.TemporaryDirectory() as work:
        try:
            run_row(rows[options.name], os.path.abspath(options.obel), os.path.abspath(options.sonflash),
                    os.path.abspath(options.scenarios), work)
        except Failure as e:
            what = e.args[0]
            out, err = (e.args[1], e.args[2]) if len(e.args) > 2 else (b"", b"")
            sys.stderr.write("FAIL (%s): %s\n--- lines received\n%s--- stderr\n%s" % (
                options.name, what, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")))
            return 1
    print("ok: " + options.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
