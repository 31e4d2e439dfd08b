/*
 * Checks that schema_of turns a Describe field table into a JSON Schema object, comparing compact
 * text whose keys come out sorted.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/json/schema.hpp"
#include "core/json/writer.hpp"

using namespace vesk::json;

namespace {

enum class Colour { Red, Green };

struct Inner {
  std::string label;
};

// One field of each kind the generator knows.
struct Sample {
  std::string name;
  double size = 1.0;
  std::optional<double> price;
  uint32_t count = 0;
  bool flag = false;
  Colour colour = Colour::Red;
  std::vector<Inner> items;
  Value extras;
};

}  // namespace

template <>
struct vesk::json::EnumNames<Colour> {
  // These names become the enum list of the colour property.
  static constexpr std::array<std::string_view, 2> names = {"Red", "Green"};
};
template <>
struct vesk::json::Describe<Inner> {
  static constexpr std::string_view expecting = "struct Inner";
  static constexpr auto fields = std::tuple{required<&Inner::label>("label")};
};
template <>
struct vesk::json::Describe<Sample> {
  using R = Sample;
  static constexpr std::string_view expecting = "struct Sample";
  static constexpr auto fields = std::tuple{
      required<&R::name>("name"),
      required<&R::size>("size").greater_than_zero(),
      defaulted<&R::price>("price").greater_than_zero(),
      defaulted<&R::count>("count"),
      defaulted<&R::flag>("flag"),
      defaulted<&R::colour>("colour"),
      defaulted<&R::items>("items"),
      defaulted<&R::extras>("extras"),
  };
};

TEST(Schema, FollowsTheFieldTable) {
  // Only required<> fields appear under required. greater_than_zero becomes exclusiveMinimum 0,
  // and an optional adds a null alternative through anyOf. uint32_t gets its range as bounds, the
  // enum lists its names, the nested record is inlined under items, and a Value field accepts
  // anything through {}.
  EXPECT_EQ(to_text(schema_of<Sample>()),
            R"({"additionalProperties":false,"properties":{)"
            R"("colour":{"enum":["Red","Green"],"type":"string"},)"
            R"("count":{"maximum":4294967295,"minimum":0,"type":"integer"},)"
            R"("extras":{},)"
            R"("flag":{"type":"boolean"},)"
            R"("items":{"items":{"additionalProperties":false,"properties":{"label":{"type":"string"}},)"
            R"("required":["label"],"type":"object"},"type":"array"},)"
            R"("name":{"type":"string"},)"
            R"("price":{"anyOf":[{"exclusiveMinimum":0,"type":"number"},{"type":"null"}]},)"
            R"("size":{"exclusiveMinimum":0,"type":"number"}},)"
            R"("required":["name","size"],"type":"object"})");
}
