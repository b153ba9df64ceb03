#!/usr/bin/env python3
"""Where links and windows go: popups for the service's window-open requests and its
target="_blank" links, the system for other sites and for mail and phone links, the bridge
on service pages only, the open_window command, the badge and notifications on the session
bus, and the theme setting across a restart.

"The system" is the session's stand-in default handler, which records what it is asked
to open."""

import json
import os
import time
import urllib.parse

import harness

PROBE_TITLE = "Mirvale — Trang thử"


class SystemOpener:
    """What the program handed to the system, as the session's stand-in handler saw it."""

    def __init__(self, session):
        self.session = session

    def opened(self):
        return [args[0] for args in self.session.opened() if args]

    def wait_for(self, url, timeout=20):
        return harness.wait_until(lambda: url in self.opened(), timeout,
                                  "the system to be asked to open %s" % url)


def front_page(session, since=0):
    return session.page(lambda r: r.href == session.svc.origin + "/desktop/", since=since)


def click(opener, selector):
    """Clicks a link in the page that `opener` opened last (window.__w). The opener does
    it, so that its answer is not lost when the click takes the page elsewhere."""
    opener.eval("window.__w.document.querySelector(%s).click(); return null;" % json.dumps(selector))


class Windows(harness.E2ETestCase):
    """One running program; every test starts from its front page."""

    @classmethod
    def prepare(cls):
        cls.opener = SystemOpener(cls.session)
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)

    def open_popup(self, path):
        """window.open of a service page from the front page; answers the popup's page."""
        since = self.svc.last_report_seq()
        self.assertTrue(self.front.eval(
            "window.__w = window.open(%s); return window.__w !== null;" % json.dumps(path)))
        return self.session.page(lambda r: r.href.endswith(path), since=since, timeout=30)

    def close_popup(self):
        """Closes the window of the last open_popup, from its opener."""
        self.front.eval("window.__w.close(); return null;")

    def test_window_open_of_a_service_page_opens_a_popup_the_opener_can_reach(self):
        popup = self.open_popup("/desktop/probe.html?from=opener")
        self.assertEqual(popup.state["bridge"], "object")
        self.assertTrue(popup.state["top"])
        # The opener holds the new window: same origin, so it can read and drive it.
        self.assertEqual(self.front.eval("return window.__w.location.href;"), popup.href)
        self.assertEqual(popup.eval("return window.opener === null;"), False)
        self.front.eval("window.__w.document.title = 'Đổi từ trang mở'; return null;")
        self.wait_until(lambda: self.session.x.windows(name="^Đổi từ trang mở$", pid=self.app.pid),
                        20, "the popup's title to follow its page")
        self.close_popup()

    def test_window_open_of_other_sites_goes_to_the_system_and_gives_no_window(self):
        for url in (self.svc.alt_origin + "/desktop/probe.html?from=popup-other", "mailto:hotro@mirvale.example?subject=x"):
            with self.subTest(url=url):
                self.assertEqual(self.front.eval("return window.open(%s) === null;" % json.dumps(url)), True)
                self.opener.wait_for(url)
        # Schemes the new-window policy does not hand on open nothing at all.
        before = len(self.opener.opened())
        for url in ("sms:+84900000000", "zalo://chat?id=1", "ferrolin://auth?err=x"):
            self.assertEqual(self.front.eval("return window.open(%s) === null;" % json.dumps(url)), True)
        time.sleep(2)
        self.assertEqual(len(self.opener.opened()), before)
        self.assertEqual(self.svc.reports(kind="load", pred=lambda r: "popup-other" in r.href), [])

    def test_target_blank_links_reach_the_new_window_policy(self):
        links = self.open_popup("/desktop/links.html")
        # A service page: a popup of the program.
        since = self.svc.last_report_seq()
        click(self.front, "#blank-service")
        blank = self.session.page(lambda r: "from=blank" in r.href and r.port == self.svc.port,
                                  since=since, timeout=30)
        self.assertEqual(blank.state["bridge"], "object")
        # Another site, and mail and phone links: the system; the page stays.
        other = self.svc.alt_origin + "/desktop/probe.html?from=blank-other"
        click(self.front, "#blank-other")
        self.opener.wait_for(other)
        click(self.front, "#mailto")
        self.opener.wait_for("mailto:hotro@mirvale.example")
        click(self.front, "#tel")
        self.opener.wait_for("tel:+84900000000")
        self.assertEqual(links.eval("return location.href;"), links.href)
        self.assertEqual(self.svc.reports(kind="load", pred=lambda r: "blank-other" in r.href), [])
        self.close_popup()

    def test_other_sites_load_in_place_without_the_bridge(self):
        links = self.open_popup("/desktop/links.html?for=same-other")
        since = self.svc.last_report_seq()
        click(self.front, "#same-other")
        other = self.session.page(lambda r: "from=same-other" in r.href, since=since, timeout=30)
        self.assertEqual(other.port, self.svc.alt_port)
        self.assertEqual(other.state["bridge"], "undefined")
        self.assertEqual(other.state["ready_events"], 0)
        self.assertIsNone(other.state["bridge_marker"])
        self.close_popup()

    def test_frames_of_service_pages_get_no_bridge(self):
        since = self.svc.last_report_seq()
        src = "/desktop/probe.html?frame=same-origin"
        self.front.eval("""
            var f = document.createElement('iframe');
            f.src = %s;
            document.body.appendChild(f);
            return null;""" % json.dumps(src))
        frame = self.session.page(lambda r: r.href.endswith(src), since=since, timeout=30)
        self.assertFalse(frame.state["top"])
        self.assertEqual(frame.state["bridge"], "undefined")
        self.assertEqual(frame.state["ready_events"], 0)
        self.front.eval("document.querySelector('iframe').remove(); return null;")

    def test_dialogs_and_notifications_are_the_web_views_own(self):
        # No script of the program's stands in for them: alert and confirm are the web
        # view's, and a page's request to show notifications is turned down.
        self.assertEqual(self.front.eval("""
            return [String(window.alert).indexOf('[native code]') >= 0,
                    String(window.confirm).indexOf('[native code]') >= 0,
                    await Notification.requestPermission()];"""), [True, True, "denied"])

    def test_the_bridge_table_is_frozen(self):
        page = self.open_popup("/desktop/probe.html?from=frozen")
        result = page.eval("""
            var api = window.pywebview.api;
            var info = api.info;
            try { api.info = function () { return 1; }; } catch (e) {}
            try { api.extra = 1; } catch (e) {}
            try { delete api.notify; } catch (e) {}
            return {frozen: Object.isFrozen(api), same: api.info === info,
                    extra: 'extra' in api, notify: typeof api.notify,
                    app: (await api.info()).app};""")
        self.assertEqual(result, {"frozen": True, "same": True, "extra": False,
                                  "notify": "function", "app": "2.0.0"})
        self.close_popup()

    def test_open_window_opens_a_window_whose_title_follows_its_page(self):
        since = self.svc.last_report_seq()
        answer = self.front.settle("window.pywebview.api.open_window('probe.html?from=w', 'Cửa sổ mới')")
        self.assertEqual(answer, {"ok": True, "value": True})
        page = self.session.page(lambda r: "from=w" in r.href, since=since, timeout=30)
        self.assertEqual(page.href, self.svc.origin + "/desktop/probe.html?from=w")
        self.wait_until(lambda: self.session.x.windows(name="^%s$" % PROBE_TITLE, pid=self.app.pid),
                        20, "a window titled after its page")
        # Other sites go to the system; unknown schemes are refused.
        other = self.svc.alt_origin + "/desktop/?from=open_window"
        self.assertEqual(self.front.settle("window.pywebview.api.open_window(%s, '')" % json.dumps(other)),
                         {"ok": True, "value": True})
        self.opener.wait_for(other)
        self.assertEqual(self.front.settle("window.pywebview.api.open_window('ftp://x.example/', '')"),
                         {"ok": False, "error": "Liên kết này không mở được.", "error_type": "Error"})

    def test_open_external_and_open_path_hand_only_what_is_allowed_to_the_system(self):
        api = "window.pywebview.api"
        self.assertEqual(self.front.settle(api + ".open_external(' https://x.example/a ')"),
                         {"ok": True, "value": True})
        self.opener.wait_for("https://x.example/a")
        for url, error in (("file:///etc/passwd", "Liên kết này không mở được."),
                           ("javascript:alert(1)", "Liên kết này không mở được.")):
            self.assertEqual(self.front.settle("%s.open_external(%s)" % (api, json.dumps(url))),
                             {"ok": False, "error": error, "error_type": "Error"})
        folder = os.path.join(self.session.downloads, "Mirvale")
        self.assertEqual(self.front.settle(api + ".open_path('')"), {"ok": True, "value": True})
        self.assertTrue(os.path.isdir(folder))
        # The handler gets a file URI or, for local files, the path itself.
        self.wait_until(lambda: {"file://" + folder, folder} & set(map(urllib.parse.unquote, self.opener.opened())),
                        20, "the download folder to be opened")
        for path in ("/etc", folder + "/../", "/etc/passwd"):
            self.assertEqual(self.front.settle("%s.open_path(%s)" % (api, json.dumps(path))),
                             {"ok": False, "error": "Chỉ mở được thư mục tải về của Mirvale.",
                              "error_type": "Error"}, path)

    def test_badge_and_notifications_reach_the_session_bus(self):
        monitor = self.session.monitor
        for n, shown in ((3.7, 3), (-5, 0), (250000, 99999), ("'mấy'", 0), (12, 12)):
            with self.subTest(n=n):
                count = len(monitor.badge_updates())
                self.assertEqual(self.front.settle("window.pywebview.api.set_badge(%s)" % n),
                                 {"ok": True, "value": True})
                update = self.wait_until(lambda: monitor.badge_updates()[count:], 20,
                                         "a LauncherEntry update")[0]
                self.assertEqual(update[0], "application://vn.mirvale.Mirvale.desktop")
                self.assertEqual(update[1].get("count-visible"), shown > 0, update)
                if shown:
                    self.assertEqual(update[1].get("count"), shown, update)
        title = "Tin nhắn mới " + "ệ" * 120
        self.front.settle("window.pywebview.api.notify(%s, 'Nội dung')" % json.dumps(title))
        note = self.wait_until(lambda: [n for n in monitor.notifications()
                                        if n[0].startswith("Tin nhắn mới")], 20, "a notification")[0]
        self.assertEqual(note, (title[:100], "Nội dung"))


