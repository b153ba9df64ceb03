#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/http/client.hpp"
#include "platform/runtime/block_on.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture_server.hpp"

namespace mirvale::http {
namespace {

using namespace std::chrono_literals;

// What a request gave, read to the end of its body.
struct Fetched {
  std::optional<Error> send_error;
  int status = 0;
  std::string url;
  std::optional<std::uint64_t> length;
  std::string body;
  std::optional<Error> body_error;
};

bool is_pattern(std::string_view body, std::uint64_t offset = 0) {
  for (std::size_t i = 0; i < body.size(); ++i)
    if (static_cast<unsigned char>(body[i]) != (offset + i) % 251) return false;
  return true;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::FixtureServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // Short limits so that the time-out cases end quickly; the per-read limit is still far
  // above what the fixture needs between two pieces.
  static ClientOptions options() {
    ClientOptions o;
    o.user_agent = "MirvaleTest/1.0 (ua)";
    o.connect_timeout = 5s;
    o.read_timeout = 1500ms;
    o.system_proxy = SystemProxy{};
    return o;
  }

  std::shared_ptr<Client> make(ClientOptions o = options()) {
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::block_on(rt_.workers(), std::move(task));
  }

  Fetched fetch(Client& client, Request request) {
    return run([&]() -> asio::awaitable<Fetched> {
      Fetched out;
      auto response = co_await client.send(std::move(request));
      if (!response) {
        out.send_error = response.error();
        co_return out;
      }
      out.status = response->status();
      out.url = response->url();
      out.length = response->content_length();
      for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) {
          out.body_error = chunk.error();
          break;
        }
        if (!*chunk) break;
        out.body += **chunk;
      }
      co_return out;
    }());
  }

  static std::string url(std::string_view path) { return server_->url(path); }

  static std::unique_ptr<testing::FixtureServer> server_;
  runtime::Runtime rt_{runtime::RuntimeOptions{4, 4}};
};

std::unique_ptr<testing::FixtureServer> ClientTest::server_;

TEST_F(ClientTest, HeadStatusAndHeaders) {
  auto client = make();
  auto r = fetch(*client, Request::get(url("/respond?status=201&h=X-Thing:first&h=x-thing:second&body=hello")));
  ASSERT_FALSE(r.send_error) << r.send_error->message;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.length, 5u);
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.body_error);
  EXPECT_EQ(r.url, url("/respond?status=201&h=X-Thing:first&h=x-thing:second&body=hello"));

  auto header = [&](std::string query, std::string name) {
    return run([&]() -> asio::awaitable<std::optional<std::string>> {
      auto response = co_await client->send(Request::get(url("/respond?" + query)));
      co_return response->header(name);
    }());
  };
  EXPECT_EQ(header("h=X-Thing:first&h=x-thing:second", "X-THING"), "first");
  EXPECT_EQ(header("h=X-Thing:first", "X-Other"), std::nullopt);
  // Values are the bytes as sent: UTF-8 and invalid UTF-8 alike.
  EXPECT_EQ(header("h=Content-Disposition:attachment;%20filename=B%C3%A1o.pdf", "content-disposition"),
            "attachment; filename=Báo.pdf");
  EXPECT_EQ(header("hx=X-Raw:41ff42", "x-raw"), "A\xff" "B");
}

TEST_F(ClientTest, SendsUserAgentAndAcceptUnlessTheRequestSetsItsOwn) {
  auto client = make();
  auto plain = fetch(*client, Request::get(url("/echo-headers")));
  EXPECT_NE(plain.body.find("\"user-agent\": \"MirvaleTest/1.0 (ua)\""), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find("\"accept\": \"*/*\""), std::string::npos) << plain.body;
  EXPECT_EQ(plain.body.find("cookie"), std::string::npos) << plain.body;

  auto own = fetch(*client, Request::get(url("/echo-headers")).header("Accept", "text/html"));
  EXPECT_NE(own.body.find("\"accept\": \"text/html\""), std::string::npos) << own.body;
}

