#pragma once
// Whole-file replacement that readers never see half done: the content goes to a temporary file
// in the target's directory, is flushed to disk, and is renamed over the target. After a crash
// the target holds either the old content or the new one, never a mixture; a temporary file may
// be left behind (named ".<target name>.tmp.<random>").
#include <expected>
#include <string>
#include <string_view>

namespace vesk {

struct FileError {
  int code = 0;         // errno, or 0 for refusals of our own (a path holding NUL)
  std::string message;  // "<text> (os error N)" or ours
};

// Writes `content` to `path` atomically. The new file gets mode 0666 minus the umask, like any
// file the process creates; a path holding NUL is refused.
std::expected<void, FileError> write_file_atomically(const std::string& path, std::string_view content);

// The whole file as bytes; a directory, a missing file or a read error is an error.
std::expected<std::string, FileError> read_whole_file(const std::string& path);

}  // namespace vesk
