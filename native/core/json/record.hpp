/*
 * Turns JSON into typed values and back. Decoder specialisations read one value each from the
 * shared Reader, and nest through templates for optionals, vectors, KeyedList maps, enums,
 * described records and tagged variants. A record is read through a compile-time table of its
 * fields holding function pointers, so an object's keys can come in any order and an array's
 * elements in table order. Members that belong to a flattened or tagged part are buffered as
 * Values and decoded as nodes once the object is closed. Encoder specialisations mirror the
 * decoders, writing through a Writer that to_json then takes.
 */
#pragma once
// Typed decoding and encoding, driven by each record's one description (core/json/describe.hpp).
//
// Sources: JSON text through the pull reader (`from_text`, positions in messages), an in-memory
// JSON value (`from_value`, no positions, non-finite floats kept), and other trees of nodes
// (core/json/tree_source.hpp). The sink: `to_json`, fields in table order.
//
// A record is an object with keys in any order (unknown keys ignored, known keys at most
// once, required keys present; absent optional keys keep the member's default), or an array
// of its fields in table order.
#include <bitset>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/keyed_list.hpp"
#include "core/json/reader.hpp"
#include "core/json/tree_source.hpp"
#include "core/json/writer.hpp"

namespace vesk::json {

// Declared only: a type without a specialisation fails to compile where it is decoded. Each
// specialisation reads exactly one whole value.
template <class T>
struct Decoder;  // static Read<T> decode(Reader&)

template <>
struct Decoder<bool> {
  static Read<bool> decode(Reader& r) { return r.read_bool(); }
};
template <>
struct Decoder<uint64_t> {
  static Read<uint64_t> decode(Reader& r) { return r.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64"); }
};
template <>
struct Decoder<uint32_t> {
  static Read<uint32_t> decode(Reader& r) {
    // The bound passed to read_unsigned keeps the value within uint32_t, so the cast keeps it
    // unchanged.
    auto v = r.read_unsigned(std::numeric_limits<uint32_t>::max(), "u32");
    if (!v) return std::unexpected(v.error());
    return static_cast<uint32_t>(*v);
  }
};
template <>
struct Decoder<uint8_t> {
  static Read<uint8_t> decode(Reader& r) {
    auto v = r.read_unsigned(255, "u8");
    if (!v) return std::unexpected(v.error());
    return static_cast<uint8_t>(*v);
  }
};
template <>
struct Decoder<int64_t> {
  static Read<int64_t> decode(Reader& r) { return r.read_signed("i64"); }
};
template <>
struct Decoder<double> {
  static Read<double> decode(Reader& r) { return r.read_f64(); }
};
template <>
struct Decoder<std::string> {
  static Read<std::string> decode(Reader& r) { return r.read_string(); }
};
template <>
struct Decoder<Value> {
  static Read<Value> decode(Reader& r) { return r.read_value(); }
};

template <class T>
struct Decoder<std::optional<T>> {
  // A null gives an empty optional. Anything else must decode as T, so a wrong type still reports
  // T's error.
  static Read<std::optional<T>> decode(Reader& r) {
    auto is_null = r.take_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) return std::optional<T>{};
    auto v = Decoder<T>::decode(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
};

// Reads a JSON array of T; a non-array value is reported as a type error for "a sequence".
template <class T>
struct Decoder<std::vector<T>> {
  static Read<std::vector<T>> decode(Reader& r) {
    const auto c = r.peek();
    if (!c) return std::unexpected(r.error_ahead("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(r.invalid_type("a sequence").error());
    if (auto b = r.begin(); !b) return std::unexpected(b.error());
    std::vector<T> items;
    for (bool first = true;; first = false) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = Decoder<T>::decode(r);
      // Element errors that carry no position, such as those from tagged variants read through
      // nodes, are positioned at the closing ']' when it comes next.
      if (!item) return std::unexpected(r.settle(std::move(item.error()), ']'));
      items.push_back(std::move(*item));
    }
    if (auto e = r.end_sequence(); !e) return std::unexpected(e.error());
    return items;
  }
};

template <class T>
struct Decoder<KeyedList<T>> {
  // Keys keep the order of their first appearance. A failing value's error is settled on the
  // closing '}'.
  static Read<KeyedList<T>> decode(Reader& r) {
    const auto c = r.peek();
    if (!c) return std::unexpected(r.error_ahead("EOF while parsing a value"));
    if (*c != '{') return std::unexpected(r.invalid_type("a map").error());
    if (auto b = r.begin(); !b) return std::unexpected(b.error());
    KeyedList<T> entries;
    for (bool first = true;; first = false) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto colon = r.colon(); !colon) return std::unexpected(colon.error());
      auto item = Decoder<T>::decode(r);
      if (!item) return std::unexpected(r.settle(std::move(item.error()), '}'));
      entries.insert_or_assign(std::move(**key), std::move(*item));  // a repeated key: the last one wins
    }
    if (auto e = r.end_object(); !e) return std::unexpected(e.error());
    return entries;
  }
};

template <NamedEnum E>
struct Decoder<E> {
  static Read<E> decode(Reader& r) {
    // The index of the name in EnumNames<E>::names becomes the enumerator value, so the names must
    // list enumerators in value order starting at 0; the encoder indexes them the same way.
    auto index = r.read_variant(EnumNames<E>::names);
    if (!index) return std::unexpected(index.error());
    return static_cast<E>(*index);
  }
};

// One field of R read from text into the record.
template <class R>
struct TextField {
  // The key as written in JSON.
  std::string_view name;
  // Decides whether the key must be present, may be absent, or is tolerated when malformed.
  Presence presence;
  // Decodes the field's value and stores it in the record.
  Read<void> (*read)(Reader&, R&);
};

template <class F>
Read<void> read_text_field(Reader& r, typename F::Record& record) {
  auto v = Decoder<typename F::Type>::decode(r);
  if (!v) return std::unexpected(std::move(v.error()));
  // The member is assigned only after a successful decode, so on failure it keeps its previous
  // value.
  F::of(record) = std::move(*v);
  return {};
}

template <class R>
constexpr auto text_fields() {
  return std::apply(
      [](const auto&... f) {
        return std::array<TextField<R>, sizeof...(f)>{
            TextField<R>{f.name, f.presence, &read_text_field<std::remove_cvref_t<decltype(f)>>}...};
      },
      Describe<R>::fields);
}

// Reads one field's value; a lenient field whose value cannot be read keeps its default.
template <class R>
Read<void> read_field_value(Reader& r, const TextField<R>& field, R& record) {
  // A lenient field is tried from a mark. On failure, the mark restores both the cursor and the
  // nesting depth, the error is dropped, and the value is skipped, so the member keeps its
  // default. Text that is not valid JSON still fails, in skip_value.
  if (field.presence != Presence::Lenient) return field.read(r, record);
  const Reader::Mark mark = r.mark();
  if (field.read(r, record)) return {};
  r.rewind(mark);
  return r.skip_value();
}

// The tagged part of a record, from the members buffered while its object was read.
template <class R>
Read<void> read_flattened(R& record, const std::vector<std::pair<std::string, Value>>& buffered, const Trail& trail) {
  // Rewraps the buffered key-value pairs as ValueNode members for decode_flattened, which reads
  // the flattened part from them.
  Members<ValueNode> members;
  members.reserve(buffered.size());
  for (const auto& [key, value] : buffered) members.emplace_back(key, ValueNode(value));
  return decode_flattened<R, ValueNode>(record, members, trail);
}

// Reads a record given as an array of its fields in table order.
template <class R>
Read<R> read_record_elements(Reader& r) {
  static constexpr auto fields = text_fields<R>();
  R record{};
  if (auto b = r.begin(); !b) return std::unexpected(b.error());
  for (size_t i = 0; i < fields.size(); ++i) {
    auto more = r.next_element(i == 0);
    if (!more) return std::unexpected(more.error());
    // A short array is accepted while the missing fields are not required. Once ']' has been seen,
    // next_element keeps returning false, so later fields are passed over too.
    if (!*more) {
      if (fields[i].presence != Presence::Required) continue;
      // For three fields where the third is required, "[1,2]" reaches this branch with i = 2 and
      // reports "invalid length 2, expected ... with 3 elements".
      ReadError short_array{fmt::format("invalid length {}, expected {} with {} elements", i,
                                        Describe<R>::expecting, fields.size()),
                            std::nullopt};
      // The ']' is consumed first, so the error is positioned after the array.
      if (auto e = r.end_sequence(); !e) return std::unexpected(e.error());
      return std::unexpected(r.located(std::move(short_array)));
    }
    if (auto v = read_field_value(r, fields[i], record); !v) return std::unexpected(r.settle(std::move(v.error()), ']'));
  }
  if (auto e = r.end_sequence(); !e) return std::unexpected(e.error());
  // A message returned by after_read rejects the decoded record and becomes the error, positioned
  // at the record's last character.
  if (auto refused = after_read(record)) return std::unexpected(r.error_here(std::move(*refused)));
  return record;
}

template <class R>
Read<R> read_record(Reader& r) {
  (void)kFieldCountChecked<R>;
  static constexpr auto fields = text_fields<R>();
  constexpr bool has_flatten = flatten_index<R>().has_value();
  const auto c = r.peek();
  if (!c) return std::unexpected(r.error_ahead("EOF while parsing a value"));
  // The array form is allowed only for records without a flattened part, because the buffered
  // members have no place in a list of elements.
  if (*c == '[' && !has_flatten) return read_record_elements<R>(r);
  if (*c != '{') return std::unexpected(r.invalid_type(Describe<R>::expecting).error());
  if (auto b = r.begin(); !b) return std::unexpected(b.error());
  R record{};
  std::bitset<kMaxFields> seen;
  // Holds the keys that match no field, and only when there is a flattened part to read them
  // later.
  std::vector<std::pair<std::string, Value>> buffered;  // keys of a flattened part
  // Saved so that the trail path can be reset after each member and each key's path is built from
  // the record's own path.
  const std::string path = r.trail.path;
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    size_t index = 0;
    while (index < fields.size() && (fields[index].presence == Presence::Flatten || fields[index].name != **key)) ++index;
    // Checked before the colon, so the error points at the repeated key's closing quote.
    if (index < fields.size() && seen[index])
      return std::unexpected(r.error_here(fmt::format("duplicate field `{}`", fields[index].name)));
    if (auto colon = r.colon(); !colon) return std::unexpected(colon.error());
    // Child paths are built only when ignored keys are being collected, because nothing else reads
    // them.
    if (r.trail.ignored) r.trail.path = Trail{nullptr, path}.child(**key);
    if (index == fields.size()) {
      if constexpr (has_flatten) {
        // Read into a full Value, because the flattened part is decoded only after the whole
        // object has been seen.
        auto value = r.read_value();
        if (!value) return std::unexpected(value.error());
        buffered.emplace_back(std::move(**key), std::move(*value));
      } else {
        if (auto skipped = r.skip_value(); !skipped) return std::unexpected(skipped.error());
        // The unknown key is recorded with its path and the record's known keys.
        if (r.trail.ignored) r.trail.ignored->push_back({r.trail.path, known_keys<R>()});
      }
    } else {
      seen[index] = true;
      if (auto v = read_field_value(r, fields[index], record); !v)
        return std::unexpected(r.settle(std::move(v.error()), '}'));
    }
    r.trail.path = path;
  }
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  // Checked after the closing '}', so the error is positioned at the end of the object.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == Presence::Required && !seen[i])
      return std::unexpected(r.error_here(fmt::format("missing field `{}`", fields[i].name)));
  if constexpr (has_flatten) {
    // Errors from the node decoder have no position, so they get the cursor's position, which is
    // past the closing '}'.
    if (auto kind = read_flattened(record, buffered, r.trail); !kind) return std::unexpected(r.located(kind.error()));
  }
  if (auto refused = after_read(record)) return std::unexpected(r.error_here(std::move(*refused)));
  return record;
}

template <Described R>
struct Decoder<R> {
  static Read<R> decode(Reader& r) { return read_record<R>(r); }
};

// A kind selected by its tag key. The tag is read as it comes (its errors carry their position);
// the other members are buffered and the chosen kind is read from them once the object is
// complete, so errors found there carry no position of their own: the enclosing container
// gives them the one it has reached.
template <TaggedVariant V>
struct Decoder<V> {
  static Read<V> decode(Reader& r) {
    const auto c = r.peek();
    if (!c) return std::unexpected(r.error_ahead("EOF while parsing a value"));
    // The array form is read as a whole Value and decoded through nodes; its errors carry no
    // position of their own.
    if (*c == '[') {
      auto value = r.read_value();
      if (!value) return std::unexpected(value.error());
      return decode_tagged<V>(ValueNode(*value), r.trail);
    }
    if (*c != '{') return std::unexpected(r.invalid_type(Tagged<V>::expecting).error());
    if (auto b = r.begin(); !b) return std::unexpected(b.error());
    constexpr std::string_view tag_key = Tagged<V>::tag;
    std::optional<std::size_t> alternative;
    std::vector<std::pair<std::string, Value>> buffered;
    for (bool first = true;; first = false) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // A repeated tag is caught only after a tag has chosen an alternative.
      if (**key == tag_key && alternative)
        return std::unexpected(r.error_here(fmt::format("duplicate field `{}`", tag_key)));
      if (auto colon = r.colon(); !colon) return std::unexpected(colon.error());
      if (**key != tag_key) {
        auto value = r.read_value();
        if (!value) return std::unexpected(value.error());
        buffered.emplace_back(std::move(**key), std::move(*value));
        continue;
      }
      auto tag = r.read_value();
      if (!tag) return std::unexpected(tag.error());
      // The tag may be any JSON value; alternative_from_tag decides which alternative it names,
      // and its positionless error is located at the tag just read.
      auto chosen = alternative_from_tag<V>(ValueNode(*tag));
      if (!chosen) return std::unexpected(r.located(chosen.error()));
      alternative = *chosen;
    }
    if (auto e = r.end_object(); !e) return std::unexpected(e.error());
    if (!alternative) {
      // An object without a tag uses the variant's fallback alternative when it has one; otherwise
      // the missing tag is an error.
      if (constexpr auto fallback = tag_fallback<V>()) alternative = *fallback;
      else return std::unexpected(r.error_here(fmt::format("missing field `{}`", tag_key)));
    }
    Members<ValueNode> members;
    for (const auto& [key, value] : buffered) members.emplace_back(key, ValueNode(value));
    // with_alternative calls the lambda with an empty value of the chosen alternative type; only
    // that value's type is used, to pick which record to decode from the buffered members.
    return with_alternative<V>(*alternative, [&](auto empty) -> Read<V> {
      using A = decltype(empty);
      auto a = decode_record_members<A, ValueNode>(members, r.trail);
      if (!a) return std::unexpected(a.error());
      return V(std::move(*a));
    });
  }
};

