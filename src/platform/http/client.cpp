#include "platform/http/client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <limits>

#include "platform/http/engine.hpp"
#include "platform/text/text.hpp"

namespace mirvale::http {
namespace detail {
namespace {

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " milliseconds";
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

// No NUL, CR or LF: those would end the header early or smuggle another one in.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  s = trim_ows(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // libcurl counts in a signed 64-bit number; above it a length overflows there too.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return v;
}

// The length the response's Content-Length fields announce. Every field, and every member
// of a field's list ("42, 42": repeated fields joined by a proxy), must give the same
// number; nothing when they disagree or one cannot be read.
std::optional<std::uint64_t> announced_length(const Head& head) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : head.headers) {
    if (!text::iequals_ascii(name, "content-length")) continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const auto one = parse_length(rest.substr(0, comma));
      if (!one || (length && *length != *one)) return std::nullopt;
      length = one;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

const std::string* find_header(const Head& head, std::string_view name) {
  for (const auto& [k, v] : head.headers)
    if (text::iequals_ascii(k, name)) return &v;
  return nullptr;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of a URL, lower case, default ports filled in; empty when the
// URL cannot be parsed.
struct UrlParts {
  std::string scheme;
  std::string host_port;
};

UrlParts url_parts(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl().url();
  if (!u) return parts;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.scheme = text::ascii_lower(scheme);
      parts.host_port = text::ascii_lower(host) + ":" + port;
    }
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
  }
  curl().url_cleanup(u);
  return parts;
}

// The absolute URL that `location` names, seen from `base`; nothing when it names none.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl().url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl().url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl().url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* full = nullptr;
    if (curl().url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl().free(full);
  }
  curl().url_cleanup(u);
  return out;
}

bool connect_error(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// A download's body goes to its writer in blocks of this size: each hand-over costs a
// lock and perhaps a wake-up, so it comes once per block, not per piece of libcurl's.
constexpr std::size_t kFileBlock = 256 * 1024;
// The most of a body a transfer holds for its writer; beyond it the transfer pauses until
// the writer has brought it down to half.
constexpr std::size_t kFileBuffered = 4 * kFileBlock;

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

std::string BufferPool::take(std::size_t capacity) {
  {
    std::lock_guard lock(mutex);
    if (!spare.empty()) {
      std::string b = std::move(spare.back());
      spare.pop_back();
      if (b.capacity() >= capacity) return b;
    }
  }
  std::string b;
  b.reserve(capacity);
  return b;
}

void BufferPool::give_back(std::string buffer) {
  buffer.clear();
  std::lock_guard lock(mutex);
  if (spare.size() < keep) spare.push_back(std::move(buffer));
}

void Transfer::notify() {
  std::function<void()> w;
  {
    std::lock_guard lock(mutex);
    w.swap(waiter);
  }
  if (w) w();
}

FileWriters::FileWriters(Engine& engine, std::size_t max_threads)
    : engine_(engine), max_threads_(std::max<std::size_t>(max_threads, 1)) {}

FileWriters::~FileWriters() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

void FileWriters::schedule(std::shared_ptr<Transfer> t) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(t));
    if (idle_ > 0) {
      wake = true;
    } else if (threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // Without a new thread the work waits for one of the others.
      }
    }
  }
  if (wake) wake_.notify_one();
}

void FileWriters::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left
    std::shared_ptr<Transfer> t = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    write_out(t);
    t.reset();
    lock.lock();
  }
}

