#include "desktop/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using mirvale::Settings;

namespace {

// A fresh folder per test, removed afterwards.
struct TempDir : mirvale::testing::TempDir {
  TempDir() : mirvale::testing::TempDir("mirvale-settings") {}
};

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string serialized(const Settings& s) {
  std::string out;
  mirvale::serialize_settings(s, out);
  return out;
}

}  // namespace

TEST(Settings, ThemeChecksAreExact) {
  for (const char* t : {"auto", "light", "dark"}) EXPECT_TRUE(mirvale::is_valid_theme(t)) << t;
  for (const char* t : {"Dark", " dark", "dark ", "", "system"})
    EXPECT_FALSE(mirvale::is_valid_theme(t)) << t;
  EXPECT_EQ(mirvale::parse_theme("dark"), mirvale::Theme::Dark);
  EXPECT_EQ(mirvale::parse_theme("light"), mirvale::Theme::Light);
  for (const char* t : {"auto", "Light", "", "darker"})
    EXPECT_EQ(mirvale::parse_theme(t), std::nullopt) << t;
}

TEST(Settings, SnapshotCopiesCurrent) {
  mirvale::SettingsStore store;
  store.current = {"dark", "/x"};
  EXPECT_EQ(mirvale::settings_snapshot(store), (Settings{"dark", "/x"}));
}

TEST(Settings, ReaderTable) {
  const Settings defaults = mirvale::default_settings();
  struct Case {
    std::string content;
    Settings expected;
  };
  const Case cases[] = {
      {R"({"theme":"dark","dl_dir":"/home/u/Tải về","extra":[1,{"a":[]}]})",
       {"dark", "/home/u/Tải về"}},
      {R"({"theme":"Dark","dl_dir":"/d"})", {"auto", "/d"}},  // case matters
      {R"({"theme":"light"})", {"light", ""}},                // missing member
      {R"({"dl_dir":"rel/ative"})", {"auto", "rel/ative"}},   // folder taken as it stands
      {R"({"th\u0065me":"dark"})", {"dark", ""}},             // names compared unescaped
      {R"({"x":1,"x":{"theme":1,"theme":2},"theme":"dark"})", {"dark", ""}},
      {" \t\r\n{\"theme\":\"dark\"}\r\n ", {"dark", ""}},
      {R"({})", defaults},
      {R"(["light","/tmp"])", {"light", "/tmp"}},
      {R"(["dark"])", {"dark", ""}},
      {R"(["nope","/tmp"])", {"auto", "/tmp"}},
      // Unknown members are skipped whatever their value, numbers out of a double's range
      // included; numbers inside strings are text.
      {R"({"x":1e400,"theme":"dark"})", {"dark", ""}},
      {R"({"x":[-1E+400,1e-400,123456789012345678901234567890],"theme":"dark"})", {"dark", ""}},
      {R"({"x":{"y":-0.5e999},"dl_dir":"/1e400","theme":"light"})", {"light", "/1e400"}},
      {R"({"x\"1e400":1,"theme":"dark"})", {"dark", ""}},
      // A folder with a NUL in it is unusable: it counts as absent, the theme stays.
      {R"({"theme":"dark","dl_dir":"/tmp\u0000/nowhere"})", {"dark", ""}},
      {R"(["light","\u0000"])", {"light", ""}},
      // Everything below gives the defaults for the whole file.
      {R"({"theme":"light","theme":"light"})", defaults},
      {R"({"theme":"dark","dl_dir":"/a","dl_dir":"/a"})", defaults},
      {R"({"theme":null})", defaults},
      {R"({"theme":"dark","dl_dir":5})", defaults},
      {R"({"theme":"dark","dl_dir":["/a"]})", defaults},
      {"", defaults},
      {"null", defaults},
      {"\"dark\"", defaults},
      {"42", defaults},
      {R"(["light","/tmp"]x)", defaults},
      {R"({"theme":"dark",})", defaults},
      {R"(["light","/tmp","/other"])", defaults},
      {R"([])", defaults},
      {R"(["dark",null])", defaults},
      {"\xEF\xBB\xBF{\"theme\":\"dark\"}", defaults},
      {"{\"theme\":\"dark\"} // comment", defaults},
      {"{\"theme\":\"dark\",\"x\":\"\xff\"}", defaults},       // invalid UTF-8 in a skipped member
      {"{\"theme\":\"dark\"}\n\xc3", defaults},                // and after the value
      {std::string("{\"theme\":\"dark\"}\0x", 18), defaults},  // a NUL byte ends nothing
      // Numbers still have to be well-formed, and still give the defaults where a text
      // belongs.
      {R"({"x":01,"theme":"dark"})", defaults},
      {R"({"x":1.,"theme":"dark"})", defaults},
      {R"({"x":1e,"theme":"dark"})", defaults},
      {R"({"x":-,"theme":"dark"})", defaults},
      {R"({"x":+1,"theme":"dark"})", defaults},
      {R"({"x":1-2,"theme":"dark"})", defaults},
      {R"({"x":1 2,"theme":"dark"})", defaults},
      {R"({"theme":1e400})", defaults},
      {R"(["dark",1e400])", defaults},
      {"1e400", defaults},
  };
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  for (const auto& c : cases) {
    write_file(file, c.content);
    EXPECT_EQ(mirvale::load_settings(file), c.expected) << c.content;
  }
}

