#!/usr/bin/env python3
"""What the program answers on its own command line, with no display and no session bus:
--version and --help (and their short forms) answer and end with status 0, an unknown option
is refused with status 2, and a start that goes further fails on the missing display with the
start-up failure message."""

import os
import subprocess
import tempfile
import unittest

import harness

VERSION = "Mirvale 2.0.0\n"
START_FAILURE = "không khởi động được Mirvale: cannot open the display\n"


class NoDisplayNoBus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="mirvale-cli-")
        root = cls.folder.name
        for sub in ("home", "runtime"):
            os.makedirs(os.path.join(root, sub), mode=0o700)
        # Nothing to connect to: no X or Wayland display, and a session bus address that
        # leads nowhere (an empty runtime folder holds no bus socket either).
        cls.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(root, "home"),
            "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
            "XDG_CONFIG_HOME": os.path.join(root, "home", ".config"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(root, "runtime", "no-bus"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            **harness.sanitizer_env(),
        }
        cls.program = harness.program_path()
        cls.name = os.path.basename(cls.program)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def run_program(self, *args):
        done = subprocess.run([self.program, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")

    def usage_start(self):
        return "Cách dùng: %s [LIÊN_KẾT]\n" % self.name

    def test_version_and_help_answer_on_standard_output(self):
        for args, expected in ((["--version"], VERSION), (["-V"], VERSION),
                               (["ferrolin://auth?code=x", "--version"], VERSION)):
            with self.subTest(args=args):
                self.assertEqual(self.run_program(*args), (0, expected, ""))
        for args in (["--help"], ["-h"], ["-V", "--help"]):
            with self.subTest(args=args):
                status, out, err = self.run_program(*args)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(self.usage_start()), out)
                for part in ("ferrolin:", "-h, --help", "-V, --version"):
                    self.assertIn(part, out)

    def test_an_unknown_option_is_refused_with_the_usage_on_standard_error(self):
        for args, bad in ((["--verbose"], "--verbose"), (["-x"], "-x"),
                          (["--help", "--nope"], "--nope"), (["ferrolin://auth", "--foo=1"], "--foo=1")):
            with self.subTest(args=args):
                status, out, err = self.run_program(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("%s: tuỳ chọn không hợp lệ: %s\n\n%s"
                                               % (self.name, bad, self.usage_start())), err)

    def test_a_start_without_a_display_fails_with_the_start_up_message(self):
        for args in ([], ["ferrolin://auth?code=0123456789abcdef0123456789abcdef"], ["--", "-x"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_program(*args), (1, "", START_FAILURE))


if __name__ == "__main__":
    harness.main()