TEST_F(ClientTest, AHeaderValueThatCouldSplitTheRequestIsRefused) {
  auto client = make();
  auto r = fetch(*client, Request::get(url("/echo-headers")).header("Cookie", "a=1\r\nX-Evil: 1"));
  ASSERT_TRUE(r.send_error);
  EXPECT_FALSE(r.send_error->timed_out);
  EXPECT_FALSE(r.send_error->connect_failed);
  EXPECT_FALSE(r.send_error->message.empty());
}

TEST_F(ClientTest, TheReadLimitStartsAgainWithEveryPiece) {
  auto client = make();
  // Eight pieces 500 ms apart: 3.5 s in all, far over the 1.5 s read limit, yet no wait
  // between two pieces reaches it.
  auto r = fetch(*client, Request::get(url("/trickle?pieces=8&size=1000&interval_ms=500")));
  ASSERT_FALSE(r.send_error) << r.send_error->message;
  EXPECT_FALSE(r.body_error) << r.body_error->message;
  EXPECT_EQ(r.body.size(), 8000u);
  EXPECT_TRUE(is_pattern(r.body));
}

TEST_F(ClientTest, StallsEndWithATimeOut) {
  auto client = make();
  // No head at all.
  auto head = fetch(*client, Request::get(url("/stall-head?secs=30")));
  ASSERT_TRUE(head.send_error);
  EXPECT_TRUE(head.send_error->timed_out) << head.send_error->message;
  EXPECT_FALSE(head.send_error->connect_failed);

  // The head and some body, then silence: the pieces before the stall still arrive.
  auto body = fetch(*client, Request::get(url("/stall-body?length=1000&before=100&secs=30")));
  ASSERT_FALSE(body.send_error);
  EXPECT_EQ(body.body.size(), 100u);
  ASSERT_TRUE(body.body_error);
  EXPECT_TRUE(body.body_error->timed_out) << body.body_error->message;

  // A request's own total limit comes before the client's read limit.
  auto opts = options();
  opts.read_timeout = 60s;
  auto patient = make(opts);
  auto total = fetch(*patient, Request::get(url("/stall-head?secs=30")).timeout(300ms));
  ASSERT_TRUE(total.send_error);
  EXPECT_TRUE(total.send_error->timed_out) << total.send_error->message;
}

TEST_F(ClientTest, FollowsTenRedirectsButNotEleven) {
  auto client = make();
  auto ten = fetch(*client, Request::get(url("/redirect/10/tail")));
  ASSERT_FALSE(ten.send_error) << ten.send_error->message;
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.url, url("/code/200/tail"));

  auto eleven = fetch(*client, Request::get(url("/redirect/11/tail")));
  ASSERT_TRUE(eleven.send_error);
  EXPECT_FALSE(eleven.send_error->timed_out);
  EXPECT_FALSE(eleven.send_error->connect_failed);

  // 303 and 307 too, and a relative Location.
  for (const char* status : {"301", "303", "307", "308"}) {
    auto r = fetch(*client, Request::get(url(std::string("/redirect-to?url=/code/204&status=") + status)));
    ASSERT_FALSE(r.send_error) << status << ": " << r.send_error->message;
    EXPECT_EQ(r.status, 204) << status;
  }
}

TEST_F(ClientTest, CredentialsStayWithTheirHostAndPort) {
  auto client = make();
  struct Case {
    std::string target;
    bool cookie_expected;
  } cases[] = {
      {"/echo-headers", true},
      {"http://127.0.0.1:{alt_port}/echo-headers", false},
      {"http://localhost:{port}/echo-headers", false},  // another host name, same server
      // Once left behind, the cookie does not come back on a redirect home.
      {"http://127.0.0.1:{alt_port}/redirect-to?url=http://127.0.0.1:{port}/echo-headers", false},
  };
  for (const auto& c : cases) {
    auto r = fetch(*client, Request::get(url("/redirect-to?url=" + c.target))
                                .header("Cookie", "session=secret")
                                .header("Authorization", "Bearer secret"));
    ASSERT_FALSE(r.send_error) << c.target << ": " << r.send_error->message;
    EXPECT_EQ(r.body.find("secret") != std::string::npos, c.cookie_expected) << c.target << ": " << r.body;
    EXPECT_NE(r.body.find("\"user-agent\""), std::string::npos) << c.target;
  }
}

