// The one writer of the program's state files: what it leaves behind when it succeeds and
// when it fails, and that it flushes the file and then the folder to the disk.
#include "platform/fs/atomic_file.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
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

// The names in a folder: what a save leaves behind, temporary files included.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(ReplaceFile, WritesThroughAFlushedTemporaryAndFlushesTheFolder) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "state.json";  // folders missing
  flushed().clear();
  ASSERT_TRUE(mirvale::fs::replace_file(file, "first"));
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(entries(file.parent_path()), std::set<std::string>{"state.json"});
  // The content reaches the disk before the rename, from a temporary file beside the
  // target, and the rename after it.
  ASSERT_EQ(flushed().size(), 2u);
  EXPECT_TRUE(flushed()[0].starts_with(file.string() + ".tmp.")) << flushed()[0];
  EXPECT_EQ(flushed()[1], file.parent_path().string());

  ASSERT_TRUE(mirvale::fs::replace_file(file, "2nd"));
  EXPECT_EQ(read_file(file), "2nd");
  EXPECT_EQ(entries(file.parent_path()), std::set<std::string>{"state.json"});
}

// Whatever stands at the old fixed temporary name (a stale file of an earlier crash, a link
// to a file the user cares about or to a device, a FIFO, a folder) is never opened or
// written through: the save goes through a file of its own, and the target ends a regular
// file with the new content.
TEST(ReplaceFile, NeverWritesThroughWhatStandsAtTheTemporaryName) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "precious";
  const fs::path folder = dir.path() / "cfg";
  fs::create_directory(folder);
  const fs::path file = folder / "settings.json";
  const fs::path at = folder / "settings.json.tmp";
  struct Case {
    const char* label;
    void (*place)(const fs::path& at, const fs::path& victim);
  };
  const Case cases[] = {
      {"stale file", [](const fs::path& at, const fs::path&) { std::ofstream(at, std::ios::binary) << "stale"; }},
      {"link to a file", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
      {"dangling link", [](const fs::path& at, const fs::path& victim) {
         fs::create_symlink(victim.parent_path() / "not-yet", at);
       }},
      {"link to /dev/full", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/full", at); }},
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(at);
    c.place(at, victim);
    const auto type = fs::symlink_status(at).type();
    ASSERT_TRUE(mirvale::fs::replace_file(file, c.label));
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(file), c.label);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(dir.path() / "not-yet"));
    EXPECT_EQ(fs::symlink_status(at).type(), type);  // left as it was
    EXPECT_EQ(entries(folder), (std::set<std::string>{"settings.json", "settings.json.tmp"}));
  }
}

// Raises no signal for a write past the file size limit, which then fails with EFBIG,
// and puts limit and signal back afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

TEST(ReplaceFile, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  TempDir dir;

  // A folder stands where the file should be.
  const fs::path folder_file = dir.path() / "state.json";
  fs::create_directory(folder_file);
  auto written = mirvale::fs::replace_file(folder_file, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), system_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(folder_file));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"});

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
    fs::permissions(ro, fs::perms::owner_all);
  }

  // A write that fails part way (here: past the process's file size limit).
  const fs::path limited = dir.path() / "limited";
  fs::create_directory(limited);
  ASSERT_TRUE(mirvale::fs::replace_file(limited / "state.json", "old"));
  {
    FileSizeLimit limit(4);
    ASSERT_TRUE(limit.ok());
    written = mirvale::fs::replace_file(limited / "state.json", "more than four bytes");
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), system_text(EFBIG));
  EXPECT_EQ(read_file(limited / "state.json"), "old");
  EXPECT_EQ(entries(limited), std::set<std::string>{"state.json"});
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


// Only a regular file is read. A FIFO at the name would otherwise hold the reader (and the
// start-up with it) until someone wrote into it, and a device is no state file; a link to
// a regular file is followed.
TEST(ReadSmallFile, ReadsRegularFilesOnly) {
  TempDir dir;
  const fs::path fifo = dir.path() / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that opens the FIFO once a reader has: should the reader block in its open or
  // its read, the writer lets it go on at once with an empty file, which must not count.
  std::thread writer([&fifo] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  EXPECT_EQ(mirvale::fs::read_small_file(fifo, 100), std::nullopt);
  // The writer waits for a reader; this one lets it finish.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);

  if (fs::exists("/dev/null")) {
    EXPECT_EQ(mirvale::fs::read_small_file("/dev/null", 100), std::nullopt);
  }

  ASSERT_TRUE(mirvale::fs::replace_file(dir.path() / "real.json", "{}"));
  fs::create_symlink(dir.path() / "real.json", dir.path() / "link.json");
  EXPECT_EQ(mirvale::fs::read_small_file(dir.path() / "link.json", 100), "{}");
}
}  // namespace
