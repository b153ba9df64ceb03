#!/usr/bin/env python3
"""The windows on the screens they open on: every window fits the work area of a small
laptop screen, the main window carries the application's icon (and so does the About
dialog), and a saved window state is restored only where it fits, at any screen scale."""

import json
import os
import re
import struct
import zlib

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ICON_PNG = os.path.join(os.path.dirname(os.path.dirname(HERE)), "icons", "32x32.png")


def read_png_rgba(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA PNG without interlacing."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    assert (depth, colour, interlace) == (8, 6, 0), "not 8-bit RGBA without interlacing"
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + guess) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def icon_as_cardinals():
    """The built-in icon as _NET_WM_ICON holds it: width, height, then one ARGB value a pixel."""
    width, height, rows = read_png_rgba(ICON_PNG)
    values = [width, height]
    for row in rows:
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            values.append(a << 24 | r << 16 | g << 8 | b)
    return values


def shows_icon(image, tolerance=3):
    """Whether the icon's opaque pixels appear in the image, unscaled, somewhere."""
    width, height, rows = read_png_rgba(ICON_PNG)
    opaque = [(x, y, rows[y][x * 4:x * 4 + 3]) for y in range(height) for x in range(width)
              if rows[y][x * 4 + 3] == 255]
    # The first opaque pixel of a clear colour anchors the search.
    ax, ay, anchor = next(p for p in opaque if max(p[2]) - min(p[2]) > 60)

    def near(offset, rgb):
        return all(abs(image.data[offset + i] - rgb[i]) <= tolerance for i in range(3))

    for cy in range(ay, image.height - (height - ay) + 1):
        for cx in range(ax, image.width - (width - ax) + 1):
            if not near((cy * image.width + cx) * 3, anchor):
                continue
            ox, oy = cx - ax, cy - ay
            if all(near(((oy + y) * image.width + ox + x) * 3, rgb) for x, y, rgb in opaque):
                return True
    return False


def front_page(session, since=0):
    origin = session.svc.origin
    return session.page(lambda r: r.href == origin + "/desktop/", since=since)


def within(geometry, width, height):
    x, y, w, h = geometry
    return x >= 0 and y >= 0 and x + w <= width and y + h <= height


class LaptopScreen(harness.E2ETestCase):
    """A 1366 x 768 screen, smaller than the main window's page and menu bar."""

    screen = "1366x768x24"

    @classmethod
    def prepare(cls):
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)

    def test_every_window_fits_the_screen(self):
        x = self.session.x
        # The page keeps its width and gives up height; the window stays centred.
        self.assertEqual(x.geometry(self.app.main_window), (23, 0, 1320, 768))
        main = self.app.main_window

        since = self.svc.last_report_seq()
        self.assertEqual(self.front.settle("window.pywebview.api.open_window('probe.html?from=w', 'w')"),
                         {"ok": True, "value": True})
        self.session.page(lambda r: "from=w" in r.href, since=since, timeout=30)
        since = self.svc.last_report_seq()
        self.assertTrue(self.front.eval("window.__w = window.open('/desktop/probe.html?from=pop');"
                                        " return window.__w !== null;"))
        self.session.page(lambda r: "from=pop" in r.href, since=since, timeout=30)

        def others():
            found = [w for w in x.windows(pid=self.app.pid) if w != main]
            return found if len(found) == 2 else None
        for wid in self.wait_until(others, 20, "the two new windows"):
            geometry = x.geometry(wid)
            self.assertTrue(within(geometry, 1366, 768), geometry)
            # Still taller than the minimum of 520 of page, so nothing was cut below it.
            self.assertGreaterEqual(geometry[3], 520, geometry)
        self.front.eval("window.__w.close(); return null;")

    def test_the_print_window_fits_the_screen(self):
        x = self.session.x
        self.front.eval("""await window.__MVN_IPC__.invoke("print_html",
            {html: "<!doctype html><title>Vừa màn hình</title><p>x</p>", title: "Vừa màn hình"});
            return null;""")

        def titled(pattern):
            found = []
            for wid in x.windows(pid=self.app.pid):
                try:
                    if re.search(pattern, x.title(wid)):
                        found.append(wid)
                except RuntimeError:  # gone meanwhile
                    pass
            return found
        window = self.wait_until(lambda: titled("^Bản in — "), 30, "the print window")[0]
        geometry = x.geometry(window)
        self.assertTrue(within(geometry, 1366, 768), geometry)
        # The print window asks for 900 x 1000 of page: it keeps the width.
        self.assertEqual(geometry[2], 900, geometry)
        for dialog in self.wait_until(lambda: titled("^Print$"), 40, "the print dialog"):
            x.key(dialog, "Escape")
        self.wait_until(lambda: not titled("^Print$"), 20, "the print dialog to close")
        x.close_request(window)
        self.wait_until(lambda: not titled("^Bản in — "), 20, "the print window to close")

    def test_main_window_carries_the_applications_icon(self):
        out = self.session.x.run("xprop", "-id", str(self.app.main_window), "-notype", "32c",
                                 "_NET_WM_ICON")
        self.assertIn("=", out, out)
        values = [int(v) for v in re.findall(r"\d+", out.split("=", 1)[1])]
        self.assertEqual(values[:2], [32, 32])
        self.assertEqual(len(values), 2 + 32 * 32)
        self.assertEqual(values, icon_as_cardinals(), "the pixels are not the built-in icon's")

    def test_about_dialog_shows_the_applications_icon(self):
        x = self.session.x
        main = self.app.main_window
        x.run("gdbus", "call", "--session", "--dest", harness.APP_ID, "--object-path",
              "/" + harness.APP_ID.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
              "about", "[]", "{}")
        dialog = self.wait_until(lambda: [w for w in x.windows(pid=self.app.pid) if w != main
                                          and x.title(w).startswith("About")], 20, "the About dialog")[0]
        # Once drawn, the dialog shows the icon's own pixels where a broken image was before.
        self.wait_until(lambda: shows_icon(x.capture(dialog)), 10, "the icon in the About dialog")
        x.key(dialog, "Escape")


