// Finding one string member of a JSON text too large to be held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvale::json {

// Reads a JSON text piece by piece and answers the string value of one member of its
// top-level object, as parse_strict() followed by a lookup of that member would: the text
// must be exactly one strict RFC 8259 value, an object, whose last member of that name
// (a repeated name keeps the last value) is a string. Memory stays bounded whatever the
// text holds: the value's first `max_chars` characters are kept and nothing else of it, no
// string or number is kept whole, and a text nested deeper than `max_depth` levels of
// arrays and objects is not judged at all (it gives nothing).
class TopLevelStringMember {
 public:
  TopLevelStringMember(std::string_view name, std::size_t max_chars, std::size_t max_depth);

  // The next piece of the text. Once the text cannot be valid any more, further pieces
  // are ignored.
  void feed(std::string_view piece);
  // Ends the text: the member's value (its first `max_chars` characters), or nothing.
  std::optional<std::string> finish();

 private:
  enum class Expect { value, value_or_close, key_or_close, key, colon, comma_or_close, end };
  enum class Token { none, string, literal, number };
  enum class Num { minus, zero, integer, fraction_start, fraction, exponent_start, exponent_sign, exponent };
  // What a string's decoded characters are for.
  enum class Use { none, key, target };

  bool step(unsigned char c);
  bool start_value(unsigned char c);
  bool value_done();
  bool close(bool object);
  bool string_byte(unsigned char c);
  bool escape_byte(unsigned char c);
  void put_char(char32_t c);
  bool string_done();
  bool number_byte(unsigned char c, bool& consumed);
  void significant_digit(unsigned char c);
  bool number_done();

  const std::string name_;
  const std::size_t max_chars_;
  const std::size_t max_depth_;
  bool failed_ = false;
  bool too_deep_ = false;

  Expect expect_ = Expect::value;
  Token token_ = Token::none;
  std::vector<bool> open_;  // one per open container: true for an object
  // Whether the value now being read is the member looked for (the last key read at the
  // top level was its name).
  bool at_member_ = false;
  std::optional<std::string> found_;  // the member's last value, when a string

  // A string being read.
  Use use_ = Use::none;
  bool key_ = false;             // the string is a member name
  std::string decoded_;          // the key (up to one byte more than the name), or the value
  std::size_t decoded_chars_ = 0;
  bool decoded_cut_ = false;
  int escape_ = 0;               // 0: none; 1: after "\"; 2 to 5: hex digits read + 1
  char32_t unit_ = 0;            // the \u code unit being read
  char32_t high_ = 0;            // a high surrogate waiting for its low half
  int low_step_ = 0;             // 1: "\" of the low half expected; 2: "u"
  int utf8_left_ = 0;            // continuation bytes still expected
  unsigned char utf8_min_ = 0x80, utf8_max_ = 0xBF;  // range of the next continuation byte
  char32_t utf8_char_ = 0;

  // A literal being read.
  std::string_view literal_;
  std::size_t literal_at_ = 0;

  // A number being read: enough to tell whether it is finite as a double, and no more.
  Num num_ = Num::minus;
  bool negative_ = false;
  bool float_ = false;
  bool negative_exponent_ = false;
  std::int64_t int_digits_ = 0;           // digits of the integer part from the first non-zero one
  std::int64_t fraction_zeros_ = 0;       // zeros after the point before any significant digit
  std::int64_t exponent_ = 0;
  std::string significant_;               // the first significant digits
  bool sticky_ = false;                   // a non-zero digit beyond those
};

}  // namespace mirvale::json
