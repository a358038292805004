#!/usr/bin/env python3
"""Draws the application picture, the violet orb with the white microphone of the bubble page,
and writes icon.png (256x256) and icon.ico (16, 32 and 48 as 32-bit bitmaps, then the 256 PNG).

Run it by hand after changing the picture and commit both outputs; the build only reads them.
Standard library only, so it runs anywhere python3 does.

The drawing follows the bubble page's orb frame in its 112x112 canvas units, scaled to each size
and anti-aliased by signed distances, at one fixed phase chosen so that the body's light falls
from the upper left.
"""
import math
import os
import struct
import sys
import tempfile
import zlib

CANVAS = 112.0
CX = CY = 56.0
R = 46.0
# frame / 150 at a frame where the body's focus sits upper left and the glow is near its fullest.
PHASE = 4.0
# The page's glyph is drawn for a 56-pixel orb beside text; as an icon it is enlarged about its own
# centre so that it still reads as a microphone at 16 and 32 pixels.
GLYPH_SCALE = 1.8
GLYPH_CX, GLYPH_CY = CX, CY + 4.0

GLOW_RGB = (124, 58, 237)
BODY_STOPS = [
    (0.0, (0xC0, 0x84, 0xFC)),
    (0.3, (0xA7, 0x8B, 0xFA)),
    (0.6, (0x8B, 0x5C, 0xF6)),
    (0.85, (0x7C, 0x3A, 0xED)),
    (1.0, (0x6D, 0x28, 0xD9)),
]
GLYPH_ALPHA = 0.9


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def body_colour(s):
    s = clamp01(s)
    for (s0, c0), (s1, c1) in zip(BODY_STOPS, BODY_STOPS[1:]):
        if s <= s1:
            f = (s - s0) / (s1 - s0)
            return tuple(a + (b - a) * f for a, b in zip(c0, c1))
    return BODY_STOPS[-1][1]


def conical_param(px, py, fx, fy):
    """Largest w >= 0 with |P - (F + w (C - F))| = w R: the canvas rule for a gradient from the
    circle (F, 0) to the circle (C, R)."""
    dx, dy = CX - fx, CY - fy
    qx, qy = px - fx, py - fy
    a = dx * dx + dy * dy - R * R
    b = -2.0 * (qx * dx + qy * dy)
    c = qx * qx + qy * qy
    if abs(a) < 1e-12:
        return -c / b if b else 0.0
    disc = max(b * b - 4.0 * a * c, 0.0)
    root = math.sqrt(disc)
    return max((-b + root) / (2.0 * a), (-b - root) / (2.0 * a))