// Writes what the transfer's sink holds until it holds nothing; at the end of the body
// also what the block writer kept back, then closes the file and reports the end.
void FileWriters::write_out(const std::shared_ptr<Transfer>& t) {
  FileSink& sink = t->sink;
  for (;;) {
    std::deque<std::string> work;
    bool ended;
    {
      std::lock_guard lock(sink.mutex);
      work.swap(sink.ready);
      ended = sink.input_ended;
      if (work.empty() && !ended) {
        sink.scheduled = false;
        return;
      }
    }
    std::size_t taken = 0;
    bool ok = !sink.writer.failed();
    for (const std::string& block : work) {
      taken += block.size();
      if (ok) ok = sink.writer.write(block.data(), block.size());
    }
    if (ended && work.empty()) break;
    bool resume = false;
    bool newly_failed = false;
    {
      std::lock_guard lock(sink.mutex);
      sink.buffered -= taken;
      for (std::string& block : work) {
        if (sink.spare.size() >= 2) break;
        block.clear();
        sink.spare.push_back(std::move(block));
      }
      if (!ok && !sink.failed) {
        sink.failed = true;
        newly_failed = true;
      }
      if (sink.waiting_room && (sink.failed || sink.buffered <= kFileBuffered / 2)) {
        sink.waiting_room = false;
        resume = !sink.failed;
      }
    }
    if (newly_failed) engine_.writer_failed(t);
    if (resume) engine_.resume(t);
  }

  // The body has ended and every block is written: what was held back goes out, however
  // the body ended, so the file has every byte that arrived.
  FileBodyEnd end;
  bool ok = !sink.writer.failed() && sink.writer.flush();
  if (!ok) {
    if (sink.writer.error() != 0)
      end.write_error = std::error_code(sink.writer.error(), std::system_category());
    else
      end.wrote_zero = true;
  }
  end.bytes = sink.writer.written();
  {
    std::lock_guard lock(sink.mutex);
    if (ok) end.receive_error = sink.receive_error;
    sink.filling = std::string();
    sink.spare.clear();
  }
  // Closing is where a file system may report a write it had accepted but could not carry
  // out; the descriptor is gone afterwards either way.
  if (::close(sink.fd) != 0 && ok && !end.receive_error) end.close_error = std::error_code(errno, std::system_category());
  sink.fd = -1;
  sink.writer = BlockWriter();
  {
    std::lock_guard lock(t->mutex);
    t->file_end = std::move(end);
    t->file_ended = true;
  }
  engine_.writer_done(t);
  t->notify();
}

Engine::Engine(ClientOptions o, bool bounded)
    : options(std::move(o)),
      bounded_(bounded),
      // As many writers as transfers may write at once, so none waits for another's write.
      writers_(*this, bounded ? options.max_downloads : 4) {}

Engine::~Engine() {
  {
    std::lock_guard lock(commands_mutex_);
    stopping_ = true;
  }
  if (multi_) curl().multi_wakeup(multi_);
  if (thread_.joinable()) {
    // The last owner may be a callback on the event thread itself: let it wind down.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  if (multi_) curl().multi_cleanup(multi_);
}

std::expected<void, std::string> Engine::start(ProxySettings proxies) {
  if (auto library = load_curl(); !library) return std::unexpected(library.error());
  multi_ = curl().multi_init();
  if (!multi_) return std::unexpected("libcurl could not create its multi handle");
  // Idle connections kept for reuse hold a descriptor each: no more of them than
  // transfers may run.
  if (bounded_) curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_downloads));
  proxies_ = std::move(proxies);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.what());
  }
  return {};
}

void Engine::post(std::function<void()> command) {
  // The wake-up under the lock: once the destructor has set `stopping_`, no writer thread
  // touches the multi handle it is about to clean up.
  std::lock_guard lock(commands_mutex_);
  if (stopping_) return;
  commands_.push_back(std::move(command));
  curl().multi_wakeup(multi_);
}

void Engine::submit(std::shared_ptr<Transfer> t) {
  if (t->request.total_timeout) t->total_deadline = Clock::now() + *t->request.total_timeout;
  t->current_url = t->request.url;
  t->origin_host = url_parts(t->request.url).host_port;
  post([this, t = std::move(t)] { admit(t); });
}

bool Engine::has_room(const std::string& host) const {
  if (running_ >= options.max_downloads) return false;
  auto it = running_per_host_.find(host);
  return it == running_per_host_.end() || it->second < options.max_downloads_per_host;
}

