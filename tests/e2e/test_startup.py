#!/usr/bin/env python3
"""The program's start as the desktop sees it: its windows carry the application's identifier
as their class while the accessibility tree calls it by its name, and a re-open request or a second launch's deep link that reaches the program
between its registration on the session bus and its setup step neither ends it nor gets lost."""

import os
import shutil
import subprocess

import harness

APP_PATH = "/" + harness.APP_ID.replace(".", "/")
CODE = "0123456789abcdef0123456789abcdef"


class Identity(harness.E2ETestCase):
    @classmethod
    def prepare(cls):
        cls.app = cls.session.launch()

    def test_the_main_window_class_is_the_application_identifier(self):
        out = self.session.x.run("xprop", "-id", str(self.app.main_window), "WM_CLASS")
        self.assertEqual(out.strip(), 'WM_CLASS(STRING) = "%s", "%s"' % (harness.APP_ID, harness.APP_ID))

    def test_the_accessibility_tree_names_the_program_by_its_name(self):
        # The identifier stays where the desktop matches it (the class above); people and
        # screen readers get the product's name.
        names = self.wait_until(lambda: [n for n in self.session.a11y.applications() if n], 20,
                                "a program on the accessibility bus")
        self.assertIn("Mirvale", names)
        self.assertNotIn(harness.APP_ID, names)


class FatalStart(harness.E2ETestCase):
    """A start that fails where a display can be opened (here: a copy of the program with
    no web extension beside it) says why on standard error and in a dialog, and ends with
    status 1 once the dialog is closed."""

    def test_the_failure_shows_in_a_dialog_too(self):
        session = self.session
        folder = os.path.join(session.root, "alone", "bin")
        os.makedirs(folder)
        program = shutil.copy(harness.program_path(), folder)
        app = harness.App(session, [program], "mirvale-alone")
        session.apps.append(app)
        line = "không khởi động được Mirvale: the web extension mirvale-webext.so was not found beside the program\n"
        self.wait_until(lambda: app.stderr() == line or not app.running(), 60, "the start-up failure")
        self.assertEqual(app.stderr(), line)
        x = session.x
        dialog = self.wait_until(lambda: x.windows(name="^Mirvale$", pid=app.pid), 30, "the dialog")[0]
        shown = self.wait_until(
            lambda: [n for n in session.a11y.find_in_programs(lambda n: line.strip() in n.name + n.text)], 30,
            "the failure's text in the dialog")
        self.assertTrue(shown)
        self.assertTrue(app.running(), "the program ended before the dialog was closed")
        x.key(dialog, "Escape")
        self.assertEqual(app.wait_exit(30), 1)
        # Still the one line (reading the dialog's tree makes GTK's accessibility bridge
        # complain about objects without text, after it).
        self.assertTrue(app.stderr().startswith(line), app.stderr())
        self.assertEqual(app.stderr().count("không khởi động được"), 1)


class EarlyRequests(harness.E2ETestCase):
    per_test_session = True

    def call_as_soon_as_registered(self, method, *args):
        """Waits for the program's name on the session bus (started before the program) and
        calls the method of org.gtk.Application the moment it appears."""
        script = ('gdbus wait --session --timeout 60 "$0" && exec gdbus call --session --dest "$0"'
                  ' --object-path "$1" --method "$2" "${@:3}"')
        return subprocess.Popen(["bash", "-c", script, harness.APP_ID, APP_PATH,
                                 "org.gtk.Application." + method, *args],
                                env=self.session.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, caller):
        out, err = caller.communicate(timeout=90)
        self.assertEqual(caller.returncode, 0, err)
        return out

    def test_a_re_open_request_at_once_is_left_to_setup(self):
        caller = self.call_as_soon_as_registered("Activate", "{}")
        app = self.session.launch(wait_window=False)
        self.finish(caller)
        app.wait_main_window()
        self.session.page(lambda r: r.href.endswith("/desktop/"), timeout=60)
        self.assertTrue(app.running(), app.stderr())
        self.assertEqual(len(self.session.x.windows(pid=app.pid)), 1)
        self.assertNotIn("not managed", app.stderr())

    def test_a_second_launchs_link_at_once_is_handled_after_setup(self):
        link = "ferrolin://auth?code=" + CODE
        # What a second process sends the first one: its arguments and its working folder.
        caller = self.call_as_soon_as_registered(
            "CommandLine", APP_PATH + "/CommandLine/1", "[b'mirvale', b'%s']" % link,
            "{'cwd': <b'/'>}")
        app = self.session.launch(wait_window=False)
        self.assertEqual(self.finish(caller).strip(), "(0,)")
        done = self.svc.origin + "/api.php?applogin=%s&desk=1" % CODE
        self.session.page(lambda r: r.href == done, timeout=60)
        self.assertTrue(app.running(), app.stderr())
        self.assertEqual(len(self.session.x.windows(pid=app.pid)), 1)


if __name__ == "__main__":
    harness.main()