TEST_F(ClientTest, TextFollowsTheCharset) {
  auto client = make();
  auto text = run([&]() -> asio::awaitable<std::string> {
    auto r = co_await client->send(Request::get(url("/respond?ct=text/plain;%20charset=iso-8859-1&hex=42e16f")));
    auto t = co_await r->text();
    co_return t.value_or("error: " + t.error().message);
  }());
  EXPECT_EQ(text, "Báo");
}

TEST_F(ClientTest, ABodyCutShort) {
  auto client = make();
  // Announced 1000, sent 600: the body ends early and the reader sees the difference.
  auto r = fetch(*client, Request::get(url("/short?announce=1000&send=600")));
  ASSERT_FALSE(r.send_error);
  EXPECT_FALSE(r.body_error) << r.body_error->message;
  EXPECT_EQ(r.length, 1000u);
  EXPECT_EQ(r.body.size(), 600u);
  EXPECT_TRUE(is_pattern(r.body));

  // Nothing announced, the chunked body just stops: only an error can tell.
  auto dropped = fetch(*client, Request::get(url("/drop?after=300")));
  ASSERT_FALSE(dropped.send_error);
  ASSERT_TRUE(dropped.body_error);
  EXPECT_FALSE(dropped.body_error->timed_out);

  // The whole-text reader reports the short body instead of passing it on.
  auto text_error = run([&]() -> asio::awaitable<bool> {
    auto resp = co_await client->send(Request::get(url("/short?announce=1000&send=600")));
    co_return !(co_await resp->text()).has_value();
  }());
  EXPECT_TRUE(text_error);
}

// A length nobody can read cannot tell a cut body from a whole one, so reading the body
// fails instead of passing the 1000 bytes that came before the connection closed. The
// response itself stands: its status and headers are whole, for a caller that never reads
// the body. Repeated values that agree (as fields, or as a list in one) are one length.
TEST_F(ClientTest, AContentLengthThatCannotBeReadFailsTheBodyNotTheResponse) {
  auto client = make();
  auto path = [](std::string_view value, int status = 200) {
    std::string escaped;
    for (char c : value) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      if (std::isalnum(static_cast<unsigned char>(c))) escaped += c;
      else escaped += {'%', kHex[(c >> 4) & 15], kHex[c & 15]};
    }
    return "/length-as/" + std::to_string(status) + "/" + escaped + "/x.bin";
  };
  for (std::string value : {"99999999999999999999999", "18446744073709551616", "9223372036854775808", "12abc", "0x10",
                            "1000, 999", "1000,1000,1", "1000|999", "1000, 1000|5", "1000,", "1000,,1000"}) {
    SCOPED_TRACE(value);
    auto r = fetch(*client, Request::get(url(path(value))));
    ASSERT_FALSE(r.send_error) << r.send_error->message;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.length, std::nullopt);
    ASSERT_TRUE(r.body_error);
    EXPECT_TRUE(r.body_error->message.starts_with("the response's Content-Length cannot be read: "))
        << r.body_error->message;
    EXPECT_EQ(r.body, "");

    // The body written to a file fails the same way, before a byte is written.
    auto end = run([&]() -> asio::awaitable<std::optional<FileBodyEnd>> {
      auto response = co_await client->send(Request::get(url(path(value))).as_download());
      if (!response) co_return std::nullopt;
      int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      response->write_to(fd, 10ms);  // the client's from here on: it closes the file
      std::optional<FileBodyEnd> ended;
      while (!ended) ended = co_await response->wait_written();
      co_return ended;
    }());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->bytes, 0u);
    ASSERT_TRUE(end->receive_error);
    EXPECT_TRUE(end->receive_error->message.starts_with("the response's Content-Length cannot be read: "));
  }
  // Values that agree are the length, and the short body shows against it.
  for (std::string value : {"1000, 1000", "1000,1000", " 1000 ,\t1000 ", "1000|1000", "1000, 1000|1000",
                            "9223372036854775807"}) {
    SCOPED_TRACE(value);
    auto r = fetch(*client, Request::get(url(path(value) + "?send=600")));
    ASSERT_FALSE(r.send_error) << r.send_error->message;
    ASSERT_FALSE(r.body_error) << r.body_error->message;
    EXPECT_EQ(r.length, value.starts_with("9") ? 9223372036854775807u : 1000u);
    EXPECT_EQ(r.body.size(), 600u);
  }
  // A redirect's own body is never read, so its length does not matter.
  for (std::string value : {"12abc", "99999999999999999999999", "3, 4"}) {
    SCOPED_TRACE(value);
    auto r = fetch(*client, Request::get(url(path(value, 302))));
    ASSERT_FALSE(r.send_error) << r.send_error->message;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.url.ends_with("/code/200/after-redirect")) << r.url;
    EXPECT_FALSE(r.body_error);
  }
}

