#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/http/curl_library.hpp"

namespace mirvale::http {
namespace {

constexpr const char* kVariable = "GNUTLS_NO_IMPLICIT_INIT";

// libcurl loads once per process, so each case runs in a fresh one (the death-test
// machinery starts the test binary again for it) and answers with its exit status.
TEST(CurlLibraryDeathTest, GnutlsSetupIsSkippedOnlyWhileLibcurlLoads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::optional<std::string> users;  // what the user set, if anything
    std::string while_loading;         // what the loading sees
  };
  const Case cases[] = {{std::nullopt, "1"}, {"0", "0"}, {"1", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.users.value_or("(unset)"));
    EXPECT_EXIT(
        {
          if (c.users) setenv(kVariable, c.users->c_str(), 1);
          else unsetenv(kVariable);
          skip_gnutls_setup_on_load();
          const char* during = std::getenv(kVariable);
          const bool seen = during != nullptr && c.while_loading == during;
          const bool loaded = detail::load_curl().has_value();
          const char* after = std::getenv(kVariable);
          const bool restored = c.users ? after != nullptr && *c.users == after : after == nullptr;
          std::_Exit(seen && loaded && restored ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace mirvale::http