def segment_distance(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = clamp01(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def arc_distance(px, py, cx, cy, radius, start, end):
    """Distance to the arc from `start` to `end` (canvas angles, clockwise on screen)."""
    ang = math.atan2(py - cy, px - cx)
    if ang < 0:
        ang += 2 * math.pi
    if start <= ang <= end:
        return abs(math.hypot(px - cx, py - cy) - radius)
    ends = [(cx + radius * math.cos(a), cy + radius * math.sin(a)) for a in (start, end)]
    return min(math.hypot(px - ex, py - ey) for ex, ey in ends)


def coverage(signed_distance, scale):
    # Signed distance in canvas units to a one-pixel-wide ramp across the edge.
    return clamp01(0.5 - signed_distance * scale)


def over(dst, rgb, alpha):
    """Source-over in premultiplied floats; dst is [r, g, b, a] with channels in 0..1."""
    if alpha <= 0.0:
        return
    inv = 1.0 - alpha
    dst[0] = rgb[0] / 255.0 * alpha + dst[0] * inv
    dst[1] = rgb[1] / 255.0 * alpha + dst[1] * inv
    dst[2] = rgb[2] / 255.0 * alpha + dst[2] * inv
    dst[3] = alpha + dst[3] * inv


def render(size):
    """Returns size*size RGBA pixels (non-premultiplied bytes), top row first."""
    scale = size / CANVAS
    t = PHASE
    glow_a = 0.2 + 0.1 * math.sin(2 * t)
    fx, fy = CX + 0.3 * R * math.cos(t), CY + 0.3 * R * math.sin(t)
    sx, sy = CX + 0.35 * R * math.cos(1.3 * t), CY + 0.35 * R * math.sin(1.3 * t)
    shimmer_r = 0.45 * R
    arc_start, arc_end = 0.15 * math.pi, 0.85 * math.pi
    # Small sizes get a wider stroke so that the glyph still reads as a microphone.
    half_stroke = max(1.0, 0.55 / (scale * GLYPH_SCALE))
    out = bytearray()
    for row in range(size):
        for col in range(size):
            px, py = (col + 0.5) / scale, (row + 0.5) / scale
            d = math.hypot(px - CX, py - CY)
            pix = [0.0, 0.0, 0.0, 0.0]

            glow = clamp01(1.0 - (d - (R - 4)) / 18.0) if d > R - 4 else 1.0
            over(pix, GLOW_RGB, glow_a * glow * coverage(d - (R + 14), scale))

            body_cov = coverage(d - R, scale)
            if body_cov > 0:
                over(pix, body_colour(conical_param(px, py, fx, fy)), body_cov)
                ds = math.hypot(px - sx, py - sy)
                if ds < shimmer_r:
                    over(pix, (255, 255, 255), 0.28 * (1.0 - ds / shimmer_r) * body_cov)

            # Distances are taken in the glyph's own units, then scaled back to the canvas.
            gx = GLYPH_CX + (px - GLYPH_CX) / GLYPH_SCALE
            gy = GLYPH_CY + (py - GLYPH_CY) / GLYPH_SCALE
            capsule = segment_distance(gx, gy, CX, CY - 3, CX, CY + 1) - 5.0
            strokes = min(
                arc_distance(gx, gy, CX, CY + 1, 9.0, arc_start, arc_end),
                segment_distance(gx, gy, CX, CY + 10, CX, CY + 15),
            ) - half_stroke
            glyph = max(coverage(capsule * GLYPH_SCALE, scale),
                        coverage(strokes * GLYPH_SCALE, scale))
            over(pix, (255, 255, 255), GLYPH_ALPHA * glyph)

            a = pix[3]
            if a <= 0.0:
                out += b"\0\0\0\0"
            else:
                out += bytes(min(255, int(round(ch / a * 255))) for ch in pix[:3])
                out.append(min(255, int(round(a * 255))))
    return bytes(out)


def png_bytes(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\0" + rgba[r * stride:(r + 1) * stride] for r in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp_entry(size, rgba):
    """A 32-bit icon bitmap: header with doubled height, BGRA rows bottom-up, then the AND mask
    (1 = transparent) for renderers that ignore alpha."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    stride = size * 4
    colour = bytearray()
    mask = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    for row in reversed(range(size)):
        line = rgba[row * stride:(row + 1) * stride]
        bits = bytearray(mask_stride)
        for col in range(size):
            r, g, b, a = line[col * 4:col * 4 + 4]
            colour += bytes((b, g, r, a))
            if a == 0:
                bits[col // 8] |= 0x80 >> (col % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def ico_bytes(entries):
    """entries: list of (size, bits_per_pixel, data) in file order."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for size, bpp, data in entries:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, bpp, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in entries)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    png = png_bytes(256, render(256))
    entries = [(s, 32, bmp_entry(s, render(s))) for s in (16, 32, 48)] + [(256, 32, png)]
    with open(os.path.join(here, "icon.png"), "wb") as f:
        f.write(png)
    with open(os.path.join(here, "icon.ico"), "wb") as f:
        f.write(ico_bytes(entries))
    # Enlarged previews of the small sizes, for looking at them; not committed.
    if "--preview" in sys.argv:
        # A folder of their own: a fixed name in a shared /tmp could be someone else's file.
        folder = tempfile.mkdtemp(prefix="icon-preview-")
        for s in (16, 32, 48):
            big = render(s)
            k = 256 // s
            rows = []
            for r in range(s):
                line = b"".join(big[(r * s + c) * 4:(r * s + c) * 4 + 4] * k for c in range(s))
                rows += [line] * k
            with open(os.path.join(folder, f"{s}.png"), "wb") as f:
                f.write(png_bytes(s * k, b"".join(rows)))
        print(f"previews in {folder}")


if __name__ == "__main__":
    main()
