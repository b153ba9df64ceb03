// libFuzzer target of the settings.json reader. Whatever the file holds, the reader answers
// settings without throwing; the theme is one of the three, the folder holds no NUL, and the
// settings written back in the file form read again as the same settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/settings.hpp"
#include "fuzz_check.hpp"

using mirvale::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const mirvale::Settings read = mirvale::settings_from_text(input);
  check(mirvale::is_valid_theme(read.theme), "theme is not auto, light or dark", input, read.theme);
  check(read.dl_dir.find('\0') == std::string::npos, "folder holds a NUL", input);

  std::string file;
  mirvale::serialize_settings(read, file);
  check(mirvale::settings_from_text(file) == read, "the written file reads differently", input, file);
  return 0;
}
