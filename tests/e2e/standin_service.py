#!/usr/bin/python3
"""Stand-ins for desktop services on the tests' private session bus.

    standin_service.py notifications
        owns org.freedesktop.Notifications and accepts every notification;
    standin_service.py portal [--color-scheme N] [--no-read-one]
        owns org.freedesktop.portal.Desktop with the Settings interface, answering
        org.freedesktop.appearance color-scheme (1 dark, 2 light, 0 no preference).
        --no-read-one makes it an older portal that knows only Read. A line
        "color-scheme N" on standard input changes the value and emits SettingChanged.

Prints "ready" once the name is owned; ends when standard input closes, or, with
--activated (started by the bus, whose standard input is empty), when the bus goes. Runs on Debian's
Python with its GObject bindings (python3-gi), not on the harness's interpreter.
"""

import argparse
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""

SETTINGS_XML = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
  <method name="Read">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <method name="ReadOne">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""

APPEARANCE = "org.freedesktop.appearance"
PORTAL_PATH = "/org/freedesktop/portal/desktop"


class Notifications:
    name = "org.freedesktop.Notifications"
    path = "/org/freedesktop/Notifications"
    xml = NOTIFICATIONS_XML

    def __init__(self, args):
        self.last_id = 0

    def call(self, method, params):
        if method == "Notify":
            self.last_id += 1
            return GLib.Variant("(u)", (self.last_id,))
        if method == "GetCapabilities":
            return GLib.Variant("(as)", (["body"],))
        if method == "GetServerInformation":
            return GLib.Variant("(ssss)", ("stand-in", "mirvale tests", "1", "1.2"))
        if method == "CloseNotification":
            return None
        raise KeyError(method)

    def command(self, conn, words):
        pass


class Portal:
    name = "org.freedesktop.portal.Desktop"
    path = PORTAL_PATH
    xml = SETTINGS_XML

    def __init__(self, args):
        self.color_scheme = args.color_scheme
        self.read_one = not args.no_read_one

    def value(self, namespace, key):
        if namespace == APPEARANCE and key == "color-scheme":
            return GLib.Variant("u", self.color_scheme)
        return None

    def call(self, method, params):
        if method == "ReadOne" and self.read_one:
            value = self.value(*params.unpack())
            if value is None:
                raise LookupError("Requested setting not found")
            return GLib.Variant("(v)", (value,))
        if method == "Read":
            value = self.value(*params.unpack())
            if value is None:
                raise LookupError("Requested setting not found")
            # Read wraps the value in a second variant, as the portal has always done.
            return GLib.Variant("(v)", (GLib.Variant("v", value),))
        if method == "ReadAll":
            return GLib.Variant("(a{sa{sv}})",
                                ({APPEARANCE: {"color-scheme": GLib.Variant("u", self.color_scheme)}},))
        raise KeyError(method)

    def command(self, conn, words):
        if len(words) == 2 and words[0] == "color-scheme":
            self.color_scheme = int(words[1])
            conn.emit_signal(None, PORTAL_PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                             GLib.Variant("(ssv)", (APPEARANCE, "color-scheme",
                                                     GLib.Variant("u", self.color_scheme))))
            conn.flush_sync(None)
            print("changed", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service", choices=("notifications", "portal"))
    parser.add_argument("--color-scheme", type=int, default=0)
    parser.add_argument("--no-read-one", action="store_true")
    parser.add_argument("--activated", action="store_true")
    args = parser.parse_args()
    service = (Notifications if args.service == "notifications" else Portal)(args)

    loop = GLib.MainLoop()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(service.xml).interfaces[0]

    def on_call(conn, sender, path, interface, method, params, invocation):
        try:
            invocation.return_value(service.call(method, params))
        except KeyError:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod",
                                         "No such method: " + method)
        except LookupError as e:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", str(e))

    def on_property(conn, sender, path, interface, name):
        return GLib.Variant("u", 2 if getattr(service, "read_one", False) else 1)

    conn.register_object(service.path, info, on_call, on_property, None)

    def on_line(fd, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        service.command(conn, line.split())
        return True

    if not args.activated:
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_line)
    conn.connect("closed", lambda *_: loop.quit())
    Gio.bus_own_name_on_connection(conn, service.name, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True),
                                   lambda *_: (print("lost", flush=True), loop.quit()))
    loop.run()


if __name__ == "__main__":
    main()