// Starts the transfer when the bound leaves room, else queues it: a waiting transfer has
// no handle, no socket and no file yet.
void Engine::admit(const std::shared_ptr<Transfer>& t) {
  if (!bounded_) return start_hop(t);
  t->ticket = next_ticket_++;
  waiting_[t->origin_host].push_back(t);
  start_waiting();
}

// A transfer has let go of its socket and its file: its place goes to the waiting ones.
void Engine::release_slot(const std::shared_ptr<Transfer>& t) {
  if (!t->holds_slot) return;
  t->holds_slot = false;
  --running_;
  if (auto it = running_per_host_.find(t->origin_host); it != running_per_host_.end() && --it->second == 0)
    running_per_host_.erase(it);
  start_waiting();
}

// Starts waiting transfers, oldest first, while there is room: one to another host may
// go before one to a host that is still full.
void Engine::start_waiting() {
  // A start that fails at once gives its place back from inside the loop below, which
  // then goes on by itself.
  if (starting_) return;
  starting_ = true;
  while (running_ < options.max_downloads) {
    // The oldest of the transfers first in line for a host with room; hosts are few.
    auto chosen = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (has_room(it->first) && (chosen == waiting_.end() || it->second.front()->ticket < chosen->second.front()->ticket))
        chosen = it;
    }
    if (chosen == waiting_.end()) break;
    std::shared_ptr<Transfer> next = std::move(chosen->second.front());
    chosen->second.pop_front();
    if (chosen->second.empty()) waiting_.erase(chosen);
    next->holds_slot = true;
    ++running_;
    ++running_per_host_[next->origin_host];
    start_hop(next);
  }
  starting_ = false;
}

void Engine::continue_paused(Transfer& t) {
  if (!t.easy || !t.curl_paused) return;
  t.curl_paused = false;
  t.read_deadline = Clock::now() + options.read_timeout;
  curl().easy_pause(t.easy, CURLPAUSE_CONT);
}

void Engine::resume(std::shared_ptr<Transfer> t) {
  post([this, t = std::move(t)] { continue_paused(*t); });
}

// A piece of a download's body, taken into the transfer's sink on the event thread. A
// block is passed to a writer thread once it is full; a transfer whose writer is behind
// pauses (libcurl stops reading its socket) rather than holding more. Writing on the
// event thread itself, as the client once did, let one write that blocked stop every
// transfer, and handing over every piece of libcurl's (16 KiB) cost a copy, a lock and a
// wake-up each.
Engine::Taken Engine::take_for_file(Transfer& t, const char* data, std::size_t size) {
  FileSink& sink = t.sink;
  bool schedule = false;
  {
    std::lock_guard lock(sink.mutex);
    if (sink.failed) return Taken::failed;
    if (sink.buffered >= kFileBuffered) {
      sink.waiting_room = true;
      return Taken::no_room;
    }
    sink.filling.append(data, size);
    sink.buffered += size;
    if (sink.filling.size() >= kFileBlock) {
      sink.ready.push_back(std::move(sink.filling));
      sink.filling = std::string();
      if (!sink.spare.empty()) {
        sink.filling = std::move(sink.spare.back());
        sink.spare.pop_back();
      }
      schedule = !sink.scheduled;
      sink.scheduled = true;
    }
  }
  if (schedule) writers_.schedule(t.shared_from_this());
  return Taken::yes;
}

void Engine::writer_failed(std::shared_ptr<Transfer> t) {
  // The rest of the body has nowhere to go: stop receiving it.
  post([this, t = std::move(t)] {
    if (t->easy) finish(t, Error{"the body could not be written to its file", false, false});
  });
}

void Engine::writer_done(std::shared_ptr<Transfer> t) {
  post([this, t = std::move(t)] { release_slot(t); });
}

