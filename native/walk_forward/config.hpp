#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace vesk::walk_forward {

enum class WindowType { Rolling, Expanding };

std::string_view window_type_label(WindowType type);  // "Rolling" / "Expanding"

struct WalkForwardConfig {
  uint64_t train_size = 0;       // training window length (for Expanding, in the first fold)
  uint64_t validation_size = 0;  // directly follows the training window
  uint64_t test_size = 0;
  uint64_t step_size = 0;        // how far every window moves between folds
  WindowType window_type = WindowType::Rolling;
  uint64_t purge_gap = 0;        // observations left out before the test window
  double embargo_pct = 0.01;     // stored for callers of the embargo function

  // The first failed check's message, in a fixed order.
  std::expected<void, std::string> validate() const;
};

json::Read<WalkForwardConfig> read_config(std::string_view text);
// As read_config, and reports the keys it ignored.
json::Read<WalkForwardConfig> read_config(std::string_view text, std::vector<json::IgnoredKey>& ignored);

}  // namespace vesk::walk_forward

namespace vesk::json {

template <>
struct EnumNames<walk_forward::WindowType> {
  static constexpr std::array<std::string_view, 2> names = {"rolling", "expanding"};
};

template <>
struct Describe<walk_forward::WalkForwardConfig> {
  using R = walk_forward::WalkForwardConfig;
  static constexpr std::string_view expecting = "struct WalkForwardConfig";
  static constexpr auto fields = std::tuple{
      required<&R::train_size>("train_size"),
      defaulted<&R::validation_size>("validation_size"),
      required<&R::test_size>("test_size"),
      required<&R::step_size>("step_size"),
      required<&R::window_type>("window_type"),
      defaulted<&R::purge_gap>("purge_gap"),
      defaulted<&R::embargo_pct>("embargo_pct"),
  };
};

}  // namespace vesk::json
