#include "downloads/webview_download.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "desktop/app.hpp"
#include "downloads/download_table.hpp"
#include "downloads/file_names.hpp"
#include "downloads/notify.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace mirvale {

namespace fs = std::filesystem;

namespace {

void ring(shell::Shell& shell, std::string_view script) {
  // A missing main window or a failing script must never stop a download.
  if (shell::Window* main = shell.window("main")) (void)main->eval(script);
}

std::string proposed_name(const shell::DownloadRequested& request) {
  std::string suggested = path_text(request.destination.filename());
  if (!text::trim(suggested).empty()) return suggested;
  if (auto parsed = url::parse(request.url)) {
    if (std::optional<std::string> from_url = name_from_url(*parsed)) return *from_url;
  }
  return std::string(kFallbackFileName);
}

bool on_request(shell::Shell& shell, App& app, shell::DownloadRequested& request) {
  fs::path folder = resolve_dl_dir(app.settings_store);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    std::string line = "không tạo được thư mục tải về: " + io_error_text(ec) + "\n";
    std::fputs(line.c_str(), stderr);
    return false;
  }
  std::string cleaned = clean_file_name(proposed_name(request));
  if (cleaned.empty()) cleaned = kFallbackFileName;
  fs::path target = unique_path(folder, cleaned);
  // The id goes with the web view's download, so that its finish completes this record
  // and no other, also when another download of the same URL runs beside it.
  request.record = dl_add(app.download_table, request.url, path_text(target.filename()), target);
  request.destination = target;
  ring(shell, kRingShowScript);
  return true;
}

// The record made for this download at its request, while it still runs.
bool is_running(const DownloadTable& table, const std::string& id) {
  std::optional<DownloadRecord> record = dl_get(table, id);
  return record && record->state == "run";
}

void on_finish(shell::Shell& shell, App& app, const shell::DownloadFinished& finish) {
  // A finish that names no running record (never requested here, or finished already)
  // changes nothing.
  if (finish.record.empty() || !is_running(app.download_table, finish.record)) return;
  const std::string& id = finish.record;
  std::optional<DownloadRecord> copy = dl_get(app.download_table, id);

  std::optional<fs::path> file = finish.path;
  if (!file && copy) file = fs::path(copy->path);
  struct stat info {};
  bool exists = file && ::stat(file->c_str(), &info) == 0;
  std::uint64_t size = exists ? static_cast<std::uint64_t>(info.st_size) : 0;
  bool success = finish.success && exists;

  dl_update(app.download_table, id, [&](DownloadRecord& r) {
    if (file) r.path = path_text(*file);
    r.done = size;
    r.total = size;
    if (success) {
      r.state = "done";
    } else {
      r.state = "err";
      r.err = "Tải không thành công.";
    }
  });
  if (success) dl_notify_done(shell, copy ? copy->name : std::string());
  ring(shell, kRingHideScript);
}

}  // namespace

bool on_webview_download(shell::Shell& shell, shell::Window&, shell::DownloadEvent& event) {
  std::shared_ptr<App> app = shell.app();
  if (auto* request = std::get_if<shell::DownloadRequested>(&event)) {
    // Without the program's state there is no folder to put the file in.
    return app && on_request(shell, *app, *request);
  }
  if (app) on_finish(shell, *app, std::get<shell::DownloadFinished>(event));
  return true;
}

}  // namespace mirvale
