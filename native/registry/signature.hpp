/*
 * Describes what a model takes in and gives out: each field has a name, a data type, a shape of
 * unsigned dimension sizes and an optional description, and a signature holds one list of input
 * fields and one of output fields. The specializations below give the JSON layer the lower-case
 * text of each data type and list every member of both records as required under its own name.
 */
#pragma once
// What a model takes and gives: named, typed, shaped fields.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/describe.hpp"

namespace vesk::registry {

// The explicit values 0 to 5 are positions in the names array below, which data_type_text indexes
// by the cast value.
enum class DataType : unsigned char { Float32 = 0, Float64 = 1, Int32 = 2, Int64 = 3, Bool = 4, String = 5 };

std::string_view data_type_text(DataType type);  // "float32", ...

struct SignatureField {
  std::string name;
  DataType dtype = DataType::Float32;
  std::vector<uint64_t> shape;
  std::optional<std::string> description;
  bool operator==(const SignatureField&) const = default;
};

struct ModelSignature {
  std::vector<SignatureField> inputs;
  std::vector<SignatureField> outputs;
  bool operator==(const ModelSignature&) const = default;
};

}  // namespace vesk::registry

namespace vesk::json {

template <>
struct EnumNames<registry::DataType> {
  // Must stay in the enum's order: "int64" is entry 3 because Int64 is 3.
  static constexpr std::array<std::string_view, 6> names = {"float32", "float64", "int32", "int64", "bool", "string"};
};

template <>
struct Describe<registry::SignatureField> {
  using R = registry::SignatureField;
  static constexpr std::string_view expecting = "struct SignatureField";
  static constexpr auto fields = std::tuple{
      required<&R::name>("name"),
      required<&R::dtype>("dtype"),
      required<&R::shape>("shape"),
      required<&R::description>("description"),
  };
};

template <>
struct Describe<registry::ModelSignature> {
  using R = registry::ModelSignature;
  static constexpr std::string_view expecting = "struct ModelSignature";
  static constexpr auto fields = std::tuple{
      required<&R::inputs>("inputs"),
      required<&R::outputs>("outputs"),
  };
};

}  // namespace vesk::json
