#!/usr/bin/env python3
"""Makes OCR-Vorlane.ttf, the interface's embedded fixed-pitch font, from DejaVu Sans Mono.

The glyphs are DejaVu's; the font is cut down to the scripts the interface shows (Latin,
punctuation including the thin space and word joiner, currency, arrows, box drawing and
geometric shapes), its hinting is dropped to keep the file small, and it is renamed, as the
licence (LICENSE in this folder) requires of a modified copy. Needs fontTools (Debian package
python3-fonttools) and fonts-dejavu-core:

    /usr/bin/python3 src/qt/res/fonts/make_font.py
"""

import os

from fontTools import subset
from fontTools.ttLib import TTFont

SOURCE = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = os.path.join(HERE, "OCR-Vorlane.ttf")
FAMILY = "OCR-Vorlane"

RANGES = [(0x20, 0x7E), (0xA0, 0x24F), (0x2000, 0x206F), (0x20A0, 0x20CF), (0x2190, 0x21FF),
          (0x2500, 0x257F), (0x25A0, 0x25FF), (0xFFFD, 0xFFFD)]


def main():
    font = TTFont(SOURCE)
    options = subset.Options()
    options.hinting = False
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.layout_features = ["*"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=[c for lo, hi in RANGES for c in range(lo, hi + 1)])
    subsetter.subset(font)

    names = font["name"]
    version = names.getDebugName(5) or "Version 1.0"
    renamed = {
        1: FAMILY,                 # family
        2: "Book",                 # subfamily
        3: FAMILY + ": " + version,  # unique identifier
        4: FAMILY,                 # full name
        6: FAMILY,                 # PostScript name
        16: FAMILY,                # typographic family
        17: "Book",                # typographic subfamily
    }
    for record in list(names.names):
        if record.nameID in renamed:
            record.string = renamed[record.nameID]
        elif record.nameID in (18, 21, 22):
            names.names.remove(record)
    for name_id, text in renamed.items():
        if not names.getName(name_id, 3, 1, 0x409):
            names.setName(text, name_id, 3, 1, 0x409)
    font.save(TARGET)
    print("wrote", TARGET, os.path.getsize(TARGET), "bytes")


if __name__ == "__main__":
    main()
