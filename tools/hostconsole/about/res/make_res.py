#!/usr/bin/env python3
"""The About box's resource files, written straight from their layouts:

  about.dlg   the About dialog (an extended dialog template, written by the
              window model's fixture generator)
  about.hex   its bytes as a hex dump
  picture.png the About picture (bitmap 2), 133 x 140 pixels
  link.png    the link control's cursor (29997), 16 x 16 pixels

    python3 make_res.py           # writes the files beside this script
    python3 make_res.py --check   # compares them with freshly made ones
"""

import os
import struct
import sys
import zlib

# The dialog-template layout's writer of the window model's fixtures (it
# shares no code with the model).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "platform",
                                "ui", "tests", "fixtures", "gen"))
from dlgtemplates import WS_CHILD, extended, hexdump, item  # noqa: E402

WS_TABSTOP = 0x00010000

# The maker's home page, short enough for the link's place on one line.
LINK = "https://wendmoor.example"

ABOUT = extended(
    0x90C800C4, 0, (0, 0, 300, 170), "About",
    [
        item(29994, "WendmoorSplash", None, (0, 0, 133, 140), WS_CHILD | 0x0E),
        item(29998, 0x82, None, (145, 2, 145, 118), WS_CHILD),
        item(0xFFFFFFFF, "WendmoorSplash", LINK, (150, 127, 88, 14), WS_CHILD | 0x100),
        item(0xFFFFFFFF, 0x82, None, (3, 145, 295, 1), WS_CHILD | 0x10),
        item(2, 0x80, "Close", (247, 152, 50, 14), WS_CHILD | 0x01 | WS_TABSTOP),
    ],
    (8, 400, 0, 1, "MS Shell Dlg"), cls="WendmoorAbout")


def png(width, height, pixel):
    """A truecolour PNG whose pixel (x, y) is pixel(x, y) -> (r, g, b)."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def picture(x, y):
    return (20 + x, 40 + y // 2, 120) if (x // 19 + y // 20) % 2 else (230, 230, 240)


def hand(x, y):
    return (0, 0, 0) if x == y or x == 15 - y else (255, 255, 255)


FILES = {
    "about.dlg": ABOUT,
    "about.hex": hexdump(ABOUT).encode(),
    "picture.png": png(133, 140, picture),
    "link.png": png(16, 16, hand),
}


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    check = len(argv) > 1 and argv[1] == "--check"
    bad = 0
    for name, data in FILES.items():
        path = os.path.join(here, name)
        if check:
            with open(path, "rb") as f:
                if f.read() != data:
                    print("differs: " + name)
                    bad = 1
        else:
            with open(path, "wb") as f:
                f.write(data)
    return bad


if __name__ == "__main__":
    sys.exit(main(sys.argv))
