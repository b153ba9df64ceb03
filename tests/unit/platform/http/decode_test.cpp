/*
 * Checks the decoding of HTTP bodies to UTF-8 text. The first test compares decode_body with
 * literal expected texts for a range of Content-Type values; the second takes decode_body's own
 * result as the reference and requires BodyDecoder to reach it from three pieces.
 */
#include <gtest/gtest.h>

#include "platform/http/client.hpp"

namespace mirvale::http {
namespace {

// The length comes from the iterators, so zero bytes, as in the UTF-16 body below, stay in the
// string.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(DecodeBodyTest, FollowsTheCharsetOfContentType) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"text/plain", "Báo giá", "Báo giá"},
      {"text/plain", bytes({'a', 0xFF, 'b'}), "a\uFFFDb"},  // no charset: UTF-8, lossy
      {"text/html; charset=UTF-8", bytes({0xC3, 0xA9}), "é"},
      {"text/html; charset=\"utf-8\"", bytes({0xC3}), "\uFFFD"},
      {"text/plain;charset=ISO-8859-1", bytes({0xE9}), "é"},
      {"text/plain; charset=latin1", bytes({0x80, 0xFF}), "€ÿ"},  // the web's latin1 is windows-1252
      {"text/plain; charset=us-ascii", bytes({0x93, 'x', 0x94}), "“x”"},
      {"text/plain; charset=windows-1252", bytes({0x81}), "\u0081"},
      {"text/plain; format=flowed; Charset=shift_jis", bytes({0x82, 0xA0}), "あ"},
      {"text/plain; charset=windows-1258", bytes({0xD2}), "\u0309"},  // Vietnamese code page
      {"text/plain; charset=no-such-charset", bytes({0xC3, 0xA9}), "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.content_type), c.text) << c.content_type;
}

// A body decoded piece by piece, cut anywhere (inside a character too), reads as the
// whole body does: characters cut between pieces come out whole, cut ends as U+FFFD.
TEST(DecodeBodyTest, PieceByPieceEqualsWhole) {
  struct Case {
    const char* content_type;
    std::string body;
  } cases[] = {
      {"text/plain", "Báo giá ế 😀 end"},
      {"text/plain", bytes({'a', 0xF0, 0x9F, 0x98, 'b', 0xE1, 0xBA, 0xC3, 0xA9, 0xED, 0xA0, 0x80, 0xC3})},
      {"text/plain; charset=windows-1252", bytes({0x80, 'x', 0x93, 0xFF})},
      {"text/plain; charset=shift_jis", bytes({0x82, 0xA0, 'a', 0x82, 0xA2, 0x82})},
      {"text/plain; charset=utf-16le", bytes({0x3D, 0xD8, 0x00, 0xDE, 'a', 0, 0x3D, 0xD8, 'b', 0, 0x3D})},
  };
  for (const auto& c : cases) {
    const std::string whole = decode_body(c.body, c.content_type);
    for (std::size_t i = 0; i <= c.body.size(); ++i) {
      // Starting j at i lets any of the three pieces be empty; the 11-byte UTF-16 body gives 12 *
      // 13 / 2 = 78 cuts.
      for (std::size_t j = i; j <= c.body.size(); ++j) {
        // A fresh decoder for each cut, since bytes of an unfinished character carry over from one
        // call to the next.
        BodyDecoder d(c.content_type);
        std::string out = d.decode(std::string_view(c.body).substr(0, i), false);
        out += d.decode(std::string_view(c.body).substr(i, j - i), false);
        // Only this call passes true, marking the end of the body even when the piece is empty: a
        // trailing 0x82 in Shift_JIS can no longer be completed.
        out += d.decode(std::string_view(c.body).substr(j), true);
        EXPECT_EQ(out, whole) << c.content_type << " cut at " << i << " and " << j;
      }
    }
  }
}

}  // namespace
}  // namespace mirvale::http
