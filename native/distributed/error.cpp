/*
 * Turns a DistributedError into text: a short kind name for diagnostics and a readable phrase for
 * display, both taken from one table indexed by the Kind value.
 */
#include "distributed/error.hpp"

#include <array>
#include <fmt/format.h>

#include "core/quote.hpp"

namespace vesk::distributed {
namespace {

struct KindText {
  std::string_view name;
  std::string_view display;
};
// Rows are indexed by the Kind enum's value, so they must stay in its declaration order, one row
// per kind.
constexpr std::array<KindText, 9> kKinds = {{
    {"Config", "configuration error"},
    {"Validation", "validation error"},
    {"Toml", "TOML error"},
    {"Io", "I/O error"},
    {"Serialization", "serialization error"},
    {"Cluster", "cluster error"},
    {"Algorithm", "algorithm error"},
    {"Checkpoint", "checkpoint error"},
    {"ParamServer", "parameter server error"},
}};

}  // namespace

std::string_view kind_name(DistributedError::Kind kind) { return kKinds[static_cast<size_t>(kind)].name; }

std::string DistributedError::display() const {
  return fmt::format("{}: {}", kKinds[static_cast<size_t>(kind)].display, text);
}

std::string DistributedError::diagnostic() const { return fmt::format("{}({})", kind_name(kind), quoted(text)); }

}  // namespace vesk::distributed