// A server decides how long a body is: the whole-text reader takes a bounded amount and
// stops the transfer of anything longer, so an endless body neither fills the memory nor
// keeps the connection busy.
TEST_F(ClientTest, TheTextReaderStopsABodyLongerThanItsLimit) {
  auto client = make();
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    auto r = co_await client->send(Request::get(url("/endless?status=404&tag=text-limit")));
    if (!r) co_return "send: " + r.error().message;
    auto t = co_await r->text(100 * 1024);
    co_return t ? "text of " + std::to_string(t->size()) + " bytes" : t.error().message;
  }());
  EXPECT_EQ(outcome, "the body is longer than 102400 bytes");
  EXPECT_TRUE(server_->wait_for_answer("/endless-state?tag=text-limit", "\"stopped_by_client\": true", 20s));

  // Within the limit the text is whole; read_start says whether the body ended.
  auto start = run([&]() -> asio::awaitable<std::expected<BodyStart, Error>> {
    auto r = co_await client->send(Request::get(url("/respond?body=hello")));
    co_return co_await r->read_start(5);
  }());
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->complete);
  EXPECT_EQ(start->bytes, "hello");
}

TEST_F(ClientTest, ConnectFailures) {
  testing::RefusingPort refusing;
  auto client = make();
  // A label of 64 characters is refused by the resolver itself, so no query leaves the
  // machine.
  const std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid/";
  for (const std::string& target : {unresolvable, refusing.origin() + "/"}) {
    auto r = fetch(*client, Request::get(target));
    ASSERT_TRUE(r.send_error) << target;
    EXPECT_TRUE(r.send_error->connect_failed) << target << ": " << r.send_error->message;
    EXPECT_FALSE(r.send_error->timed_out) << target;
  }
  auto bad = fetch(*client, Request::get("not a url"));
  ASSERT_TRUE(bad.send_error);
  EXPECT_FALSE(bad.send_error->timed_out);
}

