// The one writer of the program's state files: what it leaves behind when it succeeds and
// when it fails, and that it flushes the file and then the folder to the disk.
#include "platform/fs/atomic_file.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

// Every fsync of this test program passes here first, so that a test can see which files
// were flushed. The writer lives in a static library linked into this program, so its
// calls bind to this definition before the C library's.
namespace {
std::vector<std::string>& flushed() {
  static std::vector<std::string> paths;
  return paths;
}
}  // namespace

extern "C" int fsync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  flushed().push_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?"));
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  return real ? real(fd) : 0;
}

namespace {

// A fresh folder per test, removed afterwards.
struct TempDir : mirvale::testing::TempDir {
  TempDir() : mirvale::testing::TempDir("mirvale-fs") {}
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

TEST(ReplaceFile, WritesThroughAFlushedTemporaryAndFlushesTheFolder) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "state.json";  // folders missing
  flushed().clear();
  ASSERT_TRUE(mirvale::fs::replace_file(file, "first"));
  EXPECT_EQ(read_file(file), "first");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // The content reaches the disk before the rename, and the rename after it.
  const std::vector<std::string> want{file.string() + ".tmp", file.parent_path().string()};
  EXPECT_EQ(flushed(), want);

  // A stale temporary file of an earlier crash is overwritten, not appended to.
  std::ofstream(file.string() + ".tmp", std::ios::binary) << "stale stale stale stale";
  ASSERT_TRUE(mirvale::fs::replace_file(file, "2nd"));
  EXPECT_EQ(read_file(file), "2nd");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(ReplaceFile, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  TempDir dir;

  // A folder stands where the file should be.
  const fs::path folder_file = dir.path() / "state.json";
  fs::create_directory(folder_file);
  auto written = mirvale::fs::replace_file(folder_file, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), system_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(folder_file));
  EXPECT_FALSE(fs::exists(folder_file.string() + ".tmp"));

  // A plain file stands where the folder should be.
  std::ofstream(dir.path() / "plain") << "x";
  written = mirvale::fs::replace_file(dir.path() / "plain" / "cfg" / "state.json", "x");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());

  if (::geteuid() != 0) {  // a folder that cannot be written
    const fs::path ro = dir.path() / "ro";
    fs::create_directory(ro);
    ASSERT_TRUE(mirvale::fs::replace_file(ro / "state.json", "old"));
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    written = mirvale::fs::replace_file(ro / "state.json", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), system_text(EACCES));
    EXPECT_EQ(read_file(ro / "state.json"), "old");
  }

  // A device that takes no bytes: the temporary file is a link to /dev/full.
  const fs::path full = dir.path() / "full.json";
  std::error_code ec;
  fs::create_symlink("/dev/full", full.string() + ".tmp", ec);
  if (!ec && fs::exists("/dev/full")) {
    written = mirvale::fs::replace_file(full, "bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), system_text(ENOSPC));
    EXPECT_FALSE(fs::exists(full));
  }
}

// The state files' reader takes a file whole up to its bound and nothing beyond: a damaged
// or hostile file of any size costs at most the bound in memory.
TEST(ReadSmallFile, ReadsUpToTheBoundAndNothingElse) {
  TempDir dir;
  const std::string text(40000, 'x');  // more than one read's chunk
  ASSERT_TRUE(mirvale::fs::replace_file(dir.path() / "a.json", text));
  EXPECT_EQ(mirvale::fs::read_small_file(dir.path() / "a.json", text.size()), text);
  EXPECT_EQ(mirvale::fs::read_small_file(dir.path() / "a.json", text.size() - 1), std::nullopt);
  EXPECT_EQ(mirvale::fs::read_small_file(dir.path() / "missing.json", 100), std::nullopt);
  EXPECT_EQ(mirvale::fs::read_small_file(dir.path(), 100), std::nullopt);  // a folder
  if (fs::exists("/dev/zero")) {  // endless
    EXPECT_EQ(mirvale::fs::read_small_file("/dev/zero", 1 << 16), std::nullopt);
  }
  ASSERT_TRUE(mirvale::fs::replace_file(dir.path() / "empty.json", ""));
  EXPECT_EQ(mirvale::fs::read_small_file(dir.path() / "empty.json", 0), std::string());
}

}  // namespace
