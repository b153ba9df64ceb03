// Printing a window's page and printing a document the page hands over.
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/print_window.hpp"
#include "platform/runtime/ui.hpp"

namespace mirvale::commands {

namespace {

constexpr std::string_view kTooLarge = "Nội dung in quá lớn.";

std::string with_cause(std::string_view message, const std::string& cause) {
  std::string out(message);
  out.append(cause);
  return out;
}

}  // namespace

Answer print_window(shell::Shell&, shell::Window& caller) {
  // The page has its answer by the time a print job fails; that goes to standard error.
  if (auto printed = caller.print(report_print_failure); !printed) {
    return std::unexpected(with_cause("Không mở được hộp thoại in: ", printed.error()));
  }
  return std::string("true");
}

asio::awaitable<Answer> print_html(shell::Shell& shell, std::shared_ptr<App> app, std::string html,
                                   std::string title) {
  // Refused before anything is touched: the open print window and the stored document
  // stay as they are.
  if (html.size() > kPrintHtmlLimit) co_return std::unexpected(std::string(kTooLarge));

  // Jobs for the UI thread are named locals, never temporaries inside a co_await, which
  // g++ 12 destroys twice.
  auto destroy_old = [&shell] {
    shell::Window* old = shell.window(kPrintLabel);
    if (!old) return false;
    // If it will not go, building the new one fails and says why.
    (void)old->destroy();
    return true;
  };
  auto replaced = co_await runtime::call_ui(shell.ui(), std::move(destroy_old));
  if (!replaced) co_return std::unexpected(replaced.error());
  // The old window goes at once, but its page and web process wind down on their own;
  // a short pause keeps the new window from starting while they do.
  if (*replaced) co_await runtime::sleep_for(std::chrono::milliseconds(kPrintReplaceDelayMs));

  // The document can be 80 MiB: it is moved in, never copied, and the one it replaces is
  // freed after the lock is let go.
  PrintDocument document = make_print_document(std::move(html));
  shell::WindowOptions options = print_window_options(shell, *app, print_window_title(title));
  // The window first: when it cannot be built (an old print window would not go), the
  // stored document stays the one that window shows. The new window asks for its document
  // only once this job has returned, when it is in place; until it has, the next call
  // waits (the turn is held for it), so that no caller told true has its document replaced
  // unseen.
  auto show = [&shell, &app, &document, &options]() -> shell::Status {
    auto window = shell.build_window(std::move(options));
    if (!window) return std::unexpected(window.error());
    {
      PrintDocument previous;
      std::lock_guard lock(app->print_document.lock);
      previous = std::exchange(app->print_document.value, std::move(document));
    }
    hold_print_turn_for_window(*app);
    (void)(*window)->set_focus();
    return {};
  };
  auto shown = co_await runtime::call_ui(shell.ui(), std::move(show));
  if (!shown) co_return std::unexpected(shown.error());
  if (!*shown) co_return std::unexpected(with_cause("Không mở được cửa sổ in: ", shown->error()));
  co_return std::string("true");
}

}  // namespace mirvale::commands
