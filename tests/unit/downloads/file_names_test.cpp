#include "downloads/file_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app.hpp"
#include "downloads/disposition.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace mirvale {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mirvale-names-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void touch(const std::string& name) const { std::ofstream(dir / name).put('x'); }

  fs::path dir;
};

TEST(CleanFileName, ComposesVietnameseLetters) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"Ba\u0301o gia\u0301", "B\u00E1o gi\u00E1"},
      {"e\u0302\u0301", "ế"},                    // circumflex first, then the acute on ê
      {"a\u0306\u0301", "ắ"},                    // breve, then acute
      {"A\u0302\u0309", "Ẩ"},
      {"o\u031B\u0300 U\u031B\u0303", "ờ Ữ"},
      {"e\u0323\u0302", "ẹ\u0302"},              // ẹ takes no circumflex
      {"a\u0301\u0301", "á\u0301"},              // á is no base letter
      {"x\u0301 \u0301a", "x\u0301 \u0301a"},    // marks on other letters pass through
      {"i\u0306", "i\u0306"},                    // breve only on a
      {"Đường", "Đường"},                         // already composed
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
}

TEST(CleanFileName, ReplacesTrimsLimitsAndDefusesNames) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a:b?c", "a-b-c"},
      {"\"*/:<>?\\|", "---------"},
      {"a\tb", "a b"},
      {"a\nb", "a b"},
      {std::string("a\0b\x1f" "c\x7f" "d", 8), "a b c d"},
      {"a  \u00A0 b", "a b"},
      {"a\u0085\u3000b", "a b"},
      {"a\u200Bb", "a\u200Bb"},  // not white space, kept
      {"a\xff" "b", "a\uFFFDb"},  // bytes that are not UTF-8
      {" ..report.pdf.. ", "report.pdf"},
      {"...", ""},
      {"   ", ""},
      {"", ""},
      {". . .", ""},
      {repeat("a", 200) + ".pdf", repeat("a", 146) + ".pdf"},
      {repeat("a", 160), repeat("a", 150)},
      {repeat("a", 145) + " " + repeat("b", 10) + ".pdf", repeat("a", 145) + ".pdf"},
      {repeat("a", 150), repeat("a", 150)},
      // An extension of more than 12 bytes is part of the stem and may be cut.
      {repeat("a", 145) + ".abcdefghijkl", repeat("a", 145) + ".abcd"},
      {"nul", "_nul"},
      {"Com3.txt", "_Com3.txt"},
      {"LPT9 .doc", "_LPT9 .doc"},
      {"aux.", "_aux"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE", "CONSOLE"},
      {"nul.tar.gz", "nul.tar.gz"},
      // A cut that leaves a dot or a blank at the end is trimmed again.
      {repeat("x", 149) + ". y", repeat("x", 149)},
      {repeat("x", 148) + " .. y", repeat("x", 148)},
      {repeat("x", 149) + " z", repeat("x", 149)},
      // Bidirectional controls and C1 controls are replaced like the other controls: a
      // right-to-left override would show "\u202Efdp.exe" as "exe.pdf".
      {"\u202Efdp.exe", "fdp.exe"},
      {"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "a b c d e f"},
      {"a\u2066b\u2067c\u2068d\u2069e", "a b c d e"},
      {"a\u0080b\u009Fc\u0085d", "a b c d"},
      {"\u2069report.pdf\u2066", "report.pdf"},
      {"a\u00A0b\u2065c\u206Ad", "a b\u2065c\u206Ad"},  // the neighbours stay
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
}

TEST(CleanFileName, CleaningACleanedNameChangesNothing) {
  const std::string inputs[] = {
      repeat("x", 149) + ". y", repeat("x", 149) + "  .  y", repeat("a", 145) + ".abcdefghijkl",
      repeat("ế", 200) + ".pdf", repeat("a", 100) + repeat("ữ", 100) + ". .", "CON .txt", "nul",
      " ..report.pdf.. ", "e\u0323\u0302", "\u202Efdp.exe", repeat("b", 150) + "\u0301",
  };
  for (const std::string& in : inputs) {
    std::string once = clean_file_name(in);
    EXPECT_EQ(clean_file_name(once), once) << in.substr(0, 40);
  }
}

TEST(CleanFileName, LongNamesFitTheFileSystemWithNumberAndPartSuffix) {
  // 150 letters of three bytes each would be 450 bytes, more than a Linux file name
  // holds; the name is cut further, on a letter boundary, and keeps its extension.
  std::string name = clean_file_name(repeat("ế", 200) + ".pdf");
  EXPECT_EQ(name, repeat("ế", 78) + ".pdf");
  std::string longest = fs::path(unique_path("/d", name)).filename().string();
  EXPECT_LE(longest.size() + std::string(" (4194304)").size() + kPartSuffix.size(), 255u);

  std::string mixed = clean_file_name(repeat("a", 100) + repeat("ữ", 100));
  EXPECT_LE(mixed.size(), 240u);
  EXPECT_TRUE(text::is_valid_utf8(mixed));
}

TEST(SplitExt, SeparatesOnlyShortExtensions) {
  struct Case { std::string in, stem, ext; };
  const Case cases[] = {
      {"archive.tar.gz", "archive.tar", ".gz"},
      {"bao-gia.pdf", "bao-gia", ".pdf"},
      {".bashrc", ".bashrc", ""},
      {"a.b c", "a.b c", ""},
      {"x.abcdefghijk", "x", ".abcdefghijk"},
      {"x.abcdefghijkl", "x.abcdefghijkl", ""},
      {"x.tệp", "x", ".tệp"},
      {"noext", "noext", ""},
      {"a.", "a", "."},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SplitName s = split_ext(c.in);
    EXPECT_EQ(s.stem, c.stem) << c.in;
    EXPECT_EQ(s.ext, c.ext) << c.in;
  }
}

TEST(PartPath, AppendsToTheLastComponent) {
  EXPECT_EQ(part_path("/dl/bao-gia.pdf"), fs::path("/dl/bao-gia.pdf.part"));
  EXPECT_EQ(part_path("/dl/README"), fs::path("/dl/README.part"));
}

TEST(NameFromUrl, TakesTheLastPathSegment) {
  struct Case { std::string path; std::optional<std::string> name; };
  const Case cases[] = {
      {"/files/B%C3%A1o%20gi%C3%A1.pdf", "Báo giá.pdf"},
      {"/download.php", std::nullopt},
      {"/x/.php", std::nullopt},
      {"/x/report.PHP", "report.PHP"},  // only the lower-case suffix names a script
      {"/docs/", "docs"},
      {"/a//", "a"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"text/plain,x", std::nullopt},  // an opaque path
      {"/a+b.pdf", "a+b.pdf"},
      {"/x/%FF.bin", "\uFFFD.bin"},
      {"/x/%zz", "%zz"},
      {"/a%2F..%2F..%2Fetc%2Fpasswd", "a/../../etc/passwd"},  // raw; cleaned by callers
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_url_path(c.path), c.name) << c.path;
}

TEST(NameFromUrl, IgnoresQueryFragmentAndOpaquePaths) {
  struct Case { std::string url; std::optional<std::string> name; };
  const Case cases[] = {
      {"https://x.example/files/B%C3%A1o%20gi%C3%A1.pdf?x=1", "Báo giá.pdf"},
      {"https://x.example/download.php?id=3", std::nullopt},
      {"https://x.example/docs/#a.pdf", "docs"},
      {"https://x.example", std::nullopt},
      {"https://x.example/a/../..%2F..%2Fb", "../../b"},  // raw; cleaned by callers
      {"data:text/plain,x", std::nullopt},
      {"mailto:a@x.example", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(name_from_url(*parsed), c.name) << c.url;
  }
}

TEST(DownloadSubfolder, KeepsAtMostFourCleanedPieces) {
  struct Case { std::string sub; std::vector<std::string> parts; };
  const Case cases[] = {
      {"2024/Khách A", {"2024", "Khách A"}},
      {"/a/b/c/d", {"a", "b", "c"}},  // the leading empty piece counts
      {"a/b/c/d/e", {"a", "b", "c", "d"}},
      {"../x", {"x"}},
      {"a:b", {"a-b"}},
      {"a\\b", {"a", "b"}},
      {"a/../../b", {"a", "b"}},
      {"..\\..\\..\\x", {"x"}},
      {"C:\\Windows", {"C-", "Windows"}},
      {"/etc/passwd", {"etc", "passwd"}},
      {"a//b", {"a", "b"}},
      {" . / .. /...", {}},
      {"", {}},
      {"con/x", {"_con", "x"}},
  };
  for (const auto& c : cases) {
    fs::path sub = download_subfolder(c.sub);
    EXPECT_TRUE(sub.is_relative()) << c.sub;
    std::vector<std::string> parts;
    for (const auto& p : sub) parts.push_back(p.string());
    EXPECT_EQ(parts, c.parts) << c.sub;
  }
}

TEST(ChooseDownloadName, TakesTheFirstUsableCandidate) {
  using O = std::optional<std::string_view>;
  struct Case { std::string first; O second, third; std::string out; };
  const Case cases[] = {
      {"a.pdf", "b.pdf", "c.pdf", "a.pdf"},
      {"", "???", "x.pdf", "---"},
      {"", " . ", "x.pdf", "tep-tai-ve"},  // a present second candidate shuts out the third
      {"  ", std::nullopt, "x.pdf", "x.pdf"},
      {"", std::nullopt, std::nullopt, "tep-tai-ve"},
      {"..", "Ba\u0301o.pdf", std::nullopt, "Báo.pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_download_name(c.first, c.second, c.third), c.out) << c.first;
}

TEST(ResolveDlDir, UsesTheSettingOnlyForAnExistingAbsoluteFolder) {
  std::string tmpl = (fs::temp_directory_path() / "mirvale-dldir-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "file").put('x');
  fs::create_directory_symlink(dir, dir / "link");

  SettingsStore store;
  store.default_dl_dir = "/home/u/Downloads/Mirvale";
  struct Case { std::string dl_dir; fs::path out; };
  const Case cases[] = {
      {"", store.default_dl_dir},
      {dir.string(), dir},
      {(dir / "link").string(), dir / "link"},  // links are followed, the text is kept
      {"Downloads", store.default_dl_dir},
      {(dir / "file").string(), store.default_dl_dir},
      {(dir / "gone").string(), store.default_dl_dir},
  };
  for (const auto& c : cases) {
    store.current.dl_dir = c.dl_dir;
    EXPECT_EQ(resolve_dl_dir(store), c.out) << c.dl_dir;
  }
  fs::remove_all(dir);
}

using UniquePath = TempFolder;

TEST_F(UniquePath, SkipsNamesWhoseFileOrPartFileExists) {
  struct Case { std::vector<std::string> existing; std::string name, out; };
  const Case cases[] = {
      {{}, "a.pdf", "a.pdf"},
      {{"a.pdf"}, "a.pdf", "a (1).pdf"},
      {{"a.pdf.part"}, "a.pdf", "a (1).pdf"},
      {{"a.pdf", "a (1).pdf.part", "a (2).pdf"}, "a.pdf", "a (3).pdf"},
      {{"README"}, "README", "README (1)"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{"x.tar.gz"}, "x.tar.gz", "x.tar (1).gz"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    for (const auto& e : c.existing) touch(e);
    EXPECT_EQ(unique_path(dir, c.name), dir / c.out) << c.name;
  }
}

TEST_F(UniquePath, ManyCopiesOfANameGiveAFreeNumberAfterThem) {
  // Past the first few numbers the search takes steps; it must still count files, part
  // files and folders as taken and a dangling link as not (for unique_path, which
  // follows links). A gap among the first eight is found; one further down is passed
  // over for the number after the last copy, so that a search costs a few queries
  // whatever the number of copies.
  enum Kind { kFile, kFolder, kDanglingLink };
  struct Entry { std::string name; Kind kind = kFile; };
  struct Case { std::string label; int taken_up_to; std::vector<Entry> more; std::vector<int> gaps; std::string out; };
  const Case cases[] = {
      {"all taken up to 20", 20, {}, {}, "a (21).pdf"},
      {"a gap past the first eight", 30, {}, {13}, "a (31).pdf"},
      {"a gap before it", 30, {}, {5}, "a (5).pdf"},
      {"part files and a folder", 9, {{"a (10).pdf.part"}, {"a (11).pdf", kFolder}}, {}, "a (12).pdf"},
      {"a dangling link", 9, {{"a (10).pdf", kDanglingLink}}, {}, "a (10).pdf"},
      {"other names beside", 12, {{"b (13).pdf"}, {"a (13).txt"}, {"a (13)"}}, {}, "a (13).pdf"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    touch("a.pdf");
    for (int n = 1; n <= c.taken_up_to; ++n)
      if (std::ranges::find(c.gaps, n) == c.gaps.end()) touch("a (" + std::to_string(n) + ").pdf");
    for (const auto& e : c.more) {
      if (e.kind == kFile) touch(e.name);
      if (e.kind == kFolder) fs::create_directory(dir / e.name);
      if (e.kind == kDanglingLink) fs::create_symlink(dir / "nowhere", dir / e.name);
    }
    EXPECT_EQ(unique_path(dir, "a.pdf"), dir / c.out) << c.label;
    auto reserved = reserve_unique_path(dir, "a.pdf");
    ASSERT_TRUE(reserved) << c.label;
    EXPECT_EQ(reserved->final_path, dir / c.out) << c.label;
  }
}

// The search for the next copy starts after the last one handed out, but only while that
// one is still there: once the copies are gone, the numbers start again from the lowest.
TEST_F(UniquePath, TheNextCopyFollowsTheLastOneUntilTheCopiesAreGone) {
  std::vector<fs::path> parts;
  for (int i = 0; i < 12; ++i) {
    auto r = reserve_unique_path(dir, "a.pdf");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->final_path, dir / (i == 0 ? std::string("a.pdf") : "a (" + std::to_string(i) + ").pdf"));
    parts.push_back(r->part);
  }
  for (int i = 1; i < 12; ++i) fs::remove(parts[static_cast<std::size_t>(i)]);
  EXPECT_EQ(unique_path(dir, "a.pdf"), dir / "a (1).pdf");
  fs::remove(parts[0]);
  EXPECT_EQ(unique_path(dir, "a.pdf"), dir / "a.pdf");
  touch("a.pdf");
  touch("a (1).pdf");
  auto again = reserve_unique_path(dir, "a.pdf");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->final_path, dir / "a (2).pdf");
}

TEST_F(UniquePath, FallsBackToTheProcessIdWhenAllNumbersAreTaken) {
  touch("a.pdf");
  for (int n = 1; n <= 9999; ++n) touch("a (" + std::to_string(n) + ").pdf.part");
  const fs::path pid_name = dir / ("a (" + std::to_string(::getpid()) + ").pdf");
  EXPECT_EQ(unique_path(dir, "a.pdf"), pid_name);

  // A process id up to 9999 names a file that is already taken.
  if (::getpid() > 9999) {
    auto reserved = reserve_unique_path(dir, "a.pdf");
    ASSERT_TRUE(reserved);
    EXPECT_EQ(reserved->final_path, pid_name);
  }

  // Now even that one is taken: a clear error, and no file is touched.
  auto none = reserve_unique_path(dir, "a.pdf");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::errc::file_exists);
}

using ReserveUniquePath = TempFolder;

TEST_F(ReserveUniquePath, CreatesThePartFileExclusively) {
  touch("a.pdf");
  auto first = reserve_unique_path(dir, "a.pdf");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->final_path, dir / "a (1).pdf");
  EXPECT_EQ(first->part, dir / "a (1).pdf.part");
  EXPECT_TRUE(fs::exists(first->part));
  EXPECT_FALSE(fs::exists(first->final_path));
  ASSERT_EQ(::write(first->file.get(), "hi", 2), 2);
  EXPECT_FALSE(first->file.close());
  EXPECT_EQ(fs::file_size(first->part), 2u);
  EXPECT_EQ(fs::file_size(dir / "a.pdf"), 1u);  // the user's file is untouched

  // The first reservation's part file keeps the second one off its name.
  auto second = reserve_unique_path(dir, "a.pdf");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->final_path, dir / "a (2).pdf");
}

TEST_F(ReserveUniquePath, NeverOpensThroughASymbolicLink) {
  // A dangling link does not count as taken for unique_path, which follows links; the
  // exclusive creation must still refuse it rather than create the link's target.
  const fs::path target = dir / "elsewhere";
  fs::create_symlink(target, dir / "a.pdf.part");
  ASSERT_EQ(unique_path(dir, "a.pdf"), dir / "a.pdf");

  auto reserved = reserve_unique_path(dir, "a.pdf");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->final_path, dir / "a (1).pdf");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ReserveUniquePath, ReportsAFolderThatCannotTakeTheFile) {
  auto missing = reserve_unique_path(dir / "missing", "a.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(ReserveUniquePath, DownloadsChoosingAtOnceGetDifferentFiles) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::vector<fs::path>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = reserve_unique_path(dir, "same.bin");
        if (r) got[t].push_back(r->final_path);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<fs::path> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
}

// Names and sub-folders come from pages, servers and URLs. Whatever they hold, the
// file a download writes must land directly inside the folder the sub-folder names.
class HostileNames : public TempFolder {
 protected:
  // `path` is `folder` followed by plain components only: no "", "." or "..".
  static void expect_inside(const fs::path& folder, const fs::path& path, std::size_t depth,
                            const std::string& what) {
    const std::string prefix = folder.native() + "/";
    ASSERT_TRUE(path.native().starts_with(prefix)) << what << " -> " << path;
    std::size_t count = 0;
    for (const auto& part : fs::path(path.native().substr(prefix.size()))) {
      ++count;
      EXPECT_NE(part, "") << what;
      EXPECT_NE(part, ".") << what;
      EXPECT_NE(part, "..") << what;
    }
    EXPECT_EQ(count, depth) << what << " -> " << path;
  }

  static void expect_safe_name(const std::string& name, const std::string& what) {
    EXPECT_EQ(name.find('/'), std::string::npos) << what;
    EXPECT_EQ(name.find('\0'), std::string::npos) << what;
    EXPECT_NE(name, ".") << what;
    EXPECT_NE(name, "..") << what;
    EXPECT_LE(name.size(), 240u) << what;
  }
};

TEST_F(HostileNames, StayInsideTheDownloadFolder) {
  const std::vector<std::string> hostile = {
      "../../x", "..", ".", "/", "/etc/passwd", "a/../../b", "..\\..\\x", "\\\\server\\share",
      std::string("a\0/../b", 7), "\x01\x02\x1f\x7f", "\n..\n", " ./ ", "~/.ssh/id", "%2e%2e%2fx",
      "CON", "lpt1.txt", repeat("x", 10000), repeat("ắ", 10000) + ".pdf", repeat("../", 3000),
      "\xff\xfe/..", "\u2028..\u2029",
  };
  for (const std::string& raw : hostile) {
    std::string cleaned = clean_file_name(raw);
    expect_safe_name(cleaned, raw.substr(0, 40));
    std::string chosen = choose_download_name(raw, std::nullopt, std::nullopt);
    expect_safe_name(chosen, raw.substr(0, 40));
    EXPECT_FALSE(chosen.empty());

    fs::path sub = download_subfolder(raw);
    std::size_t depth = std::distance(sub.begin(), sub.end());
    EXPECT_LE(depth, 4u);
    expect_inside(dir, dir / sub / chosen, depth + 1, raw.substr(0, 40));
    // Even a caller that skips the cleaning cannot climb out.
    expect_inside(dir, unique_path(dir, raw), 1, raw.substr(0, 40));
    // An uncleaned name may also be too long for the file system: that is an error.
    auto reserved = reserve_unique_path(dir, raw);
    if (reserved) expect_inside(dir, reserved->part, 1, raw.substr(0, 40));
    else EXPECT_EQ(reserved.error(), std::errc::filename_too_long) << raw.substr(0, 40);
  }
}

TEST_F(HostileNames, ServerAndUrlNamesStayInsideTheFolder) {
  const std::vector<std::string> headers = {
      "attachment; filename=\"../../etc/passwd\"",
      "attachment; filename*=UTF-8''..%2F..%2F.bashrc",
      "attachment; filename=..%2F..%2Fx",
      "attachment; filename*=UTF-8''%2E%2E",
      "attachment; filename=\"/abs/path.pdf\"",
      "attachment; filename=\"a%00b.pdf\"",
      "attachment; filename*=UTF-8''%2F",
  };
  for (const std::string& h : headers) {
    std::optional<std::string> raw = disposition_file_name(h);
    ASSERT_TRUE(raw) << h;
    std::string chosen = choose_download_name("", *raw, std::nullopt);
    expect_safe_name(chosen, h);
    expect_inside(dir, unique_path(dir, chosen), 1, h);
  }
  for (std::string_view path : {"/a%2F..%2F..%2Fetc", "/%2E%2E", "/x/%2F"}) {
    std::optional<std::string> raw = name_from_url_path(path);
    ASSERT_TRUE(raw) << path;
    std::string chosen = choose_download_name("", std::nullopt, *raw);
    expect_safe_name(chosen, std::string(path));
    expect_inside(dir, unique_path(dir, chosen), 1, std::string(path));
  }
}

}  // namespace
}  // namespace mirvale
