#!/usr/bin/env python3
"""The About box's resource files, written straight from their layouts:

  about.dlg   the About dialog (an extended dialog template: dlgVer 1 and
              signature 0xFFFF, then the header, the font and each item on a
              4-byte boundary; texts UTF-16LE with a 0 unit)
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

WS_CHILD = 0x40000000
WS_VISIBLE = 0x10000000
WS_TABSTOP = 0x00010000
WS_GROUP = 0x00020000
DS_SETFONT = 0x40

LINK = "https://www.wendmoor.example/"


def text(s):
    return s.encode("utf-16-le") + b"\0\0"


def name_or_ordinal(v):
    if v is None:
        return b"\0\0"
    if isinstance(v, int):
        return struct.pack("<HH", 0xFFFF, v)
    return text(v)


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def extended(style, rect, title, items, font, cls):
    x, y, cx, cy = rect
    b = struct.pack("<HHIIIHhhhh", 1, 0xFFFF, 0, 0, style | DS_SETFONT, len(items), x, y, cx, cy)
    b += name_or_ordinal(None) + name_or_ordinal(cls) + text(title)
    points, weight, italic, charset, face = font
    b += struct.pack("<HHBB", points, weight, italic, charset) + text(face)
    for ident, klass, title_, (ix, iy, icx, icy), istyle in items:
        b = pad4(b)
        b += struct.pack("<IIIhhhhI", 0, 0, istyle | WS_CHILD | WS_VISIBLE, ix, iy, icx, icy, ident & 0xFFFFFFFF)
        b += name_or_ordinal(klass) + name_or_ordinal(title_) + struct.pack("<H", 0)
    return b


ABOUT = extended(
    0x90C800C4, (0, 0, 300, 170), "About",
    [
        (29994, "WendmoorSplash", None, (0, 0, 133, 140), 0x0E),
        (29998, 0x82, None, (145, 2, 145, 118), 0),
        (0xFFFFFFFF, "WendmoorSplash", LINK, (150, 127, 88, 14), 0x100),
        (0xFFFFFFFF, 0x82, None, (3, 145, 295, 1), 0x10),
        (2, 0x80, "Close", (247, 152, 50, 14), 0x01 | WS_TABSTOP),
    ],
    (8, 400, 0, 1, "MS Shell Dlg"), "WendmoorAbout")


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


def hexdump(data):
    out = []
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        hexes = " ".join(chunk[i:i + 2].hex() for i in range(0, len(chunk), 2))
        shown = "".join(chr(c) if 32 <= c < 127 else "." for c in chunk)
        out.append("%08x: %-39s  %s" % (off, hexes, shown))
    return ("\n".join(out) + "\n").encode()


FILES = {
    "about.dlg": ABOUT,
    "about.hex": hexdump(ABOUT),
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