void Engine::write_to(std::shared_ptr<Transfer> t, int file, std::chrono::milliseconds tick) {
  post([this, t = std::move(t), file, tick] {
    FileSink& sink = t->sink;
    sink.fd = file;
    sink.writer = BlockWriter(file);
    t->to_file = true;
    t->tick_interval = tick;
    t->next_tick = Clock::now() + tick;
    std::deque<std::string> queued;
    bool ended;
    std::optional<Error> error;
    {
      std::lock_guard lock(t->mutex);
      queued.swap(t->chunks);
      t->paused = false;
      t->reading = true;
      ended = t->ended;
      error = t->error;
    }
    {
      // The pieces that came before the file go first.
      std::lock_guard lock(sink.mutex);
      for (std::string& piece : queued) {
        sink.buffered += piece.size();
        sink.ready.push_back(std::move(piece));
      }
      if (ended) {
        sink.input_ended = true;
        sink.receive_error = std::move(error);
      }
      sink.scheduled = true;
    }
    // The writer closes the file even when there is nothing to write.
    writers_.schedule(t);
    if (!ended) continue_paused(*t);
  });
}

void Engine::cancel(std::shared_ptr<Transfer> t) {
  post([this, t = std::move(t)] {
    if (!t->easy) return;
    finish(t, Error{"the request was cancelled", false, false});
    std::lock_guard lock(t->mutex);
    t->chunks.clear();  // the reader has gone; nobody takes these any more
  });
}

void Engine::run() {
  std::vector<std::function<void()>> commands;
  for (;;) {
    {
      std::lock_guard lock(commands_mutex_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& c : commands) c();
    commands.clear();

    int running = 0;
    curl().multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE) on_done(msg->easy_handle, msg->data.result);

    auto now = Clock::now();
    check_deadlines(now);
    curl().multi_poll(multi_, nullptr, 0, poll_timeout_ms(now), nullptr);
  }
  // The client is going away: every transfer still running or waiting ends with an
  // error, so no reader waits for ever.
  std::vector<std::shared_ptr<Transfer>> rest;
  for (auto& [host, queue] : waiting_) rest.insert(rest.end(), queue.begin(), queue.end());
  waiting_.clear();
  for (auto& [easy, t] : active_) rest.push_back(t);
  for (auto& t : rest) finish(t, Error{"the HTTP client has stopped", false, false});
}

int Engine::poll_timeout_ms(Clock::time_point now) {
  long curl_ms = -1;
  curl().multi_timeout(multi_, &curl_ms);
  auto wait = std::chrono::milliseconds(curl_ms < 0 ? 1000 : std::min(curl_ms, 1000L));
  for (auto& [easy, t] : active_) {
    if (t->total_deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*t->total_deadline - now));
    if (t->request_sent && !t->curl_paused)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(t->read_deadline - now));
  }
  return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
}

void Engine::check_deadlines(Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<Transfer>, Error>> expired;
  for (auto& [easy, t] : active_) {
    if (t->total_deadline && now >= *t->total_deadline) {
      expired.emplace_back(t, Error{"Operation timed out: the request took longer than " +
                                                describe(*t->request.total_timeout),
                                    true, !t->request_sent});
    } else if (t->request_sent && !t->curl_paused && now >= t->read_deadline) {
      expired.emplace_back(t, Error{"Operation timed out: no data received for " + describe(options.read_timeout),
                                    true, false});
    }
  }
  for (auto& [t, e] : expired) finish(t, std::move(e));
}

