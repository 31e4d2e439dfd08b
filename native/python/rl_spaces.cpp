/*
 * Turns the native observation bounds and action-space settings into plain Python dicts for the
 * Python side. box_dict copies shape, low and high into lists and always reports dtype float64.
 * action_space_dict chooses the discrete or the continuous layout by which alternative the variant
 * holds.
 */
#include "rl_spaces.hpp"

namespace vesk::py {
namespace {

const char* direction_label(rl::Direction d) {
  switch (d) {
    case rl::Direction::LongOnly: return "long_only";
    case rl::Direction::ShortOnly: return "short_only";
    case rl::Direction::Both: break;
  }
  // Both, and any value that matches none of the listed cases, falls through to "both".
  return "both";
}

}  // namespace

Ref box_dict(const rl::BoxSpec& box) {
  return DictBuilder()
      .set("shape", py_list(box.shape))
      .set("low", py_list(box.low))
      .set("high", py_list(box.high))
      .set("dtype", py_str("float64"))
      .done();
}

Ref action_space_dict(const rl::ActionSpaceConfig& space) {
  if (const auto* d = std::get_if<rl::DiscreteActionSpace>(&space.kind)) {
    return DictBuilder()
        .set("type", py_str("discrete"))
        .set("n_actions", py_int(static_cast<uint64_t>(d->n_actions)))
        .set("n_quantity_bins", py_int(static_cast<uint64_t>(d->n_quantity_bins)))
        .set("direction", py_str(direction_label(d->direction)))
        .done();
  }
  const auto& c = std::get<rl::ContinuousActionSpace>(space.kind);
  return DictBuilder()
      .set("type", py_str("continuous"))
      .set("shape", py_list(c.shape))
      .set("low", py_float(c.low))
      .set("high", py_float(c.high))
      .done();
}

}  // namespace vesk::py