TEST_F(ClientTest, AConnectionNobodyAcceptsTimesOutAsAConnectFailure) {
  // A listener with a full accept queue: the kernel drops further SYNs, so a connect
  // hangs as it would towards a host that does not answer.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(200ms);  // let the handshakes that fit complete

  auto opts = options();
  opts.connect_timeout = 500ms;
  auto client = make(opts);
  auto r = fetch(*client, Request::get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_TRUE(r.send_error);
  EXPECT_TRUE(r.send_error->timed_out) << r.send_error->message;
  EXPECT_TRUE(r.send_error->connect_failed) << r.send_error->message;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (auto [name, value] : vars) ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ClientTest, ProxiesFromTheEnvironmentThenTheSystem) {
  // The fixture answers a proxy's absolute-form request like any other; the host itself
  // cannot be resolved (a 64-character label), so only a request through the proxy
  // arrives, and a direct attempt fails without any query on the network.
  const std::string host = std::string(64, 'p') + ".invalid";
  const std::string proxy = server_->origin();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    std::optional<SystemProxy> system;
    bool proxied;
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy}}, SystemProxy{}, true},
      {"http_proxy", {{"http_proxy", proxy}}, SystemProxy{}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy}}, SystemProxy{}, true},
      {"HTTPS_PROXY is for https only", {{"HTTPS_PROXY", proxy}}, SystemProxy{}, false},
      {"HTTP_PROXY under CGI", {{"HTTP_PROXY", proxy}, {"REQUEST_METHOD", "GET"}}, SystemProxy{}, false},
      {"http_proxy under CGI", {{"http_proxy", proxy}, {"REQUEST_METHOD", "GET"}}, SystemProxy{}, true},
      {"NO_PROXY", {{"HTTP_PROXY", proxy}, {"NO_PROXY", ".invalid"}}, SystemProxy{}, false},
      {"system", {}, SystemProxy{proxy, ""}, true},
      {"environment before system", {{"HTTP_PROXY", "http://127.0.0.1:1"}}, SystemProxy{proxy, ""}, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env({});
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    auto opts = options();
    opts.system_proxy = c.system;
    auto client = make(opts);
    auto r = fetch(*client, Request::get("http://" + host + "/echo-headers"));
    if (c.proxied) {
      ASSERT_FALSE(r.send_error) << c.what << ": " << r.send_error->message;
      EXPECT_NE(r.body.find("\"path\": \"http://" + host + "/echo-headers\""), std::string::npos)
          << c.what << ": " << r.body;
    } else {
      ASSERT_TRUE(r.send_error) << c.what << ": " << r.body;
      EXPECT_TRUE(r.send_error->connect_failed) << c.what << ": " << r.send_error->message;
    }
  }
}

TEST_F(ClientTest, ASlowReaderHoldsOnlyAFewPieces) {
  auto opts = options();
  opts.read_timeout = 3s;
  auto client = make(opts);
  const std::uint64_t size = 64ull << 20;
  struct Seen {
    std::size_t most_queued = 0;
    std::uint64_t total = 0;
    bool intact = true;
    std::string error;
  };
  auto seen = run([&]() -> asio::awaitable<Seen> {
    Seen s;
    auto r = co_await client->send(Request::get(url("/large?size=" + std::to_string(size))));
    if (!r) co_return Seen{0, 0, false, r.error().message};
    for (int round = 0;; ++round) {
      // Every few pieces the reader naps, long enough for the server to fill any buffer
      // that were not bounded, but well within the read limit.
      if (round % 64 == 0) co_await runtime::sleep_for(100ms);
      s.most_queued = std::max(s.most_queued, r->queued_bytes());
      auto chunk = co_await r->next_chunk();
      if (!chunk) co_return Seen{s.most_queued, s.total, false, chunk.error().message};
      if (!*chunk) break;
      s.intact = s.intact && is_pattern(**chunk, s.total);
      s.total += (*chunk)->size();
    }
    co_return s;
  }());
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.total, size);
  EXPECT_TRUE(seen.intact);
  EXPECT_LE(seen.most_queued, opts.max_queued_chunks * opts.max_chunk_size);
}

TEST_F(ClientTest, AReaderSlowerThanTheReadLimitIsNotATimeOut) {
  // The read limit bounds waits for the server; while the transfer is paused for a
  // reader (a slow disk), nobody waits for the server, so the limit rests.
  auto client = make();  // read limit 1.5 s
  const std::uint64_t size = 16ull << 20;
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    auto r = co_await client->send(Request::get(url("/large?size=" + std::to_string(size))));
    if (!r) co_return r.error().message;
    std::uint64_t total = 0;
    bool napped = false;
    for (;;) {
      auto chunk = co_await r->next_chunk();
      if (!chunk) co_return chunk.error().message;
      if (!*chunk) break;
      total += (*chunk)->size();
      if (!napped) {
        co_await runtime::sleep_for(3s);
        napped = true;
      }
    }
    co_return total == size ? "ok" : "got " + std::to_string(total);
  }());
  EXPECT_EQ(outcome, "ok");
}

