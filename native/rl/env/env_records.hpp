#pragma once
// The one description of the environment's configuration records: the configuration, the
// action space (a kind selected by "type") and a market bar.
#include "core/json/describe.hpp"
#include "rl/env/env_types.hpp"

namespace vesk::rl {

using ActionSpaceKind = std::variant<DiscreteActionSpace, ContinuousActionSpace>;

}  // namespace vesk::rl

namespace vesk::json {

template <>
struct Describe<rl::EnvConfig> {
  using R = rl::EnvConfig;
  static constexpr std::string_view expecting = "struct EnvConfig";
  static constexpr auto fields = std::tuple{
      defaulted<&R::initial_capital>("initial_capital"),
      defaulted<&R::transaction_cost>("transaction_cost"),
      defaulted<&R::slippage>("slippage"),
      defaulted<&R::max_steps>("max_steps"),
      defaulted<&R::seed>("seed"),
      defaulted<&R::symbol>("symbol"),
      defaulted<&R::return_window>("return_window"),
      defaulted<&R::episode_length>("episode_length"),
  };
};

template <>
struct Describe<rl::MarketBar> {
  using R = rl::MarketBar;
  static constexpr std::string_view expecting = "struct MarketBar";
  static constexpr auto fields = std::tuple{
      required<&R::timestamp>("timestamp"), required<&R::open>("open"),   required<&R::high>("high"),
      required<&R::low>("low"),             required<&R::close>("close"), required<&R::volume>("volume"),
  };
};

template <>
struct EnumNames<rl::Direction> {
  static constexpr std::array<std::string_view, 3> names = {"long_only", "short_only", "both"};
};

// Anything but "discrete" (another text, a non-text or no "type" at all) is continuous.
template <>
struct Tagged<rl::ActionSpaceKind> {
  static constexpr std::string_view expecting = "internally tagged enum ActionSpace";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> names = {"discrete", "continuous"};
  static constexpr std::array<std::size_t, 2> alternative_of = {0, 1};
  static constexpr std::size_t fallback = 1;
};

// An unreadable direction means both; the count of actions follows from the bins (a count that
// does not fit is refused when the environment is built).
template <>
struct Describe<rl::DiscreteActionSpace> {
  using R = rl::DiscreteActionSpace;
  static constexpr std::string_view expecting = "struct variant ActionSpace::Discrete";
  static constexpr auto fields =
      std::tuple{required<&R::n_quantity_bins>("n_quantity_bins"), lenient<&R::direction>("direction")};
  static std::optional<std::string> after_read(R& r) {
    r.n_actions = 2 * r.n_quantity_bins + 1;
    return std::nullopt;
  }
};

// Bounds that cannot be read keep their defaults.
template <>
struct Describe<rl::ContinuousActionSpace> {
  using R = rl::ContinuousActionSpace;
  static constexpr std::string_view expecting = "struct variant ActionSpace::Continuous";
  static constexpr auto fields = std::tuple{lenient<&R::low>("min"), lenient<&R::high>("max")};
};

}  // namespace vesk::json
