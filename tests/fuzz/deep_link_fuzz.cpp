// libFuzzer target of sign-in deep links. Any text, read as a URL and as the query of a
// ferrolin://auth link, leads to nothing or to one of two URLs of the service: the
// completion URL with a code of 32 lower-case hex digits, or the failure page with a
// message percent-encoded to letters, digits and "%XX". Nothing else of the link reaches
// the URL, and the URL stays on the service's origin.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "desktop/deep_link.hpp"
#include "fuzz_check.hpp"
#include "platform/url/url.hpp"

using mirvale::fuzz::check;
namespace url = mirvale::url;

namespace {

const mirvale::SiteConfig kSite{"https://mirvale.example", {"mirvale.example", "www.mirvale.example"}};

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_encoded(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%';
}

void check_target(std::string_view link_text, std::string_view input) {
  auto link = url::parse(link_text);
  if (!link) return;
  std::optional<std::string> target = mirvale::signin_target(kSite, *link);
  if (!target) return;
  const std::string done = kSite.origin + "/api.php?applogin=";
  const std::string failed = kSite.origin + "/desktop/?glogin=err&gm=";
  if (target->starts_with(done)) {
    std::string_view rest = std::string_view(*target).substr(done.size());
    check(rest.size() == 32 + 7 && rest.ends_with("&desk=1") && all_of(rest.substr(0, 32), is_lower_hex),
          "completion URL carries more than a code", input, *target);
  } else {
    check(target->starts_with(failed), "target is neither the completion nor the failure URL", input, *target);
    check(all_of(std::string_view(*target).substr(failed.size()), is_encoded), "message is not encoded", input,
          *target);
  }
  auto parsed = url::parse(*target);
  check(parsed && parsed->origin() == kSite.origin, "target leaves the service's origin", input, *target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_target(input, input);
  check_target("ferrolin://auth?" + std::string(input), input);
  return 0;
}
