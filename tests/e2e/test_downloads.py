#!/usr/bin/env python3
"""Downloads: the bridge's download() with the page's cookie, followed through dl_status to
the file on disk and the notification on the session bus; dl_reveal reaching the file
manager's ShowItems; pick_folder's chooser closed without a choice; links with a download
attribute that the web view downloads itself, with unique names, the page's busy ring and
a failed one."""

import json
import os
import re
import socket
import struct
import threading
import urllib.parse

import harness
from service import generated  # the harness puts tests/fixtures on the path

API = "window.pywebview.api"
PICKER_TITLE = "Chọn thư mục lưu tệp tải về"


def front_page(session, since=0):
    return session.page(lambda r: r.href == session.svc.origin + "/desktop/", since=since)


class FileManagerStub:
    """Owns org.freedesktop.FileManager1 on the session bus and answers every ShowItems
    call with an empty reply, as a file manager would, so that the program's reveal is
    answered and needs no fallback. A minimal D-Bus client on the standard library:
    EXTERNAL authentication, Hello, RequestName, then replies to method calls."""

    NAME = "org.freedesktop.FileManager1"

    def __init__(self, address):
        self.calls = []
        self._serial = 0
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(self._socket_path(address))
        self._sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        if not self._read_line().startswith(b"OK"):
            raise RuntimeError("the session bus refused the stub's authentication")
        self._sock.sendall(b"BEGIN\r\n")
        self._buffer = b""
        self._call("Hello")
        name = self._pad(self._string(self.NAME, 0), 4)
        self._call("RequestName", "su", name + struct.pack("<I", 4))  # 4: do not queue
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @staticmethod
    def _socket_path(address):
        for part in address.split(";")[0].split(":", 1)[1].split(","):
            key, _, value = part.partition("=")
            if key == "path":
                return value
            if key == "abstract":
                return "\0" + value
        raise RuntimeError("unsupported bus address " + address)

    def _read_line(self):
        line = b""
        while not line.endswith(b"\r\n"):
            line += self._sock.recv(1)
        return line

    @staticmethod
    def _pad(data, align):
        return data + b"\0" * (-len(data) % align)

    @classmethod
    def _string(cls, text, offset):
        """A string at `offset` of a message: aligned length, bytes and the NUL."""
        raw = text.encode()
        return b"\0" * (-offset % 4) + struct.pack("<I", len(raw)) + raw + b"\0"

    def _message(self, kind, flags, fields, body=b""):
        self._serial += 1
        out = b""
        for code, sig, value in fields:
            out = self._pad(out, 8) + bytes([code, 1]) + sig.encode() + b"\0"
            if sig in ("s", "o"):
                out += self._string(value, 16 + len(out))
            elif sig == "g":
                out += bytes([len(value)]) + value.encode() + b"\0"
            else:
                out += b"\0" * (-(16 + len(out)) % 4) + struct.pack("<I", value)
        head = struct.pack("<cBBBIII", b"l", kind, flags, 1, len(body), self._serial, len(out)) + out
        self._sock.sendall(self._pad(head, 8) + body)

    def _call(self, member, sig="", body=b""):
        fields = [(1, "o", "/org/freedesktop/DBus"), (2, "s", "org.freedesktop.DBus"), (3, "s", member),
                  (6, "s", "org.freedesktop.DBus")]
        if sig:
            fields.append((8, "g", sig))
        self._message(1, 0, fields, body)

    def _read(self, n):
        while len(self._buffer) < n:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise EOFError
            self._buffer += chunk
        data, self._buffer = self._buffer[:n], self._buffer[n:]
        return data

    def _serve(self):
        try:
            while True:
                head = self._read(16)
                kind, body_len, serial, fields_len = head[1], *struct.unpack("<III", head[4:16])
                fields = self._read(fields_len + (-(16 + fields_len) % 8))
                self._read(body_len)
                member, sender, pos = None, None, 0
                while pos < fields_len:
                    pos += -pos % 8
                    code, sig_len = fields[pos], fields[pos + 1]
                    sig = fields[pos + 2:pos + 2 + sig_len].decode()
                    pos += 3 + sig_len
                    if sig in ("s", "o"):
                        pos += -(16 + pos) % 4
                        (length,) = struct.unpack("<I", fields[pos:pos + 4])
                        value = fields[pos + 4:pos + 4 + length].decode()
                        pos += 5 + length
                    elif sig == "g":
                        value = fields[pos + 1:pos + 1 + fields[pos]].decode()
                        pos += 2 + fields[pos]
                    else:
                        pos += -(16 + pos) % 4
                        (value,) = struct.unpack("<I", fields[pos:pos + 4])
                        pos += 4
                    if code == 3:
                        member = value
                    elif code == 7:
                        sender = value
                if kind == 1 and member == "ShowItems" and sender:
                    self.calls.append(serial)
                    self._message(2, 1, [(5, "u", serial), (6, "s", sender)])
        except (EOFError, OSError):
            pass

    def close(self):
        self._sock.close()


