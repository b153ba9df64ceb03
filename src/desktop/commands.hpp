// The bodies of the IPC commands, one function per command. The dispatcher decodes the
// arguments and calls these; each answers the JSON text of its result or the error text
// the page receives. Bodies live in files by topic:
//   commands_info.cpp      info, settings_get, dl_status
//   commands_shell.cpp     settings_set, notify, open_external, open_path, set_badge
//   commands_print.cpp     print_window, print_html
//   commands_window.cpp    open_window
//   boot_target.cpp        boot_target
//   commands_server.cpp    check_server
//   ../downloads/download_command.cpp    download
//   ../downloads/reveal_picker.cpp       dl_reveal, pick_folder
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/shell/shell.hpp"

namespace mirvale {
struct App;
}

namespace mirvale::commands {

// The JSON text of a command's result, or its error text.
using Answer = std::expected<std::string, std::string>;

// The answer of a command whose body this build does not have yet.
std::string not_available(std::string_view command);

// Synchronous bodies run on the UI thread inside the dispatcher.
Answer info(shell::Shell& shell, App& app);
Answer settings_get(App& app);
Answer settings_set(shell::Shell& shell, App& app, const json::Value& patch);
Answer notify(shell::Shell& shell, const std::string& title, const std::string& body);
Answer open_external(shell::Shell& shell, App& app, const std::string& url);
Answer open_path(shell::Shell& shell, App& app, const std::string& path);
Answer set_badge(shell::Shell& shell, std::int64_t n);
Answer dl_status(App& app);
Answer dl_reveal(shell::Shell& shell, App& app, const std::string& id);
Answer print_window(shell::Shell& shell, shell::Window& caller);
Answer boot_target(App& app);

// Asynchronous bodies run as tasks on the runtime's workers. They may touch the shell only
// through shell.ui() (runtime::call_ui / ask_ui / post_ui), and keep `app` alive
// themselves.
asio::awaitable<Answer> open_window(shell::Shell& shell, std::shared_ptr<App> app, std::string url,
                                    std::string title);
asio::awaitable<Answer> download(shell::Shell& shell, std::shared_ptr<App> app, std::string url,
                                 std::string name, std::string sub);
asio::awaitable<Answer> print_html(shell::Shell& shell, std::shared_ptr<App> app, std::string html,
                                   std::string title);
asio::awaitable<Answer> pick_folder(shell::Shell& shell, std::shared_ptr<App> app);
asio::awaitable<Answer> check_server(shell::Shell& shell, std::shared_ptr<App> app);

}  // namespace mirvale::commands
