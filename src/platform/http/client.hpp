// The process's one HTTP client, on libcurl's multi interface: one event thread drives
// every transfer, so any number of requests run at once without a thread each. Safe to
// use from any thread; results come back to the awaiting coroutine's own executor.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mirvale::http {

// A failed request or body read, as a value. `message` is the client's own description
// (libcurl's text, or ours for the limits this client enforces itself).
struct Error {
  std::string message;
  // A time limit ran out: connect, read or the request's own total limit.
  bool timed_out = false;
  // Establishing the connection failed: name resolution, TCP connection, TLS handshake
  // (a connect time-out is both this and `timed_out`).
  bool connect_failed = false;
  // The local system, not the network, failed the request: the process had no
  // descriptor left for the connection's socket (EMFILE, ENFILE).
  std::optional<std::error_code> local_error = std::nullopt;
};

// A proxy URL as libcurl takes it ("http://host:3128", "socks5://host:1080"); empty for a
// direct connection.
struct SystemProxy {
  std::string http;
  std::string https;
};

struct ClientOptions {
  // The "user-agent" header of every request.
  std::string user_agent;
  // Name resolution, TCP connection and TLS handshake together, per connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  // The longest wait for the response head after sending, and then for each next piece
  // of the body; every piece received starts it again.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(90)};
  // Redirects followed in a row; one more fails the request.
  int max_redirects = 10;
  // The body pieces a response holds for a reader that has not taken them; the
  // transfer pauses while that many wait, so a slow reader never makes memory grow.
  std::size_t max_queued_chunks = 4;
  // The largest piece handed to a reader. Smaller pieces cost CPU per byte (a 1 GiB
  // download at 128 KiB takes a third more CPU than at 256 KiB); with the queue above, a
  // transfer holds about 1.5 MiB at most.
  std::size_t max_chunk_size = 256 * 1024;
  // libcurl's receive buffer, which every transfer holds while it runs. A body written
  // to a file goes there straight from this buffer, so it is also the size of each
  // write: about 100 KiB costs no more CPU than larger ones, and 200 downloads at once
  // hold 20 MiB of it rather than 50.
  std::size_t receive_buffer_size = 100 * 1024;
  // Downloads (Request::download) running at once, overall and to one host (host and
  // port of the URL asked for); the others wait, in the order they were sent, holding
  // no socket and no file. Six to one host is what every major browser allows itself
  // over HTTP/1.1 and what servers are tuned for; more gains nothing on one line (200
  // downloads from one host were no faster with 8, 16 or 32 at once than with 6). The
  // sum, 24, lets four hosts run at full speed; with a socket and a file per transfer
  // and at most as many idle connections kept for reuse, the downloads never hold more
  // than about 72 descriptors (under a tenth of the usual soft limit of 1,024), 24
  // writer threads and about 24 x 1.2 MiB of buffers, however many are asked for.
  std::size_t max_downloads = 24;
  std::size_t max_downloads_per_host = 6;
  // The system's proxy settings, used where the environment names none. Not set: read
  // from the desktop's settings (GIO) once, when the client is built.
  std::optional<SystemProxy> system_proxy;
};

struct Request {
  std::string url;
  // Extra headers, sent as given. A "Cookie" or "Authorization" header goes only to the
  // URL's own host and port: after a redirect to another one it is left out.
  std::vector<std::pair<std::string, std::string>> headers;
  // A limit on the whole request, redirects included, on top of the client's limits.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A download: the request runs on the client's second event thread, under its bound
  // on transfers at once (ClientOptions::max_downloads), so that many downloads never
  // hold up the other requests (the service's API, the server check).
  bool download = false;
  // Only the head of the response is wanted; its body is never read. Nothing of the body is
  // then judged, not even its Content-Length, and a redirect's body is not waited for.
  bool head_only = false;

  static Request get(std::string url) { return Request{std::move(url), {}, std::nullopt, false, false}; }
  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Request& timeout(std::chrono::milliseconds limit) {
    total_timeout = limit;
    return *this;
  }
  Request& as_download() {
    download = true;
    return *this;
  }
  Request& only_head() {
    head_only = true;
    return *this;
  }
};

// How a body written to a file ended (Response::write_to).
struct FileBodyEnd {
  // Body bytes written to the file.
  std::uint64_t bytes = 0;
  // A write failed: the system's error, or none when a write took no bytes at all.
  std::optional<std::error_code> write_error;
  bool wrote_zero = false;
  // Receiving failed (when no write failed first).
  std::optional<Error> receive_error;
  // Closing the file reported an error it had kept back (when nothing failed before).
  std::optional<std::error_code> close_error;
};

// The most of a body that text() holds in memory by default.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;

// The first bytes of a body (Response::read_start).
struct BodyStart {
  std::string bytes;
  // The body ended within the limit: `bytes` is all of it.
  bool complete = false;
};

