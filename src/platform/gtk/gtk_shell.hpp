// The window shell built on GTK 3 and WebKitGTK. This header is the only entry the rest of
// the program needs; GTK and WebKit stay inside platform/gtk.
//
// What follows from the platform:
// - One process per session: a second start hands its arguments and working folder to the
//   first over the session bus (GtkApplication) and ends with status 0.
// - Pages reach native code through the web-process extension mirvale-webext.so, looked up
//   from the running executable: the nearest folder above it that holds
//   lib/mirvale/web-extensions/ (or <libdir>/mirvale/web-extensions/). `cmake --install`
//   puts it there beside bin/; the build tree writes it to <build>/lib/mirvale/web-extensions.
//   Without it the shell does not start.
// - WebKitGTK has no colour scheme per web view: a window's theme is applied to the whole
//   application (GTK's dark-theme preference), the last one set wins.
// - Responses of the shell's own schemes are never turned into downloads by WebKit; only
//   http(s) responses are.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace mirvale::shell::gtk {

// Builds the shell with `config` and runs the event loop with the process's arguments
// (`args`, as main received them: a deep link in them is a launch URL, or goes to the
// running instance). Returns the process exit status when the loop ends (Quit, or a
// second instance that handed over and is done: 0), or the build error's description when
// the shell or a facility could not be built (no window shown).
std::expected<int, std::string> run(ShellConfig config, std::vector<std::string> args);

// Starts connecting to the session bus on GLib's own threads, without waiting. Called early,
// the connection is made while the program builds what comes before the shell; `run` then
// finds it made, and asks on it whether another instance holds the name before it opens the
// display.
void connect_session_bus();

// Shows `message` in an error dialog titled `title` and waits until the user closes it,
// when a display can be opened; otherwise returns at once. For a program that cannot
// start, so that someone who launched it from the desktop, without a terminal, sees why.
void show_fatal_error(const std::string& title, const std::string& message);

}  // namespace mirvale::shell::gtk
