// libFuzzer target of the streaming reader of a top-level string member. Whatever the text
// and wherever it is cut into pieces, the reader judges it as the whole-text reader does: the
// same member value (cut to the bound), or nothing where that reader fails or finds none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/json/json.hpp"
#include "platform/json/member_scan.hpp"
#include "platform/text/text.hpp"

using mirvale::fuzz::check;
namespace json = mirvale::json;

namespace {

constexpr std::size_t kMaxChars = 200;

std::optional<std::string> whole(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto member = value->find("error");
  if (member == value->end() || !member->is_string()) return std::nullopt;
  return std::string(mirvale::text::cut_chars(member->get_ref<const std::string&>(), kMaxChars));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how long the pieces are; the rest is the text.
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  json::TopLevelStringMember scan("error", kMaxChars, 1 << 16);
  for (std::size_t at = 0; at < input.size(); at += piece) scan.feed(input.substr(at, piece));
  const std::optional<std::string> got = scan.finish();
  const std::optional<std::string> want = whole(input);
  check(got.has_value() == want.has_value(), got ? "found a member the reader does not" : "missed the member",
        input, got ? *got : want ? *want : std::string());
  if (got) check(*got == *want, "a different member value", input, *got);
  return 0;
}
