// The streaming reader of one top-level string member must judge a text exactly as the
// whole-text reader followed by a lookup would, whatever the pieces it comes in, and keep
// no more than the bounded part of the member's value.
#include "platform/json/member_scan.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "support/live_heap.hpp"

namespace j = mirvale::json;

namespace {

constexpr std::size_t kMaxChars = 200;
constexpr std::size_t kMaxDepth = 64;

// What the whole-text reader says: the member "error" of the top-level object, when a string.
std::optional<std::string> whole(std::string_view text) {
  auto value = j::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto member = value->find("error");
  if (member == value->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> scanned(std::string_view text, std::size_t piece) {
  j::TopLevelStringMember scan("error", kMaxChars, kMaxDepth);
  for (std::size_t at = 0; at < text.size(); at += piece) scan.feed(text.substr(at, piece));
  return scan.finish();
}

TEST(TopLevelStringMember, JudgesAsTheWholeTextReaderDoes) {
  const std::string texts[] = {
      // The member found, escaped or not, wherever it stands.
      R"({"error":"Hết hạn"})",
      R"( { "a" : [1, {"error": "inner"}], "error" : "outer" } )",
      R"({"\u0065rror":"named with an escape"})",
      R"({"error":"a\"b\\c\/d\b\f\n\r\t\u00e9\u0000\ud83d\ude00 é 😀"})",
      R"({"error":""})",
      R"({"error":"first","error":"last"})",
      R"({"error":"string","error":1})",
      R"({"error":1,"error":"then a string"})",
      R"({"error":{"error":"nested"}})",
      R"({"error":["x"]})",
      R"({"error":null})",
      R"({"errors":"x","Error":"y","error ":"z","erro":"w"})",
      R"({"data":{"deep":[[[[{"k":"v"}]]]]},"error":"after nesting","n":[-0,0.5e-3,1E+2,-12.75e7]})",
      R"([{"error":"in an array"}])",
      R"("error")",
      R"({})",
      "{\"error\":\"x\"}\r\n\t ",
      // Numbers the reader takes, and those it does not.
      R"({"error":"x","n":18446744073709551615,"m":-9223372036854775808,"o":18446744073709551616})",
      R"({"error":"x","n":-9223372036854775809,"f":1.7976931348623157e308,"u":1e-400})",
      R"({"error":"x","n":1e309})",
      R"({"error":"x","n":-1.8e308})",
      R"({"error":"x","n":0.000000000000000000001e330})",
      R"({"error":"x","n":)" + std::string(400, '9') + "}",
      R"({"error":"x","n":)" + std::string(308, '9') + "}",
      R"({"error":"x","n":0.)" + std::string(2000, '0') + "1e2100}",
      R"({"error":"x","n":1e99999999999999999999999})",
      R"({"error":"x","n":1e-99999999999999999999999})",
      // Broken texts: none of them is judged.
      "",
      " ",
      "\xEF\xBB\xBF{\"error\":\"x\"}",
      std::string("{\"error\":\"x\"}\0", 14),
      std::string("{\"error\":\"a\0b\"}", 15),
      R"({"error":"x"} {})",
      R"({"error":"x",})",
      R"({"error":"x"]})",
      R"([1,2,])",
      R"({"error":"x" "a":1})",
      R"({"error":"x","n":01})",
      R"({"error":"x","n":1.})",
      R"({"error":"x","n":.5})",
      R"({"error":"x","n":+1})",
      R"({"error":"x","n":-})",
      R"({"error":"x","n":1e})",
      R"({"error":"x","n":1e+})",
      R"({"error":"x","n":0x10})",
      R"({"error":"x","t":tru})",
      R"({"error":"x","t":True})",
      R"({"error":"x","t":nulll})",
      R"({"error":"\x"})",
      R"({"error":"\u12"})",
      R"({"error":"\ud800"})",
      R"({"error":"\ud800x"})",
      R"({"error":"\ud800\u0041"})",
      R"({"error":"\udc00"})",
      "{\"error\":\"tab\tinside\"}",
      "{\"error\":\"\xC3\"}",
      "{\"error\":\"\xC0\xAF\"}",
      "{\"error\":\"\xE0\x80\xAF\"}",
      "{\"error\":\"\xED\xA0\x80\"}",
      "{\"error\":\"\xF4\x90\x80\x80\"}",
      "{\"error\":\"\xF5\x80\x80\x80\"}",
      "{\"error\":\"\xFF\"}",
      R"({"error":"x"/*c*/})",
      R"({'error':"x"})",
      R"({error:"x"})",
      R"({"error":"x")",
      R"({"error":"x)",
      R"({"error")",
      R"({"error":"x"}})",
  };
  for (const std::string& text : texts) {
    const auto want = whole(text);
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(7), text.size() + 1}) {
      EXPECT_EQ(scanned(text, piece), want) << "text: " << text.substr(0, 120) << " pieces of " << piece;
    }
  }
  // The table holds both sides of every rule it tries.
  EXPECT_EQ(whole(R"({"error":"x","n":)" + std::string(308, '9') + "}"), "x");
  EXPECT_EQ(whole(R"({"error":"x","n":)" + std::string(400, '9') + "}"), std::nullopt);
  EXPECT_EQ(whole(R"({"error":"x","n":1e-99999999999999999999999})"), "x");
  EXPECT_EQ(whole(R"({"error":"string","error":1})"), std::nullopt);
  EXPECT_EQ(whole(R"({"error":1,"error":"then a string"})"), "then a string");

  // Texts a reader of whole texts cannot hold: the first characters of the value only.
  const std::string long_value(1000, 'e');
  EXPECT_EQ(scanned(R"({"error":")" + long_value + "\"}", 4096), std::string(kMaxChars, 'e'));
  EXPECT_EQ(scanned(R"({"error":")" + std::string(kMaxChars - 1, 'e') + "ếx\"}", 4096),
            std::string(kMaxChars - 1, 'e') + "ế");
}

// Nesting past the bound is not judged at all; within it, it is.
TEST(TopLevelStringMember, NestingBeyondTheBoundIsNotJudged) {
  auto nested = [](std::size_t depth) {
    return R"({"error":"x","d":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(scanned(nested(kMaxDepth), 5), "x");
  EXPECT_EQ(scanned(nested(kMaxDepth + 1), 5), std::nullopt);
}

// However large the text and its strings and numbers, the reader holds about the same.
TEST(TopLevelStringMember, MemoryStaysBoundedWhateverTheText) {
  j::TopLevelStringMember scan("error", kMaxChars, kMaxDepth);
  const std::size_t before = mirvale::testing::live_heap_bytes();
  std::string piece(1 << 16, 'a');
  scan.feed(R"({"data":")");
  for (int i = 0; i < 1024; ++i) scan.feed(piece);  // a string of 64 MiB
  scan.feed(R"(","n":1)");
  std::string digits(1 << 16, '7');
  for (int i = 0; i < 256; ++i) scan.feed(digits);  // a number of 16 million digits
  scan.feed(R"(e-16777300,"error":")");
  for (int i = 0; i < 1024; ++i) scan.feed(piece);  // the member itself, 64 MiB long
  scan.feed(R"("})");
  const std::size_t after = mirvale::testing::live_heap_bytes();
  EXPECT_LT(after, before + (1u << 20));
  EXPECT_EQ(scan.finish(), std::string(kMaxChars, 'a'));
}

}  // namespace
