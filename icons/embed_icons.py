#!/usr/bin/env python3
"""Build step: decodes icon.png and the first (16x16) entry of icon.ico into a C++ source of raw
8-bit RGBA rows, top row first, so that the program decodes nothing when it runs.

    embed_icons.py ICON_PNG ICON_ICO OUTPUT_CPP

Only what the committed files use is accepted (8-bit RGBA non-interlaced PNG, 32-bit icon
bitmaps); anything else stops the build with a message rather than producing a wrong picture.
"""
import struct
import sys
import zlib


def fail(text):
    sys.exit(f"embed_icons: {text}")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        fail("PNG without IHDR")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        fail("PNG must be 8-bit RGBA, not interlaced")
    raw = zlib.decompress(idat)
    stride = width * 4
    if len(raw) != height * (stride + 1):
        fail("PNG data has the wrong length")
    out = bytearray()
    prev = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = prev[i]
            upleft = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(left, up, upleft)) & 0xFF
            elif kind != 0:
                fail(f"PNG row filter {kind}")
        out += line
        prev = line
    return width, height, bytes(out)


def decode_first_ico_entry(data):
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or kind != 1 or count < 1:
        fail("not an icon file")
    w, h, _, _, _, bpp, size, offset = struct.unpack("<BBBBHHII", data[6:22])
    entry = data[offset:offset + size]
    if entry[:8] == b"\x89PNG\r\n\x1a\n":
        return decode_png(entry)
    hsize, width, height2, planes, bits, compression = struct.unpack("<IiiHHI", entry[:20])
    if bits != 32 or compression != 0 or height2 != 2 * width:
        fail("first icon entry must be an uncompressed 32-bit bitmap")
    stride = width * 4
    pixels = entry[hsize:hsize + stride * width]
    out = bytearray()
    for row in reversed(range(width)):  # bitmap rows are stored bottom-up
        line = pixels[row * stride:(row + 1) * stride]
        for col in range(width):
            b, g, r, a = line[col * 4:col * 4 + 4]
            out += bytes((r, g, b, a))
    return width, width, bytes(out)


def array(name, rgba):
    lines = []
    for i in range(0, len(rgba), 32):
        lines.append("    " + ",".join(str(b) for b in rgba[i:i + 32]) + ",")
    return f"alignas(4) const unsigned char {name}[] = {{\n" + "\n".join(lines) + "\n};\n"


def main():
    if len(sys.argv) != 4:
        fail("usage: embed_icons.py ICON_PNG ICON_ICO OUTPUT_CPP")
    with open(sys.argv[1], "rb") as f:
        tw, th, tray = decode_png(f.read())
    with open(sys.argv[2], "rb") as f:
        ww, wh, window = decode_first_ico_entry(f.read())
    source = (
        "// Generated from icons/icon.png and icons/icon.ico by icons/embed_icons.py.\n"
        '#include "icons/icons.h"\n\n'
        "namespace dorvex {\nnamespace {\n\n"
        + array("kTray", tray) + "\n" + array("kWindow", window)
        + "\n}  // namespace\n\n"
        f"RgbaImage window_icon() {{ return {{{ww}, {wh}, kWindow}}; }}\n"
        f"RgbaImage tray_icon() {{ return {{{tw}, {th}, kTray}}; }}\n\n"
        "}  // namespace dorvex\n"
    )
    with open(sys.argv[3], "w") as f:
        f.write(source)


if __name__ == "__main__":
    main()