TEST(Settings, ReaderGivesDefaultsWhenTheFileCannotBeRead) {
  TempDir dir;
  const Settings defaults = mirvale::default_settings();
  EXPECT_EQ(mirvale::load_settings(dir.path() / "missing" / "settings.json"), defaults);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));  // reading creates nothing

  fs::create_directory(dir.path() / "settings.json");  // a folder in the file's place
  EXPECT_EQ(mirvale::load_settings(dir.path() / "settings.json"), defaults);

  // A FIFO in the file's place: nothing will ever be written into it, and the reader must
  // not wait for that.
  const fs::path fifo = dir.path() / "fifo" / "settings.json";
  fs::create_directory(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(mirvale::load_settings(fifo), defaults);

  if (::geteuid() != 0) {  // root reads anything
    const fs::path locked = dir.path() / "locked.json";
    write_file(locked, R"({"theme":"dark"})");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(mirvale::load_settings(locked), defaults);
  }
}

TEST(Settings, WriterProducesTheExactFileForm) {
  const std::string light = serialized({"light", ""});
  EXPECT_EQ(light, "{\n  \"theme\": \"light\",\n  \"dl_dir\": \"\"\n}");
  EXPECT_EQ(light.size(), 38u);

  EXPECT_EQ(serialized({"dark", "/a\"b\\c/d\té\x01"}),
            "{\n  \"theme\": \"dark\",\n  \"dl_dir\": \"/a\\\"b\\\\c/d\\té\\u0001\"\n}");

  std::string buffer = "kept";
  mirvale::serialize_settings({"auto", ""}, buffer);
  EXPECT_TRUE(buffer.starts_with("kept{\n"));  // appends, never replaces
}

TEST(Settings, SaveThenLoadRoundTrips) {
  TempDir dir;
  mirvale::SettingsStore store;
  store.file = dir.path() / "a" / "b" / "settings.json";  // folders missing
  const Settings tricky{"dark", "/tmp/\"quoted\" \\ back\\slash/Tải về\n"};
  ASSERT_TRUE(mirvale::save_settings(store, tricky));
  EXPECT_EQ(mirvale::load_settings(store.file), tricky);
  EXPECT_EQ(read_file(store.file), serialized(tricky));
  EXPECT_EQ(std::distance(fs::directory_iterator(store.file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(store.current, mirvale::default_settings());  // saving leaves `current` alone

  // A second save replaces the first. A link left at "settings.json.tmp" is not written
  // through: the file it points to keeps its content, and settings.json stays a file.
  const fs::path other = dir.path() / "other.txt";
  write_file(other, "someone else's");
  fs::create_symlink(other, dir.path() / "a" / "b" / "settings.json.tmp");
  ASSERT_TRUE(mirvale::save_settings(store, {"light", ""}));
  EXPECT_EQ(read_file(other), "someone else's");
  EXPECT_EQ(fs::symlink_status(store.file).type(), fs::file_type::regular);
  EXPECT_EQ(mirvale::load_settings(store.file), (Settings{"light", ""}));
  EXPECT_EQ(read_file(store.file).size(), 38u);
}

TEST(Settings, SaveFailuresCarryTheSystemsText) {
  TempDir dir;
  mirvale::SettingsStore store;

  // A folder stands where the file should be: the rename fails, the folder stays.
  store.file = dir.path() / "settings.json";
  fs::create_directory(store.file);
  auto saved = mirvale::save_settings(store, {"dark", ""});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "Không lưu được cài đặt: " + std::error_code(EISDIR, std::system_category()).message());
  EXPECT_TRUE(fs::is_directory(store.file));

  // A file stands where the configuration folder should be.
  write_file(dir.path() / "plain", "x");
  store.file = dir.path() / "plain" / "cfg" / "settings.json";
  saved = mirvale::save_settings(store, {"dark", ""});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Không lưu được cài đặt: ")) << saved.error();
  EXPECT_GT(saved.error().size(), std::string("Không lưu được cài đặt: ").size());

  if (::geteuid() != 0) {  // a folder that cannot be written; the old file survives
    const fs::path ro = dir.path() / "ro";
    fs::create_directory(ro);
    store.file = ro / "settings.json";
    ASSERT_TRUE(mirvale::save_settings(store, {"dark", "/old"}));
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    saved = mirvale::save_settings(store, {"light", "/new"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Không lưu được cài đặt: " +
                                 std::error_code(EACCES, std::system_category()).message());
    EXPECT_EQ(mirvale::load_settings(store.file), (Settings{"dark", "/old"}));
  }
}
