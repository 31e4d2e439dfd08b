/*
 * Adapts a JSON Value to the node interface that the tree decoders read. Each accessor inspects
 * the value's variant and returns an empty result (nullopt, zero or an empty list) when the value
 * holds some other kind.
 */
#include "core/json/tree_source.hpp"

namespace vesk::json {

NodeKind ValueNode::kind() const {
  // Alternatives 2 and 3 both report Integer. Any index past 6 is treated as Object.
  switch (v_->data.index()) {
    case 0: return NodeKind::Null;
    case 1: return NodeKind::Bool;
    case 2:
    case 3: return NodeKind::Integer;
    case 4: return NodeKind::Float;
    case 5: return NodeKind::String;
    case 6: return NodeKind::Array;
    default: return NodeKind::Object;
  }
}

std::optional<bool> ValueNode::as_bool() const {
  if (const bool* b = v_->if_bool()) return *b;
  return std::nullopt;
}

std::optional<std::string> ValueNode::as_string() const {
  if (const std::string* s = v_->if_string()) return *s;
  return std::nullopt;
}

// Anything but an array reports zero elements.
std::size_t ValueNode::size() const {
  const Array* a = v_->if_array();
  return a ? a->size() : 0;
}

// The keys are views into the Value's own keys, so the Value must outlive the returned list. A
// non-object yields an empty list.
std::vector<std::pair<std::string_view, ValueNode>> ValueNode::members() const {
  std::vector<std::pair<std::string_view, ValueNode>> out;
  if (const Object* o = v_->if_object()) {
    out.reserve(o->size());
    for (const auto& [key, value] : *o) out.emplace_back(key, ValueNode(value));
  }
  return out;
}

}  // namespace vesk::json
