#!/usr/bin/env python3
"""End-to-end runs of the real Devflash binary on scenario files of the simulated
machine: the exact standard-output lines, the exit code and what the device
stored according to the machine's dump at exit.

Usage: devflash_e2e.py <Devflash> <scenario folder> <case>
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


def case_success(r):
    img = make_image(256 * 9 + 100)
    r.devflash_run(r.scenario("nxp.json"), std_args(r.image(img)))
    check(r.rc == 0, "exit code 0", r)
    check(r.out.splitlines() == expected_lines(len(img), 10, True), "the lines of a whole update", r)
    dev = r.device()
    check(dev["stored"] == img.hex() and dev["finished"], "the device stored the image", r)


def case_success_feature_reports(r):
    img = make_image(700)
    r.devflash_run(r.scenario("nxp-feature.json"), std_args(r.image(img)))
    check(r.rc == 0 and r.out.splitlines() == expected_lines(len(img), 3, True), "a whole update", r)
    check(r.device()["stored"] == img.hex(), "the device stored the image", r)


def case_faults_recovered(r):
    # Busy at the start, a refused block, a busy block and a stalled write: all recovered.
    img = make_image(1200)
    r.devflash_run(r.scenario("nxp-faults.json"), std_args(r.image(img)))
    check(r.rc == 0 and r.out.splitlines() == expected_lines(len(img), 5, True), "a whole update", r)
    dev = r.device()
    check(dev["stored"] == img.hex(), "the device stored the image", r)
    check(dev["commands"]["start"] == 2 and dev["commands"]["commit"] == 7, "the retries", r)


def case_refused(r):
    def refuse(s):
        s["devices"][0]["updaterFaults"] = [{"type": "refuse", "at": "start", "times": -1}]
    r.devflash_run(r.scenario("nxp.json", refuse), std_args(r.image(make_image(700))))
    check(r.rc == 0 and r.out.splitlines() == ["Progress: 0", "Progress: 3", "Finished: fail"], "a failed start", r)
    check(r.device()["storedBytes"] == 0, "nothing stored", r)


def case_no_reply(r):
    def hang(s):
        s["devices"][0]["faults"] = [{"kind": "hang", "call": "read", "nth": 5, "count": 0}]
    img = make_image(1000)
    r.devflash_run(r.scenario("nxp.json", hang), std_args(r.image(img)))
    # Reads: the start's query, then one query per block: block 4's never comes.
    check(r.rc == 0 and r.out.splitlines() == expected_lines(len(img), 3, False), "fail after block 3", r)
    check(r.seconds < 30, "a bounded time (%.1f s)" % r.seconds, r)


def case_removed(r):
    def remove(s):
        s["devices"][0]["updaterFaults"] = [{"type": "remove", "at": 2}]
    img = make_image(1000)
    r.devflash_run(r.scenario("nxp.json", remove), std_args(r.image(img)))
    check(r.rc == 0 and r.out.splitlines() == expected_lines(len(img), 1, False), "fail after block 1", r)
    check(r.device()["committedBlocks"] == 2 and not r.device()["finished"], "two blocks stored", r)


def case_second_device(r):
    def twice(s):
        other = dict(s["devices"][0], name="nxp-second", serial="NX009999")
        s["devices"].append(other)
    img = make_image(600)
    r.devflash_run(r.scenario("nxp.json", twice), std_args(r.image(img)))
    check(r.rc == 0 and r.out.splitlines() == expected_lines(len(img), 3, True), "one update", r)
    stored = sorted([r.device()["stored"] == img.hex(), r.device("nxp-second")["stored"] == img.hex()])
    check(stored == [False, True], "exactly one device updated", r)


def case_no_device(r):
    def none(s):
        s["devices"] = []
    r.devflash_run(r.scenario("nxp.json", none), std_args(r.image(make_image(700))))
    check(r.rc == 3 and r.out == "", "exit code 3 and no line", r)


def case_wrong_tag(r):
    r.devflash_run(r.scenario("nxp.json"), std_args(r.image(make_image(700, pid=PID + 1))))
    check(r.rc == 3 and r.out == "", "exit code 3 and no line", r)
    check(r.device()["commands"]["start"] == 0, "nothing sent", r)


def case_path_with_spaces(r):
    # The program sees its arguments unchanged, also with spaces and quotes.
    img = make_image(300)
    path = r.image(img, 'dir with "quote" and space/im age.bin')
    r.devflash_run(r.scenario("nxp.json"), std_args(path))
    check(r.rc == 0 and r.out.splitlines() == expected_lines(len(img), 2, True), "a whole update", r)


def case_bad_options(r):
    scenario = r.scenario("nxp.json")
    image = r.image(make_image(700))
    for args in ([], ["image=" + image], ["usb-vid=1fc9", "image=" + image], ["usb-vid=0", "usb-pid=100", "image=" + image],
                 ["usb-vid=1fc9", "usb-pid=100", "image="], ["Usb-vid=1fc9", "usb-pid=100", "image=" + image]):
        r.devflash_run(scenario, args)
        check(r.rc == 1 and r.out == "", "exit code 1 for %s" % args, r)
    check(r.device()["commands"]["start"] == 0, "nothing sent", r)


def case_missing_image(r):
    r.devflash_run(r.scenario("nxp.json"), std_args(os.path.join(r.work, "absent.bin")))
    check(r.rc == 3 and r.out == "", "exit code 3 and no line", r)


def main():
    devflash, scenarios, name = sys.argv[1:4]
    case = globals().get("case_" + name)
    if not case:
        sys.exit("unknown case " + name)
    with tempfile.TemporaryDirectory() as work:
        case(Run(devflash, scenarios, work))


if __name__ == "__main__":
    main()
