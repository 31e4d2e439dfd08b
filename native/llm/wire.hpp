#pragma once
// The OpenAI Chat Completions wire format: the request's URL and body bytes, the classification
// of a response's status, and the decoding of its body.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/error.hpp"
#include "llm/types.hpp"

namespace vesk::llm {

// Of an error body, at most this much is kept in the message (cut at a character boundary).
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// A success body larger than this is refused with a Parse error rather than held in memory.
inline constexpr std::size_t kMaxSuccessBodyBytes = 64 * 1024 * 1024;

// The base URL followed directly by "/chat/completions": no normalisation, so a trailing slash
// gives two in a row.
std::string chat_url(std::string_view base_url);

struct RequestSettings {
  std::string_view model;
  uint32_t max_tokens = 0;
  float temperature = 0.0f;
};

// Compact JSON, keys in ascending order at every level: "max_tokens", "messages", "model",
// "temperature" (the single-precision value widened to double; null when not finite), "tools"
// (always present).
std::string request_body(const RequestSettings& settings, std::span<const Message> messages,
                         std::span<const ToolSpec> tools);

// A "retry-after" header value as whole seconds: decimal digits with an optional leading "+",
// printable ASCII and tabs only, surrounding blanks ignored. An HTTP date, a sign "-", a fraction
// or an overflow gives nullopt.
std::optional<uint64_t> parse_retry_after(std::string_view value);

// The standard reason phrase of a status code, or "" when it has none.
std::string_view reason_phrase(unsigned status);

// The error of a status outside 200-299. 429 is RateLimited; any other status is Backend,
// "status {code and phrase}: {body}", with the body decoded leniently, cut to 64 KiB and the
// secret replaced by "***". Every 3xx and 4xx but 408 and 409 is permanent.
LLMError status_error(unsigned status, std::optional<uint64_t> retry_after, std::string_view body,
                      std::string_view secret);

// A 2xx body decoded into a response: only the first choice counts; usage totals fall back to
// the (saturated) sum of the parts when the server says 0. A body that is not the expected JSON is
// a Parse error "decode: ...".
std::expected<LLMResponse, LLMError> decode_response(std::string_view body);

}  // namespace vesk::llm