std::optional<Error> Engine::configure(Transfer& t) {
  CURL* e = t.easy;
  curl().easy_setopt(e, CURLOPT_URL, t.current_url.c_str());
  curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by libcurl, so that each hop's headers can be
  // chosen (credentials stay with their host) and each hop restarts the read limit.
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl().easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE,
                   static_cast<long>(std::clamp<std::size_t>(options.receive_buffer_size, 16 * 1024, 512 * 1024)));
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
  curl().easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  // libcurl refuses a response whose Content-Length is not a number before its head is
  // complete; a caller that never reads the body must not fail on it.
  if (t.request.head_only) curl().easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);

  // Proxies: an explicit setting (even an empty one) keeps libcurl from reading the
  // environment on its own, with rules that differ from ours.
  const auto parts = url_parts(t.current_url);
  const std::string& proxy = parts.scheme == "https" ? proxies_.https : proxies_.http;
  curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // The proxy's own answer to CONNECT is not the response; on_header must never see it.
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(e, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());

  for (const auto& [name, value] : t.request.headers) {
    if (!valid_header_name(name))
      return Error{"invalid header name \"" + name + "\"", false, false};
    if (!valid_header_value(value))
      return Error{"invalid value for the header " + name, false, false};
    if (t.credentials_dropped &&
        (text::iequals_ascii(name, "cookie") || text::iequals_ascii(name, "authorization")))
      continue;
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" removes it).
    std::string line = trim_ows(value).empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl().slist_append(t.header_list, line.c_str());
    if (!next) return Error{"out of memory", false, false};
    t.header_list = next;
  }
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return std::nullopt;
}

void Engine::start_hop(const std::shared_ptr<Transfer>& t) {
  t->easy = curl().easy_init();
  if (!t->easy) return finish(t, Error{"libcurl could not create a transfer", false, false});
  t->building = Head{};
  t->redirect_to.reset();
  t->request_sent = false;
  t->socket_errno = 0;
  t->error_buffer[0] = '\0';
  active_.emplace(t->easy, t);
  if (auto error = configure(*t)) return finish(t, std::move(error));
  if (CURLMcode rc = curl().multi_add_handle(multi_, t->easy); rc != CURLM_OK)
    return finish(t, Error{curl().multi_strerror(rc), false, false});
}

void Engine::release(Transfer& t) {
  if (t.easy) {
    curl().multi_remove_handle(multi_, t.easy);
    active_.erase(t.easy);
    curl().easy_cleanup(t.easy);
    t.easy = nullptr;
  }
  curl().slist_free_all(t.header_list);
  t.header_list = nullptr;
}

void Engine::finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
  auto keep = t;  // release() drops the table's reference
  release(*t);
  {
    std::lock_guard lock(t->mutex);
    if (t->ended) return;
    t->ended = true;
    t->error = error;
  }
  if (t->to_file) {
    // The writer writes what is left, closes the file, reports the end and gives the
    // transfer's place back.
    FileSink& sink = t->sink;
    bool schedule;
    {
      std::lock_guard lock(sink.mutex);
      if (!sink.filling.empty()) {
        sink.ready.push_back(std::move(sink.filling));
        sink.filling = std::string();
      }
      sink.input_ended = true;
      sink.receive_error = std::move(error);
      schedule = !sink.scheduled;
      sink.scheduled = true;
    }
    if (schedule) writers_.schedule(t);
  } else {
    release_slot(t);
  }
  t->notify();
}

