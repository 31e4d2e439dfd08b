/*
 * Maps the chat enums to their written names.
 */
#include "llm/types.hpp"

namespace vesk::llm {

std::string_view wire_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  // A value outside the enum falls back to user.
  return "user";
}

std::string_view finish_reason_name(FinishReason reason) {
  // Relies on names following the enum's order.
  return json::EnumNames<FinishReason>::names[static_cast<std::size_t>(reason)];
}

}  // namespace vesk::llm
