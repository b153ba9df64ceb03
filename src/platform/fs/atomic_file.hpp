// Writing the program's small state files (settings.json, .window-state.json) so that a
// crash or a power cut at any moment leaves either the old file or the new one, never a
// part of one.
#pragma once

#include <expected>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirvale::fs {

// Replaces `file` with `bytes`: creates the missing folders, writes a new temporary file
// beside it (`file` + ".tmp." and random letters, created exclusively, never through a
// link), flushes it to the disk, renames it over `file`, then flushes the folder so that
// the rename itself survives a power cut. On failure answers the cause, the system's own text
// of the error ("write zero" for a write that took no bytes); `file` is then unchanged and
// the temporary file is gone.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view bytes);

// The whole of a small regular file, or nothing when it cannot be opened or read, is not a
// regular file (a folder, a FIFO, a device) or holds more than `max_bytes`: a state file
// that large is not one this program wrote, and reading it would only fill memory.
std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace mirvale::fs
