#!/usr/bin/env python3
"""The main road: start, boot page, service page, refusals, hiding and raising the main
window, and the window state kept across a Quit."""

import json
import os
import re
import time
import urllib.parse

import harness
from atspi import ROLE_PUSH_BUTTON

USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
              "(KHTML, like Gecko) Version/18.0 Safari/605.1.15 "
              "MirvaleDesktop/2.0.0 FerrolinApp/2.0.0")
FRONT_TITLE = "Mirvale — Trang chính"
ERROR_RED = (0xE5, 0x48, 0x4D)  # the boot page's error colour
SPINNER = (0x5E, 0x5C, 0xE6)  # the spinner's turning quarter
VERSION_PATH = "/desktop/version.json"
BUSY_503 = "Máy chủ Mirvale đang bận (mã 503). Thử lại sau ít phút."
UNREACHABLE = "Không kết nối được Mirvale. Kiểm tra Wi-Fi / mạng rồi thử lại."
TOO_SLOW = "Máy chủ Mirvale phản hồi quá lâu. Kiểm tra mạng rồi thử lại."
SIGN_IN_CODE = "0123456789abcdef0123456789abcdef"


def os_name():
    """The system's name as the program reports it: NAME and VERSION_ID of os-release."""
    fields = {}
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            key, eq, value = line.strip().partition("=")
            if eq:
                fields[key] = value.strip().strip('"')
    return "%s %s" % (fields["NAME"], fields["VERSION_ID"])


def front_page(session, since=0, timeout=60):
    origin = session.svc.origin
    return session.page(lambda r: r.href == origin + "/desktop/", timeout=timeout, since=since)


