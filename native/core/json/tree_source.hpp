/*
 * Turns an in-memory node tree into typed values by compile-time dispatch in decode_node on the
 * target type. A record is read in one of two ways. From object members, keys are matched against
 * its field table, duplicates and missing required fields are checked, unmatched keys are
 * collected for a flattened tagged part, and after_read is called last. From an array, elements
 * are read by position. A tagged variant first resolves its tag to an alternative and then decodes
 * that alternative as a record. The Trail carries the current path and an optional list that
 * receives ignored keys.
 */
#pragma once
// Decoding typed values from a tree of nodes that is already in memory: a JSON value, the
// members of an object buffered while reading text, and (beside this) a tree of TOML nodes. A
// node type only answers what it holds; everything else is written once, here, from the records'
// descriptions. Messages are the JSON reader's descriptions, without positions; where the node
// came from text, the caller adds the position it had reached.
//
// A node type N provides:
//   NodeKind kind() const;                          what it holds
//   std::optional<bool> as_bool() const;            likewise as_i64, as_u64, as_f64 (any number),
//   std::optional<std::string> as_string() const;   as_string
//   std::string describe() const;                   "integer `5`", "sequence", ... for messages
//   Value to_value() const;                         the node as a JSON value
//   std::size_t size() const; N element(size_t) const;               arrays
//   std::vector<std::pair<std::string_view, N>> members() const;     objects, in source order
#include <bitset>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/keyed_list.hpp"
#include "core/json/reader.hpp"

