"""Desktop services that the tests put on the private session bus in place of the real ones
(tests/e2e/standin_service.py runs them): a notification service, and a Settings portal
whose colour scheme a test sets and changes while the program runs."""

import os
import select
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "standin_service.py")
# Debian's interpreter, which has the GObject bindings (python3-gi); the harness itself may
# run on another one.
DEBIAN_PYTHON = "/usr/bin/python3"


class StandIn:
    def __init__(self, env, log_folder, name, *args):
        self.name = name
        self._err = open(os.path.join(log_folder, "standin-%s.stderr" % name), "wb")
        self.popen = subprocess.Popen([DEBIAN_PYTHON, SERVICE, *args], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self._err, start_new_session=True)
        self._expect("ready", "the %s stand-in did not take its name on the bus" % name)

    def _expect(self, word, message, timeout=20):
        deadline = time.monotonic() + timeout
        fd = self.popen.stdout.fileno()
        line = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(fd, 1)
            if not chunk:
                break
            if chunk != b"\n":
                line += chunk
                continue
            if line.decode() == word:
                return
            line = b""
        self.stop()
        raise RuntimeError(message)

    def send(self, line, expect):
        self.popen.stdin.write((line + "\n").encode())
        self.popen.stdin.flush()
        self._expect(expect, "the %s stand-in did not answer %r" % (self.name, line))

    def stop(self):
        """Ends the service; its name leaves the bus with it."""
        if self.popen.poll() is None:
            self.popen.stdin.close()
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
        for f in (self.popen.stdin, self.popen.stdout, self._err):
            if f and not f.closed:
                f.close()


def notifications(env, log_folder):
    return StandIn(env, log_folder, "notifications", "notifications")


def make_notifications_activatable(env, data_home):
    """Lets the bus start the notification stand-in on the first call, as desktops do."""
    folder = os.path.join(data_home, "dbus-1", "services")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "org.freedesktop.Notifications.service"), "w", encoding="utf-8") as f:
        f.write("[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=%s %s notifications --activated\n"
                % (DEBIAN_PYTHON, SERVICE))
    # The bus reads its service folders again (a folder made after it started is not watched).
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"],
                   env=env, check=True, stdout=subprocess.DEVNULL, timeout=30)


class Portal(StandIn):
    def __init__(self, env, log_folder, color_scheme, read_one=True):
        args = ["portal", "--color-scheme", str(color_scheme)]
        if not read_one:
            args.append("--no-read-one")
        super().__init__(env, log_folder, "portal", *args)

    def set_color_scheme(self, value):
        """Changes the desktop's colour scheme and emits SettingChanged."""
        self.send("color-scheme %d" % value, "changed")
