#!/usr/bin/env python3
"""The user guide's picture script runs to its end under a virtual display and a window manager,
and what it takes can stand in the guide: every picture doc/gui.md shows is written, is an image
of some size with more than a handful of colours, and every picture the script took shows one
window alone: the area taken is that window's frame, and every other window on the screen that
reaches into it lies below it. Skipped (with a note) where Xvfb, openbox, xdotool, the X
utilities or ImageMagick are missing."""

import json
import os
import re
import shutil
import subprocess
import sys

from test_framework.gui import GuiTestFramework
from test_framework.util import TestFailure

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TOOLS = ("xvfb-run", "Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "import", "convert", "identify")


def overlapping(a, b):
    """Whether two rectangles (x, y, width, height) share a pixel."""
    return max(a[0], b[0]) < min(a[0] + a[2], b[0] + b[2]) and max(a[1], b[1]) < min(a[1] + a[3], b[1] + b[3])


class GuiDocPicturesTest(GuiTestFramework):
    num_nodes = 0

    def run_test(self):
        missing = [tool for tool in TOOLS if not shutil.which(tool)]
        if missing:
            self.log(f"skipped: missing {', '.join(missing)}")
            return
        out = os.path.join(self.tmpdir, "shots")
        doc = os.path.join(self.tmpdir, "images")
        binary = os.environ["HALMIRET_TEST_BIN"]
        build = os.path.dirname(os.path.dirname(binary))
        env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "DISPLAY")}
        run = subprocess.run([sys.executable, os.path.join(ROOT, "test", "gui", "screenshots"), "--build", build,
                              "--out", out, "--doc", doc, "--no-wallet-view"], env=env, capture_output=True, text=True,
                             timeout=540)
        with open(os.path.join(self.tmpdir, "script-output.txt"), "w", encoding="utf8") as f:
            f.write(run.stdout + run.stderr)
        if run.returncode != 0:
            raise TestFailure(f"the script ended with {run.returncode}:\n{run.stderr[-3000:]}")

        with open(os.path.join(ROOT, "doc", "gui.md"), encoding="utf8") as f:
            shown = re.findall(r"\]\(images/([\w-]+\.png)\)", f.read())
        if not shown:
            raise TestFailure("doc/gui.md shows no pictures")
        for name in shown:
            self.check_image(os.path.join(doc, name))

        with open(os.path.join(out, "pictures.json"), encoding="utf8") as f:
            pictures = json.load(f)
        listed = {p["picture"] for p in pictures}
        unlisted = sorted(set(n for n in os.listdir(out) if n.endswith(".png")) - listed)
        if unlisted:
            raise TestFailure(f"pictures without their window list: {unlisted}")
        for picture in pictures:
            self.check_alone(picture)
        self.log(f"{len(shown)} pictures of the guide, {len(pictures)} pictures each of one window")

    def check_image(self, path):
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            raise TestFailure(f"{path} is missing or empty")
        described = subprocess.run(["identify", "-format", "%w %h %k", path], capture_output=True, text=True,
                                   timeout=60).stdout.split()
        width, height, colours = (int(v) for v in described)
        if width < 100 or height < 60 or colours < 8:
            raise TestFailure(f"{path} is {width}x{height} with {colours} colours: no window in it")

    def check_alone(self, picture):
        windows = picture["windows"]
        ids = [w["id"] for w in windows]
        if picture["target"] not in ids:
            raise TestFailure(f"{picture['picture']}: its window is not on the screen list")
        index = ids.index(picture["target"])
        if picture["area"] != windows[index]["frame"]:
            raise TestFailure(f"{picture['picture']} takes {picture['area']}, not its window's frame {windows[index]['frame']}")
        over = [w["title"] for w in windows[index + 1:] if overlapping(w["frame"], picture["area"])]
        if over:
            raise TestFailure(f"{picture['picture']} ({windows[index]['title']!r}) has more windows over it: {over}")


if __name__ == "__main__":
    GuiDocPicturesTest().main()
