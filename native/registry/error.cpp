/*
 * Turns RegistryError values into two texts. display puts a readable prefix from kKinds before the
 * payload. diagnostic writes the kind name with the payload quoted. Both tables are indexed by the
 * enum's underlying value, so their entries must stay in the order of the enum declarations.
 */
#include "registry/error.hpp"

#include <array>
#include <fmt/format.h>

#include "core/quote.hpp"

namespace vesk::registry {
namespace {

struct KindText {
  std::string_view name;
  std::string_view display;  // a prefix before the payload
};
// There is one entry per Kind in declaration order. A new kind needs its entry at the same
// position, or every later lookup reads the wrong text.
constexpr std::array<KindText, 13> kKinds = {{
    {"ModelNotFound", "model not found"},
    {"VersionNotFound", "version not found"},
    {"NoProductionVersion", "no production version for model"},
    {"InvalidVersion", "invalid version"},
    {"InvalidTransition", "invalid stage transition"},
    {"StorageError", "storage error"},
    {"ArtifactNotFound", "artifact not found"},
    {"ConfigError", "configuration error"},
    {"RollbackFailed", "rollback failed"},
    {"IndexCorrupted", "index corrupted"},
    {"Io", "I/O error"},
    {"Serialization", "serialization error"},
    {"InvalidName", "invalid model name"},
}};

// The order follows ModelStage's values 0 to 3.
constexpr std::array<std::string_view, 4> kStageNames = {"Staging", "Production", "Archived", "RolledBack"};

}  // namespace

std::string_view kind_name(RegistryError::Kind kind) { return kKinds[static_cast<size_t>(kind)].name; }
std::string_view stage_name(ModelStage stage) { return kStageNames[static_cast<size_t>(stage)]; }

std::string RegistryError::display() const {
  const std::string_view prefix = kKinds[static_cast<size_t>(kind)].display;
  switch (kind) {
    case Kind::VersionNotFound:
      // For example, version_not_found("fraud", "2") displays as "version not found: fraud@2".
      return fmt::format("{}: {}@{}", prefix, text, version);
    case Kind::InvalidTransition:
      // This variant carries no text, only its two stages, e.g. "invalid stage transition:
      // Production -> Production".
      return fmt::format("{}: {} -> {}", prefix, stage_name(from), stage_name(to));
    default:
      return fmt::format("{}: {}", prefix, text);
  }
}

std::string RegistryError::diagnostic() const {
  switch (kind) {
    case Kind::VersionNotFound:
      return fmt::format("{}({}, {})", kind_name(kind), quoted(text), quoted(version));
    case Kind::InvalidTransition:
      // "{{" and "}}" are fmt's escaped braces, giving "InvalidTransition { from: Production, to:
      // Production }".
      return fmt::format("{} {{ from: {}, to: {} }}", kind_name(kind), stage_name(from), stage_name(to));
    default:
      return fmt::format("{}({})", kind_name(kind), quoted(text));
  }
}

}  // namespace vesk::registry
