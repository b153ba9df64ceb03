/*
 * Checks a writer that sends a body to a file descriptor in whole blocks and holds the remainder
 * in memory until it is flushed. The fixture gives each test its own folder, and one helper makes
 * a body whose bytes show their position while another reads the file back for comparison. After
 * every piece the first test compares the writer's counters with the size the kernel reports. The
 * other two cover a pipe, where nothing is held back, and a descriptor that refuses writes.
 */
#include "platform/http/block_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace mirvale::http::detail {
namespace {

// The i / 251 term shifts the sequence, which would otherwise repeat every 26 bytes: byte 251 is
// 'q', not 'p'. Bytes 4096 apart always differ, so a lost or swapped block of that size shows.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A file that cannot be opened reads as empty.
std::string read_all(const std::filesystem::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  char buffer[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  if (fd >= 0) ::close(fd);
  return out;
}

class BlockWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, since mkdtemp writes the final name over the X's.
    char name[] = "/tmp/mirvale-block-writer-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Pieces as libcurl hands them over: any size, the first after the headers often odd.
TEST_F(BlockWriterTest, WritesOnlyWholeBlocksUntilTheEndAndLosesNothing) {
  const std::vector<std::vector<std::size_t>> cases = {
      {16384, 16384, 16384},
      {16017, 16384, 16384, 5, 1},
      {1, 1, 1, 4093, 1, 8191, 3},
      {100000, 7, 65536, 4095, 4097},
      {3},
      {},
  };
  // With 4096-byte blocks, start 100 and a first piece of 16384, 16284 bytes go out to end the
  // file at 16384, and 100 are held.
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{4096 + 7}}) {
    for (const auto& sizes : cases) {
      SCOPED_TRACE(::testing::Message() << "start " << start << ", " << sizes.size() << " pieces");
      const auto path = dir_ / "body.bin";
      // The cases share one path, and O_EXCL fails on an existing file.
      std::filesystem::remove(path);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      const std::string head(start, 'h');
      ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      const auto block = static_cast<std::uint64_t>(st.st_blksize);

      std::size_t total = 0;
      for (auto size : sizes) total += size;
      const std::string body = pattern(total);
      BlockWriter writer(fd);
      std::size_t at = 0;
      for (auto size : sizes) {
        ASSERT_TRUE(writer.write(body.data() + at, size));
        at += size;
        ASSERT_EQ(::fstat(fd, &st), 0);
        const auto file_size = static_cast<std::uint64_t>(st.st_size);
        // Either nothing yet, or the file ends on a block boundary; the rest is held.
        EXPECT_TRUE(file_size == start || file_size % block == 0) << file_size;
        EXPECT_LT(writer.held(), block);
        EXPECT_EQ(writer.written() + writer.held(), at);
      }
      ASSERT_TRUE(writer.flush());
      EXPECT_EQ(writer.written(), total);
      EXPECT_EQ(writer.held(), 0u);
      ::close(fd);
      EXPECT_EQ(read_all(path), head + body);
    }
  }
}

TEST_F(BlockWriterTest, APipeGetsEveryPieceAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  BlockWriter writer(fds[1]);
  ASSERT_TRUE(writer.write("abc", 3));
  EXPECT_EQ(writer.written(), 3u);
  EXPECT_EQ(writer.held(), 0u);
  // The zeroed fourth byte ends the string for the comparison.
  char got[4] = {};
  ASSERT_EQ(::read(fds[0], got, 3), 3);
  EXPECT_STREQ(got, "abc");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(BlockWriterTest, AFailedWriteStopsTheWriterAndSaysWhy) {
  const auto path = dir_ / "read-only.bin";
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  BlockWriter writer(fd);
  // More than one 4096-byte block, so a write is tried at once instead of everything being held.
  const std::string body = pattern(10000);
  EXPECT_FALSE(writer.write(body.data(), body.size()));
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.error(), EBADF);
  // A single byte could simply be held, so the refusal shows that the failure sticks.
  EXPECT_FALSE(writer.write("x", 1));
  EXPECT_FALSE(writer.flush());
  EXPECT_EQ(writer.written(), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace mirvale::http::detail