class BootPage(harness.E2ETestCase):
    """What the boot page shows; each test starts the program afresh.

    The boot page is read through the accessibility bus. WebKitGTK publishes its heading,
    its tagline, its version line, its message (a live region of its own) and, while they
    show, its countdown (a timer) and its two buttons. How the status row looks is checked
    on the screen, between the tagline and the version line: the error colour shows only in
    the error state, and the countdown changes the row from second to second; the attempts
    are seen in the service's log."""

    per_test_session = True

    def nodes(self):
        """All accessible objects of the pages now shown."""
        return [n for d in self.session.a11y.documents() for n in d.walk()]

    def buttons(self, nodes=None):
        return {n.name for n in (self.nodes() if nodes is None else nodes)
                if n.role == ROLE_PUSH_BUTTON}

    def wait_buttons(self, expected, timeout=40):
        harness.wait_until(lambda: self.buttons() == expected, timeout,
                           "the boot page's buttons to be %s" % sorted(expected), interval=0.2)

    def row_box(self, nodes=None):
        """The status row's box in the main window (between the tagline and the version
        line), found through the accessibility bus."""
        nodes = self.nodes() if nodes is None else nodes
        tagline = next((n for n in nodes if n.text == "Trợ lý cho studio & nhiếp ảnh gia"), None)
        version = next((n for n in nodes if n.text.startswith("Mirvale 2.0.0")), None)
        self.assertIsNotNone(tagline, "the boot page's tagline is not published")
        self.assertIsNotNone(version, "the boot page's version line is not published")
        a11y = self.session.a11y
        tx, ty, tw, th = a11y.extents(tagline)
        _, vy, _, _ = a11y.extents(version)
        wx, wy, _, _ = self.session.x.geometry(self.session.apps[-1].main_window)
        return tx - wx, ty + th - wy, tw, vy - ty - th

    def message_row(self, nodes=None, box=None):
        """The pixels of the status row."""
        box = box or self.row_box(nodes)
        return self.session.x.capture(self.session.apps[-1].main_window).crop(*box)

    def row_state(self, box):
        """"error" (the message in the error colour), "connecting" (the spinner and no
        error colour) or "other" (a capture can catch the window between two paints)."""
        row = self.message_row(box=box)
        if row.count(ERROR_RED) > 100:
            return "error"
        if row.count(SPINNER, 20) > 5:
            return "connecting"
        return "other"

    def wait_row(self, box, state, timeout):
        harness.wait_until(lambda: self.row_state(box) == state, timeout,
                           "the status row to show the %s state" % state, interval=0.2)

    def reference_rows(self, page, message, box):
        """The status row as the boot page draws `message` with each countdown value,
        drawn in the main window by the service's copy of the boot page: {pixels: n}."""
        rows = {}
        for n in range(10, 0, -1):
            since = self.svc.last_report_seq()
            query = urllib.parse.urlencode({"fail": message, "os": os_name(), "n": n})
            # Navigate a moment later, so that the answer leaves the page before it goes.
            page.eval("setTimeout(function () { location.href = %s; }, 200); return null;"
                      % json.dumps("/_boot/index.html?" + query))
            page = self.session.page(lambda r: "n=%d" % n in r.href and "/_boot/" in r.href,
                                     since=since, timeout=30)
            last = []

            # The page reports its load before the window shows it (a slower program, the
            # sanitizer build's, shows the last page's row a while longer): the row counts once
            # it is steady and is not one of the rows already taken.
            def steady():
                last.append(self.message_row(box=box).data)
                return len(last) > 1 and last[-1] == last[-2] and last[-1] not in rows and last[-1]
            rows[harness.wait_until(steady, 20, "the reference row for %d" % n)] = n
        return rows

    def test_connects_then_replaces_itself_with_the_front_page(self):
        svc = self.svc
        # A slow probe keeps the boot page on screen long enough to be read (the check
        # gives up after twelve seconds).
        svc.control(version_delay=10)
        self.session.launch()
        svc.wait_for_request(30, path=VERSION_PATH)

        def with_version_line():
            nodes = self.nodes()
            return nodes if any(n.text.startswith("Mirvale 2.0.0") for n in nodes) else None
        nodes = harness.wait_until(with_version_line, 9, "the version line")
        self.assertIn("Mirvale 2.0.0 · " + os_name(), [n.text for n in nodes])
        self.assertEqual(self.buttons(nodes), set(), "the action row is hidden while connecting")
        self.wait_row(self.row_box(nodes), "connecting", 5)
        self.assertEqual(len(svc.requests(path="/desktop/")), 0, "the probe was not held")

        page = front_page(self.session)
        self.assertEqual(page.state["title"], FRONT_TITLE)
        self.assertEqual(page.state["bridge"], "object")
        self.assertEqual(page.state["ready_events"], 1)
        # The boot page replaced itself: nothing to go back to.
        self.assertEqual(page.state["history_length"], 1)

        probes = svc.requests(path=VERSION_PATH)
        fronts = svc.requests(path="/desktop/")
        self.assertEqual(len(probes), 1)
        self.assertEqual(len(fronts), 1)
        self.assertLess(probes[0].seq, fronts[0].seq)
        for req in (probes[0], fronts[0]):
            self.assertEqual(req.headers.get("user-agent"), USER_AGENT, req.path)
        self.assertEqual(probes[0].headers.get("accept"), "*/*")

        # Going back does not reach the boot page (which would load /desktop/ again).
        before = svc.last_seq()
        page.eval("history.back(); return null;")
        time.sleep(3)
        self.assertEqual(page.eval("return location.href;"), svc.origin + "/desktop/")
        self.assertEqual(svc.requests(path="/desktop/", since=before), [])
        self.assertEqual(svc.requests(path=VERSION_PATH, since=before), [])

    def countdown_then_attempt(self, first):
        """After the failed attempt `first`: the error state shows; the service answers
        again; the next attempt comes when the countdown has run out, and succeeds."""
        svc = self.svc
        self.wait_buttons({"Thử lại", "Mở trên trình duyệt"})
        box = self.row_box()

        def error_row(unlike=None):
            row = self.message_row(box=box)
            return row.count(ERROR_RED) > 100 and row.data != unlike and row.data
        first_row = harness.wait_until(error_row, 5, "the error text")
        harness.wait_until(lambda: error_row(first_row), 5, "the countdown to move")
        svc.control(version_status=200, down=False)
        second = svc.wait_for_request(30, path=VERSION_PATH, since=first.seq)
        self.assertIsNotNone(second, "no new attempt after the countdown")
        # The new attempt waits for the whole countdown (ten seconds after the failure).
        self.assertGreaterEqual(second.time - first.time, 9.0)
        front_page(self.session)

    def test_error_texts_and_countdown_read_off_the_screen(self):
        """The row shows exactly the check's error text and " Tự thử lại sau ", n,
        " giây." with n going down: every frame of the program's row equals the service's
        copy of the boot page drawing that text with some n."""
        svc = self.svc
        cases = [
            ("busy", BUSY_503, lambda: svc.control(version_status=503)),
            ("unreachable", UNREACHABLE, svc.refuse),
            ("too slow", TOO_SLOW, lambda: svc.control(version_hang=True)),
        ]
        for label, message, break_service in cases:
            with self.subTest(label):
                break_service()
                app = self.session.launch()
                try:
                    self.check_error_rows(message)
                finally:
                    app.stop()
                    svc.accept()
                    svc.control(version_status=200, version_hang=False)

    def check_error_rows(self, message):
        svc = self.svc
        self.wait_buttons({"Thử lại", "Mở trên trình duyệt"}, timeout=60)
        box = self.row_box()
        frames = []
        # Four frames of the countdown, watched for at most 15 s: a slower program (the
        # sanitizer build) may leave a second out now and then.
        deadline = time.monotonic() + 15
        while len(frames) < 4 and time.monotonic() < deadline:
            row = self.message_row(box=box)
            if row.count(ERROR_RED) and (not frames or frames[-1] != row.data):
                frames.append(row.data)
            time.sleep(0.3)
        svc.accept()
        svc.control(version_status=200, version_hang=False)
        page = front_page(self.session, since=svc.last_report_seq())
        reference = self.reference_rows(page, message, box)
        self.assertEqual(len(set(reference)), 10, "each value draws its own row")
        numbers = [reference.get(f) for f in frames]
        self.assertNotIn(None, numbers, "a frame shows another text than expected")
        self.assertGreaterEqual(len(numbers), 3, numbers)
        # Within one countdown the number goes down; a new one starts again at 10.
        for a, b in zip(numbers, numbers[1:]):
            self.assertTrue(b < a or b == 10, "the countdown went from %d to %d" % (a, b))

    def test_a_screen_reader_reads_the_failure_and_is_not_told_the_countdown(self):
        """The failure's text is a text of its own, in a polite live region that holds
        nothing else (a screen reader announces it when it appears); the countdown beside
        it is a timer outside any live region, so its changes every second are not
        announced, while the text of the live region stays as it is."""
        session, svc = self.session, self.svc
        a11y = session.a11y
        svc.control(version_status=503)
        session.launch()
        self.wait_buttons({"Thử lại", "Mở trên trình duyệt"}, timeout=60)
        countdown = re.compile(r"\s*Tự thử lại sau (\d+) giây\.")

        def read():
            nodes = self.nodes()
            message = next((n for n in nodes if n.text == BUSY_503), None)
            timer = next((n for n in nodes if countdown.fullmatch(n.text)), None)
            return (message, timer) if message and timer else None
        message, timer = harness.wait_until(read, 10, "the failure's text and the countdown")
        self.assertEqual(a11y.attributes(message).get("live"), "polite")
        self.assertNotIn(a11y.attributes(timer).get("container-live", "off"), ("polite", "assertive"))
        self.assertNotIn(a11y.attributes(timer).get("live", "off"), ("polite", "assertive"))
        # Nothing else of the page sits in a live region.
        live = [n.text or n.name for n in self.nodes()
                if a11y.attributes(n).get("container-live", "off") != "off"]
        self.assertEqual(live, [BUSY_503])

        # The seconds go by in the timer; the live region keeps its one text.
        seen = {countdown.fullmatch(timer.text).group(1)}

        def ticked():
            now = read()
            if now and now[0].path == message.path:
                seen.add(countdown.fullmatch(now[1].text).group(1))
            return len(seen) >= 3
        harness.wait_until(ticked, 8, "three seconds of the countdown")
        self.assertEqual(a11y.node(message.bus, message.path).text, BUSY_503)

    def test_busy_service_counts_down_and_tries_again(self):
        self.svc.control(version_status=503)
        self.session.launch()
        first = self.svc.wait_for_request(30, path=VERSION_PATH)
        self.countdown_then_attempt(first)

    def test_unreachable_service_counts_down_and_tries_again(self):
        svc = self.svc
        svc.refuse()
        self.session.launch()
        # With the port closed the attempts leave no trace in the log: once the error
        # shows, open it again but drop every connection, so that the next attempt is
        # seen and fails the same way.
        self.wait_buttons({"Thử lại", "Mở trên trình duyệt"})
        svc.control(down=True)
        svc.accept()
        first = svc.wait_for_request(30, path=VERSION_PATH)
        self.countdown_then_attempt(first)

    def test_retry_button_starts_an_attempt_at_once(self):
        svc = self.svc
        svc.control(version_status=503)
        self.session.launch()
        first = svc.wait_for_request(30, path=VERSION_PATH)
        self.wait_buttons({"Thử lại", "Mở trên trình duyệt"})
        # The next attempt is held, so that its connecting state can be seen.
        svc.control(version_status=200, version_delay=10)
        button = self.session.a11y.find(
            lambda n: n.role == ROLE_PUSH_BUTTON and n.name == "Thử lại")
        x, y, w, h = self.session.a11y.extents(button)
        self.session.x.click(x + w // 2, y + h // 2)
        second = svc.wait_for_request(30, path=VERSION_PATH, since=first.seq)
        self.assertIsNotNone(second, "the retry button started no attempt")
        # Before the countdown could have run out on its own.
        self.assertLess(second.time - first.time, 9.0)
        self.wait_buttons(set(), timeout=9)
        self.wait_row(self.row_box(), "connecting", 5)
        front_page(self.session)

    def test_sign_in_link_starts_a_second_attempt_through_the_boot_hook(self):
        """A sign-in link while the boot page's first attempt still waits for the service:
        the program stores the target and calls the page's hook, which starts a second
        attempt at once instead of waiting for the first to give up."""
        svc = self.svc
        svc.control(version_hang=True)
        self.session.launch()
        first = svc.wait_for_request(30, path=VERSION_PATH)
        svc.control(version_hang=False)
        second_launch = self.session.second_launch("ferrolin://auth?code=" + SIGN_IN_CODE)
        self.assertEqual(second_launch.popen.returncode, 0, second_launch.stderr())
        second = svc.wait_for_request(40, path=VERSION_PATH, since=first.seq)
        self.assertIsNotNone(second, "no second attempt")
        # Without the hook the next attempt comes only after the first has given up
        # (twelve seconds) and counted down (ten more).
        self.assertLess(second.time - first.time, 12.0)
        done = svc.origin + "/api.php?applogin=%s&desk=1" % SIGN_IN_CODE
        page = self.session.page(lambda r: r.href == done, timeout=30)
        self.assertEqual(page.state["history_length"], 1)
        self.assertEqual(svc.requests(path="/desktop/"), [])

    def test_online_event_and_hook_start_an_attempt_at_once(self):
        """The boot page (the service's copy of ui/index.html, over a stand-in IPC object
        that lists its calls) in the program's web view: the browser's "online" event on
        the window and the hook each start an attempt there and then, both while the page
        counts down after a failure and while an attempt still waits for its answer."""
        self.session.launch()
        page = front_page(self.session)
        triggers = [("online", "window.dispatchEvent(new Event('online'))"),
                    ("hook", "window.__mvBoot()")]
        states = [("waiting", {"fail": BUSY_503}, "!document.getElementById('act').hidden"),
                  ("running", {"hold": "1"}, "document.getElementById('act').hidden")]
        for trigger, fire in triggers:
            for state, query, settled in states:
                with self.subTest(trigger=trigger, state=state):
                    case = "%s-%s" % (trigger, state)
                    since = self.svc.last_report_seq()
                    url = "/_boot/index.html?" + urllib.parse.urlencode(dict(query, case=case))
                    page.eval("setTimeout(function () { location.href = %s; }, 200); return null;"
                              % json.dumps(url))
                    page = self.session.page(lambda r: "case=" + case in r.href, since=since,
                                             timeout=30)
                    after = page.eval("""
                        var el = function (id) { return document.getElementById(id); };
                        var checks = function () {
                            return window.__mvBootCalls.filter(function (c) {
                                return c === 'check_server'; }).length; };
                        await agent.waitFor(function () { return checks() === 1 && (%s); }, 10000);
                        %s;
                        // The attempt starts in the trigger's own turn.
                        return [checks(), el('msg').textContent, el('act').hidden];
                    """ % (settled, fire))
                    self.assertEqual(after, [2, "Đang kết nối máy chủ Mirvale…", True])

    def test_browser_button_opens_the_service_in_the_system_browser(self):
        svc = self.svc
        svc.control(version_status=503)
        self.session.launch()
        self.wait_buttons({"Thử lại", "Mở trên trình duyệt"})
        button = self.session.a11y.find(
            lambda n: n.role == ROLE_PUSH_BUTTON and n.name == "Mở trên trình duyệt")
        x, y, w, h = self.session.a11y.extents(button)
        self.session.x.click(x + w // 2, y + h // 2)
        opened = harness.wait_until(self.session.opened, 20, "the system to be asked to open")
        self.assertEqual(opened, [[svc.origin + "/"]])
        # The page stays as it was: still waiting, no new attempt started by the button.
        self.assertEqual(self.buttons(), {"Thử lại", "Mở trên trình duyệt"})


class Refusals(harness.E2ETestCase):
    """Calls that the grants refuse, from pages of the running program."""

    @classmethod
    def prepare(cls):
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)

    def frame(self, origin, tag):
        """Adds an iframe of origin to the front page and returns its page."""
        since = self.svc.last_report_seq()
        src = "%s/desktop/probe.html?frame=%s" % (origin, tag)
        self.front.eval("""
            var f = document.createElement('iframe');
            f.src = %s;
            document.body.appendChild(f);
            return null;""" % json.dumps(src))
        return self.session.page(lambda r: r.href == src, since=since, timeout=30)

    def test_front_page_gets_its_commands_but_not_the_boot_pages(self):
        page = self.front
        info = page.eval("return await window.pywebview.api.info();")
        self.assertEqual(list(info), sorted(info), "info lists its keys in order")
        self.assertEqual(set(info), {"app", "arch", "dl_dir", "engine", "ext_login", "os",
                                     "os_name", "webview"})
        self.assertEqual((info["app"], info["os"], info["engine"], info["ext_login"]),
                         ("2.0.0", "linux", "webkitgtk", True))
        self.assertEqual(info["os_name"], os_name())
        self.assertRegex(info["webview"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(info["dl_dir"], os.path.join(self.session.downloads, "Mirvale"))
        self.assertEqual(page.eval("return window.pywebview.platform;"), "webkitgtk")
        for command in ("check_server", "boot_target", "Info", "info ", "plugin:event|listen"):
            with self.subTest(command=command):
                self.assertEqual(
                    page.settle("window.__MVN_IPC__.invoke(%s, {})" % json.dumps(command)),
                    {"ok": False, "error": "Command %s not allowed by ACL" % command,
                     "error_type": "string"})

    def test_frames_of_other_origins_are_refused(self):
        cases = [
            ("another host", self.svc.alt_origin),
            ("same host, another port", self.svc.alt_origin_same_host),
        ]
        for label, origin in cases:
            with self.subTest(label):
                frame = self.frame(origin, label.replace(" ", "-").replace(",", ""))
                self.assertFalse(frame.state["top"])
                self.assertEqual(frame.state["ipc"], "object")
                self.assertEqual(frame.state["bridge"], "undefined")
                for command in ("info", "open_external", "dl_status"):
                    self.assertEqual(
                        frame.settle("window.__MVN_IPC__.invoke(%s, {})" % json.dumps(command)),
                        {"ok": False, "error": "Command %s not allowed by ACL" % command,
                         "error_type": "string"}, command)

    def resident_bytes(self):
        """The program's resident memory now, from the kernel."""
        with open("/proc/%d/status" % self.app.pid, encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS for the program")

    def test_refused_calls_of_any_size_leave_no_memory_behind(self):
        # Names (and arguments) of 32 MiB each, from a frame of another site inside the
        # service's page and from the service's page itself. Each is refused with a bounded
        # text, and the program is no larger afterwards than one such call makes it.
        burst = """
            var tail = 'x'.repeat((32 << 20) - 1);
            var seen = {};
            for (var i = 0; i < %d; i++) {
              var name = %s;
              var args = %s;
              var got;
              try { got = {resolved: await window.__MVN_IPC__.invoke(name, args)}; }
              catch (e) { got = e; }
              seen[JSON.stringify(got)] = (seen[JSON.stringify(got)] || 0) + 1;
            }
            return seen;"""
        first = "String.fromCharCode(97 + i % 26)"
        echoed = "x" * 63 + "…"
        frame = self.frame(self.svc.alt_origin, "huge-names")
        # One round first: what the engine keeps after its first large message is its own.
        frame.eval(burst % (1, first + " + tail", "{}"), timeout=120)
        before = self.resident_bytes()
        self.assertEqual(frame.eval(burst % (40, first + " + tail", "{}"), timeout=600),
                         {json.dumps("Command %s%s not allowed by ACL" % (c, echoed),
                                     ensure_ascii=False, separators=(",", ":")): n
                          for c, n in zip("abcdefghijklmnopqrstuvwxyz", [2] * 14 + [1] * 12)})
        self.assertEqual(frame.eval(burst % (10, "'info'", "{pad: tail}"), timeout=600),
                         {'"Command info not allowed by ACL"': 10})
        self.assertEqual(self.front.eval(burst % (10, "'settings_get' + tail", "{}"), timeout=600),
                         {json.dumps("Command settings_get%s… not allowed by ACL" % ("x" * 52),
                                     ensure_ascii=False, separators=(",", ":")): 10})
        grown = self.resident_bytes() - before
        print("resident memory after 60 refused calls of 32 MiB: %+.1f MiB" % (grown / 2**20))
        # AddressSanitizer keeps freed blocks in its quarantine (256 MiB unless told
        # otherwise) before it reuses them, so a sanitizer build is allowed that much more;
        # what the calls kept before (over a gigabyte) still fails there.
        allowed = 50 << 20
        if "ASAN_OPTIONS" in harness.sanitizer_env():
            allowed += 256 << 20
        self.assertLess(grown, allowed)
        # The page keeps its grant.
        self.assertEqual(self.front.settle("window.__MVN_IPC__.invoke('settings_get', {})")["ok"], True)

    def sandboxed(self, src, attribute):
        """Frames src in the front page (with a sandbox attribute when given) and answers
        what its script saw: the page cannot report itself, having an opaque origin."""
        return self.front.eval("""
            var f = document.createElement('iframe');
            if (%s !== null) f.setAttribute('sandbox', %s);
            f.src = %s;
            var seen = await new Promise(function (resolve) {
              function on(e) {
                if (e.source !== f.contentWindow || !e.data || !e.data.sandboxed) return;
                window.removeEventListener('message', on);
                resolve(e.data.sandboxed);
              }
              window.addEventListener('message', on);
              document.body.appendChild(f);
            });
            f.remove();
            return seen;""" % (json.dumps(attribute), json.dumps(attribute), json.dumps(src)))

    def test_sandboxed_documents_at_the_services_address_get_no_grant(self):
        # The engine, not the address, says who calls: both documents sit at the service's
        # own address, yet their origin is opaque.
        cases = [
            ("sandbox attribute", "/_sandboxed?via=attribute", "allow-scripts"),
            ("sandboxing Content-Security-Policy", "/_sandboxed?via=csp&csp=1", None),
        ]
        since = self.svc.last_seq()
        for label, src, attribute in cases:
            with self.subTest(label):
                seen = self.sandboxed(src, attribute)
                self.assertEqual((seen["origin"], seen["ipc"]), ("null", "object"))
                self.assertEqual(seen["href"], self.svc.origin + src)
                for command in ("info", "settings_get", "dl_status", "download"):
                    self.assertEqual(seen["results"][command],
                                     {"ok": False, "error": "Command %s not allowed by ACL" % command},
                                     command)
        self.assertEqual(self.svc.requests("/files/sandboxed.bin", since=since), [])
        # The page that framed them keeps its grant.
        self.assertEqual(self.front.settle("window.__MVN_IPC__.invoke('settings_get', {})")["ok"], True)

    def test_a_nul_inside_a_command_name_is_part_of_the_name(self):
        self.assertEqual(
            self.front.settle("window.__MVN_IPC__.invoke(%s, {})" % json.dumps("settings_get\0evil")),
            {"ok": False, "error": "Command settings_get\ufffdevil not allowed by ACL",
             "error_type": "string"})

    def test_the_boot_page_framed_by_a_service_page_gets_nothing(self):
        # Framed in the main window, the boot page would check the server and take the
        # boot target with the main window's grants.
        since = self.svc.last_seq()
        self.front.eval("""
            var f = document.createElement('iframe');
            f.id = 'boot-frame';
            f.src = 'mvapp://localhost/index.html';
            document.body.appendChild(f);
            return null;""")
        time.sleep(4)
        self.front.eval("document.getElementById('boot-frame').remove(); return null;")
        self.assertEqual(self.svc.requests(VERSION_PATH, since=since), [])
        self.assertEqual(self.svc.requests("/desktop/", since=since), [])

    def test_window_other_than_main_cannot_check_the_server(self):
        since = self.svc.last_report_seq()
        opened = self.front.eval(
            "return window.open('/desktop/probe.html?from=popup') !== null;")
        self.assertTrue(opened, "window.open gave no window")
        popup = self.session.page(lambda r: "from=popup" in r.href, since=since, timeout=30)
        self.assertEqual(popup.settle("window.__MVN_IPC__.invoke('check_server', {})"),
                         {"ok": False, "error": "Command check_server not allowed by ACL",
                          "error_type": "string"})
        # The same page may use the bridge in its own window.
        self.assertEqual(popup.eval("return (await window.pywebview.api.info()).app;"),
                         "2.0.0")


class MainWindowLife(harness.E2ETestCase):
    """Closing hides the main window; a second launch raises it with its page intact."""

    @classmethod
    def prepare(cls):
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)

    def test_close_hides_and_second_launch_shows_the_same_page(self):
        x = self.session.x
        wid = self.app.main_window
        ways = [
            ("close request", lambda: x.close_request(wid), ()),
            ("Ctrl+W", lambda: x.key(wid, "ctrl+w"), ()),
            ("close request, launched with a link", lambda: x.close_request(wid),
             ("ferrolin://other",)),
        ]
        for i, (label, close, args) in enumerate(ways):
            with self.subTest(label):
                marker = "m%d" % i
                self.front.eval("window.__keep = %s; return null;" % json.dumps(marker))
                before = self.svc.last_seq()
                close()
                harness.wait_until(lambda: not x.is_visible(wid), 20, "the main window to hide")
                self.assertTrue(self.app.running(), "closing the main window ended the program")
                second = self.session.second_launch(*args)
                self.assertEqual(second.popen.returncode, 0, second.stderr())
                harness.wait_until(lambda: x.is_visible(wid), 20, "the main window to show")
                self.assertEqual(x.windows(name="^Mirvale$", pid=self.app.pid), [wid])
                self.assertEqual(self.front.eval("return window.__keep;"), marker,
                                 "the page was reloaded")
                self.assertEqual(self.svc.requests(prefix="/desktop/", since=before), [])
                self.assertEqual(self.svc.requests(path="/", since=before), [])


class WindowState(harness.E2ETestCase):
    """The main window's size and place are saved at Quit and restored at the next start, and
    the service's lasting cookies with them: a signed-in user stays signed in."""

    def test_quit_saves_and_next_start_restores(self):
        session = self.session
        x = session.x
        session.svc.control(set_cookies=["mv_keep=con-nho; Path=/; Max-Age=86400",
                                         "mv_session=s3cr3t-phien; Path=/"])
        app = session.launch()
        front_page(session)
        wid = app.main_window
        self.assertFalse(os.path.exists(session.state_file))
        x.resize(wid, 1000, 700)
        x.xdotool("windowmove", "--sync", wid, 120, 90)
        harness.wait_until(lambda: x.geometry(wid) == (120, 90, 1000, 700), 20,
                           "the window to take its new size and place")
        x.key(wid, "ctrl+q")
        self.assertEqual(app.wait_exit(30), 0, app.stderr())

        with open(session.state_file, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual(list(saved), ["main"], "only the main window is saved")
        main = saved["main"]
        self.assertEqual((main["width"], main["height"]), (1000, 700), main)
        self.assertEqual((main.get("x"), main.get("y")), (120, 90), main)
        self.assertTrue(main["visible"])
        self.assertFalse(main["fullscreen"])
        self.assertFalse(main["maximized"])

        since = session.svc.last_report_seq()
        since_request = session.svc.last_seq()
        session.svc.control(set_cookies=[])
        again = session.launch()
        front_page(session, since=since)
        self.assertEqual(x.geometry(again.main_window), (120, 90, 1000, 700))
        fronts = session.svc.requests(path="/desktop/", since=since_request)
        self.assertTrue(fronts, "the front page was asked for")
        self.assertEqual(fronts[0].cookies(), {"mv_keep": "con-nho"},
                         "the lasting cookie came back from disk, the session cookie did not")
        x.key(again.main_window, "ctrl+q")
        self.assertEqual(again.wait_exit(30), 0, again.stderr())


if __name__ == "__main__":
    harness.main()
