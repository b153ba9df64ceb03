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
#include <memory>
#include <map>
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

// A download's body on its way into its file (Response::write_to). The event thread
// appends what libcurl hands over to `filling` and passes it on in blocks; a writer
// thread writes the blocks, so a write that blocks holds only its own transfer.
struct FileSink {
  int fd = -1;                        // the client's from write_to() on; the writer closes it
  std::mutex mutex;                   // guards the fields below
  std::string filling;                // bytes not yet handed to the writer
  std::deque<std::string> ready;      // blocks for the writer, oldest first
  std::vector<std::string> spare;     // emptied blocks, reused
  std::size_t buffered = 0;           // taken from libcurl, not yet written
  bool scheduled = false;             // queued for a writer, or being written
  bool input_ended = false;           // the transfer has ended: nothing more comes
  bool waiting_room = false;          // the transfer is paused until the writer catches up
  bool failed = false;                // a write failed: the rest is dropped
  std::optional<Error> receive_error; // how the transfer ended
  BlockWriter writer;                 // used by the writer thread only
};

// One request from send() to the end of its body. The fields above `mutex` belong to
// the event thread; the ones below it are shared with the reader and guarded by it.
struct Transfer : std::enable_shared_from_this<Transfer> {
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
  bool holds_slot = false;            // counted among the engine's running transfers
  std::uint64_t ticket = 0;           // its place in the order of the waiting ones
  int socket_errno = 0;               // EMFILE or ENFILE when no socket could be made
  Head building;                      // the head of the current hop, as it arrives
  std::optional<std::string> redirect_to;
  bool head_published = false;
  bool request_sent = false;          // this hop's request went out: the read limit runs
  bool curl_paused = false;           // the reader or the writer is behind; the read limit rests
  Clock::time_point read_deadline{};
  std::uint64_t delivered = 0;        // body bytes handed to the queue or the file
  std::optional<Error> failure;       // why a callback stopped the transfer
  // Writing to a file (Response::write_to): the time of the next progress tick and the
  // file's side of the body.
  bool to_file = false;
  std::chrono::milliseconds tick_interval{100};
  Clock::time_point next_tick{};
  FileSink sink;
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
  bool file_ended = false;            // the file has all the client will write to it, and is closed
  FileBodyEnd file_end;               // set with file_ended
  std::uint64_t ticks = 0;            // progress ticks of a body written to a file
  std::optional<Error> error;
  std::function<void()> waiter;       // wakes the awaiting reader

  // Resumes the coroutine waiting in wait(), if any. Call without holding `mutex`.
  void notify();
  // Suspends the calling coroutine until `ready()` holds; `ready` runs under `mutex`.
  template <class Ready>
  asio::awaitable<void> wait(Ready ready);
};

// The threads that write download bodies into their files. A thread is added when work
// waits and none is free, up to a bound: the engine runs at most that many transfers,
// so even when every one of them waits in a write that never returns, none of them
// waits for another's.
class FileWriters {
 public:
  FileWriters(class Engine& engine, std::size_t max_threads);
  ~FileWriters();
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  // Queues a transfer whose sink has work; the caller has set `sink.scheduled`.
  void schedule(std::shared_ptr<Transfer> t);

 private:
  void run();
  void write_out(const std::shared_ptr<Transfer>& t);

  class Engine& engine_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Transfer>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Engine {
 public:
  // `bounded`: at most options.max_downloads transfers run at once, and at most
  // options.max_downloads_per_host to one host; the rest wait in order.
  Engine(ClientOptions options, bool bounded);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::expected<void, std::string> start(ProxySettings proxies);
  void submit(std::shared_ptr<Transfer> t);
  void resume(std::shared_ptr<Transfer> t);
  void cancel(std::shared_ptr<Transfer> t);
  // Hands the body over to `file`, which the engine owns and closes from then on.
  void write_to(std::shared_ptr<Transfer> t, int file, std::chrono::milliseconds tick);

  const ClientOptions options;

 private:
  friend class FileWriters;

  void post(std::function<void()> command);
  void run();
  void admit(const std::shared_ptr<Transfer>& t);
  bool has_room(const std::string& host) const;
  void release_slot(const std::shared_ptr<Transfer>& t);
  void start_waiting();
  void start_hop(const std::shared_ptr<Transfer>& t);
  void on_done(CURL* easy, CURLcode result);
  void check_deadlines(Clock::time_point now);
  int poll_timeout_ms(Clock::time_point now);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error);
  void release(Transfer& t);
  void continue_paused(Transfer& t);
  // Takes a piece of a body written to a file, unless the writer is too far behind (the
  // transfer then pauses until the writer has made room) or a write has failed.
  enum class Taken { yes, no_room, failed };
  Taken take_for_file(Transfer& t, const char* data, std::size_t size);
  // The writer's side: a write failed, or the writer made room for a paused transfer.
  void writer_failed(std::shared_ptr<Transfer> t);
  void writer_done(std::shared_ptr<Transfer> t);
  std::optional<Error> configure(Transfer& t);

  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  static int on_prereq(void* self, char*, char*, int, int);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

  const bool bounded_;
  ProxySettings proxies_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex commands_mutex_;
  std::vector<std::function<void()>> commands_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // The bound: transfers waiting for a place, per host in the order they came (their
  // tickets order them across hosts), and the places taken.
  std::map<std::string, std::deque<std::shared_ptr<Transfer>>> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::size_t running_ = 0;
  std::map<std::string, std::size_t> running_per_host_;
  bool starting_ = false;
  FileWriters writers_;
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
