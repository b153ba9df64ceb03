#!/usr/bin/env python3
"""Google sign-in by deep link: a cold start with a ferrolin link goes through the boot page
to the sign-in completion, a second launch with a link brings the running main window there
at once, a service page that follows a ferrolin link stays where it is, and Google's sign-in
pages go to the system browser while the main window's sign-in message changes."""

import json
import time

import harness
from test_navigation import SystemOpener, front_page

CODE = "0123456789abcdef0123456789abcdef"
NOTICE = ("Đã mở trang đăng nhập Google trong trình duyệt. Đăng nhập xong, Mirvale sẽ tự vào "
          "tài khoản.")
# "Hết hạn!" as the service's failure page receives it.
EXPIRED_GM = "H%E1%BA%BFt%20h%E1%BA%A1n%21"
# Long enough for the main window to move if a frame's link could move it.
QUIET_SECONDS = 3


class ColdStart(harness.E2ETestCase):
    per_test_session = True

    def test_link_that_launches_the_program_ends_on_the_completion_page(self):
        svc = self.svc
        self.session.launch("ferrolin://auth?code=" + CODE)
        done = svc.origin + "/api.php?applogin=%s&desk=1" % CODE
        page = self.session.page(lambda r: r.href == done, timeout=60)
        self.assertEqual(page.state["bridge"], "object")
        # Through the boot page: the server check first, and never the front page.
        probes = svc.requests(path="/desktop/version.json")
        completions = svc.requests(path="/api.php")
        self.assertEqual(len(completions), 1)
        self.assertTrue(probes and probes[0].seq < completions[0].seq)
        self.assertEqual(svc.requests(path="/desktop/"), [])
        # The boot page replaced itself.
        self.assertEqual(page.state["history_length"], 1)

    def test_invalid_code_in_the_launch_link_ends_on_the_failure_page(self):
        self.session.launch("ferrolin://auth?code=" + CODE.upper())
        gm = self.session.page(lambda r: "glogin=err" in r.href, timeout=60)
        self.assertTrue(gm.href.startswith(self.svc.origin + "/desktop/?glogin=err&gm=M%C3%A3%20%C4%91"),
                        gm.href)


    def test_several_launch_links_are_all_handled_in_order(self):
        # Links that come before the program is set up wait for it, and are then handled
        # each in turn, in the order they came: the last one decides where "main" ends.
        svc = self.svc
        self.session.launch("ferrolin://auth?code=" + CODE, "ferrolin://auth?err=hai",
                            "ferrolin://auth?err=ba")
        page = self.session.page(lambda r: "gm=ba" in r.href, timeout=60)
        self.assertEqual(page.href, svc.origin + "/desktop/?glogin=err&gm=ba")
        time.sleep(QUIET_SECONDS)
        self.assertEqual(svc.requests(path="/api.php"), [], "the first link's target came last")
        self.assertEqual([r.q("gm") for r in svc.requests(path="/desktop/") if r.q("gm")], ["ba"])


