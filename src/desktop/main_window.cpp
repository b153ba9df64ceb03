#include "desktop/main_window.hpp"

#include <cstdio>

#include "desktop/window_factory.hpp"

namespace mirvale {

void show_main_window(shell::Shell& shell) {
  if (!shell.ui().on_ui_thread()) {
    // The single-instance hand-over may arrive on another thread; windows live on the UI
    // thread, so go there and do not wait.
    shell.ui().post([&shell] { show_main_window(shell); });
    return;
  }
  // The desktop may ask for the window (a launcher click, a second launch) before the setup
  // step has run; setup opens "main" itself, so there is nothing to do yet.
  if (!shell.app()) return;
  if (shell::Window* main = shell.window(kMainLabel)) {
    // Each step is worth trying even when the one before failed; none is reported.
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    return;
  }
  if (auto built = open_main_window(shell); !built) {
    std::string line = "không mở lại được cửa sổ chính: " + built.error() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

void on_second_instance(shell::Shell& shell, std::vector<std::string>, std::string) {
  show_main_window(shell);
}

void on_run_event(shell::Shell& shell, shell::RunEvent event) {
  if (event == shell::RunEvent::Reopen) show_main_window(shell);
}

void hide_main_on_close(shell::Shell&, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested || !is_main_label(window.label())) return;
  event.prevent_close = true;
  (void)window.hide();
}

bool is_main_label(std::string_view label) { return label == kMainLabel; }

}  // namespace mirvale
