#pragma once
// Configuration keys that no table lists are accepted and ignored; so that a misspelt key does not
// silently do nothing, each configuration reports them in one UserWarning, with a suggestion when
// a listed key is close.
#include <string_view>
#include <vector>

#include "core/json/tree_source.hpp"

namespace vesk::py {

// Emits nothing when `ignored` is empty; raises when warnings are turned into errors.
void warn_unknown_keys(std::string_view configuration, const std::vector<json::IgnoredKey>& ignored);

}  // namespace vesk::py
