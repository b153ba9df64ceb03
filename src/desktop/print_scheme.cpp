#include "desktop/print_scheme.hpp"

#include <mutex>

#include "desktop/app.hpp"
#include "desktop/print_window.hpp"

namespace mirvale {

void serve_print_document(shell::Shell& shell, shell::SchemeRequest request, shell::SchemeResponder respond) {
  std::shared_ptr<App> app = shell.app();
  PrintDocument document;
  if (app) {
    std::lock_guard lock(app->print_document.lock);
    document = app->print_document.value;
  }
  shell::SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  // Shared with the stored document: a document of tens of megabytes is not copied for
  // each request.
  response.shared_body = print_document_pieces(document);
  respond(std::move(response));
  // The print window has its document: the next print_html call may replace it.
  if (app && request.window_label == kPrintLabel) print_window_settled(*app);
}

}  // namespace mirvale
