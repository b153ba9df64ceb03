// Streams one URL into a file through the program's HTTP client, the way a download
// task does: the client writes the body into the file on its downloads' event thread.
// With a COUNT, downloads the URL that many times at once into OUTPUT.1, OUTPUT.2, ...
// Prints one line of JSON: bytes, resident memory before the transfers and at the peak,
// and the most threads the process had while they ran.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/runtime/block_on.hpp"
#include "platform/runtime/runtime.hpp"
#include "proc_status.hpp"

namespace {

using namespace mirvale;

using bench::status_kib;

struct Outcome {
  std::uint64_t bytes = 0;
  std::string error;
};

std::atomic<long> most_threads{0};

void note_threads() {
  long now = status_kib("Threads:");
  long prev = most_threads.load();
  while (now > prev && !most_threads.compare_exchange_weak(prev, now)) {
  }
}

asio::awaitable<Outcome> download(runtime::Runtime& rt, http::Client& client, std::string url, std::string path) {
  auto response = co_await client.send(http::Request::get(url).as_download());
  if (!response) co_return Outcome{0, response.error().message};
  auto fd = co_await runtime::run_blocking(rt.blocking(), [&]() -> std::expected<int, std::string> {
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f < 0) return std::unexpected(std::strerror(errno));
    return f;
  });
  if (!fd) co_return Outcome{0, fd.error()};
  // As the download task does: the client takes the file, writes the body into it on its
  // writer threads and closes it; this coroutine wakes for progress ticks and the end only.
  response->write_to(*fd, std::chrono::milliseconds(100));
  Outcome out;
  std::optional<http::FileBodyEnd> end;
  for (int wakes = 1; !end; ++wakes) {
    end = co_await response->wait_written();
    if (wakes % 16 == 0) note_threads();  // now and then: /proc is not free
  }
  note_threads();
  out.bytes = end->bytes;
  if (end->write_error) out.error = end->write_error->message();
  else if (end->wrote_zero) out.error = "write zero";
  else if (end->receive_error) out.error = end->receive_error->message;
  else if (end->close_error) out.error = end->close_error->message();
  co_return out;
}

struct Tally {
  explicit Tally(int n) : left(n) {}
  std::mutex mutex;
  int left;
  Outcome sum;
  std::promise<void> all_done;
};

// Everything the task needs is a parameter, so it lives in the coroutine's frame.
asio::awaitable<void> download_one(runtime::Runtime& rt, http::Client& client, std::string url, std::string path,
                                   Tally& tally) {
  Outcome one = co_await download(rt, client, std::move(url), std::move(path));
  std::lock_guard lock(tally.mutex);
  tally.sum.bytes += one.bytes;
  if (tally.sum.error.empty()) tally.sum.error = one.error;
  if (--tally.left == 0) tally.all_done.set_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL OUTPUT [COUNT]\n", argv[0]);
    return 2;
  }
  const int count = argc == 4 ? std::atoi(argv[3]) : 0;
  runtime::Runtime rt;
  http::ClientOptions options;
  options.user_agent = "MirvaleBench/1.0";
  // For trying other sizes of libcurl's receive buffer: BENCH_BUFFER_KIB.
  if (const char* v = std::getenv("BENCH_BUFFER_KIB")) options.receive_buffer_size = std::strtoul(v, nullptr, 10) * 1024;
  // For trying other bounds on downloads at once: BENCH_MAX_DOWNLOADS, BENCH_PER_HOST.
  if (const char* v = std::getenv("BENCH_MAX_DOWNLOADS")) options.max_downloads = std::strtoul(v, nullptr, 10);
  if (const char* v = std::getenv("BENCH_PER_HOST")) options.max_downloads_per_host = std::strtoul(v, nullptr, 10);
  auto client = http::Client::create(options);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  const long rss_before = status_kib("VmRSS:");
  Outcome out;
  if (count == 0) {
    out = runtime::block_on(rt.workers(), download(rt, **client, argv[1], argv[2]));
  } else {
    Tally tally{count};
    for (int i = 1; i <= count; ++i)
      runtime::spawn(rt.workers(), download_one(rt, **client, argv[1], std::string(argv[2]) + "." + std::to_string(i), tally));
    tally.all_done.get_future().wait();
    out = tally.sum;
  }
  const long hwm = status_kib("VmHWM:");
  std::printf(
      "{\"bytes\": %llu, \"rss_before_kib\": %ld, \"hwm_kib\": %ld, \"threads\": %ld, \"error\": \"%s\"}\n",
      static_cast<unsigned long long>(out.bytes), rss_before, hwm, most_threads.load(), out.error.c_str());
  return out.error.empty() ? 0 : 1;
}
