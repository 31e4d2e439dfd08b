/*
 * Gives window types their display labels, checks a walk-forward configuration's sizes and embargo
 * share, and reads a configuration from JSON text through the description in its header. validate
 * stops at the first failed check, so a configuration with train_size and test_size both zero
 * reports only train_size.
 */
#include "walk_forward/config.hpp"

#include <cmath>
#include <fmt/format.h>

#include "core/number_format.hpp"

namespace vesk::walk_forward {

std::string_view window_type_label(WindowType type) { return type == WindowType::Rolling ? "Rolling" : "Expanding"; }

std::expected<void, std::string> WalkForwardConfig::validate() const {
  if (train_size == 0) return std::unexpected("train_size must be > 0");
  if (test_size == 0) return std::unexpected("test_size must be > 0");
  if (step_size == 0) return std::unexpected("step_size must be > 0");
  // isfinite is needed because NaN fails both comparisons (NaN < 0.0 and NaN > 1.0 are both false)
  // and would otherwise be accepted.
  if (!std::isfinite(embargo_pct) || embargo_pct < 0.0 || embargo_pct > 1.0)
    return std::unexpected(fmt::format("embargo_pct ({}) must be in [0.0, 1.0]", display_number(embargo_pct)));
  return {};
}

json::Read<WalkForwardConfig> read_config(std::string_view text) { return json::from_text<WalkForwardConfig>(text); }

json::Read<WalkForwardConfig> read_config(std::string_view text, std::vector<json::IgnoredKey>& ignored) {
  return json::from_text<WalkForwardConfig>(text, ignored, "config");
}

}  // namespace vesk::walk_forward
