#pragma once
// Versions of models: numbers handed out per model (1.0.0, 1.0.1, ...), artifacts stored through
// a storage backend, life-cycle stages with at most one version of a model in production, and
// one JSON index per model (persist_dir/<name>/registry.json) that is the record on disk.
//
// Several registries, in one process or several, may share the same directories: every change
// to a model is made under a lock on that model (a mutex here, flock on its directory across
// processes) against the index as it is on disk then, and the index is replaced atomically.
// Each version number is claimed by creating its storage directory exclusively, so no two
// registrations ever share one, and no stored artifact is ever written twice.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "registry/storage.hpp"
#include "registry/types.hpp"

namespace vesk::registry {

// Model names are one plain directory name: not empty, ".", "..", nor holding "/", "\" or NUL.
std::expected<void, RegistryError> check_model_name(std::string_view name);

// Whether a version may go from one stage to another (never to the stage it is in).
bool transition_allowed(ModelStage from, ModelStage to);

class ModelRegistry {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  // The index files go to the storage's base directory when it is a LocalStorage, else to
  // "./registry". The existing index files there are read: numbering, stages and versions
  // continue where they were. A file that does not read is IndexCorrupted naming it, and is
  // left as it is.
  static std::expected<std::unique_ptr<ModelRegistry>, RegistryError> create(std::shared_ptr<StorageBackendTrait> storage,
                                                                            Clock clock = &std::chrono::system_clock::now);
  // A relative `persist_dir` is resolved against the working directory now; IO on NUL in it.
  static std::expected<std::unique_ptr<ModelRegistry>, RegistryError> with_persist_dir(
      std::shared_ptr<StorageBackendTrait> storage, const std::string& persist_dir, Clock clock = &std::chrono::system_clock::now);

  // Stores the artifact under "{name}/{version}/model.bin" for a new version in Staging. When the
  // index cannot be written the error is returned, and the version stays registered here.
  // (`register` is a keyword.)
  std::expected<ModelVersion, RegistryError> register_(const std::string& name, const std::string& artifact_path,
                                                       const std::string& description);
  std::expected<ModelVersion, RegistryError> promote_to_production(const std::string& name, SemVer version);
  // Promotion archives the model's other production version in the same step.
  std::expected<ModelVersion, RegistryError> transition_stage(const std::string& name, SemVer version, ModelStage target);
  // The first version in production, as the index on disk has it now.
  std::expected<ModelVersion, RegistryError> get_production(const std::string& name);
  // Whether the stored artifact still has the recorded size and SHA-256, read again in chunks;
  // ArtifactNotFound when it is gone.
  std::expected<bool, RegistryError> verify(const std::string& name, SemVer version);

  // Names of the models with at least one version, ascending.
  std::vector<std::string> list_models() const;
  // The model's versions in registration order, as this registry holds them (none for a
  // model it does not know).
  std::expected<std::vector<ModelVersion>, RegistryError> versions(const std::string& name) const;
  // The next number to try for the model: 1.0.n with n counted up from its largest patch + 1.
  // Refused past the largest 32-bit patch.
  std::expected<SemVer, RegistryError> next_version(const std::string& name);
  // Writes the model's index from what is known here and on disk.
  std::expected<void, RegistryError> persist_index(const std::string& name);

  const std::string& persist_dir() const { return persist_dir_; }
  std::string index_path(const std::string& name) const;

 private:
  struct ModelEntry {
    std::mutex mutex;  // held for each change of the model, its index read and write included
    std::vector<ModelVersion> versions;  // guarded by mutex; registration order
    std::atomic<uint64_t> next_patch{0};  // the next patch number to try
  };

  ModelRegistry(std::shared_ptr<StorageBackendTrait> storage, std::string persist_dir, std::string persist_root, Clock clock);
  // Makes the registry over the absolute directory `root` and reads the index files there.
  static std::expected<std::unique_ptr<ModelRegistry>, RegistryError> open(std::shared_ptr<StorageBackendTrait> storage,
                                                                          std::string persist_dir, std::string root,
                                                                          Clock clock);
  std::expected<void, RegistryError> load();
  std::shared_ptr<ModelEntry> entry(const std::string& name);
  // The model's index on disk: nothing when there is none.
  std::expected<std::optional<std::vector<ModelVersion>>, RegistryError> read_index(const std::string& name) const;
  // The model's versions brought up to its index on disk, which other registries may have changed.
  std::expected<std::vector<ModelVersion>, RegistryError> current_versions(const std::string& name);
  // Brings the entry up to the index on disk; the entry's mutex is held.
  std::expected<void, RegistryError> refresh(ModelEntry& e, const std::string& name);
  template <class Change>
  std::expected<void, RegistryError> update(ModelEntry& e, const std::string& name, bool registering, Change&& change);

  const std::shared_ptr<StorageBackendTrait> storage_;
  const std::string persist_dir_;   // as given
  const std::string persist_root_;  // absolute, for file work
  const Clock clock_;

  mutable std::shared_mutex models_mutex_;  // guards the map itself; entries are only added
  std::map<std::string, std::shared_ptr<ModelEntry>, std::less<>> models_;
};

}  // namespace vesk::registry
