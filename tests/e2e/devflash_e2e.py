#!/usr/bin/env python3
"""End-to-end runs of the real Devflash binary on scenario files of the simulated
machine: the exact standard-output lines, the exit code, the time it took and
what the device stored according to the machine's dump at exit.

Each case is one row of CASES; a device family adds rows, not scripts.

Usage: devflash_e2e.py <Devflash> <scenario folder> <case>
       devflash_e2e.py --list
       devflash_e2e.py --write-image PATH [SIZE]   (an image for trying Devflash by hand: SIZE
                                                 bytes (65536), tagged for the simulated NXP device)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

VID, PID = 0x1FC9, 0x0100


def make_image(size, vid=VID, pid=PID):
    img = bytearray(((i * 13 + 5) ^ (i >> 8)) & 0xFF for i in range(size))
    if size >= 262:
        img[256:262] = b"@@" + vid.to_bytes(2, "little") + pid.to_bytes(2, "little")
    return bytes(img)


def expected_lines(size, blocks_done, success):
    lines = ["Progress: 0", "Progress: 3", "Progress: 5"]
    lines += ["Progress: %d" % (10 + min(b * 256, size) * 80 // size) for b in range(1, blocks_done + 1)]
    if success:
        lines += ["Progress: 95", "Progress: 100"]
    return lines + ["Finished: " + ("success" if success else "fail")]


class Run:
    """One run of Devflash in a work folder of its own."""

    def __init__(self, devflash, scenarios, work):
        self.devflash, self.scenarios, self.work = devflash, scenarios, work

    def scenario(self, name, change=None):
        with open(os.path.join(self.scenarios, name)) as f:
            s = json.load(f)
        s["dump"] = "dump.json"
        if change:
            change(s)
        path = os.path.join(self.work, "scenario.json")
        with open(path, "w") as f:
            json.dump(s, f)
        return path

    def image(self, data, name="image.bin"):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def devflash_run(self, scenario, args, limit=60):
        env = dict(os.environ, SIM_SCENARIO=scenario)
        begin = time.monotonic()
        p = subprocess.run([self.devflash] + args, env=env, capture_output=True, timeout=limit)
        self.seconds = time.monotonic() - begin
        self.rc, self.out, self.err = p.returncode, p.stdout.decode(), p.stderr.decode(errors="replace")
        return self

    def dump(self):
        with open(os.path.join(self.work, "dump.json")) as f:
            return json.load(f)

    def device(self, name="nxp-updater"):
        for d in self.dump()["devices"]:
            if d["name"] == name:
                return d["memories"]
        raise AssertionError("no device %s in the dump" % name)


def check(cond, what, run):
    if not cond:
        sys.stderr.write("FAIL: %s\nexit code %s\n--- stdout\n%s--- stderr\n%s" % (what, run.rc, run.out, run.err))
        sys.exit(1)


def std_args(image, *extra):
    return ["usb-vid=1fc9", "usb-pid=100", "hid-up=ffc2", "image=" + image] + list(extra)


class Case:
    """One row: the scenario (a bundled file, changed by `change`), the image it
    writes (None: none) and the arguments made from its path, the exit code and
    the standard-output lines expected, the time limit in seconds, and further
    checks (what, predicate of the run and the image) on the dump."""

    def __init__(self, name, scenario, image, args, code, lines, limit=60, change=None, image_name="image.bin",
                 checks=()):
        self.name, self.scenario, self.image, self.args = name, scenario, image, args
        self.code, self.lines, self.limit, self.change = code, lines, limit, change
        self.image_name, self.checks = image_name, checks


def no_lines(_):
    return []


def whole_update(blocks):
    return lambda img: expected_lines(len(img), blocks, True)


def failed_after(blocks):
    return lambda img: expected_lines(len(img), blocks, False)


def start_failed(_):
    return ["Progress: 0", "Progress: 3", "Finished: fail"]


def faults(updater=None, bus=None):
    def change(s):
        if updater is not None:
            s["devices"][0]["updaterFaults"] = updater
        if bus is not None:
            s["devices"][0]["faults"] = bus
    return change


def second_device(s):
    s["devices"].append(dict(s["devices"][0], name="nxp-second", serial="NX009999"))


def no_devices(s):
    s["devices"] = []


STORED = ("the device stored the image", lambda r, img: r.device()["stored"] == img.hex())
FINISHED = ("the device finished the update", lambda r, img: r.device()["finished"])
NOTHING_SENT = ("nothing sent", lambda r, img: r.device()["commands"]["start"] == 0)


def bad_options(name, args):
    return Case("bad_options_" + name, "nxp.json", make_image(700), args, 1, no_lines, checks=[NOTHING_SENT])


CASES = [
    Case("success", "nxp.json", make_image(256 * 9 + 100), std_args, 0, whole_update(10), checks=[STORED, FINISHED]),
    Case("success_feature_reports", "nxp-feature.json", make_image(700), std_args, 0, whole_update(3),
         checks=[STORED]),
    # Busy at the start, a refused block, a busy block and a stalled write: all recovered.
    Case("faults_recovered", "nxp-faults.json", make_image(1200), std_args, 0, whole_update(5),
         checks=[STORED, ("the retries", lambda r, img: r.device()["commands"]["start"] == 2
                          and r.device()["commands"]["commit"] == 7)]),
    Case("refused", "nxp.json", make_image(700), std_args, 0, start_failed,
         change=faults(updater=[{"type": "refuse", "at": "start", "times": -1}]),
         checks=[("nothing stored", lambda r, img: r.device()["storedBytes"] == 0)]),
    # Reads: the start's query, then one query per block: block 4's never comes.
    Case("no_reply", "nxp.json", make_image(1000), std_args, 0, failed_after(3), limit=30,
         change=faults(bus=[{"kind": "hang", "call": "read", "nth": 5, "count": 0}])),
    Case("removed", "nxp.json", make_image(1000), std_args, 0, failed_after(1),
         change=faults(updater=[{"type": "remove", "at": 2}]),
         checks=[("two blocks stored", lambda r, img: r.device()["committedBlocks"] == 2
                  and not r.device()["finished"])]),
    Case("second_device", "nxp.json", make_image(600), std_args, 0, whole_update(3), change=second_device,
         checks=[("exactly one device updated", lambda r, img: sorted(
             [r.device()["stored"] == img.hex(), r.device("nxp-second")["stored"] == img.hex()]) == [False, True])]),
    Case("no_device", "nxp.json", make_image(700), std_args, 3, no_lines, change=no_devices),
    Case("wrong_tag", "nxp.json", make_image(700, pid=PID + 1), std_args, 3, no_lines, checks=[NOTHING_SENT]),
    # The program sees its arguments unchanged, also with spaces and quotes.
    Case("path_with_spaces", "nxp.json", make_image(300), std_args, 0, whole_update(2),
         image_name='dir with "quote" and space/im age.bin'),
    bad_options("no_argument", lambda image: []),
    bad_options("image_only", lambda image: ["image=" + image]),
    bad_options("no_product_id", lambda image: ["usb-vid=1fc9", "image=" + image]),
    bad_options("vendor_id_zero", lambda image: ["usb-vid=0", "usb-pid=100", "image=" + image]),
    bad_options("empty_image", lambda image: ["usb-vid=1fc9", "usb-pid=100", "image="]),
    bad_options("prefix_case", lambda image: ["Usb-vid=1fc9", "usb-pid=100", "image=" + image]),
    Case("missing_image", "nxp.json", None, lambda image: std_args(image), 3, no_lines),
]


def run_case(case, devflash, scenarios, work):
    r = Run(devflash, scenarios, work)
    scenario = r.scenario(case.scenario, case.change)
    image = r.image(case.image, case.image_name) if case.image is not None else os.path.join(work, "absent.bin")
    try:
        r.devflash_run(scenario, case.args(image), limit=case.limit)
    except subprocess.TimeoutExpired:
        sys.stderr.write("FAIL: no end within %s s\n" % case.limit)
        sys.exit(1)
    check(r.rc == case.code, "exit code %d" % case.code, r)
    check(r.out.splitlines() == case.lines(case.image), "the standard-output lines", r)
    check(r.seconds < case.limit, "within %s s (%.1f s)" % (case.limit, r.seconds), r)
    for what, holds in case.checks:
        check(holds(r, case.image), what, r)


def main():
    if sys.argv[1:] == ["--list"]:
        print(";".join(c.name for c in CASES))
        return
    if sys.argv[1:2] == ["--write-image"] and len(sys.argv) in (3, 4):
        size = int(sys.argv[3]) if len(sys.argv) == 4 else 64 * 1024
        with open(sys.argv[2], "wb") as f:
            f.write(make_image(size))
        return
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    devflash, scenarios, name = sys.argv[1:4]
    case = next((c for c in CASES if c.name == name), None)
    if not case:
        sys.exit("unknown case " + name)
    with tempfile.TemporaryDirectory() as work:
        run_case(case, devflash, scenarios, work)


if __name__ == "__main__":
    main()
