// Any text as the body of a chat-completions answer and as a line of a replay file: a 2xx body
// decodes or is a Parse error "decode: ..."; as an error body it becomes a message that is UTF-8,
// bounded and free of the key; a replay line round-trips.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "llm/replay.hpp"
#include "llm/text.hpp"
#include "llm/wire.hpp"

using namespace vesk;

namespace {

constexpr std::string_view kSecret = "sk-fuzz-0123456789";

bool valid_utf8(std::string_view s) { return llm::lossy_utf8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto response = llm::decode_response(text); !response) {
    const llm::LLMError& e = response.error();
    if (e.kind != llm::LLMError::Kind::Parse || !e.text.starts_with("decode: ") || e.retryable())
      fuzz::fail("an undecodable body is not a Parse error: " + e.display(), text);
  } else if (response->usage.total_tokens == 0 && (response->usage.prompt_tokens || response->usage.completion_tokens)) {
    fuzz::fail("a total of 0 with non-zero parts", text);
  }

  // The key sits in the middle of the body, as a server that echoes the request would put it.
  const std::string body = std::string(text.substr(0, text.size() / 2)) + std::string(kSecret) +
                           std::string(text.substr(text.size() / 2));
  const llm::LLMError shown = llm::status_error(500, std::nullopt, body, kSecret);
  if (shown.text.find(kSecret) != std::string::npos) fuzz::fail("the key shows in an error message", text);
  if (!valid_utf8(shown.text)) fuzz::fail("an error message is not UTF-8", text);
  if (shown.text.size() > llm::kMaxErrorBodyBytes + 64) fuzz::fail("an error message exceeds its bound", text);

  fuzz::check_record<llm::ReplayEntry>(text, [](const llm::ReplayEntry& e) { return json::to_json(e); });
  return 0;
}
