"""End-to-end harness: the real program in a real X server, on a private session bus,
against the local test service (tests/fixtures/service.py).

A test file is a unittest module that ends with `harness.main()`:

    import harness

    class Boot(harness.E2ETestCase):
        def test_front_page(self):
            app = self.session.launch()
            page = self.session.page(lambda r: r.href.endswith("/desktop/"))
            self.assertEqual(page.eval("return document.title"), "Mirvale — Trang chính")

    if __name__ == "__main__":
        harness.main()

and is listed in tests/e2e/CMakeLists.txt. Each test class gets one Session (set
`per_test_session = True` for a fresh one per test): a temporary HOME with its XDG folders,
an Xvfb display, a private session bus with the accessibility bus enabled, a monitor of
that bus, and the service on 127.0.0.1:27800 (the test build's origin). The program is
started by the test (`session.launch()`), so a test can prepare files or switches first.
Everything is stopped at the end, also on failure; on failure the screenshot, the
program's output, the service log and the bus log are kept in the artifacts folder
(MIRVALE_E2E_ARTIFACTS, else ./e2e-artifacts under the working directory).

The program comes from MIRVALE_TEST_PROGRAM; when it is missing the module exits with 77,
which ctest reports as skipped.
"""

import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))

import service as service_module  # noqa: E402
from atspi import Accessibility  # noqa: E402
from busmonitor import BusMonitor  # noqa: E402
import standins  # noqa: E402

APP_ID = "vn.mirvale.Mirvale"
MAIN_TITLE = "Mirvale"
SKIP_CODE = 77
TAG_VAR = "MIRVALE_E2E_TAG"
# The test build's origin has a fixed port, so only one session may run on this machine at
# a time, whoever starts it (ctest's resource lock covers one ctest run only); the demo
# takes the same lock.
PORT_LOCK = service_module.PORT_LOCK
PORT_LOCK_WAIT = 1800
OPENER_ID = "mirvale-e2e-opener.desktop"
OPENER_TYPES = ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                "x-scheme-handler/tel", "x-scheme-handler/sms", "x-scheme-handler/zalo",
                "inode/directory")


class WaitTimeout(AssertionError):
    pass


# A program built with the sanitizers (the sanitizer tree's tests) takes their settings from
# the environment that runs the tests; the harness hands them on to every program it starts.
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
# The first line of every report of AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer.
SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: (Address|Leak)Sanitizer|: runtime error: ", re.M)


def sanitizer_env():
    return {name: os.environ[name] for name in SANITIZER_VARS if name in os.environ}


def sanitizer_report(text):
    """The sanitizer report in a program's standard error, from its first line; None when
    there is none."""
    found = SANITIZER_REPORT.search(text)
    if not found:
        return None
    start = text.rfind("\n", 0, found.start()) + 1
    return text[start:]


