#include "desktop/dispatcher.hpp"

#include <array>
#include <exception>
#include <memory>
#include <string_view>

#include "desktop/app.hpp"
#include "desktop/command_args.hpp"
#include "desktop/commands.hpp"
#include "desktop/print_window.hpp"
#include "platform/runtime/runtime.hpp"

namespace mirvale {

namespace commands {

std::string not_available(std::string_view command) {
  std::string out = "Lệnh ";
  out.append(command).append(" chưa có trong phiên bản này.");
  return out;
}

}  // namespace commands

namespace {

using commands::Answer;

// Each entry decodes its keyed arguments in the command's fixed order; the first that
// fails decides the answer and the body does not run.
using SyncEntry = Answer (*)(shell::Shell&, App&, const shell::IpcCall&, const CommandArgs&);
using AsyncEntry = asio::awaitable<Answer> (*)(shell::Shell&, std::shared_ptr<App>, CommandArgs);

Answer sync_info(shell::Shell& shell, App& app, const shell::IpcCall&, const CommandArgs&) {
  return commands::info(shell, app);
}

Answer sync_settings_get(shell::Shell&, App& app, const shell::IpcCall&, const CommandArgs&) {
  return commands::settings_get(app);
}

Answer sync_settings_set(shell::Shell& shell, App& app, const shell::IpcCall&, const CommandArgs& args) {
  auto patch = args.any("patch");
  if (!patch) return std::unexpected(patch.error());
  return commands::settings_set(shell, app, *patch);
}

Answer sync_notify(shell::Shell& shell, App&, const shell::IpcCall&, const CommandArgs& args) {
  auto title = args.text("title");
  if (!title) return std::unexpected(title.error());
  auto body = args.text("body");
  if (!body) return std::unexpected(body.error());
  return commands::notify(shell, *title, *body);
}

Answer sync_open_external(shell::Shell& shell, App& app, const shell::IpcCall&, const CommandArgs& args) {
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  return commands::open_external(shell, app, *url);
}

Answer sync_open_path(shell::Shell& shell, App& app, const shell::IpcCall&, const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  return commands::open_path(shell, app, *path);
}

Answer sync_set_badge(shell::Shell& shell, App&, const shell::IpcCall&, const CommandArgs& args) {
  auto n = args.int64("n");
  if (!n) return std::unexpected(n.error());
  return commands::set_badge(shell, *n);
}

Answer sync_dl_status(shell::Shell&, App& app, const shell::IpcCall&, const CommandArgs&) {
  return commands::dl_status(app);
}

Answer sync_dl_reveal(shell::Shell& shell, App& app, const shell::IpcCall&, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return commands::dl_reveal(shell, app, *id);
}

Answer sync_print_window(shell::Shell& shell, App&, const shell::IpcCall& call, const CommandArgs&) {
  shell::Window* caller = shell.window(call.window_label);
  if (!caller) return std::unexpected("could not find the calling window `" + call.window_label + "`");
  return commands::print_window(shell, *caller);
}

Answer sync_boot_target(shell::Shell&, App& app, const shell::IpcCall&, const CommandArgs&) {
  return commands::boot_target(app);
}

asio::awaitable<Answer> async_open_window(shell::Shell& shell, std::shared_ptr<App> app, CommandArgs args) {
  auto url = args.text("url");
  if (!url) co_return std::unexpected(url.error());
  auto title = args.text("title");
  if (!title) co_return std::unexpected(title.error());
  co_return co_await commands::open_window(shell, std::move(app), std::move(*url), std::move(*title));
}

asio::awaitable<Answer> async_download(shell::Shell& shell, std::shared_ptr<App> app, CommandArgs args) {
  auto url = args.text("url");
  if (!url) co_return std::unexpected(url.error());
  auto name = args.text("name");
  if (!name) co_return std::unexpected(name.error());
  auto sub = args.text("sub");
  if (!sub) co_return std::unexpected(sub.error());
  co_return co_await commands::download(shell, std::move(app), std::move(*url), std::move(*name),
                                        std::move(*sub));
}

asio::awaitable<Answer> async_print_html(shell::Shell& shell, std::shared_ptr<App> app, CommandArgs args) {
  // Up to 80 MiB: moved out of the arguments, never copied.
  auto html = args.take_text("html");
  if (!html) co_return std::unexpected(html.error());
  auto title = args.text("title");
  if (!title) co_return std::unexpected(title.error());
  co_return co_await commands::print_html(shell, std::move(app), std::move(*html), std::move(*title));
}

asio::awaitable<Answer> async_pick_folder(shell::Shell& shell, std::shared_ptr<App> app, CommandArgs) {
  co_return co_await commands::pick_folder(shell, std::move(app));
}

asio::awaitable<Answer> async_check_server(shell::Shell& shell, std::shared_ptr<App> app, CommandArgs) {
  co_return co_await commands::check_server(shell, std::move(app));
}

struct Command {
  std::string_view name;
  SyncEntry sync = nullptr;
  AsyncEntry async = nullptr;
  // Runs one at a time with the others so marked, in the order the calls came.
  bool in_turn = false;
};

constexpr std::array<Command, 16> kCommands{{
    {"info", sync_info, nullptr},
    {"settings_get", sync_settings_get, nullptr},
    {"settings_set", sync_settings_set, nullptr},
    {"notify", sync_notify, nullptr},
    {"open_external", sync_open_external, nullptr},
    {"open_path", sync_open_path, nullptr},
    {"set_badge", sync_set_badge, nullptr},
    {"dl_status", sync_dl_status, nullptr},
    {"dl_reveal", sync_dl_reveal, nullptr},
    {"print_window", sync_print_window, nullptr},
    {"boot_target", sync_boot_target, nullptr},
    {"open_window", nullptr, async_open_window},
    {"download", nullptr, async_download},
    {"print_html", nullptr, async_print_html, true},
    {"pick_folder", nullptr, async_pick_folder},
    {"check_server", nullptr, async_check_server},
}};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The command task: owns the call until it answers. Arguments are decoded here, on the
// worker, so their errors reach the page only when the task runs.
asio::awaitable<void> command_task(shell::Shell& shell, std::shared_ptr<App> app, shell::IpcCall call,
                                   shell::IpcReply reply, AsyncEntry entry, bool in_turn) {
  Answer answer = std::unexpected(std::string(runtime::kBackgroundTaskFailed));
  try {
    CommandArgs args(call.command, call.args());
    // Parsed, the raw text is not needed any more; a print document must not stay twice.
    std::string().swap(call.args_json);
    call.args_owner.reset();
    answer = co_await entry(shell, app, std::move(args));
  } catch (...) {
    // The page must get an answer even when a body throws; the text says no more than
    // the runtime would.
  }
  reply(std::move(answer));
  if (in_turn) end_print_turn(shell, app);
}

// Without a managed App no page can have been opened yet; answer instead of crashing.
constexpr std::string_view kNoApp = "state not managed";

}  // namespace

bool dispatch_command(shell::Shell& shell, shell::IpcCall&& call, shell::IpcReply&& reply) {
  const Command* command = find_command(call.command);
  if (!command) return false;

  std::shared_ptr<App> app = shell.app();
  if (!app) {
    reply(std::unexpected(std::string(kNoApp)));
    return true;
  }
  if (command->sync) {
    CommandArgs args(call.command, call.args());
    reply(command->sync(shell, *app, call, args));
    return true;
  }
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) {
    reply(std::unexpected(std::string(runtime::kBackgroundTaskFailed)));
    return true;
  }
  if (!command->in_turn) {
    runtime::spawn(rt->workers().get_executor(),
                   command_task(shell, std::move(app), std::move(call), std::move(reply), command->async, false));
    return true;
  }
  // The call waits for its turn whole, before its arguments are read: a print document
  // waiting in line is not decoded yet.
  App& state = *app;
  in_print_turn(state, [rt, &shell, app = std::move(app), call = std::move(call), reply = std::move(reply),
                        entry = command->async]() mutable {
    runtime::spawn(rt->workers().get_executor(),
                   command_task(shell, std::move(app), std::move(call), std::move(reply), entry, true));
  });
  return true;
}

void invoke_command(shell::Shell& shell, shell::IpcCall call, shell::IpcReply reply) {
  if (dispatch_command(shell, std::move(call), std::move(reply))) return;
  reply(std::unexpected("Command " + call.command + " not found"));
}

}  // namespace mirvale