namespace vesk::json {

enum class NodeKind { Null, Bool, Integer, Float, String, Array, Object };

// The path is left empty so that at_path, or the record decoder, can fill it in later.
inline ReadError plain_error(std::string description) { return ReadError{std::move(description), std::nullopt}; }
// An error found at the value the trail points to.
inline ReadError at_path(ReadError error, const Trail& trail) {
  // A path already set by a deeper failure is kept, so the innermost location wins.
  if (!error.path) error.path = trail.path;
  return error;
}

template <class Node>
ReadError invalid_type(const Node& n, std::string_view expected) {
  // Produces a message of the form "invalid type: <n.describe()>, expected a boolean".
  return plain_error("invalid type: " + n.describe() + ", expected " + std::string(expected));
}

template <class T, class Node>
Read<T> decode_node(const Node& n, const Trail& trail);

template <class R>
std::vector<std::string_view> known_keys() {
  std::vector<std::string_view> keys;
  each_field<R>([&](const auto& f) {
    if (f.presence != Presence::Flatten) keys.push_back(f.name);
    return true;
  });
  return keys;
}

// The line a node starts on, for sources that know it (TOML); nullopt otherwise.
template <class Node>
std::optional<std::size_t> source_line(const Node& n) {
  // The requires-expression picks the branch at compile time, so node types without line() still
  // compile.
  if constexpr (requires { n.line(); }) return n.line();
  else return std::nullopt;
}

template <class R>
constexpr std::optional<std::size_t> flatten_index() {
  std::optional<std::size_t> found;
  std::size_t i = 0;
  each_field<R>([&](const auto& f) {
    if (f.presence == Presence::Flatten) found = i;
    ++i;
    return true;
  });
  return found;
}

// ---- scalars -------------------------------------------------------------------------------

template <class U, class Node>
Read<U> decode_unsigned(const Node& n, std::string_view expected) {
  // Only Integer nodes are accepted. For u8, 300 gives "invalid value: integer `300`, expected
  // u8". A negative integer fails as_u64 and gets a message built from describe().
  if (n.kind() == NodeKind::Integer) {
    if (auto u = n.as_u64()) {
      if (*u <= std::numeric_limits<U>::max()) return static_cast<U>(*u);
      return std::unexpected(plain_error(fmt::format("invalid value: integer `{}`, expected {}", *u, expected)));
    }
    return std::unexpected(plain_error(fmt::format("invalid value: {}, expected {}", n.describe(), expected)));
  }
  return std::unexpected(invalid_type(n, expected));
}

template <class Node>
Read<int64_t> decode_signed(const Node& n) {
  if (n.kind() == NodeKind::Integer) {
    if (auto i = n.as_i64()) return *i;
    return std::unexpected(plain_error(fmt::format("invalid value: {}, expected i64", n.describe())));
  }
  return std::unexpected(invalid_type(n, "i64"));
}

// ---- enumerations ---------------------------------------------------------------------------

template <class E>
Read<E> enum_from_name(std::string_view name) {
  // The position in names is cast directly to E, so the enumerators must be numbered from 0 in
  // names order. The comparison is exact and case-sensitive.
  constexpr auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::unexpected(plain_error(
      fmt::format("unknown variant `{}`, {}", name, expected_variants(names.data(), names.size()))));
}

template <class E, class Node>
Read<E> decode_enum(const Node& n) {
  // Also accepts an object with one key whose value is null: {"fast": null} decodes like "fast".
  // Any other object is an invalid type.
  if (auto s = n.as_string()) return enum_from_name<E>(*s);
  if (n.kind() == NodeKind::Object) {
    const auto members = n.members();
    if (members.size() == 1 && members[0].second.kind() == NodeKind::Null) return enum_from_name<E>(members[0].first);
  }
  return std::unexpected(invalid_type(n, "string or map"));
}

// ---- records --------------------------------------------------------------------------------

template <class Node>
using Members = std::vector<std::pair<std::string_view, Node>>;

template <class V, class Node>
Read<V> decode_tagged_members(const Members<Node>& members, const Trail& trail);

// The tagged part of a record (its flattened field), from the members the record did not list.
template <class R, class Node>
Read<void> decode_flattened(R& record, const Members<Node>& rest, const Trail& trail) {
  // Only a Flatten field whose type is a tagged variant is decoded. Returning false ends the walk
  // at the first such field. Flatten fields of other types are passed over.
  std::optional<ReadError> failure;
  each_field<R>([&](const auto& f) {
    using V = typename std::remove_cvref_t<decltype(f)>::Type;
    if constexpr (TaggedVariant<V>) {
      if (f.presence != Presence::Flatten) return true;
      // rest holds every key the record did not list, so the tagged part sees both its tag and its
      // alternative's fields.
      auto kind = decode_tagged_members<V, Node>(rest, trail);
      if (kind) f.of(record) = std::move(*kind);
      else failure = std::move(kind.error());
      return false;
    }
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// A record from the members of an object. `skip` names a key that belongs to someone else (the
// tag of the kind this record is an alternative of).
template <class R, class Node>
Read<R> decode_record_members(const Members<Node>& members, const Trail& trail, std::string_view skip = {}) {
  (void)kFieldCountChecked<R>;
  R record{};
  // Bits are indexed by position in table order. Flatten fields occupy positions too, in both
  // walks below.
  std::bitset<kMaxFields> seen;
  Members<Node> rest;  // keys of a flattened part
  constexpr auto flat = flatten_index<R>();
  for (const auto& [key, node] : members) {
    // An empty skip skips nothing.
    if (!skip.empty() && key == skip) continue;
    std::optional<ReadError> failure;
    std::size_t index = 0;
    bool matched = false;
    // The callback returns false to stop once the key's field is handled. index counts the fields
    // passed, so on a match it is that field's position.
    each_field<R>([&](const auto& f) {
      if (f.presence == Presence::Flatten || f.name != key) {
        ++index;
        return true;
      }
      matched = true;
      // Within a record a repeated key is an error, unlike maps, where the last one wins.
      if (seen[index]) {
        failure = plain_error(fmt::format("duplicate field `{}`", f.name));
        return false;
      }
      seen[index] = true;
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      if constexpr (std::is_same_v<T, double>) {
        // A null for a double field marked null_as_nan becomes NaN without decoding. Otherwise a
        // null fails as an invalid type for f64.
        if (f.null_as_nan && node.kind() == NodeKind::Null) {
          f.of(record) = std::numeric_limits<double>::quiet_NaN();
          return false;
        }
      }
      // The child trail shares the ignored list and extends the path with the key.
      auto v = decode_node<T>(node, Trail{trail.ignored, trail.child(key)});
      if (v) f.of(record) = std::move(*v);
      else if (f.presence != Presence::Lenient) {
        failure = std::move(v.error());
        if (!failure->path) failure->path = trail.child(key);
      }
      return false;
    });
    if (failure) return std::unexpected(std::move(*failure));
    // Unknown keys are never errors. With a flattened field they are handed to it; otherwise they
    // are reported to the ignored list, when there is one, with the known keys and the source
    // line.
    if (matched) continue;
    if constexpr (flat.has_value()) rest.emplace_back(key, node);
    else if (trail.ignored) trail.ignored->push_back({trail.child(key), known_keys<R>(), source_line(node)});
  }
  std::optional<ReadError> failure;
  std::size_t index = 0;
  each_field<R>([&](const auto& f) {
    // Only Required fields are checked here. The error's path is the record's own path, not the
    // absent key's.
    if (f.presence == Presence::Required && !seen[index]) {
      failure = plain_error(fmt::format("missing field `{}`", f.name));
      failure->path = trail.path;
      return false;
    }
    ++index;
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // The flattened part is decoded only after every required field has been seen, and only from the
  // keys nothing else matched.
  if constexpr (flat.has_value()) {
    if (auto kind = decode_flattened<R, Node>(record, rest, trail); !kind) return std::unexpected(kind.error());
  }
  // A refusal message returned by after_read becomes an error at the record's path.
  if (auto refused = after_read(record)) return std::unexpected(at_path(plain_error(std::move(*refused)), trail));
  return record;
}

// A record written as an array of its fields in table order. A short array names the position of
// the first required field it lacks, as the text reader does.
template <class R, class Node>
Read<R> decode_record_elements(const Node& n, std::size_t first, const Trail& trail) {
  // first is the index of the element holding the first field; decode_tagged passes 1 to step past
  // the tag.
  R record{};
  // Callers keep first at or below n.size(); decode_tagged passes 1 only for a non-empty array.
  const std::size_t available = n.size() - first;
  std::optional<ReadError> failure;
  std::size_t index = 0;
  each_field<R>([&](const auto& f) {
    // Absent trailing fields that are not Required keep their defaults. For three required fields,
    // [a] stops at index 1 with "invalid length 1, expected … with 3 elements".
    if (index >= available) {
      if (f.presence == Presence::Required)
        failure = at_path(plain_error(fmt::format("invalid length {}, expected {} with {} elements", index,
                                                  Describe<R>::expecting, field_count<R>())),
                          trail);
      // Returning !failure keeps walking past absent optional fields and stops at the first absent
      // required one.
      ++index;
      return !failure;
    }
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    // Element errors get no child path, only the record's trail.
    auto v = decode_node<T>(n.element(first + index), trail);
    if (!v) {
      failure = std::move(v.error());
      return false;
    }
    f.of(record) = std::move(*v);
    ++index;
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // For three fields, [a,b,c,d] gives "invalid length 4, expected fewer elements in array". With
  // first equal to 1, the count excludes the tag.
  if (available > field_count<R>())
    return std::unexpected(
        at_path(plain_error(fmt::format("invalid length {}, expected fewer elements in array", available)), trail));
  if (auto refused = after_read(record)) return std::unexpected(at_path(plain_error(std::move(*refused)), trail));
  return record;
}

template <class R, class Node>
Read<R> decode_record(const Node& n, const Trail& trail) {
  if (n.kind() == NodeKind::Object) return decode_record_members<R, Node>(n.members(), trail);
  // The array form is refused for records with a flattened field, because positions cannot carry
  // the tagged part.
  if (n.kind() == NodeKind::Array && !flatten_index<R>()) return decode_record_elements<R>(n, 0, trail);
  return std::unexpected(invalid_type(n, Describe<R>::expecting));
}

// ---- tagged kinds ---------------------------------------------------------------------------

template <class V, class Node>
Read<std::size_t> alternative_from_tag(const Node& tag) {
  // Several names may map to one alternative through alternative_of. A declared fallback absorbs
  // unknown names and, at 383, every non-string tag, so integer indices are read only when there
  // is no fallback. For three alternatives, 1 selects alternative 1 and 5 gives "expected variant
  // index 0 <= i < 3".
  constexpr auto& names = Tagged<V>::names;
  if (auto s = tag.as_string()) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == *s) return Tagged<V>::alternative_of[i];
    if (constexpr auto fallback = tag_fallback<V>()) return *fallback;
    return std::unexpected(plain_error(
        fmt::format("unknown variant `{}`, {}", *s, expected_variants(names.data(), names.size()))));
  }
  if (constexpr auto fallback = tag_fallback<V>()) return *fallback;
  constexpr std::size_t count = std::variant_size_v<V>;
  if (tag.kind() == NodeKind::Integer) {
    if (auto u = tag.as_u64(); u && *u < count) return static_cast<std::size_t>(*u);
    return std::unexpected(plain_error(
        fmt::format("invalid value: {}, expected variant index 0 <= i < {}", tag.describe(), count)));
  }
  return std::unexpected(invalid_type(tag, "variant identifier"));
}

template <class V, class Node>
Read<V> decode_tagged_members(const Members<Node>& members, const Trail& trail) {
  constexpr std::string_view tag_key = Tagged<V>::tag;
  // Points into members, which outlives this call. A second tag key is an error.
  const Node* tag = nullptr;
  for (const auto& [key, node] : members) {
    if (key != tag_key) continue;
    if (tag) return std::unexpected(plain_error(fmt::format("duplicate field `{}`", tag_key)));
    tag = &node;
  }
  Read<std::size_t> alternative = std::size_t{0};
  if (tag) alternative = alternative_from_tag<V>(*tag);
  else if (constexpr auto fallback = tag_fallback<V>()) alternative = *fallback;
  else return std::unexpected(plain_error(fmt::format("missing field `{}`", tag_key)));
  if (!alternative) return std::unexpected(alternative.error());
  // The lambda uses its argument only for its type, A.
  return with_alternative<V>(*alternative, [&](auto empty) -> Read<V> {
    using A = decltype(empty);
    // Passing tag_key as skip keeps the tag from being reported as an unknown key.
    auto a = decode_record_members<A, Node>(members, trail, tag_key);
    if (!a) return std::unexpected(a.error());
    return V(std::move(*a));
  });
}

template <class V, class Node>
Read<V> decode_tagged(const Node& n, const Trail& trail) {
  if (n.kind() == NodeKind::Object) return decode_tagged_members<V, Node>(n.members(), trail);
  // In the array form element 0 is the tag and the rest are the alternative's fields in table
  // order. An empty array falls through to an invalid type.
  if (n.kind() == NodeKind::Array && n.size() > 0) {
    auto alternative = alternative_from_tag<V>(n.element(0));
    if (!alternative) return std::unexpected(alternative.error());
    return with_alternative<V>(*alternative, [&](auto empty) -> Read<V> {
      using A = decltype(empty);
      auto a = decode_record_elements<A>(n, 1, trail);
      if (!a) return std::unexpected(a.error());
      return V(std::move(*a));
    });
  }
  return std::unexpected(invalid_type(n, Tagged<V>::expecting));
}

// ---- any type -------------------------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// Only KeyedList counts as a map.
template <class T>
struct IsMap<KeyedList<T>> : std::true_type {};

template <class T, class Node>
Read<T> decode_node(const Node& n, const Trail& trail) {
  // Only the integer widths listed here are decoded. Any other integer type falls to the final
  // branch and fails its static_assert unless it is Described.
  if constexpr (std::is_same_v<T, bool>) {
    if (auto b = n.as_bool()) return *b;
    return std::unexpected(invalid_type(n, "a boolean"));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return decode_unsigned<uint64_t>(n, "u64");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return decode_unsigned<uint32_t>(n, "u32");
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return decode_unsigned<uint8_t>(n, "u8");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return decode_signed(n);
  } else if constexpr (std::is_same_v<T, double>) {
    // as_f64 accepts any number, so integer nodes also decode as doubles.
    if (auto d = n.as_f64()) return *d;
    return std::unexpected(invalid_type(n, "f64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto s = n.as_string()) return std::move(*s);
    return std::unexpected(invalid_type(n, "a string"));
  } else if constexpr (std::is_same_v<T, Value>) {
    return n.to_value();
  } else if constexpr (IsOptional<T>::value) {
    // A null becomes an empty optional. Any other kind is decoded as the inner type.
    if (n.kind() == NodeKind::Null) return T{};
    auto v = decode_node<typename T::value_type>(n, trail);
    if (!v) return std::unexpected(v.error());
    return T(std::move(*v));
  } else if constexpr (IsVector<T>::value) {
    if (n.kind() != NodeKind::Array) return std::unexpected(invalid_type(n, "a sequence"));
    T items;
    items.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
      // Items share the array's trail, so an item's error names the array, not the index.
      auto item = decode_node<typename T::value_type>(n.element(i), trail);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    return items;
  } else if constexpr (IsPair<T>::value) {
    constexpr std::string_view expecting = "a tuple of size 2";
    if (n.kind() != NodeKind::Array) return std::unexpected(invalid_type(n, expecting));
    // Fewer than two elements reports the length; more than two reports "trailing characters".
    if (n.size() != 2)
      return std::unexpected(plain_error(n.size() < 2 ? fmt::format("invalid length {}, expected {}", n.size(), expecting)
                                                      : std::string("trailing characters")));
    auto first = decode_node<typename T::first_type>(n.element(0), trail);
    if (!first) return std::unexpected(first.error());
    auto second = decode_node<typename T::second_type>(n.element(1), trail);
    if (!second) return std::unexpected(second.error());
    return T(std::move(*first), std::move(*second));
  } else if constexpr (IsMap<T>::value) {
    if (n.kind() != NodeKind::Object) return std::unexpected(invalid_type(n, "a map"));
    T entries;
    for (const auto& [key, node] : n.members()) {  // a repeated key: the last one wins
      // Each entry's trail extends the path with its key.
      auto item = decode_node<typename T::mapped_type>(node, Trail{trail.ignored, trail.child(key)});
      if (!item) return std::unexpected(item.error());
      entries.insert_or_assign(std::string(key), std::move(*item));
    }
    return entries;
  } else if constexpr (NamedEnum<T>) {
    return decode_enum<T>(n);
  } else if constexpr (TaggedVariant<T>) {
    return decode_tagged<T>(n, trail);
  } else {
    static_assert(Described<T>, "no description for this type");
    return decode_record<T>(n, trail);
  }
}

// ---- JSON values as nodes -------------------------------------------------------------------

class ValueNode {
 public:
  // Holds a pointer, not a copy. The Value must outlive the node and every node or key derived
  // from it.
  explicit ValueNode(const Value& v) : v_(&v) {}

  NodeKind kind() const;
  std::optional<bool> as_bool() const;
  std::optional<int64_t> as_i64() const { return v_->as_i64(); }
  std::optional<uint64_t> as_u64() const { return v_->as_u64(); }
  std::optional<double> as_f64() const { return v_->as_f64(); }
  std::optional<std::string> as_string() const;
  std::string describe() const { return describe_unexpected(*v_); }
  Value to_value() const { return *v_; }
  std::size_t size() const;
  // Requires that the value is an array and that i < size(). Neither is checked here.
  ValueNode element(std::size_t i) const { return ValueNode((*v_->if_array())[i]); }
  std::vector<std::pair<std::string_view, ValueNode>> members() const;

 private:
  const Value* v_;
};

}  // namespace vesk::json