// A whole text holding one T and nothing else but whitespace.
template <class T>
Read<T> from_text(std::string_view text) {
  // Uses a reader with positions, so every error names its line and column.
  Reader r(text);
  auto v = Decoder<T>::decode(r);
  if (!v) return v;
  // Trailing non-whitespace after a valid value fails the whole read.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return v;
}

// As from_text, and reports the keys that records ignored, as paths under `root`.
template <class T>
Read<T> from_text(std::string_view text, std::vector<IgnoredKey>& ignored, std::string root = {}) {
  Reader r(text);
  // Records then add every key they skip to ignored, with a path beginning at root.
  r.trail.ignored = &ignored;
  r.trail.path = std::move(root);
  auto v = Decoder<T>::decode(r);
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return v;
}

// A T read directly from an in-memory value; messages carry no position.
template <class T>
Read<T> from_value(const Value& value) {
  // An empty Trail means no ignored keys are reported and paths start at the top level.
  return decode_node<T>(ValueNode(value), Trail{});
}

inline Read<Value> parse(std::string_view text) { return from_text<Value>(text); }

template <class T>
struct Encoder;  // static void encode(Writer&, const T&)

template <>
struct Encoder<bool> {
  static void encode(Writer& w, bool v) { w.boolean(v); }
};
// bool also counts as an unsigned integral type, but the explicit Encoder<bool> above takes
// precedence over this partial specialisation.
template <class T>
  requires std::is_integral_v<T> && std::is_unsigned_v<T>
