/*
 * Runs chat completions against one OpenAI-compatible endpoint. complete_with_tools builds the
 * body once, turns the configured deadline into an absolute time, and hands attempt to
 * with_backoff. Each attempt posts through the HttpClient, then decodes a 2xx body or maps the
 * status to an error, with the api key handed to the redaction of error text. keep_going_ is set
 * only while a call runs, and each call's attempt log ends up in last_.
 */
#include "llm/openai_compat.hpp"

#include <fmt/format.h>
#include <limits>

#include "llm/text.hpp"
#include "llm/wire.hpp"

namespace vesk::llm {
namespace {

// For example, 60 s gives 60000 ms. Anything above INT64_MAX / 1000 seconds saturates instead of
// overflowing the multiplication.
std::chrono::milliseconds timeout_ms(Seconds timeout) {
  constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  if (timeout.count() > kMaxSeconds) return std::chrono::milliseconds::max();  // saturated
  return std::chrono::milliseconds(static_cast<int64_t>(timeout.count()) * 1000);
}

// A header value ends at a line break: one inside the key would add headers of its choosing.
bool header_safe(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set, which a plain literal would drop.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Each error text built from a transport failure or a bad 2xx body passes through here with the
// api key as the secret.
void redact_error(LLMError& error, std::string_view secret) { error.text = redact(std::move(error.text), secret); }

}  // namespace

std::expected<std::unique_ptr<OpenAICompatBackend>, std::string> OpenAICompatBackend::create(OpenAICompatConfig config) {
  auto http = HttpClient::create();
  if (!http) return std::unexpected(http.error());
  return std::unique_ptr<OpenAICompatBackend>(new OpenAICompatBackend(std::move(config), std::move(*http)));
}

// url_ and authorization_ read config_, not the moved-from parameter, so config_ must be
// initialized before them.
OpenAICompatBackend::OpenAICompatBackend(OpenAICompatConfig config, std::unique_ptr<HttpClient> http)
    : config_(std::move(config)),
      url_(chat_url(config_.base_url)),
      authorization_("Authorization: Bearer " + config_.api_key),
      http_(std::move(http)) {}

std::string OpenAICompatBackend::request_body(std::span<const Message> messages, std::span<const ToolSpec> tools) const {
  return llm::request_body({config_.model, config_.max_tokens, config_.temperature}, messages, tools);
}

AttemptOutcome OpenAICompatBackend::attempt(const std::string& body, std::optional<std::chrono::milliseconds> time_left) {
  // Checked on every attempt and marked permanent, so retryable() is false and with_backoff does
  // not try again.
  if (!header_safe(config_.api_key))
    return {std::unexpected(LLMError::network("invalid header value: the api_key holds a line break or NUL", true)),
            std::nullopt};
  // libcurl reads a timeout of 0 as "none"; here it means what it says.
  if (config_.timeout.count() == 0) {
    // Marked as a permanent timeout so that no attempt is made at all.
    LLMError error = LLMError::network("operation timed out: timeout_secs is 0", true);
    error.timed_out = true;
    return {std::unexpected(std::move(error)), std::nullopt};
  }
  std::chrono::milliseconds timeout = timeout_ms(config_.timeout);
  // Example: a 60 s timeout with 1500 ms left sends the request with a 1500 ms limit.
  const bool cut = time_left && *time_left < timeout;
  if (cut) timeout = *time_left;
  auto response = http_->post({url_, authorization_, body, timeout}, keep_going_);
  if (!response) {
    LLMError error = std::move(response.error());
    // Only a timeout under a shortened limit is reported as the call's deadline, not the
    // per-request timeout.
    if (cut && error.timed_out)
      error.text = fmt::format("the call's deadline of {} ms was reached ({})", config_.deadline->count(), error.text);
    redact_error(error, config_.api_key);
    return {std::unexpected(std::move(error)), std::nullopt};
  }
  const uint32_t status = response->status;
  // The status travels with the outcome even on success, for the attempt log.
  if (response->status >= 200 && response->status < 300) {
    auto decoded = decode_response(response->body);
    if (!decoded) redact_error(decoded.error(), config_.api_key);
    return {std::move(decoded), status};
  }
  // The header is parsed only when sent. status_error also receives the key, for the body it
  // quotes.
  const auto retry_after = response->retry_after ? parse_retry_after(*response->retry_after) : std::nullopt;
  return {std::unexpected(status_error(response->status, retry_after, response->body, config_.api_key)), status};
}

std::expected<LLMResponse, LLMError> OpenAICompatBackend::complete_with_tools(std::span<const Message> messages,
                                                                              std::span<const ToolSpec> tools,
                                                                              const CallHooks& hooks) {
  // Taken before waiting for the turn, so that wait counts against the deadline.
  const auto started = MonotonicClock::now();
  if (!request_turn_.enter(hooks.keep_going)) return std::unexpected(LLMError::interrupted());
  const Turn request(request_turn_);
  // attempt reads this when it calls post. It is cleared after with_backoff returns.
  keep_going_ = hooks.keep_going;
  const std::string body = request_body(messages, tools);
  RetryPolicy policy{config_.max_retries, config_.initial_backoff, config_.max_backoff, std::nullopt};
  if (config_.deadline) {
    // A deadline beyond what the clock can express is no deadline.
    constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::duration::max()).count();
    if (config_.deadline->count() < static_cast<uint64_t>(kMaxMs)) {
      const auto room = std::chrono::duration_cast<MonotonicClock::duration>(
          std::chrono::milliseconds(static_cast<int64_t>(config_.deadline->count())));
      // Guards started + room against overflowing the clock. Otherwise the policy keeps no
      // deadline.
      if (room < MonotonicClock::time_point::max() - started) policy.deadline_at = started + room;
    }
  }
  RetryHooks retry_hooks{hooks.jitter, hooks.sleep, {}, hooks.on_retry};
  // Without a caller sleep, backoff waits end early when keep_going says stop.
  if (!retry_hooks.sleep) retry_hooks.sleep = [&](Millis d) { return interruptible_sleep(d, hooks.keep_going); };
  std::vector<AttemptRecord> log;
  auto result = with_backoff(
      policy, [&](std::optional<std::chrono::milliseconds> left) { return attempt(body, left); }, retry_hooks, &log);
  keep_going_ = nullptr;
  // The caller gets a copy; the log itself then moves into last_.
  if (hooks.attempts) *hooks.attempts = log;
  {
    const std::lock_guard last(last_mutex_);
    last_ = std::move(log);
  }
  return result;
}

// Copies under the same mutex that complete_with_tools takes when it stores last_.
std::vector<AttemptRecord> OpenAICompatBackend::last_call() const {
  const std::lock_guard last(last_mutex_);
  return last_;
}

}  // namespace vesk::llm
