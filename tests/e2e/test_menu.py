#!/usr/bin/env python3
"""The menu bar for real: its entries as GTK shows them, and what choosing them does. Items
are chosen through the accessibility bus (the menu item's own action), which runs the same
GTK action as a click."""

import json
import re
import time

import harness

ROLE_FRAME = 23
ROLE_MENU = 33
ROLE_MENU_BAR = 34
ROLE_MENU_ITEM = 35
ROLE_SEPARATOR = 50

EXPECTED_MENUS = [
    ("Mirvale", ["Giới thiệu Mirvale", "Kiểm tra cập nhật…", "---", "Cài đặt ứng dụng…", "---",
                 "Ẩn Mirvale", "Hiện tất cả", "---", "Thoát Mirvale"]),
    ("Tệp", ["Ghi lịch mới", "Cửa sổ mới", "Tệp đã tải về", "---", "Mở Mirvale trên trình duyệt",
             "---", "Đăng xuất", "Đóng cửa sổ"]),
    ("Sửa", ["Hoàn tác", "Làm lại", "---", "Cắt", "Sao chép", "Dán", "Chọn tất cả"]),
    ("Xem", ["Màn hình chính", "Tìm công cụ, lệnh…", "Ẩn / hiện danh sách công cụ", "---",
             "Trước", "Sau", "Tải lại", "---", "Đổi giao diện sáng / tối", "Toàn màn hình"]),
    ("Cửa sổ", ["Thu nhỏ", "Phóng to", "---", "Cửa sổ Mirvale chính"]),
    ("Trợ giúp", ["Hướng dẫn & hỗ trợ"]),
]


