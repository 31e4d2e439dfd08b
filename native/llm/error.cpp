/*
 * Renders ConfigError and LLMError as one-line messages, and decides which chat failures the retry
 * loop may repeat.
 */
#include "llm/error.hpp"

#include <fmt/format.h>

namespace vesk::llm {

std::string ConfigError::display() const {
  if (kind == Kind::Parse) return fmt::format("config parse error: {}", message);
  return fmt::format("validation: {} {}", field, reason);
}

std::string LLMError::display() const {
  switch (kind) {
    case Kind::Network: return fmt::format("network error: {}", text);
    case Kind::RateLimited:
      return fmt::format("rate limited (retry_after={}s)", retry_after ? fmt::format("Some({})", *retry_after) : "None");
    case Kind::Parse: return fmt::format("parse error: {}", text);
    case Kind::Backend: return fmt::format("backend error: {}", text);
    case Kind::Interrupted: return "interrupted";
    case Kind::Replay: return fmt::format("replay: {}", text);
  }
  // Reached only for a kind value outside the listed enumerators, and yields an empty string.
  return {};
}

bool LLMError::retryable() const {
  // The flag outranks the kind, so a Backend error built as permanent is never retried.
  if (permanent) return false;
  return kind == Kind::Network || kind == Kind::RateLimited || kind == Kind::Backend;
}

}  // namespace vesk::llm
