/*
 * Serves chat calls from a replay file or records them into one. In replay mode, create reads the
 * file into a map from request hash to that hash's entries, in file order. Each call hashes the
 * request body the inner backend would send, then takes the next entry for that hash. In record
 * mode, each finished call goes to the inner backend and its outcome is appended as one JSON line.
 */
#include "llm/replay.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"

namespace vesk::llm {
namespace {

// Appends one line in a single write to a file opened for appending, so lines of concurrent
// writers do not interleave.
std::expected<void, std::string> append_line(const std::string& path, const std::string& line) {
  // c_str() ends at the first NUL, so such a path would silently open a file with a shorter name.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  // O_APPEND moves every write to the current end of the file; the 0666 mode is further narrowed
  // by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error_text());
  std::size_t written = 0;
  // A write may take only part of the line, so the loop resumes where it stopped; a write cut off
  // by a signal is retried.
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string text = last_os_error_text();
      ::close(fd);
      return std::unexpected(text);
    }
    written += static_cast<std::size_t>(n);
  }
  // A failed close is reported too, since a delayed write error can show up there.
  if (::close(fd) != 0) return std::unexpected(last_os_error_text());
  return {};
}

LLMError from_recorded(const RecordedError& e) {
  return {e.kind, e.text, e.retry_after, e.status, e.permanent};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // On digest failure the result is the empty string; otherwise SHA-256 gives 32 bytes, so 64 hex
  // characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<std::unique_ptr<ReplayBackend>, std::string> ReplayBackend::create(ReplayConfig replay,
                                                                               std::unique_ptr<OpenAICompatBackend> inner) {
  std::unique_ptr<ReplayBackend> backend(new ReplayBackend(std::move(replay), std::move(inner)));
  // Record mode only appends, so the file is not read here and need not exist yet.
  if (backend->replay_.mode == ReplayMode::Record) return backend;
  const std::string& path = backend->replay_.path;
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(fmt::format("replay file {}: {}", path, text.error().message));
  std::string_view rest = *text;
  // Line numbers count blank lines too, so an error names the line as an editor shows it; a last
  // line without a newline is still read.
  for (std::size_t line_number = 1; !rest.empty(); ++line_number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto entry = json::from_text<ReplayEntry>(line);
    if (!entry) return std::unexpected(fmt::format("replay file {} line {}: {}", path, line_number, entry.error().message()));
    // Replay dereferences the error whenever there is no response, so an entry with neither is
    // refused here.
    if (!entry->response && !entry->error)
      return std::unexpected(fmt::format("replay file {} line {}: neither a response nor an error", path, line_number));
    backend->recorded_[entry->request_sha256].entries.push_back(std::move(*entry));
  }
  return backend;
}

std::expected<LLMResponse, LLMError> ReplayBackend::complete_with_tools(std::span<const Message> messages,
                                                                        std::span<const ToolSpec> tools,
                                                                        const CallHooks& hooks) {
  const std::string body = inner_->request_body(messages, tools);
  const std::string hash = sha256_hex(body);
  if (replay_.mode == ReplayMode::Replay) {
    const std::lock_guard lock(mutex_);
    auto found = recorded_.find(hash);
    if (found == recorded_.end())
      return std::unexpected(LLMError::replay(fmt::format("no recorded answer for request {} in {}", hash, replay_.path)));
    Recorded& r = found->second;
    // With entries A and B, successive calls get A, B, B, B: next stops at the count, and the
    // index is clamped to the last entry. A map entry always holds at least one entry.
    const ReplayEntry& entry = r.entries[std::min(r.next, r.entries.size() - 1)];
    if (r.next < r.entries.size()) ++r.next;
    last_ = entry.attempts;
    if (hooks.attempts) *hooks.attempts = entry.attempts;
    if (entry.response) return *entry.response;
    return std::unexpected(from_recorded(*entry.error));
  }

  std::vector<AttemptRecord> attempts;
  // A local log replaces the caller's so the attempts are recorded even when the caller asked for
  // none; they are copied back afterwards.
  CallHooks recording = hooks;
  recording.attempts = &attempts;
  auto result = inner_->complete_with_tools(messages, tools, recording);
  if (hooks.attempts) *hooks.attempts = attempts;
  if (!result && result.error().kind == LLMError::Kind::Interrupted) return result;  // the call did not finish
  ReplayEntry entry{hash, std::nullopt, std::nullopt, std::move(attempts)};
  if (result) entry.response = *result;
  else {
    const LLMError& e = result.error();
    entry.error = RecordedError{e.kind, e.text, e.retry_after, e.status, e.permanent};
  }
  const std::lock_guard lock(mutex_);
  // A failed append turns even a successful result into a Replay error, so the caller learns the
  // call went unrecorded.
  if (auto appended = append_line(replay_.path, json::to_json(entry) + "\n"); !appended)
    return std::unexpected(LLMError::replay(fmt::format("cannot append to {}: {}", replay_.path, appended.error())));
  return result;
}

std::vector<AttemptRecord> ReplayBackend::last_call() const {
  // In record mode the inner backend's own record is the answer; last_ is filled only by replay.
  if (replay_.mode == ReplayMode::Record) return inner_->last_call();
  const std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace vesk::llm
