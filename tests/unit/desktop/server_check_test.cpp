#include <gtest/gtest.h>

#include <memory>

#include "desktop/app.hpp"
#include "desktop/server_check.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/block_on.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture_server.hpp"

namespace mirvale {
namespace {

using namespace std::chrono_literals;

const std::string kTooSlow = "Máy chủ Mirvale phản hồi quá lâu. Kiểm tra mạng rồi thử lại.";
const std::string kNoConnection = "Không kết nối được Mirvale. Kiểm tra Wi-Fi / mạng rồi thử lại.";

std::string busy(int code) {
  return "Máy chủ Mirvale đang bận (mã " + std::to_string(code) + "). Thử lại sau ít phút.";
}

class ServerCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::FixtureServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    http::ClientOptions o;
    o.user_agent = "MirvaleTest/1.0";
    o.system_proxy = http::SystemProxy{};
    client_ = *http::Client::create(std::move(o));
  }

  // "true", or the error text.
  std::string check(const std::string& origin, std::chrono::milliseconds limit = kServerCheckLimit) {
    auto answer = runtime::block_on(rt_.workers(), check_server(*client_, origin, limit));
    return answer ? (*answer ? "true" : "false") : answer.error();
  }

  static std::unique_ptr<testing::FixtureServer> server_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
  std::shared_ptr<http::Client> client_;
};

std::unique_ptr<testing::FixtureServer> ServerCheckTest::server_;

TEST_F(ServerCheckTest, TheStatusOfTheLastResponseDecides) {
  struct Case {
    const char* origin_path;  // the probe path "/desktop/version.json" follows it
    std::string answer;
  } cases[] = {
      {"/code/200", "true"},
      {"/code/404", "true"},
      {"/code/499", "true"},
      {"/code/500", busy(500)},
      {"/code/503", busy(503)},
      {"/redirect/3", "true"},  // three redirects, then 200
      // A head followed by a body that never comes: the body is not read, so this passes.
      {"/stall-body", "true"},
      // Nor is a Content-Length that cannot be read looked at, in the last response or in
      // a redirect before it (the values: too large, disagreeing, not a number).
      {"/length-as/200/99999999999999999999999", "true"},
      {"/length-as/404/42%2C%2043", "true"},
      {"/length-as/200/42|43", "true"},
      {"/length-as/200/42%2C%2042", "true"},
      {"/length-as/200/0x10", "true"},
      {"/length-as/302/12abc", "true"},
      {"/length-as/503/12abc", busy(503)},
      {"/length-as/200/abc", "true"},
      {"/length-as/200/-1", "true"},
      {"/length-as/302/abc", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(server_->url(c.origin_path)), c.answer) << c.origin_path;
}

TEST_F(ServerCheckTest, ProbesTheVersionPathOfTheAppOrigin) {
  App app;
  app.site.origin = server_->url("/code/503");
  app.http_client = client_;
  auto answer = runtime::block_on(rt_.workers(), check_server(app));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), busy(503));
}

TEST_F(ServerCheckTest, NoHeadInTimeIsTooSlow) {
  // The probe's own limit ends it, well before the client's read limit would.
  EXPECT_EQ(check(server_->url("/stall-head"), 500ms), kTooSlow);
}

TEST_F(ServerCheckTest, UnreachableServersCannotBeConnected) {
  testing::RefusingPort refusing;
  // A 64-character label fails in the resolver itself, without a query on the network.
  EXPECT_EQ(check("http://" + std::string(64, 'a') + ".invalid"), kNoConnection);
  EXPECT_EQ(check(refusing.origin()), kNoConnection);
  EXPECT_EQ(check("no scheme at all"), kNoConnection);
}

}  // namespace
}  // namespace mirvale
