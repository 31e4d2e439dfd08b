#pragma once
// The one description of a record: its field table. Every source (JSON text, an in-memory JSON
// value, a tree of TOML nodes, a Python dict) and the JSON sink read the same table, so decoding
// and encoding can never disagree on the fields.
//
//   template <> struct Describe<WalkForwardConfig> {
//     static constexpr std::string_view expecting = "struct WalkForwardConfig";
//     static constexpr auto fields = std::tuple{
//         required<&WalkForwardConfig::train_size>("train_size"),
//         defaulted<&WalkForwardConfig::purge_gap>("purge_gap"), ...};
//   };
//
// Optional members of a description:
//   static std::optional<std::string> after_read(R&);  // completes or refuses a decoded record
//
// Enumerations of unit variants describe their spellings (`EnumNames<E>`); kinds selected by a
// tag key are a std::variant described by `Tagged<V>`. A record may hold one tagged part among
// its own fields (`flatten<&R::kind>()`): the tag and the kind's fields then sit in the record's
// own object.
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace vesk::json {

// Records hold at most this many fields, so a bitset can track which were seen.
inline constexpr std::size_t kMaxFields = 64;

enum class Presence {
  Required,   // absent: "missing field `name`"
  Defaulted,  // absent: the member keeps its default initialiser
  Lenient,    // as Defaulted, and a value that cannot be read also leaves the default
  Omitted,    // as Defaulted on reading; written only when it holds a value
  Flatten,    // a tagged part whose tag and fields sit in the record's own object
};

template <auto Member>
struct MemberTraits;
template <class R, class T, T R::*Member>
struct MemberTraits<Member> {
  using Record = R;
  using Type = T;
};

template <auto Member>
struct FieldDesc {
  using Record = typename MemberTraits<Member>::Record;
  using Type = typename MemberTraits<Member>::Type;
  static constexpr auto member = Member;
  std::string_view name;
  Presence presence;
  bool null_as_nan = false;  // a float field that reads null as NaN (see nan_on_null)
  bool positive = false;     // published in schemas as a bound; the record's after_read enforces it

  static Type& of(Record& r) { return r.*Member; }

  // For float fields whose writer turns non-finite values into null: reading null back as NaN
  // lets such a record read back what was written. Null stays an error in every other field.
  constexpr FieldDesc nan_on_null() const {
    static_assert(std::is_same_v<Type, double>, "only float fields read null as NaN");
    return {name, presence, true, positive};
  }
  // Marks a number field (or optional number) that must be greater than 0.
  constexpr FieldDesc greater_than_zero() const { return {name, presence, null_as_nan, true}; }
  static const Type& of(const Record& r) { return r.*Member; }
};

template <auto Member>
constexpr FieldDesc<Member> required(std::string_view name) {
  return {name, Presence::Required, false};
}
template <auto Member>
constexpr FieldDesc<Member> defaulted(std::string_view name) {
  return {name, Presence::Defaulted, false};
}
template <auto Member>
constexpr FieldDesc<Member> lenient(std::string_view name) {
  return {name, Presence::Lenient, false};
}
template <auto Member>
constexpr FieldDesc<Member> omitted(std::string_view name) {
  return {name, Presence::Omitted, false};
}
template <auto Member>
constexpr FieldDesc<Member> flatten() {
  return {"", Presence::Flatten, false};
}

template <class R>
struct Describe;  // specialised per record

template <class R>
concept Described = requires {
  { Describe<R>::expecting } -> std::convertible_to<std::string_view>;
  Describe<R>::fields;
};

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Describe<R>::fields)>>;
}

// Calls f(field) for each field in table order; stops early when f returns false.
template <class R, class F>
constexpr bool each_field(F&& f) {
  return std::apply([&](const auto&... field) { return (f(field) && ...); }, Describe<R>::fields);
}

template <class R>
std::optional<std::string> after_read(R& record) {
  if constexpr (requires { Describe<R>::after_read(record); }) return Describe<R>::after_read(record);
  else return std::nullopt;
}

// Unit variants of an enumeration, spelled by `names`; the values are 0..N-1 in that order.
template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// Kinds selected by a tag key. `names` lists every accepted spelling (aliases included), each
// mapped by `alternative_of` to the index of its alternative in V; a name written out is the first
// spelling of its alternative. An integer tag is read as the alternative's index.
//
//   template <> struct Tagged<SearchSpaceDef> {
//     static constexpr std::string_view expecting = "internally tagged enum SearchSpaceDef";
//     static constexpr std::string_view tag = "type";
//     static constexpr std::array<std::string_view, 6> names = {"uniform", ...};
//     static constexpr std::array<std::size_t, 6> alternative_of = {0, 1, 2, 3, 4, 5};
//   };
//
// With `static constexpr std::size_t fallback = K;` an absent, non-text or unknown tag selects
// alternative K instead of failing.
template <class V>
struct Tagged;

template <class V>
concept TaggedVariant = requires {
  Tagged<V>::tag;
  Tagged<V>::names;
  Tagged<V>::alternative_of;
};

template <class V>
constexpr std::optional<std::size_t> tag_fallback() {
  if constexpr (requires { Tagged<V>::fallback; }) return Tagged<V>::fallback;
  else return std::nullopt;
}

template <class V>
constexpr std::string_view tag_name_of(std::size_t alternative) {
  for (std::size_t i = 0; i < Tagged<V>::names.size(); ++i)
    if (Tagged<V>::alternative_of[i] == alternative) return Tagged<V>::names[i];
  return {};
}

// Builds alternative `index` of V default-initialised, then hands it to f.
template <class V, class F, std::size_t... I>
auto with_alternative_impl(std::size_t index, F&& f, std::index_sequence<I...>) {
  using Result = decltype(f(std::variant_alternative_t<0, V>{}));
  std::optional<Result> out;
  (void)((index == I && (out.emplace(f(std::variant_alternative_t<I, V>{})), true)) || ...);
  return std::move(*out);
}
template <class V, class F>
auto with_alternative(std::size_t index, F&& f) {
  return with_alternative_impl<V>(index, std::forward<F>(f), std::make_index_sequence<std::variant_size_v<V>>{});
}

// "expected `a` or `b`", "expected one of `a`, `b`, `c`": the reference's listing of variants.
std::string expected_variants(const std::string_view* names, std::size_t count);

template <class R>
inline constexpr bool kFieldCountChecked = [] {
  static_assert(field_count<R>() <= kMaxFields, "a record holds at most kMaxFields fields");
  return true;
}();

}  // namespace vesk::json
