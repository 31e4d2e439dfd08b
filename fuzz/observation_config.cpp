// Any text as an observation configuration. Refusals point inside the text and a configuration
// round-trips. One that builds a space drives a trading environment over a few bars: every
// failure is a reported error, the values have the promised count, and the values written in
// place are the built observation padded to the full window.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "check.hpp"
#include "rl/env/trading_env.hpp"
#include "rl/observation/observation_config.hpp"
#include "rl/observation/observation_records.hpp"
#include "rl/reward/pnl_reward.hpp"

using namespace vesk;

namespace {

// Small enough that a run stays fast; larger configurations only repeat the same code.
bool small(const rl::ObservationConfig& c) {
  if (c.window > 48 || c.features.size() > 12) return false;
  return std::ranges::all_of(c.features, [](const rl::FeatureSpec& f) {
    const auto* rolling = std::get_if<rl::RollingSourceSpec>(&f.source);
    return !rolling || rolling->window <= 48;
  });
}

std::vector<rl::MarketBar> bars() {
  std::vector<rl::MarketBar> out;
  for (std::uint64_t i = 0; i < 120; ++i) {
    const double close = 100.0 + 10.0 * std::sin(static_cast<double>(i) / 3.0);
    out.push_back({60'000 * i, close - 0.5, close + 1.0, close - 1.0, close, 1000.0 + static_cast<double>(i % 7)});
  }
  return out;
}

void check_values_against_built(const rl::Observation& built, const std::vector<double>& values, std::size_t features,
                                std::string_view text) {
  if (features == 0 || built.features.size() % features != 0) fuzz::fail("built observation has a ragged shape", text);
  const std::size_t kept = built.features.size() / features, window = values.size() / features;
  for (std::size_t m = 0; m < features; ++m)
    for (std::size_t k = 0; k < window; ++k) {
      const std::size_t from = k + kept >= window ? k + kept - window : 0;
      const double want = built.features[m * kept + from], got = values[m * window + k];
      if (!(want == got || (std::isnan(want) && std::isnan(got))))
        fuzz::fail("values written in place differ from the built observation", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::check_record<rl::ObservationConfig>(text, [](const rl::ObservationConfig& c) { return json::to_json(c); });
  const auto config = json::from_text<rl::ObservationConfig>(text);
  if (!config || !small(*config)) return 0;
  auto space = rl::make_observation_space(*config);
  if (!space) return 0;
  const std::size_t features = config->features.size();
  auto make = [&](rl::DefaultObservationSpace s) {
    return rl::TradingEnv::create({}, {rl::DiscreteActionSpace::with_bins(2, rl::Direction::Both)},
                                  std::make_unique<rl::DefaultObservationSpace>(std::move(s)),
                                  std::make_unique<rl::PnLReward>(1.0, 0.0, false), bars());
  };
  auto named = make(*space);
  auto valued = make(std::move(*space));
  if (!named || !valued) return 0;  // too few bars for a rolling feature's history
  std::vector<double> values(valued->observation_size());
  if (values.size() != features * config->window) fuzz::fail("observation_size is not features x window", text);
  const auto first = named->reset();
  const auto first_values = valued->reset_values(valued->first_start(), values);
  if (first.has_value() != first_values.has_value()) fuzz::fail("the two resets disagree", text);
  if (!first) return 0;
  check_values_against_built(*first, values, features, text);
  for (std::uint64_t step = 0; step < 12 && !named->done(); ++step) {
    const rl::Action action = rl::Action::discrete(step % 5);
    const auto built = named->step(action);
    const auto outcome = valued->step_values(action, values);
    if (built.has_value() != outcome.has_value()) fuzz::fail("the two steps disagree", text);
    if (!built) return 0;
    check_values_against_built(built->observation, values, features, text);
  }
  return 0;
}
