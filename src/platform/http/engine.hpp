// Inside the HTTP client: the transfers and the event thread that drives them. Only
// client.cpp and its tests include this file.
#pragma once

#include "platform/http/curl_library.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/block_writer.hpp"
#include "platform/http/client.hpp"

namespace mirvale::http::detail {

using Clock = std::chrono::steady_clock;

struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  std::optional<std::uint64_t> content_length;
  // Why the body cannot be read: its Content-Length cannot be.
  std::optional<std::string> length_error;
};

// The proxy settings of the process, read once when the client is built.
struct ProxySettings {
  std::string http;   // from the environment, else the system's
  std::string https;  // the same for https URLs
  std::string no_proxy;
};
ProxySettings read_proxy_settings(const std::optional<SystemProxy>& system);
// The system's proxies from the desktop's settings; empty texts for direct connections.
SystemProxy read_system_proxy();

// Spare body buffers of one transfer, shared with the Chunks that hold them.
struct BufferPool {
  explicit BufferPool(std::size_t keep) : keep(keep) {}
  // A buffer with room for `capacity` bytes, reused when one is spare.
  std::string take(std::size_t capacity);
  void give_back(std::string buffer);

  const std::size_t keep;  // spare buffers kept at most; more are freed
  std::mutex mutex;
  std::vector<std::string> spare;
};

// One request from send() to the end of its body. The fields above `mutex` belong to
// the event thread; the ones below it are shared with the reader and guarded by it.
struct Transfer {
  explicit Transfer(Request r) : request(std::move(r)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Request request;
  class Engine* engine = nullptr;
  std::shared_ptr<BufferPool> buffers;
  std::optional<Clock::time_point> total_deadline;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string current_url;
  std::string origin_host;  // host and port of the first URL, for the credentials rule
  int redirects = 0;
  bool credentials_dropped = false;
  Head building;                      // the head of the current hop, as it arrives
  std::optional<std::string> redirect_to;
  bool head_published = false;
  bool request_sent = false;          // this hop's request went out: the read limit runs
  bool curl_paused = false;           // the reader is behind; the read limit rests
  Clock::time_point read_deadline{};
  std::uint64_t delivered = 0;        // body bytes handed to the queue or the file
  std::optional<Error> failure;       // why a callback stopped the transfer
  // Writing to a file (Response::write_to): the client's own duplicate of the file, the
  // time of the next progress tick, and a write that failed. Set before `ended` is, so a
  // reader that saw `ended` under the lock may read `file_end`.
  BlockWriter file;
  std::chrono::milliseconds tick_interval{100};
  Clock::time_point next_tick{};
  FileBodyEnd file_end;
  std::atomic<std::uint64_t> written{0};

  std::mutex mutex;
  bool head_ready = false;
  Head head;
  std::deque<std::string> chunks;
  bool paused = false;                // the reader owes a resume
  // Nobody has asked for the body yet: it waits in libcurl (paused) rather than in the
  // queue, until the reader takes pieces or hands over a file.
  bool reading = false;
  bool ended = false;
  bool file_ended = false;            // the file has all the client will write to it
  std::uint64_t ticks = 0;            // progress ticks of a body written to a file
  std::optional<Error> error;
  std::function<void()> waiter;       // wakes the awaiting reader

  // Resumes the coroutine waiting in wait(), if any. Call without holding `mutex`.
  void notify();
  // Suspends the calling coroutine until `ready()` holds; `ready` runs under `mutex`.
  template <class Ready>
  asio::awaitable<void> wait(Ready ready);
};

class Engine {
 public:
  explicit Engine(ClientOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::expected<void, std::string> start(ProxySettings proxies);
  void submit(std::shared_ptr<Transfer> t);
  void resume(std::shared_ptr<Transfer> t);
  void cancel(std::shared_ptr<Transfer> t);
  // Hands the body over to `file` (the client's own descriptor, closed by the engine).
  void write_to(std::shared_ptr<Transfer> t, int file, std::chrono::milliseconds tick);

  const ClientOptions options;

 private:
  void post(std::function<void()> command);
  void run();
  void start_hop(const std::shared_ptr<Transfer>& t);
  void on_done(CURL* easy, CURLcode result);
  void check_deadlines(Clock::time_point now);
  int poll_timeout_ms(Clock::time_point now);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error);
  void release(Transfer& t);
  // Writes what the file's writer held back and closes the client's descriptor; false
  // when that last write failed.
  static bool end_file(Transfer& t);
  void continue_paused(Transfer& t);
  static bool write_file(Transfer& t, const char* data, std::size_t size);
  static void note_write_failure(Transfer& t);
  std::optional<Error> configure(Transfer& t);

  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  static int on_prereq(void* self, char*, char*, int, int);

  ProxySettings proxies_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex commands_mutex_;
  std::vector<std::function<void()>> commands_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

template <class Ready>
asio::awaitable<void> Transfer::wait(Ready ready) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &ready](auto handler) {
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          asio::post(std::move(handler));
          return;
        }
        // std::function wants a copyable target; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        waiter = [shared] { asio::post(std::move(*shared)); };
      },
      asio::use_awaitable);
}

}  // namespace mirvale::http::detail
