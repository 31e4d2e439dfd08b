#include "llm/config.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "llm/text.hpp"

namespace vesk::llm {
namespace {

// The configuration is read with TOML's value model, which has no null and no integers beyond
// the signed 64-bit range: such values fail before any reading, wherever they sit.
std::optional<std::string> toml_incompatible(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_null()) return "unsupported unit type";
    if (const auto* u = std::get_if<uint64_t>(&v->data);
        u && *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return "u64 value was too large";
    if (const json::Array* a = v->if_array())
      for (auto it = a->rbegin(); it != a->rend(); ++it) pending.push_back(&*it);
    if (const json::Object* o = v->if_object())
      for (auto it = o->rbegin(); it != o->rend(); ++it) pending.push_back(&it->second);
  }
  return std::nullopt;
}

// Rounds to nearest like a hardware conversion, without the undefined behaviour of casting a
// finite double beyond the float range: such values become FLT_MAX or infinity.
float narrow_to_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kHalfUlpAboveMax = 0x1p103;  // half the float spacing at FLT_MAX
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    const float edge = std::fabs(d) < kMax + kHalfUlpAboveMax ? std::numeric_limits<float>::max()
                                                               : std::numeric_limits<float>::infinity();
    return d < 0 ? -edge : edge;
  }
  return static_cast<float>(d);
}

std::string reading_message(const json::ReadError& e) {
  std::string text = e.message() + "\n";
  if (e.path && !e.path->empty()) text += fmt::format("in `{}`\n", *e.path);
  return text;
}

}  // namespace

std::expected<LLMConfig, ConfigError> LLMConfig::from_dict(json::Object map, std::vector<json::IgnoredKey>* ignored) {
  const json::Value root(std::move(map));
  if (auto refused = toml_incompatible(root)) return std::unexpected(ConfigError::parse(std::move(*refused)));
  auto config = json::decode_node<LLMConfig>(json::ValueNode(root), json::Trail{ignored, {}});
  if (!config) return std::unexpected(ConfigError::parse(reading_message(config.error())));
  if (config->backends.empty() && config->backend) {
    config->backends.push_back(std::move(*config->backend));
    config->backend.reset();
  }
  if (auto valid = config->validate(); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

std::expected<void, ConfigError> LLMConfig::validate() const {
  if (backends.empty()) return std::unexpected(ConfigError::validation("backends", "at least one backend is required"));
  for (std::size_t i = 0; i < backends.size(); ++i) {
    const BackendConfig& b = backends[i];
    if (trim_unicode_space(b.api_key).empty() || b.api_key == "<set-me>")
      return std::unexpected(
          ConfigError::validation(fmt::format("backends[{}].api_key", i), "api_key is empty or unset placeholder"));
    // A line break in the key would end the Authorization header and start one of the key's
    // choosing; the key itself is never echoed.
    if (has_control_character(b.api_key))
      return std::unexpected(
          ConfigError::validation(fmt::format("backends[{}].api_key", i), "api_key contains a control character"));
    if (!b.base_url.starts_with("http://") && !b.base_url.starts_with("https://"))
      return std::unexpected(ConfigError::validation(fmt::format("backends[{}].base_url", i),
                                                     fmt::format("must start with http:// or https://, got {}", b.base_url)));
    if (trim_unicode_space(b.model).empty())
      return std::unexpected(ConfigError::validation(fmt::format("backends[{}].model", i), "model is empty"));
  }
  if (replay && replay->path.empty()) return std::unexpected(ConfigError::validation("replay.path", "path is empty"));
  return {};
}

std::expected<OpenAICompatConfig, std::string> OpenAICompatConfig::from_llm_config(const LLMConfig& config,
                                                                                   std::size_t index) {
  if (index >= config.backends.size()) return std::unexpected(std::string("backends[index] not found"));
  const BackendConfig& b = config.backends[index];
  const RetryConfig& r = config.retry;
  OpenAICompatConfig out;
  out.base_url = b.base_url;
  out.api_key = b.api_key;
  out.model = b.model;
  out.timeout = Seconds(b.timeout_secs);
  out.initial_backoff = Millis(r.initial_backoff_ms);
  out.max_backoff = Millis(r.max_backoff_ms);
  out.max_retries = r.max_retries;
  out.max_tokens = b.max_tokens;
  out.temperature = narrow_to_float(b.temperature);
  if (r.deadline_ms) out.deadline = Millis(*r.deadline_ms);
  return out;
}

}  // namespace vesk::llm