TEST_F(ClientTest, DroppingAResponseStopsItsTransfer) {
  auto client = make();
  auto ended = run([&]() -> asio::awaitable<bool> {
    {
      auto r = co_await client->send(Request::get(url("/large?size=1073741824")));
      auto chunk = co_await r->next_chunk();
      if (!chunk || !*chunk) co_return false;
    }
    // The client still works for the next request.
    auto again = co_await client->send(Request::get(url("/code/200")));
    co_return again && again->status() == 200;
  }());
  EXPECT_TRUE(ended);
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// What the transfers of the next test share.
struct Crowd {
  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  std::atomic<std::size_t> most_threads{0};
  std::atomic<int> left{0};
  std::promise<void> all_done;
  std::mutex errors_mutex;
  std::string first_error;

  void ended(bool ok, const std::string& error) {
    std::size_t now = thread_count();
    std::size_t prev = most_threads.load();
    while (now > prev && !most_threads.compare_exchange_weak(prev, now)) {
    }
    if (!ok) {
      std::lock_guard lock(errors_mutex);
      if (first_error.empty()) first_error = error;
    }
    (ok ? completed : failed)++;
    if (--left == 0) all_done.set_value();
  }
};

// A parameter, not a capture: the coroutine starts after the spawning call has returned.
asio::awaitable<void> trickle_once(Client& client, std::string url, Crowd& crowd) {
  auto r = co_await client.send(Request::get(std::move(url)));
  if (!r) co_return crowd.ended(false, r.error().message);
  std::uint64_t got = 0;
  for (;;) {
    auto chunk = co_await r->next_chunk();
    if (!chunk) co_return crowd.ended(false, chunk.error().message);
    if (!*chunk) break;
    got += (*chunk)->size();
  }
  crowd.ended(got == 4 * 4096, "short body: " + std::to_string(got));
}

// A download's body goes into its file through a writer thread. A file that takes
// nothing (a pipe nobody reads, standing for a folder whose writes hang) holds only its
// own transfer: another download beside it ends whole, and so do the client's other
// requests. The stalled transfer, paused meanwhile for longer than the read limit, is no
// time-out: once its file takes bytes again the body arrives whole, the pieces that came
// before the hand-over first, and the client closes the file it was given.
TEST_F(ClientTest, AStalledWriteHoldsOnlyItsOwnTransfer) {
  auto client = make();  // read limit 1.5 s
  constexpr std::uint64_t kSize = 4 << 20;
  constexpr std::uint64_t kHealthySize = 8 << 20;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Should the test fail early, the pipe closes under a waiting write: an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  char healthy_path[] = "/tmp/mirvale-healthy-XXXXXX";
  int healthy_fd = ::mkstemp(healthy_path);
  ASSERT_GE(healthy_fd, 0);
  std::string drained;
  std::size_t first_size = 0;
  std::thread reader;

  auto outcome = run([&]() -> asio::awaitable<std::string> {
    auto stalled = co_await client->send(Request::get(url("/large?size=" + std::to_string(kSize))).as_download());
    if (!stalled) co_return "stalled download: " + stalled.error().message;
    auto first = co_await stalled->next_chunk();  // a piece read before the hand-over
    if (!first || !*first) co_return "no first piece";
    drained = (*first)->str();
    first_size = drained.size();
    stalled->write_to(pipe_fds[1], 10ms);  // the client's from here on

    auto healthy =
        co_await client->send(Request::get(url("/large?size=" + std::to_string(kHealthySize))).as_download());
    if (!healthy) co_return "healthy download: " + healthy.error().message;
    healthy->write_to(healthy_fd, 10ms);
    std::optional<FileBodyEnd> healthy_end;
    while (!healthy_end) healthy_end = co_await healthy->wait_written();
    if (healthy_end->write_error || healthy_end->receive_error || healthy_end->close_error)
      co_return "the healthy download failed";
    if (healthy_end->bytes != kHealthySize) co_return "healthy: " + std::to_string(healthy_end->bytes);

    auto other = co_await client->send(Request::get(url("/respond?body=hello")).timeout(20s));
    if (!other) co_return "other request: " + other.error().message;
    auto text = co_await other->text();
    if (!text || *text != "hello") co_return "other request's body";

    // Twice the read limit with the stalled transfer paused for its file.
    co_await runtime::sleep_for(3s);
    reader = std::thread([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) drained.append(buf, static_cast<std::size_t>(n));
    });
    std::optional<FileBodyEnd> end;
    while (!end) end = co_await stalled->wait_written();
    if (end->write_error || end->wrote_zero) co_return "write failed";
    if (end->receive_error) co_return "receive: " + end->receive_error->message;
    co_return "written " + std::to_string(end->bytes);
  }());
  // The reader ends at the end of the pipe: only once the client has closed its side.
  if (reader.joinable()) reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(outcome, "written " + std::to_string(kSize - first_size));
  EXPECT_EQ(drained.size(), kSize);
  EXPECT_TRUE(is_pattern(drained));
  std::string healthy_body;
  {
    std::ifstream in(healthy_path, std::ios::binary);
    healthy_body.assign(std::istreambuf_iterator<char>(in), {});
  }
  ::unlink(healthy_path);
  EXPECT_EQ(healthy_body.size(), kHealthySize);
  EXPECT_TRUE(is_pattern(healthy_body));
}

