/*
 * Converts an objective definition into direction names, in objective order.
 */
#include "hpo/config.hpp"

namespace vesk::hpo {

std::vector<std::string> to_optuna_directions(const ObjectiveDef& objective) {
  // EnumNames is indexed by the enum value, so Maximize gives "maximize"; a multi objective with
  // no directions yields an empty list.
  const auto name = [](StudyDirection d) { return std::string(json::EnumNames<StudyDirection>::names[static_cast<size_t>(d)]); };
  if (const auto* single = std::get_if<SingleObjective>(&objective)) return {name(single->direction)};
  std::vector<std::string> out;
  for (StudyDirection d : std::get<MultiObjective>(objective).directions) out.push_back(name(d));
  return out;
}

}  // namespace vesk::hpo