class MenuBar(harness.E2ETestCase):
    @classmethod
    def prepare(cls):
        cls.app = cls.session.launch()
        cls.front = cls.front_page()

    @classmethod
    def front_page(cls, since=0):
        origin = cls.session.svc.origin
        return cls.session.page(lambda r: r.href == origin + "/desktop/", since=since)

    # The program's accessible tree.

    @property
    def a11y(self):
        return self.session.a11y

    def role(self, ref):
        out = self.a11y.call(ref[0], ref[1], "org.a11y.atspi.Accessible.GetRole")
        return int(re.findall(r"\d+", out)[-1])

    def name(self, ref):
        return self.a11y._prop(ref[0], ref[1], "Name")

    def frames(self):
        """The program's windows on the accessibility bus, by title."""
        def probe():
            for app in self.a11y.children("org.a11y.atspi.Registry",
                                          "/org/a11y/atspi/accessible/root"):
                # GTK names the application after the application's name.
                if self.name(app) == "Mirvale":
                    return [(self.name(w), w) for w in self.a11y.children(*app)
                            if self.role(w) == ROLE_FRAME]
            return None
        return harness.wait_until(probe, 30, "the program on the accessibility bus")

    def menus(self, frame):
        """[(menu label, [item labels, "---" for separators])] of a window's menu bar."""
        pending = [frame]
        while pending:
            ref = pending.pop(0)
            if self.role(ref) == ROLE_MENU_BAR:
                menus = []
                for menu in self.a11y.children(*ref):
                    items = []
                    for item in self.a11y.children(*menu):
                        items.append("---" if self.role(item) == ROLE_SEPARATOR else self.name(item))
                    menus.append((self.name(menu), items, menu))
                return menus
            pending.extend(self.a11y.children(*ref))
        return []

    def main_frame(self):
        return next(ref for title, ref in self.frames() if title == "Mirvale")

    def choose(self, label, frame=None):
        """Activates the menu item with this label in a window's menu bar (main's by default)."""
        for _, _, menu in self.menus(frame or self.main_frame()):
            for item in self.a11y.children(*menu):
                if self.role(item) == ROLE_MENU_ITEM and self.name(item) == label:
                    self.a11y.call(item[0], item[1], "org.a11y.atspi.Action.DoAction", "0")
                    return
        self.fail("no menu item %r" % label)

    # The tests.

    def test_entries_in_order_with_their_labels(self):
        shown = [(menu, items) for menu, items, _ in self.menus(self.main_frame())]
        self.assertEqual(shown, EXPECTED_MENUS)

    def key_binding(self, ref):
        out = self.a11y.call(ref[0], ref[1], "org.a11y.atspi.Action.GetKeyBinding", "0")
        return out.strip("()',\n ")

    def test_every_entry_has_an_access_key_of_its_own(self):
        """Alt and a letter open each menu, a letter then chooses each item: a letter of its
        label (the label itself unchanged), which no other entry of the same menu uses."""
        titles = []
        for title, items, menu in self.menus(self.main_frame()):
            # The menu bar's entry: "<Alt>k;<Alt>k;" (its access key twice).
            binding = self.key_binding(menu)
            m = re.fullmatch(r"<Alt>([a-z]);.*", binding)
            self.assertIsNotNone(m, "%s: %r" % (title, binding))
            self.assertIn(m.group(1), title.lower(), title)
            titles.append(m.group(1))
            keys = []
            for item in self.a11y.children(*menu):
                if self.role(item) == ROLE_SEPARATOR:
                    continue
                label = self.name(item)
                # An item's: "k;<Alt>t:k;<shortcut>" (its key, the path to it, its shortcut).
                binding = self.key_binding(item)
                m = re.fullmatch(r"([a-z]);<Alt>([a-z]):\1;.*", binding)
                self.assertIsNotNone(m, "%s > %s: %r" % (title, label, binding))
                self.assertEqual(m.group(2), titles[-1])
                self.assertIn(m.group(1), label.lower(), label)
                keys.append(m.group(1))
            self.assertEqual(len(keys), len(set(keys)), "%s: %s" % (title, keys))
        self.assertEqual(len(titles), len(set(titles)), titles)

    def test_alt_and_letters_choose_an_item_from_the_keyboard(self):
        self.front.eval("window.MVApp = { cmd: function (c) {"
                        " window.__mvAgent.report('menu', { cmd: c }); } }; return null;")
        self.addCleanup(self.front.eval, "delete window.MVApp; return null;")
        before = self.svc.last_report_seq()
        # "Xem" (Alt+X), then "Tải lại" (L).
        self.session.x.key(self.app.main_window, "alt+x")
        time.sleep(1)  # the menu opens before the next key
        self.session.x.xdotool("key", "--clearmodifiers", "l")
        report = self.svc.wait_for_report(30, kind="menu", since=before)
        self.assertIsNotNone(report, "the keys chose no item")
        self.assertEqual(report.data.get("data"), {"cmd": "reload"})

    def test_reload_reloads_a_page_without_its_command_object(self):
        before = self.svc.last_report_seq()
        self.session.x.focus(self.app.main_window)
        self.choose("Tải lại")
        type(self).front = self.front_page(since=before)
        self.assertEqual(self.front.state["title"], "Mirvale — Trang chính")

    def test_commands_reach_the_page_command_object(self):
        self.front.eval("window.MVApp = { cmd: function (c) {"
                        " window.__mvAgent.report('menu', { cmd: c }); } }; return null;")
        self.addCleanup(self.front.eval, "delete window.MVApp; return null;")
        self.session.x.focus(self.app.main_window)
        for label, command in (("Tải lại", "reload"), ("Cài đặt ứng dụng…", "settings"),
                               ("Màn hình chính", "home")):
            before = self.svc.last_report_seq()
            self.choose(label)
            report = self.svc.wait_for_report(30, kind="menu", since=before)
            self.assertIsNotNone(report, "%s reached no page" % label)
            self.assertEqual(report.data.get("data"), {"cmd": command})
            self.assertEqual(report.client, self.front.client)
        # The page was told, not reloaded.
        self.assertEqual(self.front.eval("return typeof window.MVApp;"), "object")

    def test_commands_reach_a_focused_window_and_main_routed_ones_reach_main(self):
        since = self.svc.last_report_seq()
        url = self.svc.origin + "/desktop/probe.html?for=menu"
        self.assertIs(self.front.eval("return await window.__MVN_IPC__.invoke('open_window', "
                                      "{url: %s, title: 'Cửa sổ thử'});" % json.dumps(url)), True)
        other = self.session.page(lambda r: r.href == url, since=since, timeout=30)
        listen = ("window.MVApp = { cmd: function (c) {"
                  " window.__mvAgent.report('menu', { cmd: c }); } }; return null;")
        self.front.eval(listen)
        self.addCleanup(self.front.eval, "delete window.MVApp; return null;")
        other.eval(listen)
        wid = harness.wait_until(lambda: self.session.x.windows(name="^Mirvale — Trang thử$"), 30,
                                 "the new window")[0]
        self.addCleanup(self.session.x.close_request, wid)
        frame = next(ref for title, ref in self.frames() if title == "Mirvale — Trang thử")
        # "settings" always goes to "main", which then has the focus: it comes last.
        for label, command, page in (("Tải lại", "reload", other), ("Màn hình chính", "home", other),
                                     ("Cài đặt ứng dụng…", "settings", self.front)):
            self.session.x.focus(wid)
            before = self.svc.last_report_seq()
            self.choose(label, frame)
            report = self.svc.wait_for_report(30, kind="menu", since=before)
            self.assertIsNotNone(report, "%s reached no page" % label)
            self.assertEqual(report.data.get("data"), {"cmd": command})
            self.assertEqual(report.client, page.client, "%s reached the wrong window" % label)

    def test_editing_keys_reach_the_page(self):
        # The menu shows the editing shortcuts, but the application does not take those keys:
        # a page's text field gets them, as in a browser.
        self.front.eval("""
            window.__mvKeys = [];
            var input = document.createElement("input");
            input.id = "mv-keys";
            input.value = "Lịch chụp";
            input.addEventListener("keydown", function (e) {
                if (e.ctrlKey && e.key.length === 1) window.__mvKeys.push((e.shiftKey ? "shift+" : "") + e.key.toLowerCase());
            });
            document.body.prepend(input);
            input.focus();
            return null;
        """)
        self.addCleanup(self.front.eval, "document.getElementById('mv-keys').remove(); return null;")
        keys = ["ctrl+a", "ctrl+c", "ctrl+x", "ctrl+v", "ctrl+z", "ctrl+shift+z"]
        self.session.x.key(self.app.main_window, *keys)
        seen = harness.wait_until(
            lambda: (lambda k: k if len(k) >= len(keys) else None)(
                self.front.eval("return window.__mvKeys;")), 20, "the keys to reach the page")
        self.assertEqual(seen, ["a", "c", "x", "v", "z", "shift+z"])
        # Cut, paste and undo did what a text field does with them.
        self.assertEqual(self.front.eval("return document.getElementById('mv-keys').value;"),
                         "Lịch chụp")

    def test_show_main_brings_a_hidden_main_window_back(self):
        x = self.session.x
        wid = self.app.main_window
        main = self.main_frame()
        x.key(wid, "ctrl+w")
        harness.wait_until(lambda: not x.is_visible(wid), 20, "Ctrl+W to hide the main window")
        # The hidden window's own menu bar still runs the program's action.
        self.choose("Cửa sổ Mirvale chính", main)
        harness.wait_until(lambda: x.is_visible(wid), 20, "the main window to come back")


if __name__ == "__main__":
    harness.main()
