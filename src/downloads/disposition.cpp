#include "downloads/disposition.hpp"

#include "platform/text/text.hpp"

namespace mirvale {

namespace {

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string decode_percent_utf8(std::string_view s) {
  return text::utf8_lossy(text::percent_decode(s));
}

// filename*=charset'language'value: the charset is not looked at, since servers
// label UTF-8 names wrongly more often than they send anything else.
std::string extended_value(std::string_view value) {
  std::size_t first = value.find('\'');
  std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second != std::string_view::npos) value.remove_prefix(second + 1);
  return decode_percent_utf8(strip_quotes(value));
}

std::string plain_value(std::string_view value) {
  std::string_view unquoted = strip_quotes(value);
  std::string out;
  out.reserve(unquoted.size());
  for (std::size_t i = 0; i < unquoted.size(); ++i) {
    if (unquoted[i] == '\\' && i + 1 < unquoted.size() && unquoted[i + 1] == '"') continue;
    out.push_back(unquoted[i]);
  }
  if (out.find('%') != std::string::npos) return decode_percent_utf8(out);
  return out;
}

// The ";" that ends the parameter starting `s`, or npos. A value is a quoted string only
// where it begins with a quotation mark: a ";" inside one belongs to the value
// (filename="a;b.txt"), and a backslash there quotes the character after it. A quotation
// mark anywhere else is an ordinary character (filename=12"ruler.pdf) and quotes nothing.
std::size_t parameter_end(std::string_view s) {
  std::size_t i = s.find_first_of("=;");
  if (i == std::string_view::npos || s[i] == ';') return i;
  const std::string_view value = text::trim_start(s.substr(i + 1));
  if (!value.starts_with('"')) return s.find(';', i + 1);
  i = s.size() - value.size() + 1;  // just after the opening quotation mark
  for (; i < s.size() && s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  return i >= s.size() ? std::string_view::npos : s.find(';', i + 1);
}

}  // namespace

std::optional<std::string> disposition_file_name(std::string_view header) {
  std::optional<std::string> candidate;
  std::string_view rest = header;
  while (true) {
    std::size_t semicolon = parameter_end(rest);
    std::string_view piece = text::trim(rest.substr(0, semicolon));
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string key = text::ascii_lower(text::trim(piece.substr(0, eq)));
      std::string_view value = text::trim(piece.substr(eq + 1));
      if (key == "filename*") {
        std::string name = extended_value(value);
        if (!text::trim(name).empty()) return name;
      } else if (key == "filename") {
        std::string name = plain_value(value);
        if (!text::trim(name).empty()) candidate = std::move(name);
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return candidate;
}

}  // namespace mirvale