class PagesOfOtherSites(harness.E2ETestCase):
    """A window that a link took to another site: its page opens windows only at the user's
    click, and no window holds more than ten open popups; the service keeps opening them."""

    BOUND = 10  # the open popups one window may hold
    ATTEMPTS = 30

    @classmethod
    def prepare(cls):
        cls.opener = SystemOpener(cls.session)
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)

    def windows(self):
        return self.session.x.windows(pid=self.app.pid)

    def test_another_sites_page_opens_windows_only_at_a_click_and_at_most_ten(self):
        # A service page in a popup of the front page; a link takes it to another site.
        links = self.svc.alt_origin + "/desktop/links.html?for=foreign"
        since = self.svc.last_report_seq()
        self.assertTrue(self.front.eval(
            "window.__w = window.open('/desktop/probe.html?from=to-foreign'); return window.__w !== null;"))
        self.session.page(lambda r: "from=to-foreign" in r.href, since=since, timeout=30)
        since = self.svc.last_report_seq()
        self.front.eval("window.__w.location.href = %s; return null;" % json.dumps(links))
        foreign = self.session.page(lambda r: r.href == links, since=since, timeout=30)
        self.assertEqual(foreign.port, self.svc.alt_port)
        shown = self.wait_until(lambda: self.session.x.windows(name="^Mirvale — Liên kết$", pid=self.app.pid),
                                20, "the popup titled after the other site's page")[0]
        before = self.windows()
        handed_over = len(self.opener.opened())

        # From script alone: no window and nothing for the system, whatever is asked.
        opened = foreign.eval("""
            var n = 0;
            for (var i = 0; i < %d; i++) {
              if (window.open('about:blank')) n++;
              if (window.open(%s)) n++;
              if (window.open('https://x.example/from-foreign')) n++;
            }
            document.getElementById('blank-service').click();
            document.getElementById('blank-other').click();
            return n;""" % (self.ATTEMPTS, json.dumps(self.svc.origin + "/desktop/probe.html?from=foreign-pop")))
        self.assertEqual(opened, 0)
        time.sleep(2)
        self.assertEqual(self.windows(), before)
        self.assertEqual(len(self.opener.opened()), handed_over)
        self.assertEqual(self.svc.reports(kind="load", pred=lambda r: "from=foreign-pop" in r.href
                                          or "from=blank" in r.href), [])

        # A click of the user's own: windows, but no more than the bound.
        foreign.eval("""
            var b = document.createElement('button');
            b.id = 'many';
            b.textContent = 'many';
            b.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:9';
            b.onclick = function () {
              var n = 0;
              for (var i = 0; i < %d; i++) if (window.open('about:blank')) n++;
              window.__opened = n;
            };
            document.body.appendChild(b);
            return null;""" % self.ATTEMPTS)
        x, y, width, height = self.session.x.geometry(shown)
        self.session.x.click(x + width // 2, y + height // 2)
        self.assertEqual(self.wait_until(lambda: foreign.eval("return window.__opened;"), 20,
                                         "the click to open windows"), self.BOUND)
        self.wait_until(lambda: len(self.windows()) == len(before) + self.BOUND, 20,
                        "the popups to show")

        # The service's own page goes on opening windows from script.
        since = self.svc.last_report_seq()
        self.assertTrue(self.front.eval(
            "window.__s = window.open('/desktop/probe.html?from=still'); return window.__s !== null;"))
        self.session.page(lambda r: "from=still" in r.href, since=since, timeout=30)
        self.front.eval("window.__s.close(); window.__w.close(); return null;")


class Theme(harness.E2ETestCase):
    """settings_set changes the theme of the open windows and the next start keeps it."""

    per_test_session = True

    def dark(self, page):
        return page.eval("return matchMedia('(prefers-color-scheme: dark)').matches;")

    def test_theme_survives_a_restart(self):
        session = self.session
        app = session.launch()
        page = front_page(session)
        self.assertFalse(self.dark(page))
        answer = page.settle("window.pywebview.api.settings_set({theme: 'dark'})")
        self.assertEqual(answer["value"]["theme"], "dark", answer)
        self.wait_until(lambda: self.dark(page), 20, "the page to see the dark theme")
        with open(session.settings_file, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["theme"], "dark")
        self.assertEqual(page.settle("window.pywebview.api.settings_set({theme: 'Dark'})"),
                         {"ok": False, "error": "Giao diện không hợp lệ.", "error_type": "Error"})
        session.x.key(app.main_window, "ctrl+q")
        self.assertEqual(app.wait_exit(30), 0, app.stderr())

        since = self.svc.last_report_seq()
        session.launch()
        again = front_page(session, since=since)
        self.assertEqual(again.settle("window.pywebview.api.settings_get()")["value"]["theme"], "dark")
        self.assertTrue(self.dark(again))


if __name__ == "__main__":
    harness.main()
