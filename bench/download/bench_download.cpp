// Runs downloads through the program's own download command and download task (folder,
// record, exclusively created ".part" file, progress per chunk, rename, notification),
// against the in-memory window shell, and waits until every record has ended.
//
//   bench_download URL FOLDER [COUNT]
//
// COUNT downloads of URL at once (1 by default) into FOLDER. When URL holds "{n}", download
// number n (1 to COUNT) fetches URL with its number in that place, so that each one is
// named after its own URL, as a command line of curl names each output; without it every
// download fetches the same URL and the name search numbers them. Prints one line of JSON:
// bytes, how many records ended "done", resident memory before the downloads and at the
// peak, the most threads and the most open descriptors the process had while they ran,
// the slowest and the mean answer of the page's status poll (`dl_status`, asked every
// 100 ms on the thread that plays the UI thread, as a page polls), and the first error
// text. The
// program does not raise its descriptor limit (the real program does at start), so that
// a lowered limit (`ulimit -S -n`) shows what the bound on downloads at once keeps.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "downloads/download_table.hpp"
#include "fake_shell/fake_shell.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "proc_status.hpp"

namespace {

using namespace mirvale;

using bench::status_kib;

struct Ended {
  std::size_t done = 0;
  std::size_t failed = 0;
  std::uint64_t bytes = 0;
  std::string error;
};

Ended tally(const DownloadTable& table) {
  Ended out;
  std::lock_guard lock(table.lock);
  for (const DownloadRecord& r : table.records) {
    if (r.state == "done") {
      ++out.done;
      out.bytes += r.done;
    } else if (r.state == "err") {
      ++out.failed;
      if (out.error.empty()) out.error = r.err;
    }
  }
  return out;
}

long open_descriptors() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the listing's own
}

// `pattern` with "{n}" replaced by `n`, or `pattern` itself when it has no "{n}".
std::string url_of(std::string_view pattern, std::size_t n) {
  std::string url(pattern);
  if (std::size_t at = url.find("{n}"); at != std::string::npos) url.replace(at, 3, std::to_string(n));
  return url;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL FOLDER [COUNT]\n", argv[0]);
    return 2;
  }
  const std::size_t count = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 1;

  // The calling thread plays the UI thread: it runs the posted notification jobs.
  fake::FakeShell shell;
  runtime::Runtime rt;
  auto app = std::make_shared<App>();
  app->settings_store.default_dl_dir = argv[2];
  http::ClientOptions options;
  options.user_agent = "MirvaleBench/1.0";
  options.system_proxy = http::SystemProxy{};
  // For trying other bounds: BENCH_MAX_DOWNLOADS, BENCH_PER_HOST.
  if (const char* v = std::getenv("BENCH_MAX_DOWNLOADS")) options.max_downloads = std::strtoul(v, nullptr, 10);
  if (const char* v = std::getenv("BENCH_PER_HOST")) options.max_downloads_per_host = std::strtoul(v, nullptr, 10);
  auto client = http::Client::create(options);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  app->http_client = *client;
  shell.manage(app);

  const long rss_before = status_kib("VmRSS:");
  long most_threads = 0;
  long most_fds = 0;
  double slowest_poll_ms = 0;
  double poll_ms_sum = 0;
  long polls = 0;
  auto last_poll = std::chrono::steady_clock::now();
  std::vector<std::string> refused;
  std::mutex refused_lock;
  for (std::size_t i = 0; i < count; ++i) {
    runtime::spawn(rt.workers(), [](fake::FakeShell& s, std::shared_ptr<App> a, std::string url,
                                    std::vector<std::string>& out, std::mutex& m) -> asio::awaitable<void> {
      auto answer = co_await commands::download(s, std::move(a), std::move(url), std::string(), std::string());
      if (!answer) {
        std::lock_guard lock(m);
        out.push_back(answer.error());
      }
    }(shell, app, url_of(argv[1], i + 1), refused, refused_lock));
  }
  auto last_look = std::chrono::steady_clock::now();
  auto all_ended = [&] {
    // Asked every 10 ms; /proc is read at most every 50 ms.
    auto now_time = std::chrono::steady_clock::now();
    if (now_time - last_look >= std::chrono::milliseconds(50)) {
      last_look = now_time;
      most_threads = std::max(most_threads, status_kib("Threads:"));
      most_fds = std::max(most_fds, open_descriptors());
    }
    if (now_time - last_poll >= std::chrono::milliseconds(100)) {
      last_poll = now_time;
      auto asked = std::chrono::steady_clock::now();
      (void)commands::dl_status(*app);
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - asked;
      slowest_poll_ms = std::max(slowest_poll_ms, took.count());
      poll_ms_sum += took.count();
      ++polls;
    }
    {
      std::lock_guard lock(refused_lock);
      if (!refused.empty()) return true;
    }
    Ended now = tally(app->download_table);
    return now.done + now.failed == count;
  };
  // The posted jobs (the notifications) are run every 10 ms rather than on every post and
  // every 2 ms as the tests' loop does: a real main loop sleeps until it has work, and the
  // test loop's wake-ups cost a few percent of the CPU this program measures.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::hours(1);
  bool ended = false;
  for (;;) {
    shell.run_pending();
    if ((ended = all_ended()) || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  shell.run_pending();
  const long hwm = status_kib("VmHWM:");
  Ended out = tally(app->download_table);
  if (!refused.empty()) out.error = refused.front();
  std::printf(
      "{\"bytes\": %llu, \"done\": %zu, \"count\": %zu, \"rss_before_kib\": %ld, \"hwm_kib\": %ld, "
      "\"threads\": %ld, \"fds\": %ld, \"slowest_poll_ms\": %.2f, \"mean_poll_ms\": %.3f, \"notifications\": %zu, \"error\": %s}\n",
      static_cast<unsigned long long>(out.bytes), out.done, count, rss_before, hwm, most_threads, most_fds,
      slowest_poll_ms, polls ? poll_ms_sum / static_cast<double>(polls) : 0.0, shell.notifications().size(), json::quote(out.error).c_str());
  return ended && out.done == count ? 0 : 1;
}
