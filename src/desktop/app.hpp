// The one managed application state of the process and the user's settings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloads/download_table.hpp"

namespace mirvale::http {
class Client;
}

namespace mirvale {

// The service's web origin (no trailing "/") and its allowed host names, lower case.
struct SiteConfig {
  std::string origin;
  std::vector<std::string> hosts;
};

// The user's persisted preferences, in the order of the keys of settings.json.
struct Settings {
  std::string theme = "auto";  // "auto", "light" or "dark"
  std::string dl_dir;          // empty: the default download folder
  bool operator==(const Settings&) const = default;
};

struct SettingsStore {
  std::filesystem::path file;            // settings.json in the configuration folder
  std::filesystem::path default_dl_dir;  // the user's download folder + "Mirvale"
  mutable std::mutex lock;               // guards `current`
  Settings current;
};

// A piece of state with a lock of its own; copy out what you need and let go.
template <class T>
struct Guarded {
  mutable std::mutex lock;
  T value{};
};

// The print document: the page's HTML, shared with the responses that serve it, and the
// place where the readiness script goes into it. The script is served in its place, never
// copied in: the HTML may be 80 MiB.
struct PrintDocument {
  std::shared_ptr<const std::string> html;
  std::size_t script_at = 0;
};

// print_html calls take turns, one at a time in the order they came. A turn lasts until
// its call has answered and the print window it built (if any) has asked for its
// document or gone. Used on the UI thread.
struct PrintTurns {
  bool busy = false;
  int holds = 0;               // the call, and its window until it has its document
  bool window_waiting = false;  // the turn's window has not asked for its document yet
  std::deque<std::function<void()>> waiting;
};

struct App {
  SiteConfig site;
  SettingsStore settings_store;
  std::string user_agent;
  std::shared_ptr<http::Client> http_client;
  DownloadTable download_table;
  Guarded<std::optional<std::string>> pending_target;
  Guarded<PrintDocument> print_document;
  Guarded<PrintTurns> print_turns;
  std::atomic<std::uint32_t> window_seq{0};
};

}  // namespace mirvale
