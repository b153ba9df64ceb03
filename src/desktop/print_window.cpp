#include "desktop/print_window.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/window_factory.hpp"
#include "platform/text/text.hpp"

namespace mirvale {

namespace {

constexpr std::string_view kTitlePrefix = "Bản in — ";
constexpr std::size_t kTitleChars = 80;

// One function that calls itself, so the document gains no globals. The steps: "ready"
// sets the marker 250 ms later, once; "wait" runs it when every image still loading has
// loaded or failed; "go" waits for the fonts first; the timer at 10 s stands in for
// images or fonts that never settle.
constexpr std::string_view kReadyScript =
    R"js(<script>(function(){var done=0;function ready(){if(done)return;done=1;setTimeout(function(){document.title="__MVN_PRINT_READY__"},250);})js" "\n"
    R"js(function wait(){var imgs=[].filter.call(document.images,function(i){return !i.complete});if(!imgs.length)return ready();var left=imgs.length;imgs.forEach(function(i){function one(){if(--left<=0)ready()}i.addEventListener("load",one,{once:true});i.addEventListener("error",one,{once:true});});})js" "\n"
    R"js(function go(){try{var f=document.fonts&&document.fonts.ready?document.fonts.ready:Promise.resolve();f.then(wait,wait)}catch(e){wait()}})js" "\n"
    R"js(if(document.readyState==="complete")go();else window.addEventListener("load",go);setTimeout(ready,10000);})();</script>)js";

}  // namespace

std::string_view print_ready_script() { return kReadyScript; }

PrintDocument make_print_document(std::string html) {
  // The last one: an earlier "</body>" may stand in a comment or a script's text, while
  // the real end tag comes last. Written in capitals it is not found, and the script
  // goes at the end, where the parser still runs it.
  const std::size_t at = html.rfind("</body>");
  PrintDocument document;
  document.script_at = at == std::string::npos ? html.size() : at;
  document.html = std::make_shared<const std::string>(std::move(html));
  return document;
}

std::vector<shell::SharedBytes> print_document_pieces(const PrintDocument& document) {
  if (!document.html) return {};
  const std::string_view html = *document.html;
  return {{document.html, html.substr(0, document.script_at)},
          {nullptr, kReadyScript},
          {document.html, html.substr(document.script_at)}};
}

std::string print_document_text(const PrintDocument& document) {
  std::string text;
  for (const shell::SharedBytes& piece : print_document_pieces(document)) text.append(piece.bytes);
  return text;
}

void in_print_turn(App& app, std::function<void()> start) {
  {
    std::lock_guard lock(app.print_turns.lock);
    PrintTurns& turns = app.print_turns.value;
    if (turns.busy) {
      turns.waiting.push_back(std::move(start));
      return;
    }
    turns.busy = true;
    turns.holds = 1;
  }
  start();
}

namespace {

// One holder of the turn lets go; the last one starts the next call waiting.
void release_print_turn(App& app) {
  std::function<void()> next;
  {
    std::lock_guard lock(app.print_turns.lock);
    PrintTurns& turns = app.print_turns.value;
    if (--turns.holds > 0) return;
    if (turns.waiting.empty()) {
      turns.busy = false;
      return;
    }
    next = std::move(turns.waiting.front());
    turns.waiting.pop_front();
    turns.holds = 1;
  }
  next();
}

}  // namespace

void end_print_turn(shell::Shell& shell, const std::shared_ptr<App>& app) {
  shell.ui().post([app] { release_print_turn(*app); });
}

void hold_print_turn_for_window(App& app) {
  std::lock_guard lock(app.print_turns.lock);
  PrintTurns& turns = app.print_turns.value;
  if (!turns.busy) return;
  ++turns.holds;
  turns.window_waiting = true;
}

void print_window_settled(App& app) {
  {
    std::lock_guard lock(app.print_turns.lock);
    if (!std::exchange(app.print_turns.value.window_waiting, false)) return;
  }
  release_print_turn(app);
}

void on_print_window_event(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::Destroyed || window.label() != kPrintLabel) return;
  if (std::shared_ptr<App> app = shell.app()) print_window_settled(*app);
}

std::string print_window_title(std::string_view title) {
  std::string out(kTitlePrefix);
  out.append(text::cut_chars(text::trim(title), kTitleChars));
  return out;
}

void on_print_title_changed(shell::Window& window, const std::string& title, PrintTitleState& state) {
  if (title != kPrintReadyTitle) return;
  // The marker is not a title to show; a failure leaves it, which is harmless.
  (void)window.set_title(state.saved_title);
  if (state.printed.exchange(true)) return;
  if (auto printed = window.print(report_print_failure); !printed) report_print_failure(printed.error());
}

void report_print_failure(const std::string& error) {
  std::string line = "in thất bại: " + error + "\n";
  std::fputs(line.c_str(), stderr);
}

shell::WindowOptions print_window_options(shell::Shell& shell, const App& app, std::string title) {
  shell::WindowOptions options;
  install_policies(shell, app.site, options);
  options.label = std::string(kPrintLabel);
  options.url = std::string(kPrintUrl);
  options.inner_size = kPrintSize;
  options.user_agent = app.user_agent;
  auto state = std::make_shared<PrintTitleState>();
  state->saved_title = title;
  options.title = std::move(title);
  options.on_title_changed = [state](shell::Window& window, const std::string& new_title) {
    on_print_title_changed(window, new_title, *state);
  };
  return options;
}

}  // namespace mirvale
