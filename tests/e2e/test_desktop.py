#!/usr/bin/env python3
"""The program among the desktop's services: notifications with and without a notification
service on the bus (and the desktop entry they carry), the "auto" theme following the
Settings portal's colour scheme at start and while running (a forced theme winning over
it), and the languages that pages and servers are told, from the locale."""

import json
import os
import time

import harness
import standins

API = "window.pywebview.api"
APP_ID = "vn.mirvale.Mirvale"


def front_page(session, since=0):
    return session.page(lambda r: r.href == session.svc.origin + "/desktop/", since=since)


def dark(page):
    return page.eval("return matchMedia('(prefers-color-scheme: dark)').matches;")


def write_settings(session, theme):
    os.makedirs(os.path.dirname(session.settings_file), exist_ok=True)
    with open(session.settings_file, "w", encoding="utf-8") as f:
        json.dump({"theme": theme, "dl_dir": ""}, f)


class Notifications(harness.E2ETestCase):
    per_test_session = True

    def test_notify_needs_a_notification_service(self):
        session, monitor = self.session, self.session.monitor
        session.launch()
        page = front_page(session)

        self.assertEqual(page.settle("%s.notify('Tiêu đề', 'Nội dung')" % API), {"ok": True, "value": True})
        call = self.wait_until(lambda: monitor.messages("Notify"), 20, "the Notify call")[0]
        app_name, replaces, icon, summary, body, actions, hints, timeout = call.args
        self.assertEqual((summary, body, actions), ("Tiêu đề", "Nội dung", []))
        # The icon is the icon theme's one, named after the application.
        self.assertEqual(icon, APP_ID)
        # The desktop entry is the only hint: the desktop shows the program's name and icon.
        self.assertEqual(hints, {"desktop-entry": APP_ID})

        # Nothing on the bus can show a notification any more.
        session.notifications.stop()
        self.wait_until(lambda: not page.settle("%s.notify('a', 'b')" % API)["ok"], 20,
                        "notify to fail once the service has left the bus")
        count = len(monitor.messages("Notify"))
        self.assertEqual(page.settle("%s.notify('a', 'b')" % API),
                         {"ok": False, "error_type": "Error",
                          "error": "Không hiện được thông báo: no notification service on the session bus"})
        # Nothing was sent to a service that is not there.
        time.sleep(0.5)
        self.assertEqual(len(monitor.messages("Notify")), count)

        # The finished-download notification stays silent: the download still succeeds.
        url = session.svc.origin + "/files/im-lang.txt?size=10"
        rid = page.settle("%s.download(%s, '', '')" % (API, json.dumps(url)))["value"]
        record = self.wait_until(
            lambda: [r for r in page.settle("%s.dl_status()" % API)["value"]
                     if r["id"] == rid and r["state"] != "run"], 30, "the download to end")[0]
        self.assertEqual((record["state"], record["err"]), ("done", ""), record)

        # A service that the bus starts on demand counts as there.
        standins.make_notifications_activatable(session.env, session.data)
        self.wait_until(lambda: page.settle("%s.notify('c', 'd')" % API)["ok"], 20,
                        "notify to succeed with an activatable service")
        self.wait_until(lambda: [m for m in monitor.messages("Notify")[count:] if m.args[3] == "c"], 20,
                        "the Notify call to the started service")


class Appearance(harness.E2ETestCase):
    """The colour scheme of the desktop, from a stand-in Settings portal."""

    per_test_session = True

    def follows_the_portal(self, read_one):
        session = self.session
        portal = session.start_portal(1, read_one=read_one)
        session.launch()
        page = front_page(session)
        self.wait_until(lambda: dark(page), 20, "the page to start dark, as the desktop is")
        # The page hears each change too (the list is kept, so its listener lives on).
        page.eval("window.__schemes = []; window.__scheme = matchMedia('(prefers-color-scheme: dark)');"
                  "window.__scheme.addEventListener('change', function (e) { window.__schemes.push(e.matches); });"
                  "return null;")
        heard = []
        for value, expect in ((2, False), (1, True), (0, False)):
            portal.set_color_scheme(value)
            self.wait_until(lambda: dark(page) == expect, 20, "the page to follow color-scheme %d" % value)
            # Pages hear of a change when they next render; wait for it before the next one.
            heard.append(expect)
            self.wait_until(lambda: page.eval("return window.__schemes;") == heard, 20,
                            "the page's change event for color-scheme %d" % value)

    def test_auto_follows_the_desktop_at_start_and_while_running(self):
        self.follows_the_portal(read_one=True)

    def test_a_portal_without_read_one_is_read_too(self):
        self.follows_the_portal(read_one=False)

    def test_a_forced_theme_wins_over_the_desktop(self):
        session = self.session
        write_settings(session, "light")
        portal = session.start_portal(1)
        session.launch()
        page = front_page(session)

        def settle_theme(theme):
            answer = page.settle("%s.settings_set({theme: %s})" % (API, json.dumps(theme)))
            self.assertEqual(answer["value"]["theme"], theme, answer)

        # A forced light stays light on a dark desktop; a moment later it still is.
        self.assertFalse(dark(page))
        time.sleep(1)
        self.assertFalse(dark(page))
        settle_theme("auto")
        self.wait_until(lambda: dark(page), 20, "auto to take the desktop's dark scheme")

        # A change of the desktop while a theme is forced changes nothing until "auto".
        settle_theme("dark")
        portal.set_color_scheme(2)
        time.sleep(1)
        self.assertTrue(dark(page))
        settle_theme("auto")
        self.wait_until(lambda: not dark(page), 20, "auto to take the desktop's new light scheme")


class Languages(harness.E2ETestCase):
    """Accept-Language and navigator.languages follow the locale; a locale that names no
    language gives Vietnamese, never a non-tag such as "C"."""

    per_test_session = True

    def test_languages_from_the_locale(self):
        session = self.session
        cases = (
            ({"LANG": "C"}, "vi"),
            ({"LANG": "C.UTF-8", "LC_ALL": "POSIX"}, "vi"),
            ({"LANG": "en_US.UTF-8"}, "en-US"),
            ({"LANG": "C", "LANGUAGE": "vi_VN:en"}, "vi-VN"),
        )
        for env, first in cases:
            with self.subTest(env=env):
                since_request = session.svc.last_seq()
                since = session.svc.last_report_seq()
                app = session.launch(env=env)
                try:
                    page = front_page(session, since=since)
                    self.assertEqual(page.eval("return navigator.language;"), first)
                    loaded = session.svc.requests(path="/desktop/", since=since_request)
                    self.assertTrue(loaded)
                    header = loaded[-1].headers.get("accept-language", "")
                    self.assertEqual(header.split(",")[0].split(";")[0].strip(), first, header)
                    self.assertNotRegex(header, r"(^|[ ,])(C|POSIX)([;,]|$)")
                finally:
                    # The next case needs a first instance of its own.
                    app.stop()


if __name__ == "__main__":
    harness.main()
