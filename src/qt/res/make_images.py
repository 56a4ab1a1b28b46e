#!/usr/bin/env python3
"""Draws the interface's images and writes them as PNG files next to this script.

Standard library only (zlib and struct). Every image is a set of simple shapes described by
signed distance functions, so edges are antialiased from one evaluation per pixel. The icons
are black on transparent: the platform look recolours them to the palette anyway. Run it again
after changing a shape; the output is deterministic.

    python3 src/qt/res/make_images.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ICON = 64  # edge of an icon, in pixels


# ---- PNG -------------------------------------------------------------------------------------

def write_png(path, width, height, rgba_rows):
    """rgba_rows: one bytes object of width*4 bytes per row (8-bit RGBA, not premultiplied)."""
    raw = b"".join(b"\x00" + row for row in rgba_rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


# ---- shapes (coordinates in units of a 64-unit canvas, scaled to the image) ------------------

def disc(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, w):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - w / 2


def box(x0, y0, x1, y1, rad=0.0):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2 - rad, (y1 - y0) / 2 - rad

    def d(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - rad
    return d


def frame(x0, y0, x1, y1, w, rad=0.0):
    inner = box(x0, y0, x1, y1, rad)
    return lambda x, y: abs(inner(x, y)) - w / 2


def seg(x0, y0, x1, y1, w):
    dx, dy = x1 - x0, y1 - y0
    ll = dx * dx + dy * dy or 1e-9

    def d(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / ll))
        return math.hypot(x - x0 - t * dx, y - y0 - t * dy) - w / 2
    return d


def poly(*pts):
    """A filled polygon (any simple polygon)."""
    n = len(pts)

    def d(x, y):
        best = float("inf")
        inside = False
        for i in range(n):
            ax, ay = pts[i]
            bx, by = pts[(i + 1) % n]
            ex, ey = bx - ax, by - ay
            ll = ex * ex + ey * ey
            t = max(0.0, min(1.0, ((x - ax) * ex + (y - ay) * ey) / ll))
            best = min(best, math.hypot(x - ax - t * ex, y - ay - t * ey))
            if (ay > y) != (by > y) and x < ax + (y - ay) * ex / ey:
                inside = not inside
        return -best if inside else best
    return d


def arc(cx, cy, r, w, start_deg, sweep_deg):
    """A ring piece from start (degrees, clockwise from twelve o'clock) over sweep, round caps."""
    a0 = math.radians(start_deg)
    a1 = math.radians(start_deg + sweep_deg)
    p0 = (cx + r * math.sin(a0), cy - r * math.cos(a0))
    p1 = (cx + r * math.sin(a1), cy - r * math.cos(a1))

    def d(x, y):
        ang = math.atan2(x - cx, -(y - cy)) % (2 * math.pi)
        rel = (ang - a0) % (2 * math.pi)
        if rel <= a1 - a0:
            return abs(math.hypot(x - cx, y - cy) - r) - w / 2
        return min(math.hypot(x - p0[0], y - p0[1]), math.hypot(x - p1[0], y - p1[1])) - w / 2
    return d


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def cut(shape, *holes):
    return lambda x, y: max(shape(x, y), -min(h(x, y) for h in holes))


def render(shape, size, colour=(0, 0, 0)):
    """Black (or `colour`) coverage of `shape` on a transparent size x size image."""
    scale = 64.0 / size
    r, g, b = colour
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            dist = shape((px + 0.5) * scale, (py + 0.5) * scale) / scale
            a = max(0.0, min(1.0, 0.5 - dist))
            row += bytes((r, g, b, int(a * 255 + 0.5)))
        rows.append(bytes(row))
    return rows


# ---- the icons ---------------------------------------------------------------------------------

def eye_shape():
    upper = disc(32, 52, 32)
    lower = disc(32, 12, 32)
    almond = lambda x, y: max(upper(x, y), lower(x, y))
    return cut(almond, cut(disc(32, 32, 10), disc(32, 32, 5)))


def letter_a(x0, y0, x1, y1, w):
    mx = (x0 + x1) / 2
    return union(seg(x0, y1, mx, y0, w), seg(mx, y0, x1, y1, w), seg((x0 + mx) / 2, (y0 + y1) / 2 + 4, (x1 + mx) / 2, (y0 + y1) / 2 + 4, w))


def bars(level, crossed=False):
    parts = []
    for i in range(4):
        x0 = 8 + i * 13
        top = 48 - (i + 1) * 9
        parts.append(box(x0, top, x0 + 9, 56, 1) if i < level else frame(x0 + 1, top + 1, x0 + 8, 55, 2.5, 1))
    shape = union(*parts)
    if crossed:
        shape = union(cut(shape, seg(6, 6, 58, 58, 12)), seg(8, 8, 56, 56, 5))
    return shape


def progress(k):
    dots = []
    for i in range(5):
        a = math.radians(i * 72)
        cx, cy = 32 + 20 * math.sin(a), 32 - 20 * math.cos(a)
        dots.append(disc(cx, cy, 7) if i < k else ring(cx, cy, 6, 2.5))
    return union(*dots)


def arrow(x0, y0, x1, y1, w=6, head=12):
    ang = math.atan2(y1 - y0, x1 - x0)
    bx, by = x1 - head * math.cos(ang), y1 - head * math.sin(ang)
    nx, ny = -math.sin(ang) * head * 0.8, math.cos(ang) * head * 0.8
    return union(seg(x0, y0, bx, by, w), poly((x1, y1), (bx + nx, by + ny), (bx - nx, by - ny)))


def check(x0=14, y0=34, w=7):
    return union(seg(x0, y0, 27, 46, w), seg(27, 46, 52, 18, w))


def padlock(open_):
    body = box(14, 30, 50, 56, 4)
    if open_:
        # the shackle swung up and to the right, held by its left leg only
        shackle = union(arc(42, 20, 11, 5, 270, 180), seg(31, 20, 31, 30, 5))
    else:
        shackle = union(arc(32, 24, 11, 5, 270, 180), seg(21, 24, 21, 30, 5), seg(43, 24, 43, 30, 5))
    keyhole = union(disc(32, 40, 4), box(30.5, 40, 33.5, 49))
    return cut(union(body, shackle), keyhole)


def hd(disabled):
    h = union(seg(10, 18, 10, 46, 5), seg(26, 18, 26, 46, 5), seg(10, 32, 26, 32, 5))
    d = union(seg(36, 18, 36, 46, 5), arc(38, 32, 14, 5, 0, 180), seg(36, 18, 38, 18, 5), seg(36, 46, 38, 46, 5))
    shape = union(h, d)
    if disabled:
        shape = union(cut(shape, seg(6, 58, 58, 6, 11)), seg(8, 56, 56, 8, 4))
    return shape


ICONS = {
    "add": union(seg(32, 12, 32, 52, 8), seg(12, 32, 52, 32, 8)),
    "address-book": cut(box(12, 6, 52, 58, 4), box(18, 12, 46, 52, 1)),
    "edit": union(seg(16, 48, 46, 18, 9), poly((10, 54), (12, 44), (20, 52))),
    "editcopy": union(frame(10, 18, 40, 56, 4, 3), cut(frame(24, 8, 54, 46, 4, 3), box(8, 16, 42, 58))),
    "editpaste": union(cut(frame(12, 12, 52, 58, 4, 3), box(22, 8, 42, 16)), box(22, 6, 42, 16, 2)),
    "export": union(cut(frame(8, 16, 48, 56, 4, 3), box(26, 10, 60, 38)), arrow(26, 38, 56, 8)),
    "eye": eye_shape(),
    "eye_minus": union(cut(eye_shape(), box(34, 38, 64, 64)), seg(42, 54, 58, 54, 5)),
    "eye_plus": union(cut(eye_shape(), box(34, 38, 64, 64)), seg(42, 54, 58, 54, 5), seg(50, 46, 50, 62, 5)),
    "fontbigger": union(letter_a(6, 12, 40, 54, 6), seg(44, 20, 60, 20, 5), seg(52, 12, 52, 28, 5)),
    "fontsmaller": union(letter_a(10, 24, 36, 54, 5), seg(44, 20, 60, 20, 5)),
    "hd_disabled": hd(True),
    "hd_enabled": hd(False),
    "history": union(ring(32, 32, 24, 5), seg(32, 32, 32, 16, 5), seg(32, 32, 44, 38, 5)),
    "lock_closed": padlock(False),
    "lock_open": padlock(True),
    "network_disabled": bars(4, crossed=True),
    "overview": union(poly((32, 6), (60, 30), (4, 30)), cut(box(12, 28, 52, 58), box(27, 40, 37, 58))),
    "prompticon": union(seg(10, 16, 28, 32, 6), seg(28, 32, 10, 48, 6), seg(34, 50, 54, 50, 6)),
    "proxy": union(disc(10, 32, 7), disc(54, 32, 7), box(24, 24, 40, 40, 3), seg(10, 32, 54, 32, 4)),
    "receiving_addresses": union(cut(frame(8, 30, 56, 56, 5, 3), box(14, 26, 50, 42)), arrow(32, 4, 32, 44)),
    "remove": union(seg(16, 16, 48, 48, 8), seg(48, 16, 16, 48, 8)),
    "send": cut(poly((4, 30), (60, 6), (40, 58)), poly((26, 34), (60, 6), (32, 42))),
    "synced": check(),
    "transaction_abandoned": union(ring(32, 32, 22, 5), seg(16, 48, 48, 16, 5)),
    "transaction_confirmed": cut(disc(32, 32, 26), check(17, 33, 6)),
    "transaction_conflicted": cut(disc(32, 32, 26), seg(22, 22, 42, 42, 6), seg(42, 22, 22, 42, 6)),
    "tx_inout": union(arrow(30, 22, 4, 22), arrow(34, 42, 60, 42)),
    "tx_input": union(arrow(60, 32, 20, 32), seg(8, 12, 8, 52, 6)),
    "tx_mined": union(seg(18, 54, 40, 24, 6), arc(40, 30, 22, 6, 300, 120)),
    "tx_output": union(arrow(4, 32, 44, 32), seg(56, 12, 56, 52, 6)),
    "warning": cut(poly((32, 4), (62, 58), (2, 58)), seg(32, 22, 32, 40, 6), disc(32, 49, 3.5)),
}
for level in range(5):
    ICONS["connect_%d" % level] = bars(level)
for k in range(6):
    ICONS["transaction_%d" % k] = progress(k)


# ---- application icon and splash ---------------------------------------------------------------

def emblem_pixels(size, background):
    """A saturated teal disc with a white V and an orange ring, on `background` (None: clear)."""
    scale = 64.0 / size
    outer = disc(32, 32, 29)
    band = ring(32, 32, 25.5, 3)
    vee = union(seg(19, 20, 32, 46, 6.5), seg(32, 46, 45, 20, 6.5))
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            x, y = (px + 0.5) * scale, (py + 0.5) * scale
            cov = lambda s: max(0.0, min(1.0, 0.5 - s(x, y) / scale))
            a_disc, a_band, a_vee = cov(outer), cov(band), cov(vee)
            # disc colour: teal, slightly lighter towards the top left
            shade = 0.85 + 0.15 * (1 - (x + y) / 128)
            col = [20 * shade, 150 * shade, 160 * shade]
            col = [c * (1 - a_band) + o * a_band for c, o in zip(col, (240, 140, 30))]
            col = [c * (1 - a_vee) + 255 * a_vee for c in col]
            if background is None:
                row += bytes((int(col[0] + .5), int(col[1] + .5), int(col[2] + .5), int(a_disc * 255 + .5)))
            else:
                out = [b * (1 - a_disc) + c * a_disc for b, c in zip(background(x, y), col)]
                row += bytes((int(out[0] + .5), int(out[1] + .5), int(out[2] + .5), 255))
        rows.append(bytes(row))
    return rows


def splash_pixels(size):
    """The emblem alone on a clear field: the splash screen draws it beside its wordmark, over
    its own background tinted for the network."""
    return emblem_pixels(size, None)


def write_qrc(path, groups):
    """groups: (prefix, [(alias, file relative to this folder)]) in order."""
    lines = ["<!DOCTYPE RCC><RCC version=\"1.0\">"]
    for prefix, files in groups:
        lines.append("<qresource prefix=\"%s\">" % prefix)
        lines += ["    <file alias=\"%s\">%s</file>" % entry for entry in files]
        lines.append("</qresource>")
    lines.append("</RCC>")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    for name, shape in sorted(ICONS.items()):
        write_png(os.path.join(HERE, "icons", name + ".png"), ICON, ICON, render(shape, ICON))
    for frame_no in range(36):
        spinner = arc(32, 32, 22, 7, frame_no * 10, 270)
        write_png(os.path.join(HERE, "animation", "spinner-%03d.png" % frame_no), ICON, ICON, render(spinner, ICON))
    write_png(os.path.join(HERE, "icons", "vorlane.png"), 256, 256, emblem_pixels(256, None))
    write_png(os.path.join(HERE, "icons", "splash.png"), 960, 960, splash_pixels(960))
    write_qrc(os.path.join(HERE, "halmiret.qrc"), [
        ("/icons", [(name, "icons/%s.png" % name) for name in sorted(ICONS)]),
        ("/animation", [("spinner-%03d" % i, "animation/spinner-%03d.png" % i) for i in range(36)]),
    ])
    write_qrc(os.path.join(HERE, "halmiret_splash.qrc"), [
        ("/icons", [("splash", "icons/splash.png"), ("vorlane", "icons/vorlane.png")]),
    ])
    print("%d icons, 36 spinner frames, the application icon and the splash image" % len(ICONS))


if __name__ == "__main__":
    main()
