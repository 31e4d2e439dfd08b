/*
 * Checks that TOML text decodes into Describe records through the same field tables and error
 * descriptions as the JSON reader. Decoding errors carry a dotted key path instead of a text
 * position, while syntax and depth errors give line and column.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/json/record.hpp"
#include "core/toml/toml_source.hpp"

namespace {

// hparams takes any table as a free-form Value.
struct Schedule {
  uint64_t steps = 0;
  double rate = 0.0;
  std::vector<double> warmup;
  vesk::json::Value hparams;
};

// A record whose first field has a default, holding the one above.
struct Plan {
  std::string label = "plan";
  uint64_t size = 0;
  Schedule schedule;
};

struct Plans {
  std::vector<Plan> plans;
};

}  // namespace

namespace vesk::json {
template <>
struct Describe<Plan> {
  static constexpr std::string_view expecting = "struct Plan";
  static constexpr auto fields = std::tuple{defaulted<&Plan::label>("label"), required<&Plan::size>("size"),
                                            defaulted<&Plan::schedule>("schedule")};
};
template <>
struct Describe<Plans> {
  static constexpr std::string_view expecting = "struct Plans";
  static constexpr auto fields = std::tuple{required<&Plans::plans>("plans")};
};
template <>
struct Describe<Schedule> {
  static constexpr std::string_view expecting = "struct Schedule";
  static constexpr auto fields = std::tuple{required<&Schedule::steps>("steps"), defaulted<&Schedule::rate>("rate"),
                                            defaulted<&Schedule::warmup>("warmup"),
                                            defaulted<&Schedule::hparams>("hparams")};
};
}  // namespace vesk::json

namespace vesk::toml_source {
namespace {

TEST(TomlSource, ReadsRecordsByTheirTablesKeepingNonFiniteFloats) {
  // TOML's nan and inf keywords reach double fields unchanged, both as a scalar and inside an
  // array.
  auto s = from_toml<Schedule>("steps = 10\nrate = nan\nwarmup = [1, inf, 0.5]\n");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->steps, 10u);
  EXPECT_TRUE(std::isnan(s->rate));
  EXPECT_EQ(s->warmup, (std::vector<double>{1.0, INFINITY, 0.5}));
}

TEST(TomlSource, MessagesAreTheJsonReadersDescriptions) {
  struct Case {
    const char* text;
    const char* message;
  };
  // message() equals the bare description here, so these decoding errors append no line or column.
  const Case cases[] = {
      {"rate = 1.0\n", "missing field `steps`"},
      {"steps = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"steps = -1\n", "invalid value: integer `-1`, expected u64"},
      {"steps = 'x'\n", "invalid type: string \"x\", expected u64"},
      {"steps = 1\nwarmup = 3\n", "invalid type: integer `3`, expected a sequence"},
      {"steps = 1\nrate = true\n", "invalid type: boolean `true`, expected f64"},
  };
  for (const Case& c : cases) {
    auto s = from_toml<Schedule>(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(TomlSource, ErrorsNameTheDottedPathOfTheFailingValue) {
  struct Case {
    const char* text;
    const char* message;
    const char* path;  // array positions are left out
  };
  // A missing field names the table that lacks it, so the path stops at plans.schedule, and a
  // missing top-level field has the empty path.
  const Case cases[] = {
      {"plans = 1\n", "invalid type: integer `1`, expected a sequence", "plans"},
      {"[[plans]]\nlabel = 'a'\n", "missing field `size`", "plans"},
      {"[[plans]]\nsize = 1\nschedule = { steps = 1.5 }\n", "invalid type: floating point `1.5`, expected u64",
       "plans.schedule.steps"},
      {"[[plans]]\nsize = 1\nschedule = { rate = 1.0 }\n", "missing field `steps`", "plans.schedule"},
      {"other = 1\n", "missing field `plans`", ""},
      // A record written as an array names the first required field it lacks, as text does.
      {"plans = [[]]\n", "invalid length 1, expected struct Plan with 3 elements", "plans"},
      {"plans = [['a', 1, [1], 4]]\n", "invalid length 4, expected fewer elements in array", "plans"},
  };
  for (const Case& c : cases) {
    auto p = from_toml<Plans>(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
    EXPECT_EQ(p.error().path, c.path) << c.text;
  }
  // The JSON text reader agrees on the number.
  EXPECT_EQ(json::from_text<Plans>(R"({"plans": [[]]})").error().description,
            "invalid length 1, expected struct Plan with 3 elements");
}

TEST(TomlSource, SyntaxErrorsCarryLineAndColumnAndDatesStayText) {
  // A repeated key is a TOML syntax error, reported on the line of the second assignment.
  auto bad = from_toml<Schedule>("steps = 1\nsteps = 2\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find(" at line 2 column "), std::string::npos) << bad.error().message();
  // The date literal lands in the free-form hparams Value as its text.
  auto dated = from_toml<Schedule>("steps = 1\n[hparams]\nwhen = 2024-01-02\nn = 3\n");
  ASSERT_TRUE(dated.has_value()) << dated.error().message();
  EXPECT_EQ(json::to_text(dated->hparams), R"({"n":3,"when":"2024-01-02"})");
}

// Dotted keys nest without a limit of their own; the readers walk no deeper than for JSON.
TEST(TomlSource, RefusesDocumentsNestedDeeperThanTheJsonLimit) {
  std::string key = "k";
  for (int i = 0; i < 200; ++i) key += ".k";
  auto deep = from_toml<json::Value>(key + " = 1\n");
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().message().starts_with("recursion limit exceeded at line 1 column ")) << deep.error().message();
  // The 201-segment key above is refused while this 101-segment one is accepted, so the shared
  // limit falls between these two key lengths.
  std::string fine = "k";
  for (int i = 0; i < 100; ++i) fine += ".k";
  EXPECT_TRUE(from_toml<json::Value>(fine + " = 1\n").has_value());
}

TEST(TomlSource, ReportsIgnoredKeysWithTheirPaths) {
  std::vector<json::IgnoredKey> ignored;
  // rat matches no field of Schedule, so decoding still succeeds and the key comes back through
  // the optional out-parameter with its path.
  auto s = from_toml<Schedule>("steps = 1\nrat = 2.0\n", &ignored);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].path, "rat");
}

}  // namespace
}  // namespace vesk::toml_source
