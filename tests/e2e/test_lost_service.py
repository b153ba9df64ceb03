#!/usr/bin/env python3
"""When the service goes away after start-up: a service page that fails to load shows the
program's own Vietnamese page with a way to try again (the boot page in the main window, a
retry page in the others) instead of the engine's English error page; and what a window
shows before its page paints at all: the boot page's background, light or dark, never grey."""

import threading

import harness
from atspi import ROLE_PUSH_BUTTON

API = "window.pywebview.api"
UNREACHABLE = "Không kết nối được Mirvale. Kiểm tra Wi-Fi / mạng rồi thử lại."
LIGHT = (0xEE, 0xF1, 0xF8)  # the boot page's background
DARK = (0x0B, 0x0D, 0x16)


def front_page(session, since=0):
    return session.page(lambda r: r.href == session.svc.origin + "/desktop/", since=since)


class LostService(harness.E2ETestCase):
    per_test_session = True

    def nodes(self):
        return [n for d in self.session.a11y.documents() for n in d.walk()]

    def press(self, name):
        button = harness.wait_until(lambda: self.session.a11y.find(
            lambda n: n.role == ROLE_PUSH_BUTTON and n.name == name), 30, "the button " + name)
        x, y, w, h = self.session.a11y.extents(button)
        self.session.x.click(x + w // 2, y + h // 2)

    def test_main_goes_back_to_the_boot_page_and_then_to_the_page_that_failed(self):
        session, svc = self.session, self.svc
        session.launch()
        front = front_page(session)
        # The page leaves a moment after its answer, once the service's pages drop every
        # connection unanswered (the pages' reports go that way too).
        front.eval("setTimeout(function () { location.href = '/desktop/probe.html?from=lost'; }, 1500);"
                   " return null;")
        svc.control(down=True)
        # The boot page, failing for want of the service, with its retry.
        harness.wait_until(lambda: UNREACHABLE in [n.text for n in self.nodes()], 60,
                           "the boot page's message in the main window")
        self.assertNotIn("Connection", session.a11y.page_text())
        since = svc.last_report_seq()
        svc.control(down=False)
        self.press("Thử lại")
        page = session.page(lambda r: "from=lost" in r.href, since=since, timeout=60)
        self.assertEqual(page.href, svc.origin + "/desktop/probe.html?from=lost")

    def test_another_window_shows_a_retry_page_in_place_of_the_page(self):
        session, svc = self.session, self.svc
        session.launch()
        front = front_page(session)
        since = svc.last_report_seq()
        self.assertEqual(front.settle("%s.open_window('probe.html?from=w', 'w')" % API),
                         {"ok": True, "value": True})
        page = session.page(lambda r: "from=w" in r.href, since=since, timeout=30)
        page.eval("setTimeout(function () { location.reload(); }, 1500); return null;")
        svc.control(down=True)

        def retry_page():
            texts = [n.text for n in self.nodes()]
            return UNREACHABLE in texts and texts.count(UNREACHABLE) == 1
        harness.wait_until(retry_page, 60, "the retry page in the window")
        self.assertNotIn("Connection", session.a11y.page_text())
        # The main window still shows its page; the retry loads the window's page again.
        svc.control(down=False)
        since = svc.last_report_seq()
        self.press("Thử lại")
        again = session.page(lambda r: "from=w" in r.href, since=since, timeout=60)
        self.assertEqual(again.href, svc.origin + "/desktop/probe.html?from=w")


class FirstFrame(harness.E2ETestCase):
    """A window whose page has not answered yet shows the boot page's background."""

    per_test_session = True

    def held_window(self, expected):
        session, svc = self.session, self.svc
        release = threading.Event()
        self.addCleanup(release.set)

        def held(h, rest, query, rec):
            release.wait(60)
            h.send(200, "<!doctype html><title>x</title>")
        svc.add_route("/_held/", held)
        app = session.launch()
        front = front_page(session)
        self.assertTrue(front.eval("window.__w = window.open('/_held/page'); return window.__w !== null;"))
        x = session.x

        def popup():
            found = [w for w in x.windows(pid=app.pid) if w != app.main_window]
            return found[0] if found else None
        wid = harness.wait_until(popup, 30, "the popup window")

        def painted():
            # The middle of the window, well below the menu bar.
            shot = x.capture(wid)
            width, height = shot.width, shot.height
            middle = shot.crop(width // 4, height // 3, width // 2, height // 3)
            return middle.count(expected, 2) == middle.width * middle.height
        harness.wait_until(painted, 20, "the popup to show the boot page's background")
        release.set()

    def test_light(self):
        self.held_window(LIGHT)

    def test_dark_desktop(self):
        self.session.start_portal(1)
        self.held_window(DARK)


if __name__ == "__main__":
    harness.main()
