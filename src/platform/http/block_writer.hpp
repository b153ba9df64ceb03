#pragma once
// Writing a body into a file in whole blocks.
//
// libcurl hands a body over in pieces of whatever size the socket gave, so writing each
// piece as it comes starts and ends most writes inside a page, and the kernel zeroes the
// rest of every page such a write begins (for a 1 GiB download that was 3.5 % of the CPU,
// which curl, writing through stdio, does not spend). Like stdio, the writer holds back the
// bytes after the last block boundary (less than one block) until the next piece completes
// the block, and writes them when the body ends.

#include <cstddef>
#include <cstdint>
#include <string>

struct iovec;

namespace mirvale::http::detail {

class BlockWriter {
 public:
  BlockWriter() = default;
  // Writes to fd from its current offset on. Anything but a regular file (or one whose
  // offset cannot be read) gets every piece at once.
  explicit BlockWriter(int fd);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes the part of data that ends on a block boundary and keeps the rest. False when
  // a write failed (see error()).
  bool write(const char* data, std::size_t size);
  // Writes what is held back. Call once the body has ended, before closing.
  bool flush();
  // Bytes that have reached the file.
  std::uint64_t written() const { return written_; }
  // Bytes held back, less than one block.
  std::size_t held() const { return tail_.size(); }
  // The errno of the write that failed; 0 when a write took no bytes at all.
  int error() const { return error_; }
  // A write has failed: the file is short, and nothing more is written to it.
  bool failed() const { return failed_; }

 private:
  bool write_out(iovec* parts, int count);

  int fd_ = -1;
  std::size_t block_ = 0;     // 0: no holding back
  std::uint64_t offset_ = 0;  // where the next write lands
  std::uint64_t written_ = 0;
  std::string tail_;
  int error_ = 0;
  bool failed_ = false;
};

}  // namespace mirvale::http::detail
