#pragma once
// The spaces of a trading environment as the Python face describes them, shared by the single
// and the batched environment.
#include "binding/convert.hpp"
#include "rl/env/env_types.hpp"
#include "rl/observation/observation_space.hpp"

namespace vesk::py {

// dict of shape, low, high, dtype: the bounds of every observation.
Ref box_dict(const rl::BoxSpec& box);
// dict of the action space as configured: type, then n_actions, n_quantity_bins and direction
// (discrete) or shape, low and high (continuous).
Ref action_space_dict(const rl::ActionSpaceConfig& space);

}  // namespace vesk::py
