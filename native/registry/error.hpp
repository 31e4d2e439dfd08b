#pragma once
// The errors of the model registry. Users see them in their diagnostic form, e.g.
// ModelNotFound("fraud") or InvalidTransition { from: Production, to: Production }.
#include <string>
#include <string_view>

namespace vesk::registry {

// Life-cycle stage of a version; declared here because a stage change error carries two.
enum class ModelStage : unsigned char { Staging = 0, Production = 1, Archived = 2, RolledBack = 3 };

struct RegistryError {
  enum class Kind {
    ModelNotFound,
    VersionNotFound,
    NoProductionVersion,
    InvalidVersion,
    InvalidTransition,
    StorageError,
    ArtifactNotFound,
    ConfigError,
    RollbackFailed,
    IndexCorrupted,
    Io,
    Serialization,
    InvalidName,  // a model name that is not one plain directory name
  };

  Kind kind;
  std::string text;     // the name, input, key or message the variant carries
  std::string version;  // VersionNotFound only
  ModelStage from = ModelStage::Staging;  // InvalidTransition only
  ModelStage to = ModelStage::Staging;    // InvalidTransition only

  static RegistryError model_not_found(std::string name) { return {Kind::ModelNotFound, std::move(name)}; }
  static RegistryError version_not_found(std::string name, std::string version) {
    return {Kind::VersionNotFound, std::move(name), std::move(version)};
  }
  static RegistryError no_production_version(std::string name) { return {Kind::NoProductionVersion, std::move(name)}; }
  static RegistryError invalid_version(std::string input) { return {Kind::InvalidVersion, std::move(input)}; }
  static RegistryError invalid_transition(ModelStage from, ModelStage to) {
    return {Kind::InvalidTransition, {}, {}, from, to};
  }
  static RegistryError storage(std::string message) { return {Kind::StorageError, std::move(message)}; }
  static RegistryError artifact_not_found(std::string key) { return {Kind::ArtifactNotFound, std::move(key)}; }
  static RegistryError index_corrupted(std::string message) { return {Kind::IndexCorrupted, std::move(message)}; }
  static RegistryError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static RegistryError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  static RegistryError invalid_name(std::string name) { return {Kind::InvalidName, std::move(name)}; }

  std::string display() const;     // "model not found: fraud"
  std::string diagnostic() const;  // ModelNotFound("fraud")
  bool operator==(const RegistryError&) const = default;
};

std::string_view kind_name(RegistryError::Kind kind);  // "ModelNotFound", ...
std::string_view stage_name(ModelStage stage);         // "Production": the member name
std::string_view stage_text(ModelStage stage);         // "production": JSON and Python (types.cpp)

}  // namespace vesk::registry
