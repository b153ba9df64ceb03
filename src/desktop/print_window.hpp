// The print window: the window "print" that shows a document a page composed (served
// from the mvprint scheme), waits until its fonts and images are ready and then prints
// itself once. It is built directly, without the window factory: it gets no page scripts
// and no theme, so the document it shows can reach nothing of the program; but it gets the
// navigation, new-window and download handlers of every other window, since the document
// keeps the page's links and inline handlers and must not lead the window anywhere the
// others could not go.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "platform/shell/shell.hpp"

namespace mirvale {

struct App;
struct PrintDocument;

inline constexpr std::string_view kPrintLabel = "print";
inline constexpr std::string_view kPrintUrl = "mvprint://localhost/ban-in";
inline constexpr shell::Size kPrintSize{900, 1000};
// The largest document print_html takes, in bytes of UTF-8 (80 MiB); exactly this much
// is accepted.
inline constexpr std::size_t kPrintHtmlLimit = 83'886'080;
// How long a replaced print window is given to go before the next one is built.
inline constexpr int kPrintReplaceDelayMs = 150;

// The script that tells the print window when the document is ready: it sets the title
// kPrintReadyTitle 250 ms after the page has loaded and its fonts and images have
// settled, or 10 s after it started, whichever comes first, at most once per load.
std::string_view print_ready_script();

// The print document of `html`: the readiness script goes directly before the last
// "</body>" (exact, case-sensitive), or at the end when there is none. The HTML is moved
// in, never copied: it may be tens of megabytes.
PrintDocument make_print_document(std::string html);

// The document's text as the print window receives it: the HTML with the script in place.
std::string print_document_text(const PrintDocument& document);

// The body of a response that serves `document`: three shared pieces, no copy.
std::vector<shell::SharedBytes> print_document_pieces(const PrintDocument& document);

// print_html calls run one at a time, in the order they came: `start` runs now when no
// call is running, else when the calls before it have ended. UI thread.
void in_print_turn(App& app, std::function<void()> start);

// The running call has answered: its part of the turn ends. Any thread.
void end_print_turn(shell::Shell& shell, const std::shared_ptr<App>& app);

// The turn's print window was built: the turn lasts until it has asked for its document
// or gone, so that no later call replaces it unseen. UI thread.
void hold_print_turn_for_window(App& app);

// The print window asked for its document or went before it did: its part of the turn
// ends. UI thread.
void print_window_settled(App& app);

// The window-event handler's part for the print window: its destruction settles it.
void on_print_window_event(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event);

// "Bản in — " and the first 80 characters of the trimmed page title.
std::string print_window_title(std::string_view title);

// What the print window's title handler keeps: its own title, to put back when the
// document sets the marker, and whether it has been printed (a reload shows the marker
// again, but the window prints once).
struct PrintTitleState {
  std::string saved_title;
  std::atomic<bool> printed{false};
};

// The print window's title handler: on the readiness marker, restores the window's title
// and prints it, the first time only. A failed print is reported on standard error.
void on_print_title_changed(shell::Window& window, const std::string& title, PrintTitleState& state);

// A print that no page waits for failed: one line on standard error.
void report_print_failure(const std::string& error);

// The options the print window is built with, titled `title`.
shell::WindowOptions print_window_options(shell::Shell& shell, const App& app, std::string title);

}  // namespace mirvale
