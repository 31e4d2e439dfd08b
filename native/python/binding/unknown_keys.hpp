#pragma once
// Configuration keys that no table lists are accepted and ignored; so that a misspelt key does not
// silently do nothing, each configuration reports them in one UserWarning, with a suggestion when
// a listed key is close.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/tree_source.hpp"

namespace vesk::py {

// The closest of `known` to `key` by difflib's measure of similarity, or nullopt.
std::optional<std::string> closest_key(std::string_view key, const std::vector<std::string_view>& known);
// The last segment of a dotted path ("resources.train_batch_sizee" -> "train_batch_sizee").
std::string_view last_segment(std::string_view path);

// Emits nothing when `ignored` is empty; raises when warnings are turned into errors.
void warn_unknown_keys(std::string_view configuration, const std::vector<json::IgnoredKey>& ignored);

}  // namespace vesk::py