void Engine::on_done(CURL* easy, CURLcode result) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = it->second;

  if (t->redirect_to) {
    std::string target = *t->redirect_to;
    release(*t);
    if (t->redirects >= options.max_redirects)
      return finish(t, Error{"Number of redirects hit maximum amount (" + std::to_string(options.max_redirects) + ")",
                             false, false});
    ++t->redirects;
    auto parts = url_parts(target);
    if (parts.scheme != "http" && parts.scheme != "https")
      return finish(t, Error{"redirect to an unsupported URL: " + target, false, false});
    if (parts.host_port != t->origin_host) t->credentials_dropped = true;
    t->current_url = std::move(target);
    return start_hop(t);
  }

  if (result == CURLE_OK || (result == CURLE_PARTIAL_FILE && t->head_published &&
                             t->building.content_length && t->delivered < *t->building.content_length)) {
    // A body cut short of its announced length ends like a whole one; the reader compares
    // the length itself (Response::next_chunk). Without an announced length there is
    // nothing to compare with, so that case stays an error below.
    if (!t->head_published) {
      std::lock_guard lock(t->mutex);
      t->building.url = t->current_url;
      t->head = t->building;
      t->head_ready = true;
    }
    return finish(t, std::nullopt);
  }

  if (t->failure) return finish(t, std::move(t->failure));
  if (out_of_descriptors(t->socket_errno)) {
    // Not the network's fault, and no time-out or refusal: the process ran out.
    const std::error_code local(t->socket_errno, std::system_category());
    return finish(t, Error{"no socket could be created: " + local.message(), false, false, local});
  }
  const bool timed_out = result == CURLE_OPERATION_TIMEDOUT;
  Error error{t->error_buffer[0] ? std::string(t->error_buffer) : std::string(curl().easy_strerror(result)),
              timed_out, connect_error(result) || (timed_out && !t->request_sent)};
  finish(t, std::move(error));
}

int Engine::on_prereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->request_sent = true;
  t->read_deadline = Clock::now() + t->engine->options.read_timeout;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Engine::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  // Close-on-exec, so that no program the process starts holds a download's connection.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    if (out_of_descriptors(errno)) t->socket_errno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

size_t Engine::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  t->read_deadline = Clock::now() + t->engine->options.read_timeout;
  if (t->head_published) return len;  // trailers of a chunked body: not used

  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Head& head = t->building;
  if (line.starts_with("HTTP/")) {
    head = Head{};
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), head.status);
    }
    return len;
  }
  if (!line.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      // An obsolete folded line continues the header before it.
      head.headers.back().second.append(" ").append(trim_ows(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      head.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                std::string(trim_ows(line.substr(colon + 1))));
    }
    return len;
  }

  // The blank line: this head is complete.
  if (head.status >= 100 && head.status < 200) {
    head = Head{};  // an interim response; the real one follows
    return len;
  }
  if (const std::string* length = find_header(head, "content-length")) {
    head.content_length = announced_length(head);
    if (!head.content_length) {
      // A length that cannot be read (garbage, values that disagree, too large for any
      // file) says nothing about where the body ends, so a cut body would pass for a whole
      // one. Only reading the body fails: a caller that never reads it (the server check)
      // and a redirect, whose body is thrown away, do not depend on it.
      head.length_error = "the response's Content-Length cannot be read: \"" +
                          text::utf8_lossy(text::cut_chars(*length, 40)) + "\"";
    }
  }
  if (is_redirect(head.status)) {
    if (const std::string* location = find_header(head, "location")) {
      if (auto target = resolve_location(t->current_url, *location)) {
        // The redirect's own body is read and thrown away (on_write), so that its
        // connection can serve the next hop; that hop starts in on_done. Without its
        // length (head_only) its end cannot be told, so the hop ends here instead.
        t->redirect_to = std::move(*target);
        return t->request.head_only ? 0 : len;
      }
    }
  }
  head.url = t->current_url;
  {
    std::lock_guard lock(t->mutex);
    t->head = head;
    t->head_ready = true;
  }
  t->head_published = true;
  t->notify();
  return len;
}

