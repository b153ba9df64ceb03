/*
 * Decodes, checks, trims, splits and encodes UTF-8 text, and also converts percent-escapes and
 * locale names. The UTF-8 part rests on two private helpers: one measures a well-formed sequence,
 * the other says how many bytes to skip where there is none, so a scan over arbitrary bytes
 * advances by at least one byte per step. next_char joins both and moves the caller's position;
 * counting, cutting, splitting and decoding loop over it until the position reaches the size.
 * Functions returning string_view hand back parts of the argument's own bytes, which the caller
 * must keep alive. No state is held between calls.
 */
#include "platform/text/text.hpp"

#include <algorithm>
#include <cstdint>

namespace mirvale::text {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there are not one.
std::size_t valid_seq_len(std::string_view s, std::size_t pos) {
  // Where char is signed, a byte such as 0xC3 would turn into a huge unsigned value and miss the
  // ranges below; the cast prevents that.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size();
  const unsigned c = b(pos);
  if (c < 0x80) return 1;
  // The bounds test comes first, so a sequence cut off by the end of the text yields false instead
  // of a read past it.
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < n && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(pos + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a smaller second byte would be an overlong form, and after 0xED a larger one
    // would encode a surrogate: ED A0 80 would be U+D800 and gives 0.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(pos + 1, lo, hi) && cont(pos + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // These limits keep the value between U+10000 and U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(pos + 1, lo, hi) && cont(pos + 2) && cont(pos + 3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal subpart of an invalid sequence at `pos` (at least 1).
std::size_t invalid_prefix_len(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size();
  const unsigned c = b(pos);
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  // Same lead and second-byte ranges as in valid_seq_len; the two must change together.
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  std::size_t len = 1;
  // Stops at the first byte that does not fit, which is then decoded afresh. E2 82 41 gives 2, so
  // the 0x41 survives as "A".
  for (std::size_t k = 0; k < need; ++k) {
    std::size_t i = pos + 1 + k;
    unsigned l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (i >= n || b(i) < l || b(i) > h) break;
    ++len;
  }
  return len;
}

}  // namespace

// Needs `pos` below s.size(), because the lead byte is read unchecked. Invalid bytes and a real
// U+FFFD give the same result, so callers that must tell them apart ask valid_seq_len first.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t len = valid_seq_len(s, pos);
  if (len == 0) {
    pos += invalid_prefix_len(s, pos);
    return kReplacement;
  }
  char32_t c;
  switch (len) {
    case 1: c = b(pos); break;
    // Continuation bytes carry six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: c = ((b(pos) & 0x1F) << 6) | (b(pos + 1) & 0x3F); break;
    case 3: c = ((b(pos) & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F); break;
    default:
      c = ((b(pos) & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
          (b(pos + 3) & 0x3F);
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next_char(s, pos));
  return out;
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = valid_seq_len(s, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = valid_seq_len(bytes, pos);
    if (len == 0) {
      append_utf8(out, kReplacement);
      pos += invalid_prefix_len(bytes, pos);
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    // `pos` moves only after the character proved to be white space, so the result starts at the
    // first character that stays.
    if (valid_seq_len(s, pos) == 0 || !is_white_space(next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Walks back over continuation bytes to a possible lead byte, spanning four bytes at most.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    // The sequence must end exactly at `end`. For 20 80 the candidate spans two bytes but the
    // valid length is 1, so trimming stops.
    if (valid_seq_len(s, start) != end - start) break;
    std::size_t p = start;
    if (!is_white_space(next_char(s, p))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0, pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    bool valid = valid_seq_len(s, pos) != 0;
    char32_t c = next_char(s, next);
    if (valid && is_white_space(c)) {
      // With two white-space characters in a row `pos` equals piece_start, and no empty piece is
      // stored.
      if (pos > piece_start) pieces.push_back(s.substr(piece_start, pos - piece_start));
      piece_start = next;
    }
    pos = next;
  }
  // The last piece has no white space behind it to close it.
  if (pos > piece_start) pieces.push_back(s.substr(piece_start, pos - piece_start));
  return pieces;
}

std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_char(s, pos);
  return s.substr(0, pos);
}

std::size_t count_chars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) next_char(s, pos);
  return count;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // Skipping the digits means that output is not decoded again: "%2541" becomes "%41".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view bytes, std::string_view also_keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A zero byte is escaped even if `also_keep` contains one.
    if (alnum || (c != 0 && also_keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> non_blank(std::string_view s) {
  std::string_view t = trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

bool all_of(std::string_view s, bool (*test)(char)) {
  for (char c : s)
    if (!test(c)) return false;
  return true;
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// A POSIX locale name is language[_territory][.codeset][@modifier]. The codeset and the
// modifier say nothing a web server can use; what is left must be a language of two or
// three letters and a region of two letters or three digits, else it is no tag at all
// ("C", "POSIX", "C.UTF-8" and made-up names).
std::optional<std::string> language_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::string_view language = locale.substr(0, locale.find('_'));
  std::string_view region =
      language.size() < locale.size() ? locale.substr(language.size() + 1) : std::string_view{};
  if (language.size() < 2 || language.size() > 3 || !all_of(language, is_ascii_letter))
    return std::nullopt;
  // An underscore obliges a well-formed region: "vi_" leaves it empty, passes neither test and is
  // refused.
  if (language.size() < locale.size()) {
    const bool letters = region.size() == 2 && all_of(region, is_ascii_letter);
    const bool digits = region.size() == 3 && all_of(region, is_ascii_digit);
    if (!letters && !digits) return std::nullopt;
  }
  std::string tag = ascii_lower(language);
  if (!region.empty()) {
    tag.push_back('-');
    for (char c : region) tag.push_back(ascii_upper(c));
  }
  return tag;
}

std::vector<std::string> language_tags(const std::vector<std::string>& locales,
                                       std::string_view fallback) {
  std::vector<std::string> tags;
  for (const auto& locale : locales) {
    auto tag = language_tag(locale);
    // The first of equal tags keeps its place: "en_US.UTF-8" and "en_US" both give "en-US", stored
    // once.
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end())
      tags.push_back(std::move(*tag));
  }
  // The fallback is taken as given, without passing through language_tag.
  if (tags.empty()) tags.emplace_back(fallback);
  return tags;
}

}  // namespace mirvale::text
