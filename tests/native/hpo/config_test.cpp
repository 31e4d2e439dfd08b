/*
 * Tests reading and writing the hyperparameter-search configuration as JSON. It checks
 * reference-table messages, the defaults, and the tagged parts (sampler, pruner, search-space
 * entries, objective) whose tag key may come anywhere in their object. It also checks that the
 * search space keeps the caller's key order and that single search-space definitions are
 * validated. The read helper turns a failed parse into a test failure plus a default config, so
 * later checks still run.
 */
#include <gtest/gtest.h>

#include "hpo/config.hpp"
#include "reference_table.hpp"

namespace vesk::hpo {
namespace {

// Kinds chosen by a tag key: the tag may come anywhere, and where an error found after it is
// positioned depends on what holds the kind (nothing at the top, the reached position in a map,
// the closing brace of a record that holds it among its own fields).
TEST(HPOConfig, ReaderMessagesMatchTheReferenceTable) {
  // The row counts fix how many table rows each type must have.
  testing::expect_reference_rows<HPOConfig>("HPOConfig", 49);
  testing::expect_reference_rows<SearchSpaceDef>("SearchSpaceDef", 14);
}

HPOConfig read(std::string_view text) {
  auto config = json::from_text<HPOConfig>(text);
  EXPECT_TRUE(config.has_value()) << text << ": " << (config ? "" : config.error().message());
  // Returning a default on failure lets the caller keep going after the failure has already been
  // recorded.
  return config.value_or(HPOConfig{});
}

TEST(HPOConfig, AbsentRunSettingsAreZeroAndAnEmptyObjectGivesDefaults) {
  const std::string head =
      R"({"study": {"study_name": "s", "direction": "maximize"}, "search_space": {}, )"
      R"("objective": {"type": "single", "direction": "maximize"})";
  // With "hpo" absent the run settings are zero. An empty "hpo" object gives 50 trials and 1 job,
  // so those field defaults apply only when the object is present.
  const HPOConfig absent = read(head + "}");
  EXPECT_EQ(absent.hpo.n_trials, 0u);
  EXPECT_EQ(absent.hpo.n_jobs, 0u);
  const HPOConfig empty = read(head + R"(, "hpo": {}})");
  EXPECT_EQ(empty.hpo.n_trials, 50u);
  EXPECT_EQ(empty.hpo.n_jobs, 1u);
  // Without sampler and pruner keys, the study falls back to TPE with 10 startup trials and the
  // median pruner with 5.
  EXPECT_EQ(std::get<TpeSampler>(absent.study.sampler.kind).n_startup_trials, 10u);
  EXPECT_EQ(std::get<MedianPruner>(absent.study.pruner.kind).n_startup_trials, 5u);
  EXPECT_EQ(absent.objective.resource_name, "episode_reward");
}

TEST(HPOConfig, TaggedPartsAreReadWhereverTheTagComes) {
  // Each tag key comes after the fields it selects, so the reader must keep those fields until it
  // sees the tag.
  const HPOConfig c = read(
      R"({"study": {"study_name": "s", "direction": "minimize", "pruner": {"reduction_factor": 2, "pruner_type": "successive_halving_pruner"},)"
      R"( "sampler": {"seed": 7, "sampler_type": "cma_es"}}, "search_space": {"n": {"step": 2, "high": 9, "low": 1, "type": "int_uniform"}},)"
      R"( "objective": {"directions": ["maximize", "minimize"], "type": "multi", "resource_name": "sharpe"}})");
  EXPECT_EQ(c.study.sampler.seed, 7u);
  EXPECT_TRUE(std::holds_alternative<CmaEsSampler>(c.study.sampler.kind));
  EXPECT_EQ(std::get<SuccessiveHalvingPruner>(c.study.pruner.kind).reduction_factor, 2.0);
  ASSERT_NE(c.search_space.find("n"), nullptr);
  const auto& n = std::get<IntUniformSpace>(*c.search_space.find("n"));
  EXPECT_EQ(n.step, 2);
  EXPECT_EQ(to_optuna_directions(c.objective.kind), (std::vector<std::string>{"maximize", "minimize"}));
  EXPECT_EQ(c.objective.resource_name, "sharpe");
}

// Parameters keep the caller's order; a repeated name keeps its first place and its last value.
TEST(HPOConfig, SearchSpaceKeepsTheCallersKeyOrder) {
  // zeta appears twice: first as uniform, then as int_uniform.
  const HPOConfig c = read(
      R"({"study": {"study_name": "s", "direction": "maximize"}, "objective": {"type": "single", "direction": "maximize"},)"
      R"( "search_space": {"zeta": {"type": "uniform", "low": 0, "high": 1}, "alpha": {"type": "choice", "choices": [1]},)"
      R"( "mid": {"type": "uniform", "low": 0, "high": 1}, "zeta": {"type": "int_uniform", "low": 0, "high": 3}}})");
  std::vector<std::string> names;
  for (const auto& [name, def] : c.search_space) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_TRUE(std::holds_alternative<IntUniformSpace>(*c.search_space.find("zeta")));
  // The written text must keep the same order of names.
  const std::string text = json::to_json(c);
  EXPECT_LT(text.find("\"zeta\""), text.find("\"alpha\"")) << text;
  EXPECT_LT(text.find("\"alpha\""), text.find("\"mid\"")) << text;
}

TEST(HPOConfig, WritesTheTagFirstAndReadsItsOwnText) {
  HPOConfig c;
  c.study.study_name = "s";
  c.study.pruner.kind = NopPruner{};
  c.search_space["lr"] = LogUniformSpace{0.001, 0.1};
  c.objective.kind = SingleObjective{StudyDirection::Maximize};
  const std::string text = json::to_json(c);
  // The tag must be written as the first key of each tagged object.
  EXPECT_NE(text.find(R"("pruner":{"pruner_type":"none"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lr":{"type":"log_uniform","low":0.001,"high":0.1})"), std::string::npos) << text;
  auto back = json::from_text<HPOConfig>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(json::to_json(*back), text);
}

TEST(SearchSpaceDef, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    SearchSpaceDef def;
    const char* message;  // nullptr: valid
  };
  // Numbers print in shortest form, so 1.0 appears as 1. IntUniform {10,10,0} reports low/high
  // rather than step, so the range is checked before the step.
  const Case cases[] = {
      {UniformSpace{0.5, 0.1}, "Uniform: low (0.5) must be < high (0.1)"},
      {UniformSpace{1.0, 1.0}, "Uniform: low (1) must be < high (1)"},
      {LogUniformSpace{0.0, 1.0}, "LogUniform: low (0) must be > 0"},
      {LogUniformSpace{0.5, 0.25}, "LogUniform: low (0.5) must be < high (0.25)"},
      {IntUniformSpace{1, 10, 0}, "IntUniform: step (0) must be > 0"},
      {IntUniformSpace{10, 10, 0}, "IntUniform: low (10) must be < high (10)"},
      {IntUniformSpace{1, 10, 1}, nullptr},
      {DiscreteSpace{}, "Discrete: choices must not be empty"},
      {ChoiceSpace{}, "Choice: choices must not be empty"},
      {CategoricalSpace{{json::Value("a")}}, nullptr},
      {UniformSpace{std::nan(""), 1.0}, nullptr},  // plain float comparisons let NaN through
  };
  for (const Case& c : cases) {
    const auto valid = validate(c.def);
    if (!c.message) {
      EXPECT_TRUE(valid.has_value()) << valid.error();
      continue;
    }
    ASSERT_FALSE(valid.has_value()) << c.message;
    EXPECT_EQ(valid.error(), c.message);
  }
}

}  // namespace
}  // namespace vesk::hpo