size_t Engine::on_write(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  const ClientOptions& o = t->engine->options;
  const auto now = Clock::now();
  t->read_deadline = now + o.read_timeout;
  if (t->redirect_to) return len;
  if (t->to_file) {
    // A download's body: on to its file's writer in blocks; the reader hears of it only at
    // progress ticks and at the end.
    switch (t->engine->take_for_file(*t, data, len)) {
      case Taken::yes:
        break;
      case Taken::no_room:
        // The writer is behind (a slow or stalled disk): libcurl keeps this piece and
        // stops reading the socket until the writer resumes the transfer.
        t->curl_paused = true;
        return CURL_WRITEFUNC_PAUSE;
      case Taken::failed:
        return 0;  // libcurl stops with a write error
    }
    t->written.fetch_add(len, std::memory_order_relaxed);
    t->delivered += len;
    if (now >= t->next_tick) {
      t->next_tick = now + t->tick_interval;
      std::function<void()> waiter;
      {
        std::lock_guard lock(t->mutex);
        ++t->ticks;
        waiter.swap(t->waiter);
      }
      if (waiter) waiter();
    }
    return len;
  }
  {
    std::lock_guard lock(t->mutex);
    if (!t->reading) {
      // Nobody has asked for the body yet, and it may yet go to a file: it waits in
      // libcurl rather than being copied into the queue.
      t->paused = true;
      t->curl_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->chunks.empty() && t->chunks.back().size() + len <= o.max_chunk_size) {
      t->chunks.back().append(data, len);
    } else if (t->chunks.size() >= o.max_queued_chunks) {
      // The reader is behind: libcurl keeps this piece and stops reading the socket
      // until resume().
      t->paused = true;
      t->curl_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    } else {
      std::string chunk = t->buffers->take(std::max(len, o.max_chunk_size));
      chunk.append(data, len);
      t->chunks.push_back(std::move(chunk));
    }
  }
  t->delivered += len;
  t->notify();
  return len;
}

}  // namespace detail
}  // namespace mirvale::http

namespace mirvale::http {

using detail::Transfer;

Response::Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response old(std::move(*this));  // stops our own transfer, if still running
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    received_ = other.received_;
  }
  return *this;
}

Response::~Response() {
  if (transfer_ && engine_) stop();
}

int Response::status() const { return transfer_->head.status; }

std::optional<std::string> Response::header(std::string_view name) const {
  if (const std::string* v = detail::find_header(transfer_->head, name)) return *v;
  return std::nullopt;
}

const std::vector<std::pair<std::string, std::string>>& Response::headers() const {
  return transfer_->head.headers;
}

std::optional<std::uint64_t> Response::content_length() const { return transfer_->head.content_length; }

const std::string& Response::url() const { return transfer_->head.url; }

Chunk::Chunk(std::shared_ptr<detail::BufferPool> pool, std::string bytes)
    : pool_(std::move(pool)), bytes_(std::move(bytes)) {}

Chunk::Chunk(Chunk&& other) noexcept : pool_(std::move(other.pool_)), bytes_(std::move(other.bytes_)) {}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    Chunk old(std::move(*this));
    pool_ = std::move(other.pool_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

Chunk::~Chunk() {
  if (!pool_) return;
  try {
    pool_->give_back(std::move(bytes_));
  } catch (...) {
    // Keeping a spare buffer is only an optimisation.
  }
}

asio::awaitable<std::expected<std::optional<Chunk>, Error>> Response::next_chunk() {
  Transfer& t = *transfer_;
  if (t.head.length_error) {
    stop();
    co_return std::unexpected(Error{*t.head.length_error, false, false});
  }
  const std::size_t max_queued = engine_->options.max_queued_chunks;
  {
    std::lock_guard lock(t.mutex);
    if (!t.reading) {
      t.reading = true;
      if (t.paused) {
        t.paused = false;
        engine_->resume(transfer_);
      }
    }
  }
  for (;;) {
    bool resume = false;
    {
      std::lock_guard lock(t.mutex);
      if (!t.chunks.empty()) {
        std::string chunk = std::move(t.chunks.front());
        t.chunks.pop_front();
        // Resume at half the queue, not at the first free place, so that the transfer
        // does not stop and go for every piece.
        if (t.paused && t.chunks.size() <= max_queued / 2) {
          t.paused = false;
          resume = true;
        }
        received_ += chunk.size();
        if (resume) engine_->resume(transfer_);
        co_return std::optional<Chunk>(Chunk(t.buffers, std::move(chunk)));
      }
      if (t.ended) {
        if (t.error) co_return std::unexpected(*t.error);
        co_return std::optional<Chunk>();
      }
    }
    co_await t.wait([&t] { return !t.chunks.empty() || t.ended; });
  }
}

asio::awaitable<std::expected<BodyStart, Error>> Response::read_start(std::size_t limit) {
  BodyStart start;
  while (start.bytes.size() <= limit) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) {
      start.complete = true;
      break;
    }
    start.bytes += (*chunk)->view();
  }
  co_return start;
}

