#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace j = mirvale::json;

TEST(Json, EscapesStringsTheStandardWay) {
  const std::string in = "\"\\/\b\t\n\f\r\x01\x1f\x7f é Đ";
  EXPECT_EQ(j::quote(in), "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é Đ\"");
  // A text that is not UTF-8 comes out mended instead of throwing.
  EXPECT_EQ(j::quote("a\xff"), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, CompactAndPrettyForms) {
  const j::Value v = {{"b", {1, 2}}, {"a", j::Value::object()}, {"c", j::Value::array()}};
  EXPECT_EQ(j::dump_compact(v), R"({"a":{},"b":[1,2],"c":[]})");
  EXPECT_EQ(j::dump_pretty(v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
}

TEST(Json, OrderedObjectsKeepInsertionOrder) {
  j::Ordered o;
  o["theme"] = "dark";
  o["dl_dir"] = "";
  EXPECT_EQ(j::dump_compact(o), R"({"theme":"dark","dl_dir":""})");
  j::Value sorted;
  sorted["theme"] = "dark";
  sorted["dl_dir"] = "";
  EXPECT_EQ(j::dump_compact(sorted), R"({"dl_dir":"","theme":"dark"})");
}

TEST(Json, StrictParserAcceptsOneValueWithJsonWhiteSpace) {
  auto v = j::parse_strict(" \t\r\n{\"a\": [1, \"x\"]} \n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["a"][1], "x");
}

TEST(Json, StrictParserRejects) {
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "{} // note",      // comment
      "/* a */ {}",
      "[1,]",  // trailing commas
      "{\"a\":1,}",
      "[] x",  // something after the value
      "{}{}",
      "1e999",                 // beyond the range of a double
      "1\v",                   // vertical tab is no JSON white space
      "\u00A0{}",              // nor is a no-break space
      "\"\xff\"",              // invalid UTF-8 in a string
      "\"\xed\xa0\x80\"",      // an encoded surrogate
      "\"a\x01\"",             // raw control character
      std::string("{}\0", 3),  // nlohmann would stop reading at the NUL
      std::string("1\0x", 3),
  };
  for (const auto& text : cases) {
    for (const auto& v : {j::parse_strict(text), j::parse_strict_unique(text), j::parse_strict(text, 64)}) {
      EXPECT_FALSE(v) << text;
      if (!v) {
        EXPECT_FALSE(v.error().empty());
      }
    }
  }
  EXPECT_EQ(j::parse_strict("\xEF\xBB\xBF{}").error(),
            "parse error at line 1, column 1: a byte-order mark is not allowed");
  EXPECT_EQ(j::parse_strict_unique(std::string("[1,\n 2\0]", 8)).error(),
            "parse error at line 2, column 3: a NUL byte is not allowed");
  // The reader's description carries no internal tag.
  EXPECT_EQ(j::parse_strict("[1,]").error().rfind("parse error", 0), 0u);
}

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  std::string text(depth, open);
  text.append(inner);
  text.append(depth, close);
  return text;
}

// The bounded reader stops at the level that is one too deep, before it builds anything
// that copying or writing would walk recursively: a page's ~22,000 levels end here.
TEST(Json, BoundedParserRefusesDeepNesting) {
  const std::string too_deep = "arrays and objects nested deeper than 64 levels";
  EXPECT_TRUE(j::parse_strict(nested(64, '[', ']'), 64));
  EXPECT_TRUE(j::parse_strict("1", 0));
  EXPECT_EQ(j::parse_strict("[]", 0).error(), "arrays and objects nested deeper than 0 levels");
  EXPECT_EQ(j::parse_strict(nested(65, '[', ']'), 64).error(), too_deep);
  EXPECT_EQ(j::parse_strict(nested(22000, '[', ']'), 64).error(), too_deep);
  // Unclosed: refused for its depth before the reader reaches the missing brackets.
  EXPECT_EQ(j::parse_strict(std::string(1'000'000, '['), 64).error(), too_deep);
  std::string objects;
  for (int i = 0; i < 22000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(22000, '}');
  EXPECT_EQ(j::parse_strict(objects, 64).error(), too_deep);
  // Siblings do not add up: depth is the deepest open path.
  const std::string wide = "[" + nested(63, '[', ']') + "," + nested(63, '[', ']') + "]";
  auto v = j::parse_strict(wide, 64);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(j::dump_compact(*v), wide);
  // Within the bound it reads what the unbounded reader reads, errors included.
  const std::string text = R"({"patch":{"dl_dir":"/tmp","x":[1,2.5,"\u00e9",null,true]}})";
  EXPECT_EQ(*j::parse_strict(text, 64), *j::parse_strict(text));
  EXPECT_EQ(j::parse_strict("[1,]", 64).error(), j::parse_strict("[1,]").error());
}

TEST(Json, DuplicateAwareParser) {
  const std::string nested = R"({"a":1,"o":{"a":2,"a":3},"a":4})";
  // Every name, at every depth.
  EXPECT_EQ(j::parse_strict_unique(nested).error(), "duplicate member name \"a\"");
  EXPECT_FALSE(j::parse_strict_unique(R"({"o":{"x":1,"x":2}})"));
  // Only chosen names of the top-level object; other repeats keep the last value.
  const j::DuplicateRule top{{"t"}, false};
  auto v = j::parse_strict_unique(R"({"a":1,"t":"x","o":{"t":1,"t":2},"a":5})", top);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["a"], 5);
  EXPECT_EQ((*v)["o"]["t"], 2);
  EXPECT_EQ(j::parse_strict_unique(R"({"t":"x","t":"x"})", top).error(),
            "duplicate member name \"t\"");
  // Names are compared after unescaping.
  EXPECT_FALSE(j::parse_strict_unique(R"({"t":1,"\u0074":2})", top));
  // The same strictness as parse_strict.
  EXPECT_FALSE(j::parse_strict_unique("\xEF\xBB\xBF[]"));
  EXPECT_FALSE(j::parse_strict_unique("[] x"));
  // Arrays of containers come out whole.
  auto arr = j::parse_strict_unique(R"([{"a":[1,{"b":null}]},[],2.5,true,-3,"s"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(j::dump_compact(*arr), R"([{"a":[1,{"b":null}]},[],2.5,true,-3,"s"])");
}

// Texts with long strings (a print document) are read in two parts; whatever the text,
// the answer must be the reader's own: the same value, or an error where it has one.
TEST(Json, LongStringsReadAsTheReaderReadsThem) {
  const std::string pad(300 * 1024, 'x');  // long enough to be decoded apart
  auto text = [&](const std::string& body) { return "\"" + pad + body + "\""; };
  struct Case {
    std::string json;
    bool valid;
  };
  const Case cases[] = {
      {R"({"html":)" + text("<p>\\\"é\\\" \\u0110\\ud83d\\ude00 \\/\\b\\f\\n\\r\\t\\\\</p>") + R"(,"title":"t"})", true},
      {R"({"title":"t" , "html" :)" + text("a") + "}", true},
      {"[" + text("1") + "," + text("2") + ",{\"k\":" + text("3") + "},\"short\",4]", true},
      {"{" + text("") + ":1," + text("name") + " :\n" + text("v") + "}", true},  // long names stay with the reader
      {R"({"html":"a","html":)" + text("last") + "}", true},                   // the last of two wins
      {R"({"html":)" + text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") + "}", true},
      {R"({"html":)" + text("\\ud83d") + "}", false},         // a lone high surrogate
      {R"({"html":)" + text("\\ude00") + "}", false},         // a lone low surrogate
      {R"({"html":)" + text("\\ud83d\\u0041") + "}", false},  // a high one before no low one
      {R"({"html":)" + text("\\x") + "}", false},
      {R"({"html":)" + text("\\u12g4") + "}", false},
      {R"({"html":)" + text("\t") + "}", false},              // a control character as it stands
      {R"({"html":)" + text("\xC0\xAF") + "}", false},        // an overlong form
      {R"({"html":)" + text("\xED\xA0\x80") + "}", false},    // an encoded surrogate
      {R"({"html":)" + text("\xF4\x90\x80\x80") + "}", false},
      {R"({"html":)" + text("\xE2\x82") + "}", false},        // cut short
      {R"({"html":)" + text("a") + ",}", false},
      {R"({"html":)" + text("a") + "} x", false},
      {R"({"html":")" + pad, false},                          // never ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(c.json.size() > 80 ? c.json.size() - 80 : 0));
    auto parsed = j::parse_strict(c.json, 8);
    const auto reference = j::Value::parse(c.json, nullptr, false);
    ASSERT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error());
    ASSERT_EQ(!reference.is_discarded(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*parsed, reference);
    } else {
      EXPECT_EQ(parsed.error(), j::parse_strict(c.json).error()) << "the reader's own error";
    }
  }
  // The bound still holds.
  auto deep = j::parse_strict("[[[" + text("a") + "]]]", 2);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "arrays and objects nested deeper than 2 levels");
}
