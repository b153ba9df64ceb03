#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace t = mirvale::text;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \u0085", "x"},
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},
      {"", ""},
      {"   ", ""},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(t::trim(c.in), c.out) << c.in;
}

TEST(Text, SplitsAtWhiteSpaceRuns) {
  auto pieces = t::split_white_space(" a\u3000\u3000b\tc ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "c");
  EXPECT_TRUE(t::split_white_space(" \n ").empty());
}

TEST(Text, CutsAndCountsScalarValues) {
  EXPECT_EQ(t::cut_chars("Bản in", 2), "Bả");
  EXPECT_EQ(t::cut_chars("ab", 5), "ab");
  EXPECT_EQ(t::count_chars("Đã tải xong"), 11u);
  EXPECT_EQ(t::count_chars("\U0001F600"), 1u);
}

TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD"},                   // truncated sequence: one replacement
      {"\xe2\x82z", "\uFFFDz"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},   // surrogate: each byte
      {"\xc0\xaf", "\uFFFD\uFFFD"},             // overlong
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98\x80", "\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::utf8_lossy(c.in), c.out);
    EXPECT_EQ(t::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, AsciiCaseAndPercentDecoding) {
  EXPECT_EQ(t::ascii_lower("ÀBC"), "Àbc");
  EXPECT_TRUE(t::iequals_ascii("CON", "con"));
  EXPECT_FALSE(t::iequals_ascii("CON", "co"));
  EXPECT_EQ(t::percent_decode("a%20b%2fc+%zz%4"), "a b/c+%zz%4");
  EXPECT_EQ(t::percent_decode("%C3%A0%ff"), "\xc3\xa0\xff");
}

TEST(Text, PercentEncodesAllButLettersDigitsAndTheKeptBytes) {
  EXPECT_EQ(t::percent_encode("Hết hạn!"), "H%E1%BA%BFt%20h%E1%BA%A1n%21");
  EXPECT_EQ(t::percent_encode("/a b/c~", "/~"), "/a%20b/c~");
  EXPECT_EQ(t::percent_encode(std::string("a\0b", 3), "/"), "a%00b");
}

TEST(Text, LanguageTagsFromLocaleNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"vi_VN.UTF-8", "vi-VN"},     {"vi_VN", "vi-VN"},
      {"en_US.utf8@euro", "en-US"}, {"en", "en"},
      {"en.UTF-8", "en"},           {"de@euro", "de"},
      {"es_419", "es-419"},         {"fil_ph", "fil-PH"},
      {"EN_us", "en-US"},           {"C", std::nullopt},
      {"POSIX", std::nullopt},      {"C.UTF-8", std::nullopt},
      {"", std::nullopt},           {"e", std::nullopt},
      {"engl_US", std::nullopt},    {"en_", std::nullopt},
      {"en_USA", std::nullopt},     {"en_1", std::nullopt},
      {"en-US", std::nullopt},      {"e1_US", std::nullopt},
      {"en_U1", std::nullopt},
  };
  for (const auto& [locale, tag] : cases) EXPECT_EQ(t::language_tag(locale), tag) << locale;
}

TEST(Text, LanguageTagsKeepOrderDropRepeatsAndFallBack) {
  using V = std::vector<std::string>;
  EXPECT_EQ(t::language_tags(V{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, "vi"),
            (V{"en-US", "en"}));
  EXPECT_EQ(t::language_tags(V{"C.UTF-8", "C"}, "vi"), V{"vi"});
  EXPECT_EQ(t::language_tags(V{}, "vi"), V{"vi"});
  EXPECT_EQ(t::language_tags(V{"vi_VN", "C", "en"}, "vi"), (V{"vi-VN", "en"}));
}
