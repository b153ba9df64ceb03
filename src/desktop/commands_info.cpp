// The commands that answer from the program's own state: info, settings_get, dl_status.
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/settings.hpp"
#include "desktop/startup_values.hpp"
#include "desktop/system_info.hpp"
#include "downloads/download_table.hpp"
#include "downloads/file_names.hpp"

namespace mirvale::commands {

// Shared with the bridge script's `platform` value.
inline constexpr std::string_view kEngine = "webkitgtk";

namespace {

// Pages ask for info and settings_get often, and the answers change only with the inputs
// below (the folder is checked on every call: a deleted one falls back to the default).
// Each thread keeps the last answer with the inputs it was made from.
struct CachedAnswer {
  std::string key;
  std::string text;
};

std::string answer_key(const std::string& first, const std::string& second) {
  std::string key;
  key.reserve(first.size() + second.size() + 1);
  key.append(first).push_back('\n');
  key.append(second);
  return key;
}

}  // namespace

Answer info(shell::Shell& shell, App& app) {
  std::string dl_dir = path_text(resolve_dl_dir(app.settings_store));
  std::string webview = shell.webview_version();
  thread_local CachedAnswer cached;
  std::string key = answer_key(dl_dir, webview);
  if (cached.key == key && !cached.text.empty()) return cached.text;
  // json::Value keeps its members sorted, which is the order pages get the keys in.
  json::Value out = json::Value::object();
  out["app"] = std::string(kAppVersion);
  out["os"] = "linux";
  out["os_name"] = os_name();
  static const std::string arch(build_arch());
  out["arch"] = arch;
  out["dl_dir"] = std::move(dl_dir);
  out["engine"] = std::string(kEngine);
  out["ext_login"] = true;
  out["webview"] = std::move(webview);
  cached.text = json::dump_compact(out);
  cached.key = std::move(key);
  return cached.text;
}

// Also the answer of settings_set: {"dl_dir": ..., "theme": ...}.
Answer settings_get(App& app) {
  std::string theme = settings_snapshot(app.settings_store).theme;
  std::string dl_dir = path_text(resolve_dl_dir(app.settings_store));
  thread_local CachedAnswer cached;
  std::string key = answer_key(theme, dl_dir);
  if (cached.key == key && !cached.text.empty()) return cached.text;
  json::Value out = json::Value::object();
  out["theme"] = std::move(theme);
  out["dl_dir"] = std::move(dl_dir);
  cached.text = json::dump_compact(out);
  cached.key = std::move(key);
  return cached.text;
}

Answer dl_status(App& app) {
  std::vector<DownloadRecord> records;
  {
    std::lock_guard lock(app.download_table.lock);
    records = app.download_table.records;
  }
  // Fixed field order; the source URL stays inside the program.
  json::Ordered out = json::Ordered::array();
  for (const DownloadRecord& r : records) {
    json::Ordered item = json::Ordered::object();
    item["id"] = r.id;
    item["name"] = r.name;
    item["state"] = r.state;
    item["done"] = r.done;
    item["total"] = r.total;
    item["path"] = r.path;
    item["err"] = r.err;
    out.push_back(std::move(item));
  }
  return json::dump_compact(out);
}

}  // namespace mirvale::commands