def wait_until(probe, timeout, message="condition", interval=0.1):
    """Calls probe until it gives a true value and returns that value; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WaitTimeout("timed out after %.0f s waiting for %s" % (timeout, message))
        time.sleep(interval)


def program_path():
    return os.environ.get("MIRVALE_TEST_PROGRAM", "")


# Processes.

class Process:
    """A child started in its own process group, with its output in files."""

    def __init__(self, name, argv, env, folder, stdout=None):
        self.name = name
        self.argv = argv
        self.out_path = os.path.join(folder, name + ".stdout")
        self.err_path = os.path.join(folder, name + ".stderr")
        self._out = open(self.out_path, "wb") if stdout is None else None
        self._err = open(self.err_path, "wb")
        self.popen = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                      stdout=self._out if stdout is None else stdout,
                                      stderr=self._err, start_new_session=True)

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, grace=5):
        """SIGTERM to the process group, SIGKILL after the grace period."""
        if self.running():
            for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5)):
                try:
                    os.killpg(self.pid, sig)
                except ProcessLookupError:
                    break
                if self.wait(wait) is not None:
                    break
        else:
            try:  # the leader is gone; its group may still hold children
                os.killpg(self.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        for f in (self._out, self._err):
            if f:
                f.close()


class App(Process):
    """The program under test."""

    def __init__(self, session, argv, name, env=None):
        super().__init__(name, argv, {**session.env, **(env or {})}, session.logs)
        self.session = session
        self.main_window = None
        self.report_told = False

    def sanitizer_report(self):
        """A sanitizer report that this process wrote and that no test has failed on yet."""
        if self.report_told or not os.path.exists(self.err_path):
            return None
        report = sanitizer_report(self.stderr())
        if report:
            self.report_told = True
        return report

    def wait_main_window(self, timeout=60):
        """Waits until the program shows its main window; returns the window id."""
        def probe():
            if not self.running():
                raise AssertionError("the program ended (status %s) before showing a window;"
                                     " stderr:\n%s" % (self.popen.returncode, self.stderr()))
            found = self.session.x.windows(name="^%s$" % re.escape(MAIN_TITLE), pid=self.pid)
            return found[0] if found else None
        self.main_window = wait_until(probe, timeout, "the main window")
        return self.main_window

    def wait_exit(self, timeout=30):
        code = self.wait(timeout)
        if code is None:
            raise WaitTimeout("the program did not end within %d s" % timeout)
        return code


# The X server and window queries.

class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


class XServer:
    """An Xvfb server on a display number it picks itself, with one screen of `screen`
    (width x height x depth)."""

    def __init__(self, folder, env, screen="1600x1200x24"):
        read_fd, write_fd = os.pipe()
        self.env = env
        self._err = err = open(os.path.join(folder, "xvfb.stderr"), "wb")
        self.popen = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen,
             "-nolisten", "tcp", "-noreset"],
            stdin=subprocess.DEVNULL, stdout=err, stderr=err, pass_fds=(write_fd,),
            start_new_session=True)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(read_fd, "rb", buffering=0) as r:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = r.read(16)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        env["DISPLAY"] = self.display

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
        self._err.close()

    def run(self, *argv, check=True, timeout=30):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                        r.stderr.strip()))
        return r.stdout

    def xdotool(self, *args, check=True):
        return self.run("xdotool", *[str(a) for a in args], check=check)

    def windows(self, name=None, pid=None, visible=True):
        """Ids of windows with a title matching the regular expression name."""
        args = ["search"]
        if visible:
            args.append("--onlyvisible")
        if pid is not None:
            args += ["--pid", pid]
        args += ["--name", name or "."]
        argv = ["xdotool"] + [str(a) for a in args]
        # xdotool walks every window on the screen and gives up at the first one that goes
        # away meanwhile, printing an X error and nothing else, with the same status as
        # "none found". Such a walk is tried again: taken as empty, it made windows that were
        # there look new a moment later.
        for _ in range(100):
            r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
            if "X Error" not in r.stderr:
                return [int(w) for w in r.stdout.split()]
            time.sleep(0.02)
        raise RuntimeError("xdotool search kept failing: " + r.stderr.strip())

    def is_visible(self, wid):
        out = self.run("xwininfo", "-id", str(wid), check=False)
        return "IsViewable" in out

    def title(self, wid):
        return self.xdotool("getwindowname", wid).rstrip("\n")

    def geometry(self, wid):
        """(x, y, width, height) of a window."""
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        v = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])

    def absolute_geometry(self, wid):
        """(x, y, width, height) of a window, its place on the screen also when a window
        manager has put it inside a frame (xdotool's place is then off)."""
        out = self.run("xwininfo", "-id", str(wid))
        v = {k: int(n) for k, n in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", out)}
        return v["Absolute upper-left X"], v["Absolute upper-left Y"], v["Width"], v["Height"]

    def resize(self, wid, width, height):
        self.xdotool("windowsize", "--sync", wid, width, height)

    def focus(self, wid):
        self.xdotool("windowfocus", "--sync", wid)

    def key(self, wid, *keys):
        """Gives the window the focus and types the keys (xdotool names: ctrl+w, F11…)."""
        self.focus(wid)
        self.xdotool("key", "--clearmodifiers", *keys)

    def click(self, x, y, button=1):
        self.xdotool("mousemove", "--sync", x, y, "click", button)

    def close_request(self, wid):
        """Asks a window to close, as a window manager's close button does (WM_DELETE_WINDOW)."""
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(_XEvent)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            raise RuntimeError("cannot open display " + self.display)
        try:
            ev = _XEvent()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = wid
            ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ev.xclient.format = 32
            ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            ev.xclient.data[1] = 0  # CurrentTime
            x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
            x11.XFlush(dpy)
        finally:
            x11.XCloseDisplay(dpy)

    def screenshot(self, path):
        self.run("import", "-window", "root", path, check=False)

    def capture(self, wid="root"):
        """The pixels of a window (or the whole screen) as an Image, at the size the window had
        when it was read: the image carries its own size, so a window that resizes meanwhile
        cannot mismatch them."""
        r = subprocess.run(["import", "-window", str(wid), "-depth", "8", "ppm:-"],
                           env=self.env, capture_output=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("import failed: " + r.stderr.decode(errors="replace"))
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", r.stdout)
        if not m:
            raise RuntimeError("import gave no 8-bit PPM image")
        return Image(int(m.group(1)), int(m.group(2)), r.stdout[m.end():])


class Image:
    """Raw RGB pixels, row by row."""

    def __init__(self, width, height, data):
        if len(data) != width * height * 3:
            raise ValueError("%d bytes for %dx%d" % (len(data), width, height))
        self.width, self.height, self.data = width, height, data

    def crop(self, x, y, w, h):
        x, y = max(0, x), max(0, y)
        w, h = min(w, self.width - x), min(h, self.height - y)
        rows = [self.data[((y + j) * self.width + x) * 3:((y + j) * self.width + x + w) * 3]
                for j in range(h)]
        return Image(w, h, b"".join(rows))

    def count(self, rgb, tolerance=12):
        """How many pixels are within tolerance (per channel) of a colour."""
        r0, g0, b0 = rgb
        d = self.data
        n = 0
        for i in range(0, len(d), 3):
            if (abs(d[i] - r0) <= tolerance and abs(d[i + 1] - g0) <= tolerance
                    and abs(d[i + 2] - b0) <= tolerance):
                n += 1
        return n


# Pages of the service, reached through their agent.

class PageError(AssertionError):
    def __init__(self, error, error_type):
        super().__init__("%s (%s)" % (error, error_type))
        self.error = error
        self.error_type = error_type


class Page:
    """A page of the service that has loaded its agent (one "load" report)."""

    def __init__(self, svc, report):
        self.svc = svc
        self.client = report.client
        self.href = report.href
        self.port = report.port
        self.state = report.data.get("data", {})

    def eval(self, script, timeout=30):
        """Runs script (the body of an async function; `agent` is in scope) in the page and
        returns its value; raises PageError when it throws or rejects."""
        job = self.svc.post_job(self.client, script)
        rep = self.svc.wait_for_report(timeout, kind="eval",
                                       pred=lambda r: r.client == self.client and
                                       r.data.get("job") == job)
        if rep is None:
            raise WaitTimeout("page %s did not answer job %s within %d s" % (
                self.href, job, timeout))
        if not rep.data.get("ok"):
            raise PageError(rep.data.get("error"), rep.data.get("error_type"))
        return rep.data.get("value")

    def settle(self, expression, timeout=30):
        """Evaluates a promise expression; {ok, value} or {ok: false, error, error_type}."""
        return self.eval("return await agent.settle(%s);" % expression, timeout)


# The session.

class Session:
    """One isolated desktop: folders, X server, session bus, bus monitor, service."""

    def __init__(self, name="e2e", screen="1600x1200x24", window_manager=False):
        self.name = name
        self.screen = screen
        self.window_manager = window_manager
        self.wm = None
        self.root = tempfile.mkdtemp(prefix="mirvale-e2e-")
        self.tag = uuid.uuid4().hex
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.cache = os.path.join(self.home, ".cache")
        self.downloads = os.path.join(self.home, "Tải về")
        self.runtime = os.path.join(self.root, "run")
        self.tmp = os.path.join(self.root, "tmp")
        self.logs = os.path.join(self.root, "logs")
        for d in (self.config, self.data, self.cache, self.downloads, self.runtime, self.tmp,
                  self.logs):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        with open(os.path.join(self.config, "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % self.downloads)
        self.opened_file = os.path.join(self.root, "opened.jsonl")
        self._install_opener()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data,
            "XDG_CACHE_HOME": self.cache,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_DOWNLOAD_DIR": self.downloads,
            "TMPDIR": self.tmp,
            "GDK_BACKEND": "x11",
            "GSETTINGS_BACKEND": "memory",
            TAG_VAR: self.tag,
            "MIRVALE_E2E_OPENED": self.opened_file,
            **sanitizer_env(),
        }
        self.x = None
        self.bus = None
        self.bus_address = None
        self.monitor = None
        self.a11y = None
        self.notifications = None
        self.portal = None
        self.svc = None
        self.apps = []
        self._launches = 0
        self._port_lock = None

    def _install_opener(self):
        """Makes opener.py the default handler of links and folders, so that what the
        program hands to the system can be read back with opened()."""
        apps = os.path.join(self.data, "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, OPENER_ID), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Mirvale test opener\n"
                    "Exec=%s %s %%u\nMimeType=%s;\nNoDisplay=true\n"
                    % (sys.executable, os.path.join(HERE, "opener.py"), ";".join(OPENER_TYPES)))
        with open(os.path.join(self.config, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\n")
            for t in OPENER_TYPES:
                f.write("%s=%s\n" % (t, OPENER_ID))

    def opened(self):
        """What the program asked the system to open, oldest first (one list of args each)."""
        try:
            with open(self.opened_file, encoding="utf-8") as f:
                return [json.loads(line)["args"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    # Start and stop.

    def start(self):
        try:
            self._take_port_lock()
            self.x = XServer(self.logs, self.env, self.screen)
            if self.window_manager:
                self._start_window_manager()
            self._start_bus()
            self.a11y = Accessibility(self.env)
            self.a11y.enable()
            self.monitor = BusMonitor(self.env, os.path.join(self.logs, "bus.log"))
            # A desktop has a notification service; a test may stop it to see the program
            # without one.
            self.notifications = standins.notifications(self.env, self.logs)
            self.svc = service_module.Service().start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_window_manager(self):
        """Openbox, a window manager that frames windows with a title bar and borders and
        publishes their sizes (_NET_FRAME_EXTENTS), as a desktop does."""
        self.wm = Process("openbox", ["openbox", "--sm-disable"], self.env, self.logs)

        def managing():
            out = self.x.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False)
            return "window id" in out
        wait_until(managing, 30, "the window manager")

    def frame(self, wid):
        """(x, y, width, height) of a window with the window manager's frame around it."""
        out = self.x.run("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS", check=False)
        values = [int(v) for v in re.findall(r"\d+", out.partition("=")[2])]
        left, right, top, bottom = values if len(values) == 4 else (0, 0, 0, 0)
        x, y, w, h = self.x.absolute_geometry(wid)
        return x - left, y - top, w + left + right, h + top + bottom

    def _take_port_lock(self):
        self._port_lock = open(PORT_LOCK, "a+")
        deadline = time.monotonic() + PORT_LOCK_WAIT
        told = False
        while True:
            try:
                fcntl.flock(self._port_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise RuntimeError("another end-to-end session holds %s" % PORT_LOCK)
                if not told:
                    sys.stderr.write("[e2e] waiting for another end-to-end session to end\n")
                    told = True
                time.sleep(0.5)

    def _start_bus(self):
        self.bus = Process("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=1"], self.env, self.logs,
                           stdout=subprocess.PIPE)
        line = self.bus.popen.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("dbus-daemon did not start: " + self.bus.stderr())
        self.bus_address = line
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line

    def stop(self):
        """Stops everything; fails when a program of the session wrote a sanitizer report
        that no test has failed on yet (one that showed only as it ended, say)."""
        for app in self.apps:
            app.stop()
        reports = [(app.name, app.sanitizer_report()) for app in self.apps]
        for standin in (self.notifications, self.portal):
            if standin:
                standin.stop()
        if self.svc:
            self.svc.stop()
        if self.monitor:
            self.monitor.stop()
        if self.bus:
            self.bus.stop()
            if self.bus.popen.stdout:
                self.bus.popen.stdout.close()
        self._stop_tagged()
        if self.wm:
            self.wm.stop()
        if self.x:
            self.x.stop()
        if self._port_lock:
            self._port_lock.close()  # releases the lock
            self._port_lock = None
        shutil.rmtree(self.root, ignore_errors=True)
        fail_on_reports(reports)

    def _tagged(self):
        """Every process that carries this session's tag in its environment: the programs,
        WebKit's processes and what the session bus started on its own."""
        needle = ("%s=%s" % (TAG_VAR, self.tag)).encode()
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if needle in f.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                continue
        return found

    def _stop_tagged(self):
        """Ends what the session bus started on its own (accessibility bus, portals)."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            found = self._tagged()
            for pid in found:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            if not found:
                return
            time.sleep(0.5)

    # The program.

    def start_portal(self, color_scheme, read_one=True):
        """Puts a Settings portal with that colour scheme on the bus (before the program
        starts, so that it wins over the portal the bus would start); answers it, with
        set_color_scheme(n) to change it while the program runs."""
        self.portal = standins.Portal(self.env, self.logs, color_scheme, read_one)
        return self.portal

    def launch(self, *args, wait_window=True, timeout=60, env=None):
        """Starts the program; by default waits until its main window shows. `env` adds to
        or replaces variables of the session's environment for this process."""
        program = program_path()
        self._launches += 1
        app = App(self, [program, *args], "mirvale-%d" % self._launches, env)
        self.apps.append(app)
        if wait_window:
            app.wait_main_window(timeout)
        return app

    def second_launch(self, *args, timeout=30, env=None):
        """Starts the program while it runs; returns the ended process (status, output)."""
        app = self.launch(*args, wait_window=False, env=env)
        app.wait_exit(timeout)
        return app

    @property
    def state_file(self):
        return os.path.join(self.config, APP_ID, ".window-state.json")

    @property
    def settings_file(self):
        return os.path.join(self.config, APP_ID, "settings.json")

    # Pages.

    def page(self, pred=None, timeout=60, since=0):
        """The first page (after report seq `since`) whose "load" report satisfies pred."""
        rep = self.svc.wait_for_report(timeout, kind="load", since=since, pred=pred)
        if rep is None:
            raise WaitTimeout("no page loaded within %d s (reports: %s)" % (
                timeout, [r.to_json() for r in self.svc.reports()][-5:]))
        return Page(self.svc, rep)

    # Failure evidence.

    def save_artifacts(self, folder):
        os.makedirs(folder, exist_ok=True)
        if self.x:
            self.x.screenshot(os.path.join(folder, "screen.png"))
            # Which window is which on the screenshot: a window left over from an earlier test
            # is told by its title.
            with open(os.path.join(folder, "windows.txt"), "w", encoding="utf-8") as f:
                for wid in self.x.windows():
                    try:
                        f.write("%d %r %s\n" % (wid, self.x.title(wid), self.x.geometry(wid)))
                    except (RuntimeError, KeyError, ValueError):  # gone meanwhile
                        f.write("%d (gone)\n" % wid)
        for name in os.listdir(self.logs):
            shutil.copy(os.path.join(self.logs, name), folder)
        if self.svc:
            with open(os.path.join(folder, "service-log.json"), "w", encoding="utf-8") as f:
                json.dump([r.to_json() for r in self.svc.requests()], f, ensure_ascii=False,
                          indent=1)
            with open(os.path.join(folder, "reports.json"), "w", encoding="utf-8") as f:
                json.dump([r.to_json() for r in self.svc.reports()], f, ensure_ascii=False,
                          indent=1)
        for path in (self.state_file, self.settings_file):
            if os.path.exists(path):
                shutil.copy(path, folder)
        self._save_processes(os.path.join(folder, "processes.txt"))

    def _save_processes(self, path):
        """The session's processes as they stand, with every thread's stack of the programs
        and WebKit's processes: a page that stopped answering shows there whether its web
        process still runs and where it waits."""
        with open(path, "w", encoding="utf-8") as f:
            for pid in sorted(self._tagged()):
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as c:
                        cmd = c.read().replace(b"\0", b" ").decode(errors="replace")
                    with open("/proc/%d/stat" % pid) as st:
                        state = st.read().rsplit(")", 1)[1].split()[:2]  # state, parent
                except OSError:
                    continue
                f.write("=== %d (state %s, parent %s) %s\n" % (pid, state[0], state[1], cmd))
                ours = "WebKit" in cmd or (program_path() and cmd.startswith(program_path()))
                if ours and shutil.which("gdb"):
                    try:
                        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                                            "-ex", "thread apply all bt 30"],
                                           capture_output=True, text=True, errors="replace",
                                           timeout=60, check=False)
                    except subprocess.TimeoutExpired:
                        f.write("(gdb took over a minute)\n")
                        continue
                    f.write("\n".join(line for line in r.stdout.splitlines()
                                      if line.startswith(("#", "Thread "))) + "\n")
                f.flush()


def fail_on_reports(reports):
    """Fails with the sanitizer reports among (program name, report or None) pairs."""
    found = [(name, report) for name, report in reports if report]
    if found:
        raise AssertionError("sanitizer report:\n" + "\n".join(
            "[%s]\n%s" % (name, report[:20000]) for name, report in found))


def artifacts_folder(test_id):
    base = os.environ.get("MIRVALE_E2E_ARTIFACTS") or os.path.join(os.getcwd(), "e2e-artifacts")
    return os.path.join(base, re.sub(r"[^A-Za-z0-9_.-]", "_", test_id))


class E2ETestCase(unittest.TestCase):
    """Base class: a Session per class (or per test with per_test_session = True)."""

    per_test_session = False
    screen = "1600x1200x24"  # the X server's one screen
    window_manager = False  # True: windows get a window manager's frames (Openbox)
    session = None

    @classmethod
    def setUpClass(cls):
        if cls.per_test_session:
            return
        cls.session = Session(cls.__name__, cls.screen, cls.window_manager).start()
        cls.addClassCleanup(cls._end_class_session)
        try:
            cls.prepare()
        except BaseException:
            folder = artifacts_folder(cls.__module__ + "." + cls.__name__ + ".prepare")
            cls.session.save_artifacts(folder)
            sys.stderr.write("\n[e2e] evidence kept in %s\n" % folder)
            raise

    @classmethod
    def prepare(cls):
        """Runs once after the class's session has started (launch the program here)."""

    @classmethod
    def _end_class_session(cls):
        if cls.session:
            cls.session.stop()
            cls.session = None

    def setUp(self):
        if self.per_test_session:
            self.session = Session(self.id(), self.screen, self.window_manager).start()
            self.addCleanup(self._end_session)
        self.addCleanup(self._keep_evidence)
        self.addCleanup(self._check_programs)

    def _end_session(self):
        self.session.stop()

    def _own_failures(self):
        """The texts of this test's failures and errors so far, or None when they cannot be
        read (cleanups run before the result is final)."""
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return None
        return [text for test, text in result.failures + result.errors
                if getattr(test, "test_case", test) is self]

    def _check_programs(self):
        """A program that crashed is worth knowing about even when the test passed; one that
        wrote a sanitizer report fails the test."""
        for app in self.session.apps:
            code = app.popen.poll()
            if code is not None and code < 0:
                sys.stderr.write("\n[e2e] %s ended by signal %d\n" % (app.name, -code))
        fail_on_reports([(app.name, app.sanitizer_report()) for app in self.session.apps])

    def _keep_evidence(self):
        # A result that cannot be read counts as a failure.
        failures = self._own_failures()
        if failures == []:
            return
        folder = artifacts_folder(self.id())
        self.session.save_artifacts(folder)
        # The failure itself, also when ctest's output is gone.
        if failures:
            with open(os.path.join(folder, "failure.txt"), "w", encoding="utf-8") as f:
                f.write("\n".join(failures) + "\n")
        sys.stderr.write("\n[e2e] evidence kept in %s\n" % folder)

    @property
    def svc(self):
        return self.session.svc

    def wait_until(self, probe, timeout, message="condition", interval=0.1):
        return wait_until(probe, timeout, message, interval)


def main():
    program = program_path()
    if not program or not os.access(program, os.X_OK):
        print("skipped: the program under test is missing (MIRVALE_TEST_PROGRAM=%r)" % program)
        sys.exit(SKIP_CODE)
    unittest.main(verbosity=2)
