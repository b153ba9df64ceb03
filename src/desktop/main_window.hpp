// The main window lives as long as the program: closing it only hides it, and a second
// launch or the desktop's re-open request brings it back (built again on the boot page
// if it is gone). The program ends only through Quit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace mirvale {

// Unminimizes, shows and focuses "main", or builds it when it is missing. Never fails
// towards the caller: a failed build is written to standard error. Does nothing before the
// setup step has registered App (setup opens "main" itself). Any thread: from elsewhere it
// goes to the UI thread and does not wait.
void show_main_window(shell::Shell& shell);

// A second launch of the program handed over: raise the main window. The arguments and
// the working directory are not used.
void on_second_instance(shell::Shell& shell, std::vector<std::string> args, std::string cwd);

// Re-open requests take the same path as a second launch; every other event is left alone
// (the program never prevents an exit).
void on_run_event(shell::Shell& shell, shell::RunEvent event);

// A close request of "main" hides it instead; every other window closes normally.
void hide_main_on_close(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event);

// True exactly for "main": the one window whose size and place are saved and restored.
bool is_main_label(std::string_view label);

}  // namespace mirvale
