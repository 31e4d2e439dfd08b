#pragma once
// TOML text as a source of records: toml++ parses, and its nodes are read by the same record
// tables as JSON (core/json/tree_source.hpp). Doubles stay doubles, so nan and inf reach
// validation; integers are accepted where floats are wanted, floats never where integers are;
// dates and times are read as their TOML text.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/tree_source.hpp"

namespace vesk::toml_source {

class TomlNode {
 public:
  explicit TomlNode(const void* node) : node_(node) {}

  json::NodeKind kind() const;
  std::optional<bool> as_bool() const;
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<double> as_f64() const;
  std::optional<std::string> as_string() const;
  std::string describe() const;
  json::Value to_value() const;
  std::size_t size() const;
  TomlNode element(std::size_t i) const;
  std::vector<std::pair<std::string_view, TomlNode>> members() const;
  std::size_t line() const;  // where the node starts in the text (1-based)

 private:
  const void* node_;  // a toml::node of the document that outlives this view
};

// A parsed document; its root is a table.
class TomlDocument {
 public:
  TomlNode root() const { return TomlNode(table_.get()); }

 private:
  friend json::Read<TomlDocument> parse_toml(std::string_view text);
  std::shared_ptr<const void> table_;
};

// A syntax error reads "<description> at line L column C".
json::Read<TomlDocument> parse_toml(std::string_view text);

template <class T>
json::Read<T> from_toml(std::string_view text, std::vector<json::IgnoredKey>* ignored = nullptr) {
  auto document = parse_toml(text);
  if (!document) return std::unexpected(document.error());
  return json::decode_node<T>(document->root(), json::Trail{ignored, {}});
}

}  // namespace vesk::toml_source
