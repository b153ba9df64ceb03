#include "downloads/disposition.hpp"

#include <gtest/gtest.h>

namespace mirvale {
namespace {

TEST(DispositionFileName, ReadsFilenameParameters) {
  struct Case { std::string header; std::optional<std::string> name; };
  const Case cases[] = {
      {"attachment; filename=a.pdf; filename*=UTF-8''B%C3%A1o%20gi%C3%A1.pdf", "Báo giá.pdf"},
      {"attachment; filename*=UTF-8''B%C3%A1o%20gi%C3%A1.pdf; filename=a.pdf", "Báo giá.pdf"},
      {"attachment; filename=x.pdf; filename=y.pdf", "y.pdf"},
      {"attachment; filename*=UTF-8''%20; filename=z.pdf", "z.pdf"},
      {"attachment; filename=\"Báo giá.pdf\"", "Báo giá.pdf"},
      {"attachment; filename=50%25.pdf", "50%.pdf"},
      {"attachment; FILENAME=a.txt", "a.txt"},
      {"attachment;  filename  =  spaced name.pdf  ", "spaced name.pdf"},
      {"attachment; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      // A ";" inside quotes belongs to the name; an escaped quote does not end them.
      {"attachment; filename=\"a;b.txt\"", "a;b.txt"},
      {"attachment; filename=\"a;b.txt\"; size=3", "a;b.txt"},
      {"attachment; filename=\"x\\\";y.txt\"", "x\";y.txt"},
      {"attachment; filename*=\"UTF-8''a;b.txt\"; filename=c.txt", "a;b.txt"},
      {"attachment; filename=a;b.txt", "a"},  // unquoted, the ";" ends the value
      // Only a value that begins with a quotation mark is a quoted string; a quotation
      // mark inside a value is a character of the name and protects no ";".
      {"attachment; filename=12\"ruler.pdf; filename*=UTF-8''12%22ruler.pdf", "12\"ruler.pdf"},
      {"attachment; filename=5\"a.pdf; size=3; filename=real.pdf", "real.pdf"},
      {"attachment; filename=5\"a.pdf; size=3", "5\"a.pdf"},
      {"attachment; filename=a\"b;c\"d.pdf", "a\"b"},
      {"attachment; filename=  \"x;y.pdf\"", "x;y.pdf"},  // blanks before the opening mark
      {"attachment; name=\"a;b\"; filename=c.pdf", "c.pdf"},
      {"attachment; filename=\"open;", "open;"},  // an unclosed quote runs to the end
      {"attachment; filename*=a.pdf", "a.pdf"},   // no charset part at all
      {"attachment; filename*=ISO-8859-1'vi'%E1%BA%BF.pdf", "ế.pdf"},  // charset not looked at
      {"attachment; filename*=\"UTF-8''q.pdf\"", "q.pdf"},
      {"attachment; filename*=UTF-8''%FF.pdf", "\uFFFD.pdf"},
      {"attachment; filename=%FF.pdf", "\uFFFD.pdf"},
      {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "../../etc/passwd"},  // raw
      {"attachment; filename=\" a \"", " a "},  // kept untrimmed
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=\"  \"", std::nullopt},
      {"attachment; filename*=UTF-8''", std::nullopt},
      {"attachment; filenamex=a.pdf; name=b.pdf", std::nullopt},
      {"attachment; filename=a.pdf; filename=\"\"", "a.pdf"},  // an empty one replaces nothing
  };
  for (const auto& c : cases) EXPECT_EQ(disposition_file_name(c.header), c.name) << c.header;
}

}  // namespace
}  // namespace mirvale
