#!/usr/bin/env python3
"""Benchmark (not a test): one whole update of a 256 KiB image by the real
Devflash binary on the simulated NXP device at real speed (clock scale 1).

Prints the wall time, the sum of the pauses the protocol prescribes plus the
device's own latency that no pause covers, their ratio, the same pauses as the
system timer tick ends them (Devflash asks for 1 ms) with the ratio to those,
and the CPU time and peak memory of the Devflash process.

Usage: devflash_bench.py <Devflash> [image size in bytes]
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devflash_e2e import expected_lines, make_image  # noqa: E402

START_READY_MS, BLOCK_READY_MS, REPLY_LATENCY_MS = 2000, 3, 1
# The timer resolution Devflash asks for; Sleep and timed waits end on its tick.
TICK_MS = 1


def prescribed_pauses(size):
    """The pauses of one clean update with status checks (entry point and protocol), in ms."""
    pauses = [1000]               # the entry point's pause
    pauses += [3000, 5]           # after StartUpdate, the status query's pause before its read
    pauses += [1000]              # the pause after the start
    for offset in range(0, size, 256):
        n = min(256, size - offset)
        pauses += [5] * ((n + 59) // 60)  # one pause before each DataChunk
        pauses += [5, 5]          # before and after the CommitBlock
        pauses += [5]             # the status query's pause before its read
    pauses += [10]                # before the FinishUpdate
    return pauses


def prescribed_ms(size):
    """The prescribed pauses plus the device's own latency that no pause covers."""
    # Getting ready after the start (2000 ms) and after a block (3 ms) and
    # answering (1 ms) all fall inside the pauses.
    uncovered = max(0, START_READY_MS - 3000) + max(0, BLOCK_READY_MS - 5) + max(0, REPLY_LATENCY_MS - 5)
    return sum(prescribed_pauses(size)) + uncovered


def on_ticks_ms(size, tick_ms=TICK_MS):
    """The same with each pause ending on the timer tick: a pause starts just after
    a tick (the work between two pauses takes less than one), so it ends one tick
    after its length."""
    return prescribed_ms(size) + tick_ms * len(prescribed_pauses(size))


def main():
    devflash = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 256 * 1024
    with tempfile.TemporaryDirectory() as work:
        img = make_image(size)
        image = os.path.join(work, "image.bin")
        with open(image, "wb") as f:
            f.write(img)
        scenario = {
            "clockScale": 1,
            "dump": "dump.json",
            "devices": [{"model": "nxp", "name": "nxp-updater", "vid": 0x1FC9, "pid": 0x0100, "versionString": "P3",
                         "startReadyMs": START_READY_MS, "blockReadyMs": BLOCK_READY_MS,
                         "replyLatencyMs": REPLY_LATENCY_MS, "storageSize": max(size, 1 << 20)}],
        }
        path = os.path.join(work, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        begin = time.monotonic()
        p = subprocess.run([devflash, "usb-vid=1fc9", "usb-pid=100", "hid-up=ffc2", "image=" + image],
                           env=dict(os.environ, SIM_SCENARIO=path), capture_output=True, timeout=600)
        wall = time.monotonic() - begin
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        ok = p.returncode == 0 and p.stdout.decode().splitlines() == expected_lines(size, (size + 255) // 256, True)
        with open(os.path.join(work, "dump.json")) as f:
            stored = json.load(f)["devices"][0]["memories"]["stored"] == img.hex()
    pauses = prescribed_ms(size) / 1000.0
    ticked = on_ticks_ms(size) / 1000.0
    print("image: %d bytes, %d blocks; update %s, image stored: %s" % (size, (size + 255) // 256,
                                                                       "ok" if ok else "FAILED", stored))
    print("wall time:           %.2f s" % wall)
    print("prescribed pauses:   %.2f s (with the device latency they do not cover)" % pauses)
    print("ratio:               %.4f" % (wall / pauses))
    print("pauses on %d ms ticks: %.2f s (%d pauses, each ending on the tick after its length)" % (
        TICK_MS, ticked, len(prescribed_pauses(size))))
    print("ratio to those:      %.4f (the rest: the work between the pauses)" % (wall / ticked))
    print("CPU time:            %.2f s (user %.2f, system %.2f)" % (usage.ru_utime + usage.ru_stime, usage.ru_utime,
                                                                   usage.ru_stime))
    print("peak memory (RSS):   %.1f MiB" % (usage.ru_maxrss / 1024.0))
    sys.exit(0 if ok and stored else 1)


if __name__ == "__main__":
    main()