class RunningProgram(harness.E2ETestCase):
    @classmethod
    def prepare(cls):
        cls.opener = SystemOpener(cls.session)
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)

    def main_page(self, pred, since):
        return self.session.page(pred, since=since, timeout=30)

    def test_second_launch_brings_the_main_window_to_the_failure_page_at_once(self):
        svc = self.svc
        x = self.session.x
        x.close_request(self.app.main_window)
        self.wait_until(lambda: not x.is_visible(self.app.main_window), 20, "the main window to hide")
        since, seq = svc.last_report_seq(), svc.last_seq()
        second = self.session.second_launch("ferrolin://auth?err=H%E1%BA%BFt+h%E1%BA%A1n%21")
        self.assertEqual(second.popen.returncode, 0, second.stderr())
        page = self.main_page(lambda r: "glogin=err" in r.href, since)
        self.assertEqual(page.href, svc.origin + "/desktop/?glogin=err&gm=" + EXPIRED_GM)
        self.wait_until(lambda: x.is_visible(self.app.main_window), 20, "the main window to show")
        # At once: no server check, no boot page.
        self.assertEqual(svc.requests(path="/desktop/version.json", since=seq), [])
        self.__class__.front = page

    def test_a_second_launch_hands_over_before_it_opens_a_display(self):
        # It learns from the session bus that the program runs before anything else, so it
        # needs no display of its own: with none to open it still hands its link over.
        since, seq = self.svc.last_report_seq(), self.svc.last_seq()
        second = self.session.second_launch("ferrolin://auth?err=kh%C3%B4ng+m%C3%A0n+h%C3%ACnh",
                                            env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        self.assertEqual(second.popen.returncode, 0, second.stderr())
        page = self.main_page(lambda r: "glogin=err" in r.href and "gm=kh" in r.href, since)
        self.assertEqual(page.href, self.svc.origin + "/desktop/?glogin=err&gm=kh%C3%B4ng%20m%C3%A0n%20h%C3%ACnh")
        self.assertEqual(self.svc.requests(path="/desktop/version.json", since=seq), [])
        self.__class__.front = page

    def test_a_service_page_following_a_ferrolin_link_stays_and_the_sign_in_is_handled(self):
        since = self.svc.last_report_seq()
        self.assertTrue(self.front.eval(
            "window.__w = window.open('/desktop/links.html?for=deep'); return window.__w !== null;"))
        links = self.session.page(lambda r: "for=deep" in r.href, since=since, timeout=30)
        since, seq = self.svc.last_report_seq(), self.svc.last_seq()
        self.front.eval("window.__w.document.querySelector('#deep').click(); return null;")
        # The link's own page stays; the main window goes to the failure page.
        page = self.main_page(lambda r: "glogin=err" in r.href and "th%E1%BB%AD" in r.href, since)
        self.assertEqual(page.href, self.svc.origin + "/desktop/?glogin=err&gm=th%E1%BB%AD")
        # Its window still shows it. (The page itself cannot say: the link stopped the
        # requests under way in it, as any link it follows does, its report channel too.)
        self.assertTrue(self.session.x.windows(name="^Mirvale — Liên kết$"), "the link's page left")
        self.assertEqual(self.svc.requests(path="/desktop/links.html", since=seq), [])
        self.__class__.front = page

    def test_a_frame_following_a_ferrolin_link_is_ignored_and_the_top_page_is_not(self):
        svc = self.svc
        seq = svc.last_seq()
        # Frames of another site and of the service itself, inside the main window's page.
        frames = []
        for origin, mark in ((svc.alt_origin, "deep-other"), ("", "deep-own")):
            since = svc.last_report_seq()
            self.front.eval(
                "var f = document.createElement('iframe'); f.src = %s; document.body.appendChild(f);"
                " return null;" % json.dumps(origin + "/desktop/links.html?for=" + mark))
            frames.append(self.session.page(lambda r, m=mark: "for=" + m in r.href, since=since, timeout=30))
        # Later than the answer, which the link would otherwise cut off like any link does
        # to a request under way.
        for frame in frames:
            frame.eval("setTimeout(function () { document.querySelector('#deep').click(); }, 100);"
                       " setTimeout(function () { location.href = 'ferrolin://auth?err=kh%C3%B3a'; }, 300);"
                       " return null;")
        time.sleep(QUIET_SECONDS)
        self.assertEqual([r.path for r in svc.requests(since=seq) if r.q("glogin")], [],
                         "a frame's sign-in link moved the main window")
        # The same link followed by the page itself is honoured, straight away.
        since = svc.last_report_seq()
        self.front.eval("setTimeout(function () { location.href = 'ferrolin://auth?err=t%E1%BB%B1'; }, 100);"
                        " return null;")
        page = self.main_page(lambda r: "glogin=err" in r.href, since)
        self.assertEqual(page.href, svc.origin + "/desktop/?glogin=err&gm=t%E1%BB%B1")
        self.assertEqual(svc.requests(path="/desktop/version.json", since=seq), [], "through the boot page")
        self.__class__.front = page

    def test_google_sign_in_goes_to_the_system_and_the_main_window_says_so(self):
        # A sign-in link while the main window shows a service page: straight to the
        # completion page, which carries the sign-in button and message the notice changes.
        since, seq = self.svc.last_report_seq(), self.svc.last_seq()
        self.assertEqual(self.session.second_launch("ferrolin://auth/?code=" + CODE).popen.returncode, 0)
        main = self.main_page(lambda r: "/api.php" in r.href, since)
        self.assertEqual(main.href, self.svc.origin + "/api.php?applogin=%s&desk=1" % CODE)
        self.assertEqual(self.svc.requests(path="/desktop/version.json", since=seq), [])
        self.__class__.front = main
        self.assertTrue(main.eval("return document.getElementById('lgg').disabled;"))
        since = self.svc.last_report_seq()
        self.assertTrue(main.eval("return window.open('/desktop/probe.html?from=google') !== null;"))
        popup = self.session.page(lambda r: "from=google" in r.href, since=since, timeout=30)
        signin = "https://accounts.google.com/o/oauth2/v2/auth?client_id=mirvale&state=1"
        popup.eval("location.href = %s; return null;" % json.dumps(signin))
        self.opener.wait_for(signin)
        self.wait_until(lambda: main.eval("return document.getElementById('lgm').textContent;") == NOTICE,
                        20, "the main window's sign-in message")
        self.assertEqual(main.eval("""
            var b = document.getElementById('lgg'), m = document.getElementById('lgm');
            return [b.disabled, m.classList.contains('ok')];"""), [False, True])
        # The popup stayed on its page.
        self.assertEqual(popup.eval("return location.href;"), popup.href)


if __name__ == "__main__":
    harness.main()
