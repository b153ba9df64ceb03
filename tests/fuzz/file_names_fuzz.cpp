// libFuzzer target of the file-name rules. Every name that reaches the disk is cleaned by
// them, so for any text:
// - a cleaned name is one safe path component: valid UTF-8, no "/", no NUL, no control,
//   C1 or bidirectional control character, no forbidden character, not "." or "..", no dot
//   or blank at either end, at most 150 characters and 240 bytes; cleaning it again
//   changes nothing;
// - a sub-folder is at most four such components and never leaves the download folder;
// - split_ext gives back the name in two pieces, the extension short and without blanks;
// - a name taken from a URL path, once chosen, is a safe name too.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/file_names.hpp"
#include "fuzz_check.hpp"
#include "platform/text/text.hpp"

namespace fs = std::filesystem;
namespace text = mirvale::text;
using mirvale::fuzz::check;

namespace {

bool is_unwanted(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

void check_safe_name(const std::string& name, std::string_view input) {
  if (name.empty()) return;
  check(text::is_valid_utf8(name), "cleaned name is not UTF-8", input, name);
  for (char32_t c : text::to_chars(name))
    check(!is_unwanted(c), "cleaned name holds a character it must not", input, name);
  check(name != "." && name != "..", "cleaned name is a dot name", input, name);
  check(name.front() != '.' && name.front() != ' ', "cleaned name starts with a dot or blank", input, name);
  check(name.back() != '.' && name.back() != ' ', "cleaned name ends with a dot or blank", input, name);
  check(text::count_chars(name) <= 150, "cleaned name is longer than 150 characters", input, name);
  check(name.size() <= 240, "cleaned name is longer than 240 bytes", input, name);
  check(mirvale::clean_file_name(name) == name, "cleaning a cleaned name changes it", input,
        name + "  ->  " + mirvale::clean_file_name(name));
}

void check_subfolder(std::string_view input) {
  const fs::path sub = mirvale::download_subfolder(input);
  check(sub.is_relative(), "sub-folder is absolute", input, sub.string());
  int depth = 0;
  for (const fs::path& part : sub) {
    ++depth;
    const std::string piece = part.string();
    check(!piece.empty() && mirvale::clean_file_name(piece) == piece, "sub-folder piece is not a cleaned name",
          input, piece);
    check_safe_name(piece, input);
  }
  check(depth <= 4, "sub-folder has more than four components", input, sub.string());
  const fs::path folder = "/downloads";
  const fs::path joined = (folder / sub).lexically_normal();
  const fs::path inside = joined.lexically_relative(folder);
  check(!inside.empty() && *inside.begin() != "..", "sub-folder leaves the download folder", input,
        joined.string());
}

void check_split(std::string_view input) {
  const mirvale::SplitName parts = mirvale::split_ext(input);
  check(std::string(parts.stem) + std::string(parts.ext) == input, "stem and extension do not make the name",
        input);
  if (!parts.ext.empty()) {
    check(parts.ext.front() == '.' && parts.ext.size() <= 12 && parts.ext.find(' ') == std::string_view::npos &&
              parts.ext.find('.', 1) == std::string_view::npos && !parts.stem.empty(),
          "extension breaks its rules", input, parts.ext);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_safe_name(mirvale::clean_file_name(input), input);
  check_subfolder(input);
  check_split(input);

  const std::string chosen = mirvale::choose_download_name(input, std::nullopt, std::nullopt);
  check(!chosen.empty(), "chosen name is empty", input);
  check_safe_name(chosen, input);
  if (std::optional<std::string> from_url = mirvale::name_from_url_path(input)) {
    check_safe_name(mirvale::choose_download_name("", std::nullopt, *from_url), input);
  }
  return 0;
}