class Downloads(harness.E2ETestCase):
    """One running program; every test works from its front page."""

    @classmethod
    def prepare(cls):
        cls.file_manager = FileManagerStub(cls.session.bus_address)
        cls.app = cls.session.launch()
        cls.front = front_page(cls.session)
        cls.folder = os.path.join(cls.session.downloads, "Mirvale")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.file_manager.close()

    def api(self, call):
        return self.front.settle("%s.%s" % (API, call))

    def record(self, rid):
        for r in self.api("dl_status()")["value"]:
            if r["id"] == rid:
                return r
        return None

    def finished(self, rid, timeout=60):
        return self.wait_until(lambda: (lambda r: r if r and r["state"] != "run" else None)(self.record(rid)),
                               timeout, "download %s to end" % rid)

    def focus_main(self, focused):
        """Gives the main window the keyboard focus, or takes it away, and waits until the
        page sees the change. Without a window manager the focus follows the pointer, so
        the pointer goes to a corner outside the (centred) window first."""
        x = self.session.x
        if focused:
            x.focus(self.app.main_window)
        else:
            x.xdotool("mousemove", "0", "0")
            root = re.search(r"Window id: (0x[0-9a-fA-F]+)", x.run("xwininfo", "-root")).group(1)
            x.xdotool("windowfocus", root)
        self.wait_until(lambda: self.front.eval("return document.hasFocus();") == focused, 20,
                        "the page to be %s" % ("focused" if focused else "unfocused"))

    def download_done(self, url, name="", sub=""):
        answer = self.api("download(%s, %s, %s)" % (json.dumps(url), json.dumps(name), json.dumps(sub)))
        self.assertTrue(answer["ok"], answer)
        r = self.finished(answer["value"])
        self.assertEqual(r["state"], "done", r)
        return r

    def test_download_with_the_pages_cookie_lands_and_is_announced(self):
        monitor = self.session.monitor
        self.focus_main(False)
        url = self.svc.origin + "/files/bao-cao.pdf?size=300000&need_cookie=mv_session"
        answer = self.api("download(%s, '', '')" % json.dumps(url))
        self.assertTrue(answer["ok"], answer)
        rid = answer["value"]
        self.assertRegex(rid, r"^d[0-9]+$")
        r = self.finished(rid)
        self.assertEqual(r["state"], "done", r)
        self.assertEqual((r["name"], r["done"], r["total"], r["err"]), ("bao-cao.pdf", 300000, 300000, ""))
        self.assertEqual(r["path"], os.path.join(self.folder, "bao-cao.pdf"))
        self.assertEqual(list(r.keys()), ["id", "name", "state", "done", "total", "path", "err"])
        with open(r["path"], "rb") as f:
            self.assertEqual(f.read(), generated(300000))
        fetched = self.svc.requests(path="/files/bao-cao.pdf")[-1]
        self.assertEqual(fetched.cookies().get("mv_session"), "s3cr3t-phien")
        self.assertNotIn(".part", " ".join(os.listdir(self.folder)))

        # No window has the focus, so the user is told.
        note = self.wait_until(lambda: [n for n in monitor.notifications() if n[0] == "Đã tải xong"], 30,
                               "the finished-download notification")
        self.assertEqual(note, [("Đã tải xong", "bao-cao.pdf")])

        # While the user looks at the program there is no notification: the next one,
        # after the focus has gone again, is the only one that follows.
        self.focus_main(True)
        self.download_done(self.svc.origin + "/files/nhin-thay.txt?size=10")
        self.focus_main(False)
        self.download_done(self.svc.origin + "/files/khong-nhin.txt?size=10")
        notes = self.wait_until(lambda: [n for n in monitor.notifications() if n[0] == "Đã tải xong"][1:], 30,
                                "the second notification")
        self.assertEqual(notes, [("Đã tải xong", "khong-nhin.txt")])

        # Refusals reach the page's promise; transfer errors end in the record.
        self.assertEqual(self.api("download('ftp://x.example/a', '', '')"),
                         {"ok": False, "error": "Chỉ tải được tệp từ địa chỉ web.", "error_type": "Error"})
        missing = self.api("download(%s, 'a.pdf', '')" % json.dumps(self.svc.origin + "/files/a.pdf?status=404"))
        self.assertEqual(self.finished(missing["value"])["err"], "Máy chủ báo lỗi 404.")

    def test_reveal_reaches_the_file_manager(self):
        r = self.download_done(self.svc.origin + "/files/hien-thi.txt?size=10", sub="xem")
        rid = r["id"]
        count = len(self.session.monitor.show_items())
        self.assertEqual(self.api("dl_reveal(%s)" % json.dumps(rid)), {"ok": True, "value": True})
        shown = self.wait_until(lambda: self.session.monitor.show_items()[count:], 20, "a ShowItems call")
        self.assertEqual(shown[0][0], ["file://" + urllib.parse.quote(r["path"])])
        self.wait_until(lambda: self.file_manager.calls, 20, "the file manager to be asked")
        self.assertEqual(self.api("dl_reveal('d9999')"),
                         {"ok": False, "error": "Không tìm thấy tệp này.", "error_type": "Error"})
        os.remove(r["path"])
        self.assertEqual(self.api("dl_reveal(%s)" % json.dumps(rid))["error"],
                         "Tệp không còn trên máy (đã bị xoá hoặc di chuyển).")

    def test_pick_folder_dismissed_answers_the_empty_text(self):
        x = self.session.x
        self.front.eval("window.__picked = %s.pick_folder(); return null;" % API)
        chooser = self.wait_until(lambda: x.windows(name=PICKER_TITLE), 30, "the folder chooser")[0]
        x.key(chooser, "Escape")
        self.assertEqual(self.front.eval("return await window.__picked;"), "")
        self.wait_until(lambda: not x.windows(name=PICKER_TITLE), 20, "the chooser to close")

    def test_links_with_a_download_attribute_and_the_busy_ring(self):
        # A ring element like the service's own, and a record of every change to it.
        self.front.eval("""
            var ring = document.getElementById('ring');
            if (!ring) { ring = document.createElement('div'); ring.id = 'ring'; ring.hidden = true;
                         document.body.appendChild(ring); }
            window.__ring = [];
            new MutationObserver(function () { window.__ring.push(ring.hidden); })
                .observe(ring, {attributes: true, attributeFilter: ['hidden']});
            window.__click = function (href, name) {
                var a = document.createElement('a'); a.href = href; a.download = name;
                document.body.appendChild(a); a.click(); a.remove();
            };
            return null;""")
        href = "/files/ban-ve.bin?size=5000"
        for expected in ("ban-ve.pdf", "ban-ve (1).pdf"):
            before = {r["id"] for r in self.api("dl_status()")["value"]}
            self.front.eval("window.__click(%s, 'ban-ve.pdf'); return null;" % json.dumps(href))
            new = self.wait_until(lambda: [r for r in self.api("dl_status()")["value"]
                                           if r["id"] not in before and r["state"] != "run"], 60,
                                  "the web view's download to end")[0]
            self.assertEqual((new["name"], new["state"], new["done"], new["total"]), (expected, "done", 5000, 5000))
            with open(os.path.join(self.folder, expected), "rb") as f:
                self.assertEqual(f.read(), generated(5000))
        self.assertEqual(self.front.eval("return window.__ring;")[:2], [False, True])

        before = {r["id"] for r in self.api("dl_status()")["value"]}
        self.front.eval("window.__click('/files/nothing.bin?status=404&size=20', 'nothing.bin'); return null;")
        failed = self.wait_until(lambda: [r for r in self.api("dl_status()")["value"]
                                          if r["id"] not in before and r["state"] != "run"], 60,
                                 "the failed download to end")[0]
        self.assertEqual((failed["state"], failed["err"]), ("err", "Tải không thành công."), failed)

    def test_two_downloads_of_one_url_each_keep_their_own_record(self):
        # Two web-view downloads of one URL a moment apart, both running when the first
        # one ends: it ends "done" and the second, which then breaks off, "err", each
        # record with its own name and file.
        release_first, release_second = threading.Event(), threading.Event()
        seen = []

        def pair(h, rest, query, rec):
            seen.append(1)
            first = len(seen) == 1
            h.send_response(200)
            h.send_header("Content-Type", "application/octet-stream")
            h.send_header("Content-Length", "4000")
            h.send_header("Cache-Control", "no-store")
            h.end_headers()
            h.wfile.write(generated(4000)[:1000])
            h.wfile.flush()
            if first:
                release_first.wait(60)
                h.wfile.write(generated(4000)[1000:])
                h.wfile.flush()
            else:
                release_second.wait(60)
                h.drop()
        self.svc.add_route("/pair/", pair)
        self.front.eval("""
            window.__click = function (href, name) {
                var a = document.createElement('a'); a.href = href; a.download = name;
                document.body.appendChild(a); a.click(); a.remove();
            };
            return null;""")
        before = {r["id"] for r in self.api("dl_status()")["value"]}

        def mine():
            return [r for r in self.api("dl_status()")["value"] if r["id"] not in before]
        try:
            self.front.eval("window.__click('/pair/album.bin', 'mot.bin'); return null;")
            self.wait_until(lambda: len(mine()) == 1, 60, "the first download's record")
            self.front.eval("window.__click('/pair/album.bin', 'hai.bin'); return null;")
            self.wait_until(lambda: len(mine()) == 2, 60, "the second download's record")
            release_first.set()
            self.wait_until(lambda: any(r["state"] != "run" for r in mine()), 60, "the first download to end")
            release_second.set()
            ended = self.wait_until(lambda: all(r["state"] != "run" for r in mine()) and mine(), 60,
                                    "both downloads to end")
        finally:
            release_first.set()
            release_second.set()
        by_name = {r["name"]: r for r in ended}
        self.assertEqual(set(by_name), {"mot.bin", "hai.bin"}, ended)
        first = by_name["mot.bin"]
        self.assertEqual((first["state"], first["done"], first["path"]),
                         ("done", 4000, os.path.join(self.folder, "mot.bin")), first)
        with open(first["path"], "rb") as f:
            self.assertEqual(f.read(), generated(4000))
        second = by_name["hai.bin"]
        self.assertEqual((second["state"], second["err"], second["path"]),
                         ("err", "Tải không thành công.", os.path.join(self.folder, "hai.bin")), second)

    def test_links_with_no_suggested_name_are_named_by_the_program(self):
        # An attachment without a file name, at the site's root: nothing in the response or
        # the link names the file, so the program does (the URL's name, else "tep-tai-ve").
        def attachment(h, rest, query, rec):
            if rest or query.get("dl") != ["1"]:
                h.send(404, "<!doctype html><title>404</title><p>Không có trang này.</p>")
                return
            h.send(200, generated(700), "application/octet-stream", [("Content-Disposition", "attachment")])
        self.svc.add_route("/", attachment)
        cases = (
            ("/?dl=1", "tep-tai-ve", 700),
            ("/files/bang-gia.xlsx?size=900&cd=attachment", "bang-gia.xlsx", 900),
        )
        for href, name, size in cases:
            with self.subTest(href=href):
                before = {r["id"] for r in self.api("dl_status()")["value"]}
                self.front.eval("""
                    var a = document.createElement('a');
                    a.setAttribute('href', %s); a.setAttribute('download', '');
                    document.body.appendChild(a); a.click(); a.remove();
                    return null;""" % json.dumps(href))
                new = self.wait_until(lambda: [r for r in self.api("dl_status()")["value"]
                                               if r["id"] not in before and r["state"] != "run"], 60,
                                      "the web view's download to end")[0]
                self.assertEqual((new["name"], new["state"], new["total"]), (name, "done", size), new)
                self.assertEqual(new["path"], os.path.join(self.folder, name))
                with open(new["path"], "rb") as f:
                    self.assertEqual(f.read(), generated(size))


if __name__ == "__main__":
    harness.main()
