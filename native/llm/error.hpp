#pragma once
// The two error types of the LLM client: ConfigError for a configuration that cannot be read or is
// not valid, LLMError for a chat completion that failed.
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::llm {

struct ConfigError {
  enum class Kind { Parse, Validation };

  Kind kind;
  std::string message;  // Parse: the reader's description and, below a key, its "in `path`" line
  std::string field;    // Validation: the offending entry, e.g. "backends[1].api_key"
  std::string reason;   // Validation

  static ConfigError parse(std::string message) { return {Kind::Parse, std::move(message), {}, {}}; }
  static ConfigError validation(std::string field, std::string reason) {
    return {Kind::Validation, {}, std::move(field), std::move(reason)};
  }

  // "config parse error: {}" / "validation: {} {}"
  std::string display() const;
  bool operator==(const ConfigError&) const = default;
};

struct LLMError {
  enum class Kind {
    Network,      // no response: connection, TLS, timeout, a request that cannot be sent
    RateLimited,  // status 429
    Parse,        // a 2xx response whose body is not the expected JSON
    Backend,      // any other status outside 200-299
    Interrupted,  // the caller asked to stop (a signal arrived while waiting)
    Replay,       // the replay file has no answer for the request, or cannot be written
  };

  Kind kind;
  std::string text;                     // Network, Parse, Backend
  std::optional<uint64_t> retry_after;  // RateLimited: seconds, from "retry-after"
  std::optional<uint32_t> status;       // the HTTP status, when a response arrived
  bool permanent = false;               // a second try cannot change the outcome
  bool timed_out = false;               // Network: the attempt's time ran out

  static LLMError network(std::string text, bool permanent = false) {
    return {Kind::Network, std::move(text), std::nullopt, std::nullopt, permanent};
  }
  static LLMError rate_limited(std::optional<uint64_t> retry_after) {
    return {Kind::RateLimited, {}, retry_after, uint32_t{429}, false};
  }
  static LLMError parse(std::string text) { return {Kind::Parse, std::move(text), std::nullopt, std::nullopt, true}; }
  static LLMError backend(uint32_t status, std::string text, bool permanent) {
    return {Kind::Backend, std::move(text), std::nullopt, status, permanent};
  }
  static LLMError interrupted() { return {Kind::Interrupted, {}, std::nullopt, std::nullopt, true}; }
  static LLMError replay(std::string text) { return {Kind::Replay, std::move(text), std::nullopt, std::nullopt, true}; }

  // "network error: {}", "rate limited (retry_after=Some(30)s)", "rate limited (retry_after=Nones)",
  // "parse error: {}", "backend error: {}", "interrupted", "replay: {}".
  std::string display() const;
  // Whether the retry loop may try again: Network, RateLimited and Backend, unless permanent.
  bool retryable() const;
  bool operator==(const LLMError&) const = default;
};

}  // namespace vesk::llm
