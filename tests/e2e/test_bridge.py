#!/usr/bin/env python3
"""The bridge's argument shaping and its rejections, seen where the calls land: empty and
missing arguments and relative addresses as the commands receive them (the download on
disk, the system's opener, the window title, settings.json), the command's error texts as
Errors, and a second run of the bridge in one document.

Two tests run a copy of src/scripts/bridge.js (the text the program embeds byte for byte)
in the page: one over a stand-in of the IPC object, to see exactly what the bridge sends
and how it maps rejections that the real IPC object never makes; one as a second
injection into a page that has the program's bridge."""

import json
import os

import harness
from test_navigation import SystemOpener, front_page

BRIDGE_JS = os.path.join(os.path.dirname(os.path.dirname(harness.HERE)), "src", "scripts",
                         "bridge.js")
UNKNOWN = "Lỗi không xác định"
NOT_READY = "Cầu nối Mirvale chưa sẵn sàng."


def bridge_copy(hosts):
    """The bridge script as the window factory injects it, with the host list filled in."""
    with open(BRIDGE_JS, encoding="utf-8") as f:
        return f.read().replace("__MVN_HOSTS__", json.dumps(hosts))


class Shaping(harness.E2ETestCase):
    """One program; every test starts from its front page."""

    @classmethod
    def prepare(cls):
        cls.opener = SystemOpener(cls.session)
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)

    @property
    def api(self):
        return "window.pywebview.api"

    def settle(self, call):
        return self.front.settle("%s.%s" % (self.api, call))

    def test_downloads_with_null_or_missing_name_and_folder_land_in_the_download_folder(self):
        # A relative address reaches the command as a whole URL of the page's origin, and
        # an empty name and sub-folder mean "name it from the URL" and "no sub-folder":
        # neither "null" nor "undefined" ever becomes a file or a folder.
        folder = os.path.join(self.session.downloads, "Mirvale")
        cases = [
            ("null", "null, null"),
            ("undefined", "undefined, undefined"),
            ("missing", ""),
        ]
        for label, rest in cases:
            with self.subTest(label):
                name = "tu-lien-ket-%s.bin" % label
                url = "../files/%s?size=3000" % name
                answer = self.settle("download(%s%s)" % (json.dumps(url), ", " + rest if rest else ""))
                self.assertTrue(answer["ok"], answer)
                record = self.wait_until(lambda: self.record(answer["value"], "done"), 30,
                                         "the download to end")
                got = self.svc.requests(path="/files/" + name)
                self.assertEqual([r.q("size") for r in got], ["3000"])
                self.assertEqual(record["path"], os.path.join(folder, name))
                self.assertEqual(os.path.getsize(record["path"]), 3000)
        self.assertEqual(sorted(e for e in os.listdir(folder)
                                if os.path.isdir(os.path.join(folder, e))), [],
                         "a sub-folder was made")

    def record(self, ident, state):
        records = self.front.eval("return await window.pywebview.api.dl_status();")
        found = [r for r in records if r["id"] == ident]
        if found and found[0]["state"] not in ("run", state):
            self.fail("the download ended in %s" % found[0])
        return found[0] if found and found[0]["state"] == state else None

    def test_relative_addresses_and_empty_texts_reach_the_system_and_the_windows(self):
        origin = self.svc.origin
        # open_external: the whole URL, resolved against the page.
        self.assertEqual(self.settle("open_external('probe.html?ngoai=1')"), {"ok": True, "value": True})
        self.opener.wait_for(origin + "/desktop/probe.html?ngoai=1")
        # open_path: null and undefined are the empty path, the download folder itself
        # ("null" would be a path outside it, refused).
        for value in ("null", "undefined", ""):
            with self.subTest(open_path=value):
                self.assertEqual(self.settle("open_path(%s)" % value), {"ok": True, "value": True})
        # open_window: a relative address opens that page of the service; an empty title
        # is "Mirvale" (the page has no title of its own, so the window keeps it).
        cases = [("null", "null", "Mirvale"), ("undefined", "undefined", "Mirvale"),
                 ("empty", "''", "Mirvale"), ("given", "'Sổ khách hàng'", "Sổ khách hàng")]
        for label, title, shown in cases:
            with self.subTest(open_window=label):
                since = self.svc.last_report_seq()
                before = set(self.session.x.windows(pid=self.app.pid))
                path = "untitled.html?cua-so=" + label
                self.assertEqual(self.settle("open_window(%s, %s)" % (json.dumps(path), title)),
                                 {"ok": True, "value": True})
                page = self.session.page(lambda r: r.href.endswith(path), since=since, timeout=30)
                self.assertEqual(page.href, origin + "/desktop/" + path)
                # Exactly one new window once the display has settled; a second window that
                # stays is a fault.
                def new_windows():
                    return set(self.session.x.windows(pid=self.app.pid)) - before
                self.wait_until(new_windows, 20, "the new window")
                try:
                    self.wait_until(lambda: len(new_windows()) == 1, 10, "one new window")
                except harness.WaitTimeout:
                    self.fail("more than one new window: %s" % new_windows())
                wid = new_windows().pop()
                self.assertEqual(self.session.x.title(wid), shown)
                self.session.x.close_request(wid)
                self.wait_until(lambda: wid not in self.session.x.windows(pid=self.app.pid), 20,
                                "the window to close")

    def test_settings_set_with_anything_but_an_object_sends_an_empty_patch(self):
        chosen = self.settle("settings_set({theme: 'light'})")
        self.assertTrue(chosen["ok"], chosen)
        with open(self.session.settings_file, encoding="utf-8") as f:
            saved = f.read()
        # The command gets {}: it saves and answers the settings as they are. Anything
        # else would be refused by the command ("Dữ liệu cài đặt không hợp lệ.").
        for value in ("'dark'", "null", "undefined", "5", "true", ""):
            with self.subTest(value=value):
                self.assertEqual(self.settle("settings_set(%s)" % value), chosen)
                with open(self.session.settings_file, encoding="utf-8") as f:
                    self.assertEqual(f.read(), saved)
        # An array is an object: it goes as it is, and the command decides.
        self.assertEqual(self.settle("settings_set(['dark'])"),
                         {"ok": False, "error": "Dữ liệu cài đặt không hợp lệ.",
                          "error_type": "Error"})

    def test_command_errors_reject_with_errors_of_the_same_text(self):
        cases = [
            ("dl_reveal('d999')", "dl_reveal", {"id": "d999"}),
            ("open_path('/etc')", "open_path", {"path": "/etc"}),
            ("settings_set({theme: 'Dark'})", "settings_set", {"patch": {"theme": "Dark"}}),
            ("open_window('ftp://x.example/', 'x')", "open_window",
             {"url": "ftp://x.example/", "title": "x"}),
        ]
        for call, command, args in cases:
            with self.subTest(call):
                raw = self.front.settle("window.__MVN_IPC__.invoke(%s, %s)" % (
                    json.dumps(command), json.dumps(args)))
                self.assertEqual(raw["error_type"], "string", raw)
                self.assertTrue(raw["error"], raw)
                self.assertEqual(self.settle(call),
                                 {"ok": False, "error": raw["error"], "error_type": "Error"})

    def test_the_bridge_shapes_every_call_and_maps_every_rejection(self):
        """A copy of the bridge over a stand-in IPC object that records each call and
        rejects as told: the exact argument objects, keys in order, and the Error each
        kind of rejection becomes."""
        origin = self.svc.origin
        base = origin + "/desktop/"
        result = self.front.eval("""
            var calls = [], rejectWith = [];
            var win = new EventTarget();
            win.__MVN_IPC__ = {invoke: function (command, args) {
                calls.push([command, JSON.stringify(args)]);
                return rejectWith.length ? Promise.reject(rejectWith.shift()) : Promise.resolve(true);
            }};
            var ready = 0;
            win.addEventListener('pywebviewready', function () { ready += 1; });
            new Function('window', agent.bridgeSource)(win);
            await agent.sleep(50);
            var api = win.pywebview.api;
            var shaped = [];
            for (var c of agent.calls) {
                calls.length = 0;
                await new Function('api', 'return api.' + c)(api);
                shaped.push(calls.slice());
            }
            var mapped = [], sameError = new TypeError('giữ nguyên');
            for (var r of agent.rejections) {
                rejectWith.push(r === 'SAME' ? sameError : r);
                try { await api.info(); mapped.push(null); }
                catch (e) {
                    mapped.push([e instanceof Error, e.message, r === 'SAME' ? e === sameError : null]);
                }
            }
            delete win.__MVN_IPC__;
            var missing = await agent.settle(api.info());
            return {ready: ready, platform: win.pywebview.platform, token: win.pywebview.token,
                    shaped: shaped, mapped: mapped, missing: missing};
        """.replace("agent.bridgeSource", json.dumps(bridge_copy(["127.0.0.1"])))
           .replace("agent.calls", json.dumps([c for c, _, _ in SHAPES]))
           .replace("agent.rejections", json.dumps([r for r, _ in REJECTIONS])))
        self.assertEqual(result["ready"], 1)
        self.assertEqual((result["platform"], result["token"]), ("webkitgtk", ""))
        for (call, command, args), got in zip(SHAPES, result["shaped"]):
            with self.subTest(call=call):
                expected = json.loads(json.dumps(args).replace("BASE/", base)
                                      .replace("ORIGIN/", origin + "/"))
                self.assertEqual(len(got), 1, got)
                self.assertEqual(got[0][0], command)
                # Compared as lists of pairs: the keys go in the order given.
                self.assertEqual(list(json.loads(got[0][1]).items()), list(expected.items()))
        for (value, message), got in zip(REJECTIONS, result["mapped"]):
            with self.subTest(rejection=value):
                self.assertEqual(got, [True, message, True if value == "SAME" else None])
        self.assertEqual(result["missing"], {"ok": False, "error": NOT_READY, "error_type": "Error"})

    def test_a_second_injection_keeps_the_first_table_and_fires_no_second_event(self):
        page = self.front
        self.assertEqual(page.eval("return agent.state().ready_events;"), 1)
        result = page.eval("""
            var first = window.pywebview, api = first.api;
            (0, eval)(%s);
            await agent.sleep(200);
            return {same: window.pywebview === first && window.pywebview.api === api,
                    ready: agent.state().ready_events, marker: window.__MVN_BRIDGE__};
        """ % json.dumps(bridge_copy(["127.0.0.1", "www.127.0.0.1"])))
        self.assertEqual(result, {"same": True, "ready": 1, "marker": 1})