// Downloads beyond the bound for their host wait, holding nothing, until a place is free;
// one to another host goes meanwhile. Requests that are no downloads are never held.
TEST_F(ClientTest, DownloadsBeyondTheBoundWaitForAPlace) {
  auto opts = options();
  opts.read_timeout = 30s;
  opts.max_downloads_per_host = 1;
  opts.max_downloads = 2;
  auto client = make(opts);
  std::atomic<bool> second_answered{false};
  std::promise<std::string> second;
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    std::optional<Response> first;
    {
      auto r = co_await client->send(
          Request::get(url("/stall-body?length=1000&before=100&secs=60")).as_download());
      if (!r) co_return "first: " + r.error().message;
      first.emplace(std::move(*r));
    }
    // The second download to the same host waits for the first one's place.
    runtime::spawn(rt_.workers(), [](Client& c, std::string u, std::atomic<bool>& answered,
                                     std::promise<std::string>& out) -> asio::awaitable<void> {
      auto r = co_await c.send(Request::get(std::move(u)).as_download());
      answered = true;
      if (!r) co_return out.set_value(r.error().message);
      auto text = co_await r->text();
      out.set_value(text ? *text : text.error().message);
    }(*client, url("/respond?body=second"), second_answered, second));
    // Another host, and a request that is no download, go on meanwhile.
    auto other_host = co_await client->send(Request::get(server_->alt_url("/respond?body=other")).as_download());
    if (!other_host) co_return "other host: " + other_host.error().message;
    auto other_text = co_await other_host->text();
    auto plain = co_await client->send(Request::get(url("/respond?body=plain")));
    if (!plain) co_return "plain: " + plain.error().message;
    auto plain_text = co_await plain->text();
    if (second_answered) co_return "the second download did not wait";
    first.reset();  // the first download ends: its place goes to the second
    co_return (other_text ? *other_text : "?") + " " + (plain_text ? *plain_text : "?");
  }());
  EXPECT_EQ(outcome, "other plain");
  auto answer = second.get_future();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "second");
}

TEST_F(ClientTest, TwoHundredTransfersAtOnceOnFewThreads) {
  // The Python fixture can lag by seconds under this load; the read limit is not what
  // this test is about.
  auto opts = options();
  opts.read_timeout = 30s;
  auto client = make(opts);
  constexpr int kTransfers = 200;
  Crowd crowd;
  crowd.left = kTransfers;
  for (int i = 0; i < kTransfers; ++i) {
    // Trickled bodies keep all of them open at the same time.
    runtime::spawn(rt_.workers(),
                   trickle_once(*client, url("/trickle?pieces=4&size=4096&interval_ms=200&n=" + std::to_string(i)), crowd));
  }
  ASSERT_EQ(crowd.all_done.get_future().wait_for(120s), std::future_status::ready);
  EXPECT_EQ(crowd.completed.load(), kTransfers) << crowd.first_error;
  // Workers, blocking threads, the client's event thread, libcurl's resolver threads
  // (one per lookup in flight, gone when done): nowhere near one per transfer.
  EXPECT_LT(crowd.most_threads.load(), 40u);
}

}  // namespace
}  // namespace mirvale::http