struct Encoder<T> {
  static void encode(Writer& w, T v) { w.integer(static_cast<uint64_t>(v)); }
};
template <>
struct Encoder<int64_t> {
  static void encode(Writer& w, int64_t v) { w.integer(v); }
};
template <>
struct Encoder<double> {
  static void encode(Writer& w, double v) { w.number(v); }
};
template <>
struct Encoder<std::string> {
  static void encode(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Encoder<Value> {
  static void encode(Writer& w, const Value& v) { w.value(v); }
};
template <class T>
struct Encoder<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    // An empty optional is written as null, which Decoder<std::optional<T>> reads back as empty.
    if (v) Encoder<T>::encode(w, *v);
    else w.null();
  }
};
template <class T>
struct Encoder<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) Encoder<T>::encode(w, item);
    w.end_array();
  }
};

// One "key": value member of a record being written.
template <class T>
void member(Writer& w, std::string_view key, const T& value) {
  // Valid only between begin_object and end_object of the same writer.
  w.key(key);
  Encoder<T>::encode(w, value);
}

template <class T>
std::string to_json(const T& value) {
  // Builds a fresh writer for each call and returns the text it collected.
  Writer w;
  Encoder<T>::encode(w, value);
  return w.take();
}

template <class T>
struct Encoder<KeyedList<T>> {
  static void encode(Writer& w, const KeyedList<T>& entries) {
    w.begin_object();
    // Written in stored order, which is the order in which each key was first inserted.
    for (const auto& [key, value] : entries) member(w, key, value);
    w.end_object();
  }
};

