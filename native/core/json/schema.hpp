#pragma once
// A JSON Schema (draft 2020-12) of a described record, built from the same field table that the
// readers use, so what a model is told and what the decoder accepts cannot drift apart: required
// keys, value kinds, enumeration spellings and the bounds a field declares.
//
// The schema admits no keys beyond the table's. The readers ignore unknown keys (callers may rely
// on that), but a caller that validates first, such as an agent checking a model's arguments,
// should refuse an invented key rather than drop it silently.
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "core/json/describe.hpp"
#include "core/json/tree_source.hpp"
#include "core/json/value.hpp"

namespace vesk::json {

template <class T>
Value schema_of();

template <class R>
Value record_schema() {
  Object properties;
  Array required_keys;
  each_field<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    Value property = schema_of<typename F::Type>();
    if (field.positive) {
      // Optional numbers carry the bound on their number branch.
      Object* object = property.if_object();
      if (auto found = object->find("anyOf"); found != object->end())
        (*found->second.if_array())[0].if_object()->insert_or_assign("exclusiveMinimum", Value(0));
      else object->insert_or_assign("exclusiveMinimum", Value(0));
    }
    properties.emplace(std::string(field.name), std::move(property));
    if (field.presence == Presence::Required) required_keys.emplace_back(field.name);
    return true;
  });
  Object schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required_keys.empty()) schema.emplace("required", std::move(required_keys));
  return schema;
}

template <class T>
Value schema_of() {
  if constexpr (std::is_same_v<T, Value>) {
    return Object{};  // any JSON value
  } else if constexpr (IsOptional<T>::value) {
    return Object{{"anyOf", Array{schema_of<typename T::value_type>(), Object{{"type", "null"}}}}};
  } else if constexpr (IsVector<T>::value) {
    return Object{{"type", "array"}, {"items", schema_of<typename T::value_type>()}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Object{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Object{{"type", "boolean"}};
  } else if constexpr (NamedEnum<T>) {
    Array names;
    for (std::string_view name : EnumNames<T>::names) names.emplace_back(name);
    return Object{{"type", "string"}, {"enum", std::move(names)}};
  } else if constexpr (std::is_integral_v<T>) {
    return Object{{"type", "integer"},
                  {"minimum", Value(static_cast<int64_t>(std::numeric_limits<T>::min()))},
                  {"maximum", Value(static_cast<uint64_t>(std::numeric_limits<T>::max()))}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Object{{"type", "number"}};
  } else {
    static_assert(Described<T>, "no schema for this field type");
    return record_schema<T>();
  }
}

}  // namespace vesk::json