class PopupSizes(harness.E2ETestCase):
    """A popup's page gets the size its opener asked for, no smaller than the minimum, or
    1100 x 800 when it asked for none; the menu bar comes on top of that."""

    @classmethod
    def prepare(cls):
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)

    def test_the_page_gets_the_size_asked_for(self):
        cases = [("", [1100, 800]),
                 ("width=900,height=600", [900, 600]),
                 ("width=300,height=200", [760, 520])]
        for features, inner in cases:
            with self.subTest(features=features):
                since = self.svc.last_report_seq()
                self.assertTrue(self.front.eval(
                    "window.__p = window.open('/desktop/probe.html?from=size', '', %s);"
                    " return window.__p !== null;" % json.dumps(features)))
                self.session.page(lambda r: "from=size" in r.href, since=since, timeout=30)
                seen = []

                def settled():
                    seen.append(self.front.eval("return [window.__p.innerWidth, window.__p.innerHeight];"))
                    # The same size three times running: the window has stopped changing.
                    return len(seen) > 2 and seen[-1] == seen[-2] == seen[-3]
                self.wait_until(settled, 20, "the popup's size to settle", interval=0.3)
                self.assertEqual(seen[-1], inner)
                self.front.eval("window.__p.close(); return null;")
                x, main = self.session.x, self.app.main_window
                self.wait_until(lambda: not [w for w in x.windows(pid=self.app.pid) if w != main], 20,
                                "the popup to close")


class LaptopScreenWithFrames(harness.E2ETestCase):
    """The same screen under a window manager that frames every window with a title bar
    and borders: the whole frame lies inside the screen, not only the window."""

    screen = "1366x768x24"
    window_manager = True

    def test_the_main_windows_frame_fits_the_screen(self):
        app = self.session.launch()
        front_page(self.session)
        frame = self.session.frame

        def inside():
            geometry = frame(app.main_window)
            return geometry if within(geometry, 1366, 768) else None
        geometry = self.wait_until(inside, 20, "the main window's frame to lie inside the screen")
        x, y, width, height = self.session.x.absolute_geometry(app.main_window)
        # The window manager does frame it (a title bar at least), and the window gave up only
        # what the frame takes: its page is still far taller than the minimum of 520.
        self.assertGreater(y - geometry[1], 0, geometry)
        self.assertGreaterEqual(height, 768 - (geometry[3] - height) - 2, (geometry, height))
        self.assertEqual(width, 1320)


class SavedState(harness.E2ETestCase):
    """A saved state is restored only where it fits the screen, and Quit writes back only
    a geometry on the screen."""

    def start_and_quit(self, env=None):
        """Starts the program, answers its main window's geometry, quits and answers the
        saved state of "main"."""
        session = self.session
        since = session.svc.last_report_seq()
        app = session.launch(env=env)
        front_page(session, since=since)
        geometry = session.x.geometry(app.main_window)
        session.x.key(app.main_window, "ctrl+q")
        self.assertEqual(app.wait_exit(30), 0, app.stderr())
        with open(session.state_file, encoding="utf-8") as f:
            return geometry, json.load(f)["main"]

    def write_state(self, main):
        os.makedirs(os.path.dirname(self.session.state_file), exist_ok=True)
        entry = dict({"maximized": False, "visible": True, "decorated": True, "fullscreen": False}, **main)
        with open(self.session.state_file, "w", encoding="utf-8") as f:
            json.dump({"main": entry}, f)

    def test_a_damaged_state_gives_the_defaults_and_heals(self):
        if os.path.exists(self.session.state_file):
            os.remove(self.session.state_file)
        defaults, _ = self.start_and_quit()
        cases = [
            ("off every screen", {"width": 1320, "height": 885, "x": 100000, "y": 100000}, defaults),
            ("larger than any screen", {"width": 2147483647, "height": 2147483647, "x": 0, "y": 0},
             defaults),
            ("beyond an int", {"width": 1000, "height": 700, "x": 5000000000, "y": 0}, defaults),
            ("partly off the screen", {"width": 1000, "height": 700, "x": -300, "y": 900},
             (0, 500, 1000, 700)),
            ("fits", {"width": 1000, "height": 700, "x": 120, "y": 90}, (120, 90, 1000, 700)),
        ]
        for name, main, want in cases:
            with self.subTest(name):
                self.write_state(main)
                geometry, saved = self.start_and_quit()
                self.assertEqual(geometry, want)
                self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), want)

    def test_a_scaled_screen_restores_the_same_size(self):
        if os.path.exists(self.session.state_file):
            os.remove(self.session.state_file)
        scaled = {"GDK_SCALE": "2"}
        first, saved = self.start_and_quit(env=scaled)
        self.assertTrue(within(first, 1600, 1200), first)
        # The file holds GTK's application pixels, two device pixels each at this scale.
        self.assertEqual((saved["width"] * 2, saved["height"] * 2), first[2:])
        second, _ = self.start_and_quit(env=scaled)
        self.assertEqual(second, first)


if __name__ == "__main__":
    harness.main()
