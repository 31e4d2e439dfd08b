#pragma once
// The chat vocabulary: messages, tool calls, tools offered to the model, responses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace vesk::llm {

enum class Role { System, User, Assistant, Tool };

// The text a role is written as on the wire.
std::string_view wire_name(Role role);

// One tool invocation the model asked for. `arguments` is the JSON text as the model wrote it,
// never parsed here.
struct ToolCall {
  std::string id;
  std::string function_name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  Role role = Role::User;
  std::string content;
  std::optional<std::string> tool_call_id;       // on a Tool message: the call it answers
  std::optional<std::vector<ToolCall>> tool_calls;  // on an Assistant message: the calls it made
};

// A tool offered to the model; `parameters` (normally a JSON Schema) is passed through unchanged.
struct ToolSpec {
  std::string name;
  std::string description;
  json::Value parameters;
};

enum class FinishReason { Stop, Length, ToolCalls, ContentFilter };

// "Stop", "Length", "ToolCalls", "ContentFilter".
std::string_view finish_reason_name(FinishReason reason);

struct Usage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct LLMResponse {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  Usage usage;
  FinishReason finish_reason = FinishReason::Stop;
  bool operator==(const LLMResponse&) const = default;
};

}  // namespace vesk::llm

namespace vesk::json {

// The form in which callers hand tool calls in: {"id", "function_name", "arguments"}, or a list of
// the three texts in that order.
template <>
struct Describe<llm::ToolCall> {
  using R = llm::ToolCall;
  static constexpr std::string_view expecting = "struct ToolCall";
  static constexpr auto fields = std::tuple{
      required<&R::id>("id"),
      required<&R::function_name>("function_name"),
      required<&R::arguments>("arguments"),
  };
};

template <>
struct EnumNames<llm::FinishReason> {
  static constexpr std::array<std::string_view, 4> names = {"Stop", "Length", "ToolCalls", "ContentFilter"};
};

template <>
struct Describe<llm::Usage> {
  using R = llm::Usage;
  static constexpr std::string_view expecting = "struct Usage";
  static constexpr auto fields = std::tuple{
      defaulted<&R::prompt_tokens>("prompt_tokens"),
      defaulted<&R::completion_tokens>("completion_tokens"),
      defaulted<&R::total_tokens>("total_tokens"),
  };
};

// A response as a record of its own (kept by the replay file).
template <>
struct Describe<llm::LLMResponse> {
  using R = llm::LLMResponse;
  static constexpr std::string_view expecting = "struct LLMResponse";
  static constexpr auto fields = std::tuple{
      required<&R::content>("content"),
      required<&R::tool_calls>("tool_calls"),
      required<&R::usage>("usage"),
      required<&R::finish_reason>("finish_reason"),
  };
};

}  // namespace vesk::json
