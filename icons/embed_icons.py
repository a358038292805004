#!/usr/bin/env python3
"""Build step: compiles icon.png and the first (16x16) entry of icon.ico into a C++ source as
bytes, unchanged, for the toolkit to decode when it loads them.

    embed_icons.py ICON_PNG ICON_ICO OUTPUT_CPP

The window icon is the first entry of icon.ico cut out as an icon file of its own: the same
header with a count of one, its directory entry pointing just past the directory, its bytes.
"""
import struct
import sys


def fail(text):
    sys.exit(f"embed_icons: {text}")


def first_ico_entry(data):
    if len(data) < 22:
        fail("icon file too short")
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or kind != 1 or count < 1:
        fail("not an icon file")
    entry = bytearray(data[6:22])
    size, offset = struct.unpack("<II", entry[8:16])
    if offset + size > len(data):
        fail("first icon entry lies outside the file")
    entry[12:16] = struct.pack("<I", 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + bytes(entry) + data[offset:offset + size]


def array(name, data):
    lines = []
    for i in range(0, len(data), 32):
        lines.append("    " + ",".join(str(b) for b in data[i:i + 32]) + ",")
    return f"const unsigned char {name}[] = {{\n" + "\n".join(lines) + "\n};\n"


def main():
    if len(sys.argv) != 4:
        fail("usage: embed_icons.py ICON_PNG ICON_ICO OUTPUT_CPP")
    with open(sys.argv[1], "rb") as f:
        tray = f.read()
    if tray[:8] != b"\x89PNG\r\n\x1a\n":
        fail("icon.png is not a PNG")
    with open(sys.argv[2], "rb") as f:
        window = first_ico_entry(f.read())
    source = (
        "// Generated from icons/icon.png and icons/icon.ico by icons/embed_icons.py.\n"
        '#include "icons/icons.h"\n\n'
        "namespace dorvex {\nnamespace {\n\n"
        + array("kTray", tray) + "\n" + array("kWindow", window)
        + "\n}  // namespace\n\n"
        "std::span<const unsigned char> window_icon_ico() { return kWindow; }\n"
        "std::span<const unsigned char> tray_icon_png() { return kTray; }\n\n"
        "}  // namespace dorvex\n"
    )
    with open(sys.argv[3], "w") as f:
        f.write(source)


if __name__ == "__main__":
    main()