template <NamedEnum E>
struct Encoder<E> {
  // Writes the name at the enumerator's value, which is the inverse of the decoder's index cast.
  static void encode(Writer& w, E v) { w.string(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
};

// Declared ahead because encode_members and encode_tagged_members call each other.
template <TaggedVariant V>
void encode_tagged_members(Writer& w, const V& value);

// The members of a record in table order, a flattened part in its place.
template <class R>
void encode_members(Writer& w, const R& record) {
  each_field<R>([&](const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    const T& value = f.of(record);
    if constexpr (TaggedVariant<T>) {
      // A flattened variant writes its tag and members inline, into the enclosing object.
      if (f.presence == Presence::Flatten) {
        encode_tagged_members(w, value);
        return true;
      }
    }
    if constexpr (IsOptional<T>::value) {
      // An empty optional marked Omitted writes no key at all; on reading, the absent key leaves
      // the member's default.
      if (f.presence == Presence::Omitted && !value) return true;
    }
    member(w, f.name, value);
    return true;
  });
}

template <TaggedVariant V>
void encode_tagged_members(Writer& w, const V& value) {
  // The tag is written first, named from the active alternative's index, and the alternative's own
  // members follow it.
  w.key(Tagged<V>::tag);
  w.string(tag_name_of<V>(value.index()));
  std::visit([&](const auto& alternative) { encode_members(w, alternative); }, value);
}

template <Described R>
struct Encoder<R> {
  static void encode(Writer& w, const R& record) {
    w.begin_object();
    encode_members(w, record);
    w.end_object();
  }
};

template <TaggedVariant V>
struct Encoder<V> {
  static void encode(Writer& w, const V& value) {
    w.begin_object();
    encode_tagged_members(w, value);
    w.end_object();
  }
};

}  // namespace vesk::json
