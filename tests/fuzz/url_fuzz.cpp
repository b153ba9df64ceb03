// libFuzzer target of the URL parser: any bytes are parsed without a base and against fixed
// bases; every success must serialise to an href that parses again to the same href (the
// URL Standard's idempotence), and its getters must agree with that href. Any violation
// aborts, which libFuzzer reports as a crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/url/url.hpp"

namespace u = mirvale::url;
using mirvale::fuzz::fail;

namespace {

void check(const u::Url& url, std::string_view input) {
  const std::string& href = url.href();
  auto again = u::parse(href);
  if (!again) fail("href does not parse again", input, href);
  if (again->href() != href) fail("href is not idempotent", input, href + "  ->  " + again->href());

  // The components read from the re-parsed URL are the same.
  if (again->origin() != url.origin() || again->path() != url.path() || again->query() != url.query() ||
      again->fragment() != url.fragment() || again->host() != url.host() || again->port() != url.port() ||
      again->username() != url.username() || again->password() != url.password() ||
      again->has_opaque_path() != url.has_opaque_path() || again->host_kind() != url.host_kind())
    fail("components differ after re-parsing", input, href);

  // The getters put together give the href back.
  std::string rebuilt = url.protocol();
  if (url.host()) {
    rebuilt += "//";
    if (url.has_credentials()) {
      rebuilt += url.username();
      if (!url.password().empty()) rebuilt += ":" + url.password();
      rebuilt += "@";
    }
    rebuilt += url.host_and_port();
  } else if (!url.has_opaque_path() && url.path().starts_with("//")) {
    rebuilt += "/.";
  }
  rebuilt += url.path();
  if (auto q = url.query()) rebuilt += "?" + *q;
  if (auto f = url.fragment()) rebuilt += "#" + *f;
  if (rebuilt != href) fail("getters do not rebuild the href", input, href + "  vs  " + rebuilt);

  // Relative references against the URL itself do not crash either.
  (void)u::parse(input, url);
}

const u::Url& base(int i) {
  static const u::Url bases[] = {
      *u::parse("https://user:pw@mirvale.example:8443/dir/page.html?q=1#frag"),
      *u::parse("file:///C:/dir/file.txt"),
      *u::parse("sc://host/a/b?c"),
      *u::parse("about:blank"),
  };
  return bases[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = u::parse(input)) check(*url, input);
  for (int i = 0; i < 4; ++i)
    if (auto url = u::parse(input, base(i))) check(*url, input);

  // The form-urlencoded parser and serialiser: a parsed list survives a round trip.
  auto list = u::parse_form_urlencoded(input);
  if (u::parse_form_urlencoded(u::serialize_form_urlencoded(list)) != list)
    fail("form-urlencoded round trip", input, u::serialize_form_urlencoded(list));
  return 0;
}