# (call on the table, command sent, argument object sent; "BASE/" stands for the page's
# folder, the service's /desktop/, and "ORIGIN/" for the service's root).
SHAPES = [
    ("info()", "info", {}),
    ("settings_get()", "settings_get", {}),
    ("settings_set({theme: 'dark', x: [1]})", "settings_set", {"patch": {"theme": "dark", "x": [1]}}),
    ("settings_set([1, 2])", "settings_set", {"patch": [1, 2]}),
    ("settings_set('dark')", "settings_set", {"patch": {}}),
    ("settings_set(null)", "settings_set", {"patch": {}}),
    ("settings_set()", "settings_set", {"patch": {}}),
    ("open_window('a b.html?x=1#y', null)", "open_window",
     {"url": "BASE/a%20b.html?x=1#y", "title": "Mirvale"}),
    ("open_window('/', '')", "open_window", {"url": "ORIGIN/", "title": "Mirvale"}),
    ("open_window(null, 0)", "open_window", {"url": "", "title": "0"}),
    ("open_window('http://[bad', undefined)", "open_window", {"url": "http://[bad", "title": "Mirvale"}),
    ("open_window('HTTPS://Other.Example', 'Tên')", "open_window",
     {"url": "https://other.example/", "title": "Tên"}),
    ("open_external('../files/a.pdf')", "open_external", {"url": "ORIGIN/files/a.pdf"}),
    ("open_external(undefined)", "open_external", {"url": ""}),
    ("open_path(null)", "open_path", {"path": ""}),
    ("open_path(42)", "open_path", {"path": "42"}),
    ("notify(null, undefined)", "notify", {"title": "Mirvale", "body": ""}),
    ("notify('', false)", "notify", {"title": "Mirvale", "body": "false"}),
    ("download('x.pdf', null, null)", "download", {"url": "BASE/x.pdf", "name": "", "sub": ""}),
    ("download('?dl=1')", "download", {"url": "BASE/?dl=1", "name": "", "sub": ""}),
    ("download(null, 'Báo giá.pdf', 'Khách')", "download",
     {"url": "", "name": "Báo giá.pdf", "sub": "Khách"}),
    ("dl_status()", "dl_status", {}),
    ("dl_reveal(null)", "dl_reveal", {"id": ""}),
    ("dl_reveal(7)", "dl_reveal", {"id": "7"}),
    ("pick_folder()", "pick_folder", {}),
    ("set_badge('12 ảnh')", "set_badge", {"n": 12}),
    ("set_badge(null)", "set_badge", {"n": 0}),
    ("print()", "print_window", {}),
]

# (what the IPC object rejects with, the Error's message; "SAME" is an Error, which goes
# through as the very same object).
REJECTIONS = [
    ("Không tìm thấy tệp tải về.", "Không tìm thấy tệp tải về."),
    ("", ""),
    ({"message": "Lý do"}, "Lý do"),
    ({"message": ""}, UNKNOWN),
    ({}, UNKNOWN),
    (None, UNKNOWN),
    (0, UNKNOWN),
    ("SAME", "giữ nguyên"),
]


if __name__ == "__main__":
    harness.main()