asio::awaitable<std::expected<std::string, Error>> Response::text(std::size_t limit) {
  auto start = co_await read_start(limit);
  if (!start) co_return std::unexpected(start.error());
  if (!start->complete) {
    stop();
    co_return std::unexpected(Error{"the body is longer than " + std::to_string(limit) + " bytes", false, false});
  }
  if (auto announced = content_length(); announced && received_ < *announced)
    co_return std::unexpected(Error{
        "the body ended after " + std::to_string(received_) + " of its " + std::to_string(*announced) + " announced bytes", false, false});
  co_return decode_body(start->bytes, header("content-type").value_or(""));
}

void Response::stop() {
  bool ended;
  {
    std::lock_guard lock(transfer_->mutex);
    ended = transfer_->ended;
  }
  if (!ended) engine_->cancel(transfer_);
}

void Response::write_to(int fd, std::chrono::milliseconds progress_interval) {
  if (transfer_->head.length_error) {
    // The body cannot be read; the file is the client's all the same, and closes here.
    ::close(fd);
    {
      std::lock_guard lock(transfer_->mutex);
      transfer_->file_end.receive_error = Error{*transfer_->head.length_error, false, false};
      transfer_->file_ended = true;
    }
    stop();
    return;
  }
  engine_->write_to(transfer_, fd, progress_interval);
}

asio::awaitable<std::optional<FileBodyEnd>> Response::wait_written() {
  Transfer& t = *transfer_;
  const std::uint64_t seen = ticks_seen_;
  co_await t.wait([&t, seen] { return t.file_ended || t.ticks != seen; });
  std::lock_guard lock(t.mutex);
  ticks_seen_ = t.ticks;
  if (!t.file_ended) co_return std::nullopt;
  co_return t.file_end;
}

std::uint64_t Response::written() const { return transfer_->written.load(std::memory_order_relaxed); }

std::size_t Response::queued_bytes() const {
  std::lock_guard lock(transfer_->mutex);
  std::size_t n = 0;
  for (const auto& c : transfer_->chunks) n += c.size();
  return n;
}

Client::Client(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Engine> downloads)
    : engine_(std::move(engine)), downloads_(std::move(downloads)) {}
Client::~Client() = default;

std::expected<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
  const detail::ProxySettings proxies = detail::read_proxy_settings(options.system_proxy);
  auto engine = std::make_shared<detail::Engine>(options, false);
  if (auto started = engine->start(proxies); !started) return std::unexpected(started.error());
  auto downloads = std::make_shared<detail::Engine>(std::move(options), true);
  if (auto started = downloads->start(proxies); !started) return std::unexpected(started.error());
  return std::shared_ptr<Client>(new Client(std::move(engine), std::move(downloads)));
}

const ClientOptions& Client::options() const { return engine_->options; }

asio::awaitable<std::expected<Response, Error>> Client::send(Request request) {
  auto engine = request.download ? downloads_ : engine_;
  auto t = std::make_shared<Transfer>(std::move(request));
  t->engine = engine.get();
  // The queue's buffers plus the one the reader holds and the one being written.
  t->buffers = std::make_shared<detail::BufferPool>(engine->options.max_queued_chunks + 2);
  engine->submit(t);
  co_await t->wait([&t] { return t->head_ready || t->ended; });
  {
    std::lock_guard lock(t->mutex);
    if (!t->head_ready)
      co_return std::unexpected(t->error.value_or(Error{"the request ended without a response", false, false}));
  }
  co_return Response(std::move(engine), std::move(t));
}

}  // namespace mirvale::http