namespace detail {
struct Transfer;
class Engine;
struct BufferPool;
}  // namespace detail

// A piece of a response body. Move-only; its buffer goes back to the transfer for the
// next piece when the Chunk is destroyed, so a long download reuses a few buffers
// instead of allocating (and page-faulting) one per piece.
class Chunk {
 public:
  Chunk(Chunk&& other) noexcept;
  Chunk& operator=(Chunk&& other) noexcept;
  ~Chunk();

  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }
  operator std::string_view() const { return bytes_; }
  std::string str() const { return bytes_; }

 private:
  friend class Response;
  Chunk(std::shared_ptr<detail::BufferPool> pool, std::string bytes);
  std::shared_ptr<detail::BufferPool> pool_;
  std::string bytes_;
};

// A response whose head has arrived. Move-only; dropping it before the body has been
// read to the end stops the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // The first value of a header; the name ignores ASCII case. Raw bytes as sent.
  std::optional<std::string> header(std::string_view name) const;
  // Every header of the final response in order, names as sent.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The body length the response announced (Content-Length), if any. Several fields, or
  // a list of values in one, must agree; when they do not, or a value cannot be read, the
  // response has no length and reading its body fails.
  std::optional<std::uint64_t> content_length() const;
  // The URL of the final response, after redirects.
  const std::string& url() const;

  // The next piece of the body; nothing at its end. A connection closed before the
  // announced length ends the body early without an error (compare the bytes with
  // content_length()); a read time-out, a broken connection or a malformed body give an
  // error. After the end or an error, further calls repeat the outcome.
  asio::awaitable<std::expected<std::optional<Chunk>, Error>> next_chunk();

  // The body read on until it ends or more than `limit` bytes have come (the last piece
  // read may take it up to one piece further). A body that goes on is left where it
  // stands: read on, or stop().
  asio::awaitable<std::expected<BodyStart, Error>> read_start(std::size_t limit);

  // The rest of the body, decoded by the charset that Content-Type names (UTF-8 when it
  // names none or one this client does not know); invalid sequences become U+FFFD. A body
  // shorter than its announced length is an error here, and so is one longer than
  // `limit`, whose transfer then stops: a server decides how much it sends.
  asio::awaitable<std::expected<std::string, Error>> text(std::size_t limit = kMaxTextBytes);

  // Stops the transfer: nothing more of the body is received, and reading on ends with an
  // error once the pieces already received are taken.
  void stop();

  // Writes the rest of the body to the open file `fd`, which the client owns from now on
  // and closes once the body has ended (FileBodyEnd::close_error reports that close).
  // The event thread passes the body on in large blocks and a writer thread writes them,
  // so the network and the disk overlap, and a write that blocks holds only this
  // transfer, which waits, paused, without its read limit running. After this call the
  // body can only be followed through wait_written().
  // Progress is reported about every `progress_interval` while bytes arrive.
  void write_to(int fd, std::chrono::milliseconds progress_interval);
  // Resumes when the body written by write_to() has ended, with how it ended; or with
  // nothing at a progress tick (written() then says how far the body has come).
  asio::awaitable<std::optional<FileBodyEnd>> wait_written();
  // Body bytes that write_to() has taken so far (written, or held for the writer); any
  // thread.
  std::uint64_t written() const;

  // Body bytes received and not yet taken by next_chunk(): at most about
  // max_queued_chunks * max_chunk_size, however slow the reader.
  std::size_t queued_bytes() const;

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::uint64_t received_ = 0;
  std::uint64_t ticks_seen_ = 0;
};

class Client {
 public:
  // Builds the client and starts its event thread. Fails with libcurl's text when
  // libcurl cannot be set up.
  static std::expected<std::shared_ptr<Client>, std::string> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a GET request and resumes the caller when the final response's head has
  // arrived (redirects followed), or with the error.
  asio::awaitable<std::expected<Response, Error>> send(Request request);

  const ClientOptions& options() const;

 private:
  Client(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Engine> downloads);
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Engine> downloads_;  // the event thread of Request::download
};

// Decodes a body by the charset of a Content-Type value, as Response::text() does.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// Decodes a body piece by piece as decode_body() decodes it whole: a character cut between
// two pieces comes out whole with the later one.
class BodyDecoder {
 public:
  explicit BodyDecoder(std::string_view content_type);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // The text of `bytes`, after what came before. `last` ends the body: a character left
  // open then becomes U+FFFD.
  std::string decode(std::string_view bytes, bool last);

 private:
  struct Icu;
  enum class Kind { utf8, windows_1252, icu } kind_ = Kind::utf8;
  std::string pending_;        // UTF-8: the start of a character cut off by the piece's end
  std::unique_ptr<Icu> icu_;
};

}  // namespace mirvale::http
