#pragma once
// Record and replay of chat calls, for backtests that must run deterministically and offline.
// Recording appends one JSON line per finished call to a file: the SHA-256 of the request body
// (which never holds the key), the answer or the error, and the attempts. Replaying answers from
// that file alone and never touches the network.
//
// The k-th replayed call with a given request gets the k-th answer recorded for it; once those
// are used up, the last one again. A request the file does not hold is a Replay error.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/backend.hpp"
#include "llm/config.hpp"
#include "llm/openai_compat.hpp"

namespace vesk::llm {

// The error of a recorded call, as it was.
struct RecordedError {
  LLMError::Kind kind = LLMError::Kind::Network;
  std::string text;
  std::optional<uint64_t> retry_after;
  std::optional<uint32_t> status;
  bool permanent = false;
};

// One line of a replay file.
struct ReplayEntry {
  std::string request_sha256;  // lower-case hex
  std::optional<LLMResponse> response;
  std::optional<RecordedError> error;
  std::vector<AttemptRecord> attempts;
};

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

class ReplayBackend final : public LLMBackend {
 public:
  // Record mode wraps `inner`; replay mode reads the whole file now (an unreadable file or line
  // is an error naming it) and needs no inner backend.
  static std::expected<std::unique_ptr<ReplayBackend>, std::string> create(ReplayConfig replay,
                                                                         std::unique_ptr<OpenAICompatBackend> inner);

  using LLMBackend::complete;
  std::expected<LLMResponse, LLMError> complete_with_tools(std::span<const Message> messages,
                                                           std::span<const ToolSpec> tools,
                                                           const CallHooks& hooks = {}) override;
  std::vector<AttemptRecord> last_call() const override;

 private:
  ReplayBackend(ReplayConfig replay, std::unique_ptr<OpenAICompatBackend> inner) : replay_(std::move(replay)), inner_(std::move(inner)) {}

  const ReplayConfig replay_;
  const std::unique_ptr<OpenAICompatBackend> inner_;  // makes the request bodies in both modes
  mutable std::mutex mutex_;  // held for one lookup or one append at a time
  struct Recorded {
    std::vector<ReplayEntry> entries;
    std::size_t next = 0;
  };
  std::map<std::string, Recorded, std::less<>> recorded_;  // replay mode; guarded by mutex_
  std::vector<AttemptRecord> last_;                        // replay mode; guarded by mutex_
};

}  // namespace vesk::llm

namespace vesk::json {

template <>
struct EnumNames<llm::LLMError::Kind> {
  static constexpr std::array<std::string_view, 6> names = {"Network", "RateLimited", "Parse",
                                                            "Backend", "Interrupted", "Replay"};
};

template <>
struct Describe<llm::RecordedError> {
  using R = llm::RecordedError;
  static constexpr std::string_view expecting = "struct RecordedError";
  static constexpr auto fields = std::tuple{
      required<&R::kind>("kind"),         required<&R::text>("text"),
      defaulted<&R::retry_after>("retry_after"), defaulted<&R::status>("status"),
      defaulted<&R::permanent>("permanent"),
  };
};

template <>
struct Describe<llm::AttemptRecord> {
  using R = llm::AttemptRecord;
  static constexpr std::string_view expecting = "struct AttemptRecord";
  static constexpr auto fields = std::tuple{
      defaulted<&R::status>("status"),
      required<&R::wait_ms>("wait_ms"),
      required<&R::elapsed_ms>("elapsed_ms").nan_on_null(),
      defaulted<&R::error>("error"),
  };
};

template <>
struct Describe<llm::ReplayEntry> {
  using R = llm::ReplayEntry;
  static constexpr std::string_view expecting = "struct ReplayEntry";
  static constexpr auto fields = std::tuple{
      required<&R::request_sha256>("request_sha256"),
      defaulted<&R::response>("response"),
      defaulted<&R::error>("error"),
      required<&R::attempts>("attempts"),
  };
};

}  // namespace vesk::json
