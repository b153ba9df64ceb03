"""Reads what a program shows through the accessibility bus (AT-SPI), with the gdbus tool.

GTK and WebKitGTK publish their widgets and the page's document on the accessibility bus
when it is enabled; the harness enables it on its private session bus before it starts the
program. This lets tests read the texts of a page that reports nothing itself (the boot
page), and find a button's place on the screen.
"""

import re
import subprocess
import time
from dataclasses import dataclass, field

ROOT = "/org/a11y/atspi/accessible/root"
WEB_ROOTS = "/org/a11y/webkit/accessible"
OBJECT_CHAR = "\ufffc"  # stands in a text for each embedded child object
# Role numbers of the AT-SPI role enumeration that the tests use.
ROLE_MENU = 33
ROLE_MENU_BAR = 34
ROLE_PUSH_BUTTON = 43
_REF = re.compile(r"\('([^']*)',\s*(?:objectpath\s+)?'([^']*)'\)")


_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def _unescape(raw):
    def one(m):
        e = m.group(1)
        if e[0] in "uU":
            return chr(int(e[1:], 16))
        return _ESCAPES.get(e, e)
    return re.sub(r"\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)", one, raw)


def _gvariant_string(text):
    """The first quoted string of gdbus's output (GVariant text form), unescaped."""
    m = re.search(r"'((?:[^'\\]|\\.)*)'|\"((?:[^\"\\]|\\.)*)\"", text)
    if not m:
        return ""
    return _unescape(m.group(1) if m.group(1) is not None else m.group(2))


@dataclass
class Node:
    bus: str
    path: str
    role: int = -1
    name: str = ""
    text: str = ""
    depth: int = 0
    children: list = field(default_factory=list)

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


class Accessibility:
    def __init__(self, env, timeout=10):
        self.env = env
        self.timeout = timeout
        self._address = None

    def enable(self):
        """Turns the accessibility bus on for programs started afterwards."""
        self._session_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                           "org.a11y.Status", "IsEnabled", "<true>")

    def address(self):
        if self._address is None:
            out = self._session_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")
            self._address = _gvariant_string(out)
        return self._address

    def _session_call(self, dest, path, method, *args):
        return self._run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                          "--method", method, *args])

    def _run(self, argv):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True,
                           timeout=self.timeout)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(argv[:8]), r.stderr.strip()))
        return r.stdout

    def call(self, bus, path, method, *args):
        return self._run(["gdbus", "call", "--address", self.address(), "--dest", bus,
                          "--object-path", path, "--method", method, *args])

    def children(self, bus, path):
        try:
            return _REF.findall(self.call(bus, path, "org.a11y.atspi.Accessible.GetChildren"))
        except (RuntimeError, subprocess.TimeoutExpired):
            return []

    def _prop(self, bus, path, name):
        try:
            return _gvariant_string(self.call(bus, path, "org.freedesktop.DBus.Properties.Get",
                                              "org.a11y.atspi.Accessible", name))
        except (RuntimeError, subprocess.TimeoutExpired):
            return ""

    def node(self, bus, path, depth=0, max_depth=40):
        n = Node(bus, path, depth=depth)
        try:
            out = self.call(bus, path, "org.a11y.atspi.Accessible.GetRole")
            n.role = int(re.findall(r"\d+", out)[-1])
        except (RuntimeError, subprocess.TimeoutExpired, IndexError):
            return n
        n.name = self._prop(bus, path, "Name")
        try:
            # "--" keeps gdbus from reading -1 as an option. The end offset must be -1:
            # WebKit's web process has been seen to crash on an end past the text.
            n.text = _gvariant_string(self.call(bus, path, "org.a11y.atspi.Text.GetText",
                                                "--", "0", "-1"))
        except (RuntimeError, subprocess.TimeoutExpired):
            n.text = ""
        # Menus hold many items and nothing of interest; pages are what tests read.
        if depth < max_depth and n.role not in (ROLE_MENU_BAR, ROLE_MENU):
            for child_bus, child_path in self.children(bus, path):
                n.children.append(self.node(child_bus, child_path, depth + 1, max_depth))
        return n

    def attributes(self, node):
        """The object attributes of a node (live, container-live, tag…) as a dict."""
        out = self.call(node.bus, node.path, "org.a11y.atspi.Accessible.GetAttributes")
        return dict(re.findall(r"'([^']*)': '([^']*)'", out))

    def applications(self):
        """The names of the programs on the accessibility bus, as the registry lists them."""
        return [self._prop(bus, path, "Name")
                for bus, path in self.children("org.a11y.atspi.Registry", ROOT)]

    def find_in_programs(self, pred, max_depth=12):
        """The nodes of the programs' own trees (windows, dialogs; not web pages) that
        satisfy pred."""
        found = []
        for bus, path in self.children("org.a11y.atspi.Registry", ROOT):
            for n in self.node(bus, path, max_depth=max_depth).walk():
                if pred(n):
                    found.append(n)
        return found

    def web_roots(self):
        """(bus, path) of the root of every web page on the accessibility bus.

        A web process publishes its pages under /org/a11y/webkit/accessible; the UI
        process's tree does not lead there, so the roots are found by asking each
        connection of the bus."""
        try:
            out = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.ListNames")
        except (RuntimeError, subprocess.TimeoutExpired):
            return []
        roots = []
        for name in re.findall(r"'(:[0-9.]+)'", out):
            try:
                xml = self._run(["gdbus", "introspect", "--address", self.address(), "--dest",
                                 name, "--object-path", WEB_ROOTS, "--xml"])
            except (RuntimeError, subprocess.TimeoutExpired):
                continue
            for child in re.findall(r'<node name="([^"]+)"', xml):
                roots.append((name, WEB_ROOTS + "/" + child))
        return roots

    def documents(self):
        """The trees of all web pages now published (one per page of every web view)."""
        return [self.node(bus, path) for bus, path in self.web_roots()]

    def page_text(self):
        """All texts and names of all web pages, joined by line feeds."""
        lines = []
        for doc in self.documents():
            for n in doc.walk():
                for piece in (n.name, n.text):
                    if piece:
                        lines.append(piece.replace(OBJECT_CHAR, "\n"))
        return "\n".join(lines)

    def find(self, pred):
        """The first node of any web page that satisfies pred, or None."""
        for doc in self.documents():
            for n in doc.walk():
                if pred(n):
                    return n
        return None

    def extents(self, node):
        """(x, y, width, height) of a node on the screen."""
        out = self.call(node.bus, node.path, "org.a11y.atspi.Component.GetExtents", "0")
        return tuple(int(v) for v in re.findall(r"-?\d+", out)[:4])
