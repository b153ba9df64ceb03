// Text helpers used all over the program. Texts are UTF-8 in std::string; "characters"
// means Unicode scalar values, never bytes or UTF-16 units.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvale::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends (or one end). Expects valid UTF-8; invalid
// bytes are never white space and stay.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits at runs of White_Space and drops empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// The first `n` characters of a valid UTF-8 text.
std::string_view cut_chars(std::string_view s, std::size_t n);
// Number of characters of a valid UTF-8 text.
std::size_t count_chars(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Turns bytes into valid UTF-8: each invalid sequence (maximal subpart, as the
// Encoding Standard decodes it) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the character at `pos` of a valid UTF-8 text and advances `pos`.
char32_t next_char(std::string_view s, std::size_t& pos);
// Decodes a valid UTF-8 text into characters.
std::u32string to_chars(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view chars);

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);

// Percent-decoding to bytes: "%XX" with two hex digits becomes the byte; every other
// byte, a lone "%" included, stays. "+" stays "+".
std::string percent_decode(std::string_view s);

// Percent-encoding: every byte but ASCII letters, digits and the bytes of `also_keep`
// becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes, std::string_view also_keep = {});

// The trimmed text, or nothing when only white space is left.
std::optional<std::string> non_blank(std::string_view s);

// The language tag ("vi-VN", "en") of a POSIX locale name such as "vi_VN.UTF-8" or
// "en@euro"; nothing for "C", "POSIX" and names that carry no language.
std::optional<std::string> language_tag(std::string_view locale);
// The tags of the locale names, most wanted first, each once; `fallback` when none of the
// names carries a language.
std::vector<std::string> language_tags(const std::vector<std::string>& locales,
                                       std::string_view fallback);

}  // namespace mirvale::text
