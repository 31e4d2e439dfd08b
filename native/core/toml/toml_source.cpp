#include "core/toml/toml_source.hpp"

#include <fmt/format.h>

#include <sstream>
#include <toml++/toml.h>


namespace vesk::toml_source {
namespace {

// Each node_ holds the address of a toml::node inside a parsed document. This casts it back.
const toml::node& node_of(const void* p) { return *static_cast<const toml::node*>(p); }

template <class T>
std::string text_of_value(const toml::node& n) {
  // Uses toml++'s stream output for the date or time type, which is the text TOML writes for it.
  std::ostringstream out;
  out << *n.as<T>();
  return out.str();
}

// Dates and times as the text TOML writes for them.
std::optional<std::string> date_text(const toml::node& n) {
  if (n.is_date()) return text_of_value<toml::date>(n);
  if (n.is_time()) return text_of_value<toml::time>(n);
  if (n.is_date_time()) return text_of_value<toml::date_time>(n);
  return std::nullopt;
}

// As deep as the JSON reader goes: deeper documents are refused rather than walked by the
// recursive readers (TOML's dotted keys and table headers nest without a limit of their own).
constexpr std::size_t kMaxDepth = 128;

// The first node nested deeper than the limit, found without recursion, or nullptr.
const toml::node* too_deep(const toml::table& root) {
  // Walks with an explicit stack of (node, depth) pairs, root at depth 1, so a deep document
  // cannot exhaust the call stack during the check itself. A node 128 levels below the root has
  // depth 129 and is returned. Because the stack is last-in first-out, the node returned is
  // whichever too-deep node the walk reaches first, not necessarily the earliest in the text.
  std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxDepth) return node;
    if (const auto* t = node->as_table())
      for (const auto& [key, value] : *t) pending.emplace_back(&value, depth + 1);
    else if (const auto* a = node->as_array())
      for (const auto& item : *a) pending.emplace_back(&item, depth + 1);
  }
  return nullptr;
}

}  // namespace

json::NodeKind TomlNode::kind() const {
  const toml::node& n = node_of(node_);
  if (n.is_table()) return json::NodeKind::Object;
  if (n.is_array()) return json::NodeKind::Array;
  if (n.is_boolean()) return json::NodeKind::Bool;
  if (n.is_integer()) return json::NodeKind::Integer;
  if (n.is_floating_point()) return json::NodeKind::Float;
  // Every other node type, such as dates and times, is classed as String, so as_string() must also
  // give text for them.
  return json::NodeKind::String;  // strings, and dates and times as their text
}

std::optional<bool> TomlNode::as_bool() const { return node_of(node_).value<bool>(); }

std::optional<int64_t> TomlNode::as_i64() const {
  const toml::node& n = node_of(node_);
  if (!n.is_integer()) return std::nullopt;
  return n.as_integer()->get();
}

std::optional<uint64_t> TomlNode::as_u64() const {
  auto v = as_i64();
  // TOML integers are signed 64-bit, so the largest value returned is INT64_MAX, and negatives
  // give nullopt.
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<double> TomlNode::as_f64() const {
  const toml::node& n = node_of(node_);
  if (n.is_floating_point()) return n.as_floating_point()->get();
  // Integers widen to double: 3 reads as 3.0. Floats are never turned into integers.
  if (n.is_integer()) return static_cast<double>(n.as_integer()->get());
  return std::nullopt;
}

std::optional<std::string> TomlNode::as_string() const {
  const toml::node& n = node_of(node_);
  if (n.is_string()) return n.as_string()->get();
  // Non-strings that are not dates or times give nullopt.
  return date_text(n);
}

std::string TomlNode::describe() const {
  const toml::node& n = node_of(node_);
  if (n.is_table()) return "map";
  if (n.is_array()) return "sequence";
  // Containers are named by their TOML shape. Scalars are described from their converted Value.
  return json::describe_unexpected(to_value());
}

json::Value TomlNode::to_value() const {
  const toml::node& n = node_of(node_);
  // Recursion here is bounded because parse_toml has already refused documents deeper than
  // kMaxDepth.
  if (const auto* t = n.as_table()) {
    json::Object members;
    for (const auto& [key, value] : *t) members.insert_or_assign(std::string(key.str()), TomlNode(&value).to_value());
    return json::Value(std::move(members));
  }
  if (const auto* a = n.as_array()) {
    json::Array items;
    for (const auto& item : *a) items.push_back(TomlNode(&item).to_value());
    return json::Value(std::move(items));
  }
  if (n.is_boolean()) return json::Value(n.as_boolean()->get());
  if (n.is_integer()) return json::Value(static_cast<int64_t>(n.as_integer()->get()));
  if (n.is_floating_point()) return json::Value(n.as_floating_point()->get());
  // Only strings, dates and times reach this line, so the empty fallback is not taken for them.
  return json::Value(as_string().value_or(""));
}

std::size_t TomlNode::size() const {
  const auto* a = node_of(node_).as_array();
  // Gives 0 for anything that is not an array.
  return a ? a->size() : 0;
}

// Expects an array node and an index below size().
TomlNode TomlNode::element(std::size_t i) const { return TomlNode(node_of(node_).as_array()->get(i)); }

std::vector<std::pair<std::string_view, TomlNode>> TomlNode::members() const {
  std::vector<std::pair<std::string_view, TomlNode>> out;
  if (const auto* t = node_of(node_).as_table())
    for (const auto& [key, value] : *t) out.emplace_back(key.str(), TomlNode(&value));
  return out;
}

std::size_t TomlNode::line() const { return node_of(node_).source().begin.line; }

json::Read<TomlDocument> parse_toml(std::string_view text) {
  try {
    // toml::parse reports syntax errors by throwing parse_error, which the catch below turns into
    // a ReadError.
    auto table = std::make_shared<toml::table>(toml::parse(text));
    if (const toml::node* deep = too_deep(*table)) {
      const auto& at = deep->source().begin;
      return std::unexpected(json::ReadError{
          fmt::format("recursion limit exceeded at line {} column {}", at.line, at.column), std::nullopt});
    }
    TomlDocument document;
    // The aliasing constructor shares ownership of the table but stores the address of its
    // toml::node base. node_of casts void* straight to toml::node*, so storing the table's own
    // pointer would be wrong.
    document.table_ = std::shared_ptr<const void>(table, static_cast<const toml::node*>(table.get()));
    return document;
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(json::ReadError{
        fmt::format("{} at line {} column {}", e.description(), at.line, at.column), std::nullopt});
  }
}

}  // namespace vesk::toml_source
