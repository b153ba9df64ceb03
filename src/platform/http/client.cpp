#include "platform/http/client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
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

Engine::Engine(ClientOptions o) : options(std::move(o)) {}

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
  proxies_ = std::move(proxies);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.what());
  }
  return {};
}

void Engine::post(std::function<void()> command) {
  {
    std::lock_guard lock(commands_mutex_);
    commands_.push_back(std::move(command));
  }
  curl().multi_wakeup(multi_);
}

void Engine::submit(std::shared_ptr<Transfer> t) {
  if (t->request.total_timeout) t->total_deadline = Clock::now() + *t->request.total_timeout;
  t->current_url = t->request.url;
  t->origin_host = url_parts(t->request.url).host_port;
  post([this, t = std::move(t)] { start_hop(t); });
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

// Writing a download's body here, on the event thread, rather than on the blocking pool
// is a deliberate exception to the rule that file operations run there: handing every
// piece over to another thread cost a copy, a lock and several wake-ups per piece, and
// pausing libcurl meanwhile made it copy again (measured: 1.5 times curl's CPU and 270
// MiB for 200 downloads at once). Only downloads run on this engine (Request::download),
// so a slow disk holds other downloads, never the service's requests.
bool Engine::write_file(Transfer& t, const char* data, std::size_t size) {
  // Progress counts what the writer has taken, written or held for its next write.
  if (!t.file.write(data, size)) {
    note_write_failure(t);
    return false;
  }
  t.written.fetch_add(size, std::memory_order_relaxed);
  return true;
}

void Engine::note_write_failure(Transfer& t) {
  if (t.file_end.write_error || t.file_end.wrote_zero) return;
  if (t.file.error() != 0)
    t.file_end.write_error = std::error_code(t.file.error(), std::system_category());
  else
    t.file_end.wrote_zero = true;
}

bool Engine::end_file(Transfer& t) {
  if (!t.file.is_open()) return true;
  // What the writer held back goes out first, however the body ended: the file has every
  // byte that arrived.
  const bool ok = t.file.flush();
  if (!ok) note_write_failure(t);
  t.file_end.bytes = t.file.written();
  ::close(t.file.fd());  // the caller's own descriptor stays open: its close reports errors
  t.file = BlockWriter();
  return ok;
}

void Engine::write_to(std::shared_ptr<Transfer> t, int file, std::chrono::milliseconds tick) {
  post([this, t = std::move(t), file, tick] {
    t->file = BlockWriter(file);
    t->tick_interval = tick;
    t->next_tick = Clock::now() + tick;
    std::deque<std::string> queued;
    bool ended;
    {
      std::lock_guard lock(t->mutex);
      queued.swap(t->chunks);
      t->paused = false;
      t->reading = true;
      ended = t->ended;
    }
    bool written = true;
    for (const std::string& piece : queued)
      if (!(written = write_file(*t, piece.data(), piece.size()))) break;
    if (!ended) {
      if (!written) return finish(t, Error{"the body could not be written to its file", false, false});
      return continue_paused(*t);
    }
    // The whole body had arrived before the file: it is all written now.
    written = end_file(*t) && written;
    {
      std::lock_guard lock(t->mutex);
      if (written) t->file_end.receive_error = t->error;
      t->file_ended = true;
    }
    t->notify();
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
  // The client is going away: every transfer still running ends with an error, so no
  // reader waits for ever.
  std::vector<std::shared_ptr<Transfer>> rest;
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
  const bool to_file = t->file.is_open();
  end_file(*t);
  {
    std::lock_guard lock(t->mutex);
    if (t->ended) return;
    t->ended = true;
    if (to_file) {
      if (!t->file_end.write_error && !t->file_end.wrote_zero) t->file_end.receive_error = error;
      t->file_ended = true;
    }
    t->error = std::move(error);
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
  if (t->file.is_open()) {
    // A download's body: into its file at once, with no lock and no hand-over; the reader
    // hears of it only at progress ticks and at the end.
    if (!write_file(*t, data, len)) return 0;  // libcurl stops with a write error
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
    {
      std::lock_guard lock(transfer_->mutex);
      transfer_->file_end.receive_error = Error{*transfer_->head.length_error, false, false};
      transfer_->file_ended = true;
    }
    stop();
    return;
  }
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    {
      std::lock_guard lock(transfer_->mutex);
      transfer_->file_end.write_error = std::error_code(errno, std::system_category());
      transfer_->file_ended = true;
    }
    stop();
    return;
  }
  engine_->write_to(transfer_, own, progress_interval);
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
  auto engine = std::make_shared<detail::Engine>(options);
  if (auto started = engine->start(proxies); !started) return std::unexpected(started.error());
  auto downloads = std::make_shared<detail::Engine>(std::move(options));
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
