// libFuzzer target of the IPC argument decoding: the page's JSON argument text, as the
// dispatcher hands it to CommandArgs, read through every accessor a command uses. Nothing
// throws; an accessor answers either its value, of the type it promises, or an error text
// that names the key and the command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/command_args.hpp"
#include "fuzz_check.hpp"

using mirvale::fuzz::check;

namespace {

constexpr std::string_view kCommand = "settings_set";

void check_error(const std::string& error, std::string_view key, std::string_view input) {
  check(error.starts_with("invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: "),
        "argument error does not name the key and the command", input, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  mirvale::CommandArgs args(kCommand, input);
  for (std::string_view key : {"patch", "url", "n", "html", ""}) {
    auto text = args.text(key);
    if (!text) check_error(text.error(), key, input);
    auto n = args.int64(key);
    if (!n) check_error(n.error(), key, input);
    auto any = args.any(key);
    if (!any) check_error(any.error(), key, input);
    if (text) {
      check(any && any->is_string() && any->get<std::string>() == *text, "text() and any() disagree", input);
    }
    if (n) check(any && any->is_number_integer(), "int64() answered for a value that is no integer", input);
  }
  // take_text moves the text out: the same text as text() gave, then an empty one.
  auto before = args.text("html");
  auto taken = args.take_text("html");
  check(before.has_value() == taken.has_value(), "take_text() and text() disagree", input);
  if (taken) check(*taken == *before && args.text("html").value_or("x").empty(), "take_text() moved badly", input);
  return 0;
}
