// libFuzzer target of the Content-Disposition parser. Any header gives a name or nothing
// without throwing; a name is never blank, is UTF-8 when the header was, and the download
// name chosen from it is a safe file name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/disposition.hpp"
#include "downloads/file_names.hpp"
#include "fuzz_check.hpp"
#include "platform/text/text.hpp"

namespace text = mirvale::text;
using mirvale::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> name = mirvale::disposition_file_name(input);
  if (!name) return 0;
  check(!text::trim(*name).empty(), "blank name", input, *name);
  if (text::is_valid_utf8(input)) check(text::is_valid_utf8(*name), "name is not UTF-8", input, *name);

  const std::string chosen = mirvale::choose_download_name("", *name, std::nullopt);
  check(!chosen.empty() && chosen.find('/') == std::string::npos && chosen != "." && chosen != "..",
        "chosen name is not one path component", input, chosen);
  return 0;
}
