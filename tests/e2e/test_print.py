#!/usr/bin/env python3
"""Printing for real: a service page's print() opens the GTK print dialog for its window; a
same-origin frame's print() and a blank window that the page opened and wrote both go
through a print window "Bản in — …" that loads the snapshot and then prints itself; a
frame of another origin only warns."""

import json
import os
import re
import time

import harness

PRINT_DIALOG = "^Print$"  # GtkPrintUnixDialog's own title in an untranslated session
NO_BRIDGE = "Mirvale: không tìm thấy cầu nối để in."
# Long enough for a second dialog or window to show up if the program made one.
QUIET_SECONDS = 3


class Printing(harness.E2ETestCase):
    """One program for the class; every test leaves no dialog and no print window behind."""

    @classmethod
    def prepare(cls):
        cls.app = cls.session.launch()
        origin = cls.session.svc.origin
        cls.front = cls.session.page(lambda r: r.href == origin + "/desktop/")

    @property
    def x(self):
        return self.session.x

    def titled(self, pattern):
        # Filtered here: xdotool's search matches a name OR a process unless told otherwise.
        found = []
        for wid in self.x.windows(name=pattern):
            try:
                if re.search(pattern, self.x.title(wid)):
                    found.append(wid)
            except RuntimeError:  # gone meanwhile
                pass
        return found

    def dialogs(self):
        return self.titled(PRINT_DIALOG)

    def print_windows(self):
        return self.titled("^Bản in — ")

    def wait_dialog(self):
        found = harness.wait_until(self.dialogs, 40, "the print dialog")
        self.assertEqual(len(found), 1, "one print dialog")
        return found[0]

    def dismiss(self, dialog):
        self.x.key(dialog, "Escape")
        harness.wait_until(lambda: dialog not in self.dialogs(), 20, "the print dialog to close")

    def tearDown(self):
        for dialog in self.dialogs():
            self.dismiss(dialog)
        for window in self.print_windows():
            self.x.close_request(window)
        harness.wait_until(lambda: not self.print_windows(), 20, "the print window to close")

    def requests_for(self, marker):
        return [r for r in self.svc.requests(path="/files/mark.png") if r.q("m") == marker]

    def test_service_page_prints_its_own_window_once_per_double_call(self):
        # Two calls within 800 ms: the second is dropped by the page's shim.
        self.front.eval("setTimeout(function () { window.print(); window.print(); }, 0);"
                        " return null;")
        dialog = self.wait_dialog()
        self.assertEqual(self.print_windows(), [], "the page is printed as it stands")
        self.dismiss(dialog)
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.dialogs(), [], "a second print dialog")

    def test_same_origin_frame_prints_a_snapshot_in_a_print_window(self):
        marker = "frame-%d" % time.time_ns()
        self.front.eval("""
            var f = document.createElement("iframe");
            f.src = "/desktop/print.html?frame=1";
            var loaded = new Promise(function (resolve) { f.onload = resolve; });
            document.body.appendChild(f);
            await loaded;
            var d = f.contentDocument;
            d.title = "Hoá đơn trong khung";
            var img = d.createElement("img");
            img.src = "/files/mark.png?size=64&type=image/png&m=%s";
            d.body.appendChild(img);
            await new Promise(function (resolve) { img.onload = img.onerror = resolve; });
            f.contentWindow.print();
            return null;
        """ % marker)
        windows = harness.wait_until(self.print_windows, 30, "the print window")
        self.assertEqual(self.x.title(windows[0]), "Bản in — Hoá đơn trong khung")
        # The print window shows the snapshot: its image loads a second time, from there.
        harness.wait_until(lambda: len(self.requests_for(marker)) >= 2, 30,
                           "the snapshot's image to load in the print window")
        dialog = self.wait_dialog()
        # The marker title never shows: the window keeps its own.
        self.assertEqual(self.x.title(windows[0]), "Bản in — Hoá đơn trong khung")
        self.dismiss(dialog)
        self.assertEqual(self.print_windows(), windows, "the print window stays open")
        self.front.eval("document.querySelector('iframe[src*=\"frame=1\"]').remove(); return null;")

    def test_snapshot_carries_the_live_state_and_nothing_that_runs(self):
        """The print window's copy of a frame, read where it is shown: the frame's page
        (pages/snapshot.html) holds style rules that match only in the print copy and
        only when it carries what it should, each asking the service for
        /files/probe.png?m=NAME relative to the copy's base."""
        since = self.svc.last_seq()
        self.front.eval("""
            var f = document.createElement("iframe");
            f.id = "snapshot";
            f.src = "/desktop/snapshot.html";
            var loaded = new Promise(function (resolve) { f.onload = resolve; });
            document.body.appendChild(f);
            await loaded;
            var d = f.contentDocument, el = function (id) { return d.getElementById(id); };
            el("t").value = "Nguyễn Văn A — 0901 234 567";
            el("pw").value = "mat-khau-that";
            el("c-on").checked = true;
            el("c-off").checked = false;
            el("r-b").checked = true;
            el("s").selectedIndex = 1;
            el("ta").value = "Chụp ngoài trời, ba bộ váy";
            var g = el("cv").getContext("2d");
            g.fillStyle = "#1a8cff";
            g.fillRect(0, 0, 120, 60);
            el("cv2").getContext("2d").fillRect(0, 0, 40, 40);
            var blob = await new Promise(function (resolve) { el("cv").toBlob(resolve, "image/png"); });
            var img = el("blob");
            await new Promise(function (resolve) {
                img.onload = img.onerror = resolve;
                img.src = URL.createObjectURL(blob);
            });
            if (!img.naturalWidth) throw new Error("the blob image did not load");
            f.contentWindow.print();
            return null;
        """)
        expected = {"base-first", "text", "password-kept", "ticked", "unticked", "radio",
                    "option", "textarea", "blob", "relative", "data-kept", "canvas",
                    "canvas-styled"}

        def probes():
            return {r.q("m") for r in self.svc.requests(path="/files/probe.png", since=since)}
        windows = harness.wait_until(self.print_windows, 30, "the print window")
        self.assertEqual(self.x.title(windows[0]), "Bản in — Phiếu đặt lịch chụp")
        try:
            harness.wait_until(lambda: expected <= probes(), 30, "the print copy's probes")
        except harness.WaitTimeout:
            self.assertEqual(probes(), expected, "what the print copy carries")
        self.dismiss(self.wait_dialog())
        # What must not be there had as long to show as everything that is.
        self.assertEqual(probes() - expected, set())
        self.front.eval("document.getElementById('snapshot').remove(); return null;")

    def test_blank_window_written_by_the_page_prints_through_its_opener(self):
        marker = "blank-%d" % time.time_ns()
        self.front.eval("""
            var w = window.open("about:blank");
            if (!w) throw new Error("no window");
            w.document.write("<!doctype html><html><head><title>Phiếu thu</title></head>" +
                "<body><p>Phiếu thu số 7</p><img src='" + location.origin +
                "/files/mark.png?size=64&type=image/png&m=%s'></body></html>");
            w.document.close();
            w.print();
            return null;
        """ % marker)
        windows = harness.wait_until(self.print_windows, 30, "the print window")
        self.assertEqual(self.x.title(windows[0]), "Bản in — Phiếu thu")
        harness.wait_until(lambda: len(self.requests_for(marker)) >= 1, 30,
                           "the snapshot's image to load in the print window")
        self.dismiss(self.wait_dialog())
        # The blank popup stays with the page; close it so later tests start clean. Its title
        # is the program's name or, once shown, the written document's.
        popups = [w for w in self.x.windows() if w != self.app.main_window]
        for popup in popups:
            self.x.close_request(popup)
        harness.wait_until(lambda: not set(popups) & set(self.x.windows()), 20,
                           "the blank popup to close")

    def test_one_print_dialog_at_a_time(self):
        # Straight through the IPC object: the shim's own debounce would hide a second call.
        answers = self.front.eval("""
            var out = [];
            async function call() {
                try { out.push(await window.__MVN_IPC__.invoke("print_window", {})); }
                catch (e) { out.push(String(e)); }
            }
            await call();
            await new Promise(function (resolve) { setTimeout(resolve, 1500); });
            await call();
            return out;
        """)
        self.assertEqual(answers, [True, "Không mở được hộp thoại in: a print dialog is already open"])
        dialog = self.wait_dialog()
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.dialogs(), [dialog])
        self.dismiss(dialog)

    def test_a_replaced_print_window_takes_its_dialog_along(self):
        def print_html(title):
            return self.front.eval("return await window.__MVN_IPC__.invoke('print_html', "
                                   "{html: '<p>' + %s + '</p>', title: %s});" % (
                                       json.dumps(title), json.dumps(title)))
        self.assertIs(print_html("Một"), True)
        self.wait_dialog()
        # The second replaces the first window while its dialog is open: that dialog goes
        # with it, and the new window's own comes up alone.
        self.assertIs(print_html("Hai"), True)
        self.wait_until(lambda: [self.x.title(w) for w in self.print_windows()] == ["Bản in — Hai"], 30,
                        "the second print window alone")
        dialog = self.wait_dialog()
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.dialogs(), [dialog])

    def test_only_the_print_window_reads_the_print_document(self):
        # In a frame narrower than 400 px the document asks for an image of its own: the
        # print window's relative frame is one, and so would be a frame of another page.
        marker = "own-%d" % time.time_ns()
        document = ("<!doctype html><title>Riêng</title><style>@media (max-width: 400px) {"
                    " body { background: url('%s/files/mark.png?size=64&type=image/png&m=%s') } }"
                    "</style><p>Riêng</p><iframe src='sub.html' width='300' height='100'></iframe>"
                    % (self.svc.origin, marker))
        self.assertIs(self.front.eval(
            "return await window.__MVN_IPC__.invoke('print_html', {html: %s, title: 'Riêng'});"
            % json.dumps(document)), True)
        harness.wait_until(lambda: self.requests_for(marker), 30, "the print window's relative frame")
        self.dismiss(self.wait_dialog())
        # While it stays open, a page that is not the print document asks for it in a frame
        # and as an image: refused, so the frame never shows it.
        seen = len(self.requests_for(marker))
        self.front.eval("""
            var f = document.createElement("iframe");
            f.id = "mvprint-probe";
            f.width = 300;
            f.src = "mvprint://localhost/ban-in?probe=1";
            document.body.appendChild(f);
            new Image().src = "mvprint://localhost/ban-in?probe=2";
            return null;
        """)
        time.sleep(QUIET_SECONDS)
        self.assertEqual(len(self.requests_for(marker)), seen)
        self.assertEqual(len(self.print_windows()), 1)
        self.front.eval("document.getElementById('mvprint-probe').remove(); return null;")

    def test_a_print_job_that_fails_is_reported(self):
        # The dialog's one printer writes output.pdf in the program's working folder; a
        # folder of that name makes the job fail once the user has said print.
        target = os.path.join(os.getcwd(), "output.pdf")
        os.makedirs(target)
        self.addCleanup(os.rmdir, target)
        self.assertIs(self.front.eval("return await window.__MVN_IPC__.invoke('print_window', {});"), True)
        dialog = self.wait_dialog()
        self.x.key(dialog, "Down")  # the file printer
        self.x.key(dialog, "Return")
        failed = lambda: "in thất bại: " in self.app.stderr()
        # GTK may first ask whether to replace output.pdf; its default answer does.
        for _ in range(5):
            if failed():
                break
            time.sleep(1)
            self.x.xdotool("key", "Return", check=False)
        harness.wait_until(failed, 30, "the failure on standard error")

    def test_document_over_the_limit_is_refused_with_an_alert(self):
        # The comment alone is the limit; the markup around it makes the document too large.
        # A comment, because laying out 80 MiB of text is more than the test is about.
        alerts = self.front.eval("""
            var f = document.createElement("iframe");
            f.src = "/desktop/print.html?big=1";
            var loaded = new Promise(function (resolve) { f.onload = resolve; });
            document.body.appendChild(f);
            await loaded;
            var w = f.contentWindow, seen = [];
            w.alert = function (m) { seen.push(String(m)); };
            w.document.body.appendChild(w.document.createComment("a".repeat(83886080)));
            w.print();
            await agent.waitFor(function () { return seen.length; }, 90000);
            f.remove();
            return seen;
        """, timeout=120)
        self.assertEqual(alerts, ["Không in được: Nội dung in quá lớn."])
        self.assertEqual(self.print_windows(), [])
        self.assertEqual(self.app.popen.poll(), None)

    def test_frame_of_another_origin_only_warns(self):
        before = self.svc.last_report_seq()
        self.front.eval("""
            var f = document.createElement("iframe");
            f.src = "http://localhost:%d/desktop/print.html?other=1";
            document.body.appendChild(f);
            return null;
        """ % self.svc.alt_port)
        frame = self.session.page(lambda r: r.href.startswith("http://localhost:"), since=before)
        warned = frame.eval("""
            var warned = [];
            var warn = console.warn;
            console.warn = function (m) { warned.push(String(m)); };
            try { window.print(); } finally { console.warn = warn; }
            return warned;
        """)
        self.assertEqual(warned, [NO_BRIDGE])
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.dialogs(), [])
        self.assertEqual(self.print_windows(), [])
        self.front.eval("document.querySelector('iframe[src*=\"other=1\"]').remove(); return null;")


if __name__ == "__main__":
    harness.main()
