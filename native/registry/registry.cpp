/*
 * Keeps one in-memory entry per model that mirrors that model's JSON index under the persist root.
 * It also routes every change through update, which re-reads the index under the entry mutex and a
 * directory lock, merges it, applies the change and rewrites the file atomically. At open, load
 * fills the map from the model directories, and reads go back to disk before they answer.
 * Registration first refreshes the entry and claims a number through the storage's reserve. It
 * then uploads outside any lock and records the version through update. models_ is guarded by a
 * shared mutex and each entry by its own mutex, while next_patch is atomic so that next_version
 * can hand out numbers without the entry lock.
 */
#include "registry/registry.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "core/quote.hpp"
#include "core/wall_time.hpp"
#include "registry/file_io.hpp"
#include "registry/local_storage.hpp"

namespace vesk::registry {
namespace {

// The patch field is 32-bit but the counter is 64-bit, so running past this value can be seen
// instead of wrapping: n = 4294967296 is refused.
constexpr uint64_t kLargestPatch = std::numeric_limits<uint32_t>::max();

// This is the storage key that reserve claims and upload writes; each version number gets its own
// directory of the form name/version/.
std::string artifact_key(const std::string& name, SemVer version) {
  return fmt::format("{}/{}/model.bin", name, version.to_string());
}

// The pointer points into the vector, so it is only good until the vector next grows; callers use
// it before any push_back.
ModelVersion* find_version(std::vector<ModelVersion>& versions, SemVer version) {
  const auto it = std::find_if(versions.begin(), versions.end(), [&](const ModelVersion& v) { return v.version == version; });
  return it == versions.end() ? nullptr : &*it;
}

// What is on disk is what every other registry sees, so it wins; versions known only here (their
// index write failed) are kept after it. At most one version stays in production: the first.
std::vector<ModelVersion> merged(std::optional<std::vector<ModelVersion>> disk, const std::vector<ModelVersion>& memory) {
  // When there is no index on disk, the in-memory list is returned unchanged, stages included.
  if (!disk) return memory;
  std::vector<ModelVersion> out = std::move(*disk);
  for (const ModelVersion& v : memory)
    if (!find_version(out, v.version)) out.push_back(v);
  // Disk versions come first, so the production version that survives is the one on disk. For
  // example, disk 1.0.0 Production plus memory-only 1.0.2 Production leaves 1.0.2 Archived.
  bool production = false;
  for (ModelVersion& v : out) {
    if (v.stage != ModelStage::Production) continue;
    if (production) v.stage = ModelStage::Archived;
    production = true;
  }
  return out;
}

// The result is the largest patch plus one, or 0 when there are no versions. For patches {0, 3} it
// is 4. The sum is done in 64 bits, so the largest 32-bit patch does not wrap.
uint64_t next_patch_after(const std::vector<ModelVersion>& versions) {
  uint64_t next = 0;
  for (const ModelVersion& v : versions) next = std::max(next, uint64_t{v.version.patch} + 1);
  return next;
}

// The counter is only ever raised, never lowered, so a concurrent fetch_add in next_version is not
// undone. A failed compare_exchange_weak reloads current, and the loop ends once current is at
// least at_least.
void raise_to(std::atomic<uint64_t>& counter, uint64_t at_least) {
  uint64_t current = counter.load();
  while (current < at_least && !counter.compare_exchange_weak(current, at_least)) {
  }
}

// stat follows symbolic links, so a link to a directory counts as a directory.
bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::expected<void, RegistryError> check_model_name(std::string_view name) {
  // The view is built with length 3 so that the NUL is one of the searched characters; a plain
  // literal would end at it.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) return std::unexpected(RegistryError::invalid_name(std::string(name)));
  return {};
}

// RolledBack is terminal, and Archived can return to Staging or Production.
bool transition_allowed(ModelStage from, ModelStage to) {
  using S = ModelStage;
  switch (from) {
    case S::Staging:
      return to == S::Production || to == S::Archived;
    case S::Production:
      return to == S::Archived || to == S::RolledBack;
    case S::Archived:
      return to == S::Staging || to == S::Production;
    case S::RolledBack:
      return false;
  }
  return false;
}

ModelRegistry::ModelRegistry(std::shared_ptr<StorageBackendTrait> storage, std::string persist_dir, std::string persist_root,
                             Clock clock)
    : storage_(std::move(storage)), persist_dir_(std::move(persist_dir)), persist_root_(std::move(persist_root)), clock_(clock) {}

std::expected<std::unique_ptr<ModelRegistry>, RegistryError> ModelRegistry::create(std::shared_ptr<StorageBackendTrait> storage,
                                                                                   Clock clock) {
  // Only the local store has a directory of its own to keep the index files beside the artifacts;
  // it was resolved when the store was made.
  if (const auto* local = dynamic_cast<const LocalStorage*>(storage.get())) {
    std::string persist_dir = local->base_dir(), root = local->root();
    return open(std::move(storage), std::move(persist_dir), std::move(root), clock);
  }
  // Any other backend gets a relative directory, which with_persist_dir resolves against the
  // working directory now.
  return with_persist_dir(std::move(storage), "./registry", clock);
}

std::expected<std::unique_ptr<ModelRegistry>, RegistryError> ModelRegistry::with_persist_dir(
    std::shared_ptr<StorageBackendTrait> storage, const std::string& persist_dir, Clock clock) {
  // The NUL check comes first because the C-string path calls would silently cut the path at the
  // NUL.
  if (persist_dir.find('\0') != std::string::npos) return std::unexpected(RegistryError::io("embedded null byte"));
  auto root = absolute_path(persist_dir);
  if (!root) return std::unexpected(RegistryError::io(os_error_text(root.error())));
  return open(std::move(storage), persist_dir, std::move(*root), clock);
}

std::expected<std::unique_ptr<ModelRegistry>, RegistryError> ModelRegistry::open(std::shared_ptr<StorageBackendTrait> storage,
                                                                                 std::string persist_dir, std::string root,
                                                                                 Clock clock) {
  (void)make_directories(root);  // a failure shows at the first index write
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<ModelRegistry> registry(new ModelRegistry(std::move(storage), std::move(persist_dir), std::move(root), clock));
  // If any index fails to load, the whole registry is discarded and the error is returned.
  if (auto loaded = registry->load(); !loaded) return std::unexpected(loaded.error());
  return registry;
}

std::string ModelRegistry::index_path(const std::string& name) const {
  // A root of "/" becomes an empty prefix, so the model "m" maps to "/m/registry.json" rather than
  // "//m/registry.json".
  return fmt::format("{}/{}/registry.json", persist_root_ == "/" ? "" : persist_root_, name);
}

std::expected<std::optional<std::vector<ModelVersion>>, RegistryError> ModelRegistry::read_index(const std::string& name) const {
  const std::string path = index_path(name);
  auto text = read_whole_file(path);
  if (!text) {
    // A missing file, or a path part that is not a directory, means "no index" rather than an
    // error.
    if (text.error().code == ENOENT || text.error().code == ENOTDIR) return std::nullopt;
    return std::unexpected(RegistryError::io(fmt::format("{}: {}", path, text.error().message)));
  }
  auto versions = read_index_text(*text);
  if (!versions) return std::unexpected(RegistryError::index_corrupted(fmt::format("{}: {}", path, versions.error().message())));
  // Each version in the file must name the model of its directory; one that names another model
  // marks the whole file as corrupted.
  for (const ModelVersion& v : *versions)
    if (v.name != name)
      return std::unexpected(RegistryError::index_corrupted(
          fmt::format("{}: version {} names the model {}, not {}", path, v.version.to_string(), quoted(v.name), quoted(name))));
  return std::optional(std::move(*versions));
}

std::expected<void, RegistryError> ModelRegistry::load() {
  // This runs only from open, before anyone else holds the registry, so models_ is filled without
  // its mutex.
  DIR* dir = ::opendir(persist_root_.c_str());
  if (!dir) {
    // A missing root gives an empty registry; the directory is made at the first index write.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(RegistryError::io(fmt::format("{}: {}", persist_root_, last_os_error_text())));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  for (;;) {
    // errno is cleared first because readdir returns null both at the end of the directory and on
    // error, and only errno tells the two apart.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      if (errno != 0) return std::unexpected(RegistryError::io(fmt::format("{}: {}", persist_root_, last_os_error_text())));
      break;
    }
    const std::string name = item->d_name;
    // Temporary files, artifacts and names no registry would have made are not models.
    if (!check_model_name(name) || !is_directory(persist_root_ + "/" + name)) continue;
    auto versions = read_index(name);
    // One unreadable index fails the whole load instead of being skipped.
    if (!versions) return std::unexpected(versions.error());
    if (!*versions) continue;  // a directory without an index
    auto e = std::make_shared<ModelEntry>();
    e->next_patch = next_patch_after(**versions);
    e->versions = std::move(**versions);
    models_.emplace(name, std::move(e));
  }
  return {};
}

// The shared lock serves the common case of a known model. Between the two locks another thread
// may have added the same name, hence the check on slot. Unknown names get an empty entry, which
// list_models leaves out.
std::shared_ptr<ModelRegistry::ModelEntry> ModelRegistry::entry(const std::string& name) {
  {
    std::shared_lock lock(models_mutex_);
    if (auto it = models_.find(name); it != models_.end()) return it->second;
  }
  std::unique_lock lock(models_mutex_);
  auto& slot = models_[name];
  if (!slot) slot = std::make_shared<ModelEntry>();
  return slot;
}

std::expected<void, RegistryError> ModelRegistry::refresh(ModelEntry& e, const std::string& name) {
  // The index is only ever replaced whole, so reading it needs no lock across processes.
  auto disk = read_index(name);
  if (!disk) return std::unexpected(disk.error());
  // The index on disk takes precedence, and versions known only here are appended.
  e.versions = merged(std::move(*disk), e.versions);
  raise_to(e.next_patch, next_patch_after(e.versions));
  return {};
}

// One change to a model, made against its index as it is on disk: under the model's mutex and
// flock on its directory, the index is read again and merged with what is known here, the
// change is applied, and the index is replaced atomically. A change that is refused leaves the
// index alone. A registration stays known here even when the index cannot be written.
template <class Change>
std::expected<void, RegistryError> ModelRegistry::update(ModelEntry& e, const std::string& name, bool registering,
                                                         Change&& change) {
  const std::string dir = persist_root_ + "/" + name;
  // When a registration fails before the index is written, the version is still added to the
  // in-memory list so this registry keeps it, and persist_index can write it later.
  const auto keep_here = [&](RegistryError error) -> std::expected<void, RegistryError> {
    if (registering) (void)change(e.versions);
    return std::unexpected(std::move(error));
  };
  // Nothing here and no directory there: the model is unknown, and nothing is created for it.
  const bool creating = registering || !e.versions.empty();
  if (creating) {
    if (auto made = make_directories(dir); !made) return keep_here(RegistryError::io(os_error_text(made.error())));
  }
  auto lock = DirectoryLock::acquire(dir);
  if (!lock) {
    // When the model is unknown both here and on disk, the change runs on an empty list, so a
    // transition reports that the model is not found without creating a directory.
    if (lock.error() == ENOENT && !creating) {
      std::vector<ModelVersion> none;
      return change(none);
    }
    return keep_here(RegistryError::io(os_error_text(lock.error())));
  }
  auto disk = read_index(name);
  if (!disk) return keep_here(disk.error());
  std::vector<ModelVersion> next = merged(std::move(*disk), e.versions);
  // A refused change still leaves the entry holding the merged disk state, but the index file is
  // not rewritten.
  if (auto changed = change(next); !changed) {
    e.versions = std::move(next);
    return changed;
  }
  // The text is serialized before next is moved into the entry.
  const std::string text = index_text(next);
  e.versions = std::move(next);
  raise_to(e.next_patch, next_patch_after(e.versions));
  // If the write fails, the entry already holds the change, so memory and disk differ until a
  // later update succeeds.
  if (auto written = write_file_atomically(index_path(name), text); !written)
    return std::unexpected(RegistryError::io(written.error().message));
  return {};
}

std::expected<SemVer, RegistryError> ModelRegistry::next_version(const std::string& name) {
  if (auto ok = check_model_name(name); !ok) return std::unexpected(ok.error());
  // fetch_add gives each concurrent caller a distinct n without the entry mutex. Numbers that fail
  // reservation are skipped, never handed out again.
  const uint64_t n = entry(name)->next_patch.fetch_add(1);
  // Past the largest patch a number would wrap to one already handed out.
  if (n > kLargestPatch) return std::unexpected(RegistryError::invalid_version(fmt::format("1.0.{}", n)));
  return SemVer{1, 0, static_cast<uint32_t>(n)};
}

std::expected<ModelVersion, RegistryError> ModelRegistry::register_(const std::string& name, const std::string& artifact_path,
                                                                    const std::string& description) {
  if (auto ok = check_model_name(name); !ok) return std::unexpected(ok.error());
  if (artifact_path.find('\0') != std::string::npos) return std::unexpected(RegistryError::storage("embedded null byte"));
  const auto e = entry(name);
  {
    // Numbers continue from the index as it is now, which other registries may have extended.
    std::lock_guard lock(e->mutex);
    // The lock covers only the refresh; it is released so that a long upload does not block other
    // changes to the model.
    if (auto fresh = refresh(*e, name); !fresh) return std::unexpected(fresh.error());
  }
  SemVer version;
  std::string key;
  // Each taken key uses up one number. For example, with 1.0.0 to 1.0.2 indexed and 1.0.3 reserved
  // elsewhere, reserve returns false and 1.0.4 is tried next.
  for (;;) {
    auto next = next_version(name);
    if (!next) return std::unexpected(next.error());
    key = artifact_key(name, *next);
    // Taken when another registry (or a crashed earlier run) got there first: try the next one.
    auto reserved = storage_->reserve(key);
    if (!reserved) return std::unexpected(reserved.error());
    if (*reserved) {
      version = *next;
      break;
    }
  }
  // The registration time comes from the injected clock, so tests can fix it.
  ModelMetadata metadata = ModelMetadata::made_at(wall_time_of(clock_()));
  metadata.description = description;
  // A failed upload returns before anything is recorded in memory or on disk.
  auto uploaded = storage_->upload(artifact_path, key);
  if (!uploaded) return std::unexpected(uploaded.error());
  ModelVersion registered{
      .name = name,
      .version = version,
      .stage = ModelStage::Staging,
      .metadata = std::move(metadata),
      .signature = std::nullopt,
      .storage_uri = uploaded->uri,
      .artifact_size_bytes = uploaded->size_bytes,
      .artifact_hash = uploaded->sha256,
  };
  // The mutex is taken again for the recording step, after the upload has finished.
  std::lock_guard lock(e->mutex);
  auto done = update(*e, name, true, [&](std::vector<ModelVersion>& versions) -> std::expected<void, RegistryError> {
    // Only when the index records a version whose storage directory was removed since it was
    // read above: recording the number twice would leave an index that no longer reads.
    if (find_version(versions, version))
      return std::unexpected(RegistryError::storage(
          fmt::format("version {} of the model {} is recorded already; its stored artifact was removed",
                      version.to_string(), quoted(name))));
    versions.push_back(registered);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return registered;
}

std::expected<ModelVersion, RegistryError> ModelRegistry::promote_to_production(const std::string& name, SemVer version) {
  return transition_stage(name, version, ModelStage::Production);
}

std::expected<ModelVersion, RegistryError> ModelRegistry::transition_stage(const std::string& name, SemVer version,
                                                                           ModelStage target) {
  if (auto ok = check_model_name(name); !ok) return std::unexpected(ok.error());
  const auto e = entry(name);
  ModelVersion result;
  std::lock_guard lock(e->mutex);
  // registering is false, so a model that is unknown everywhere gets no directory.
  auto done = update(*e, name, false, [&](std::vector<ModelVersion>& versions) -> std::expected<void, RegistryError> {
    if (versions.empty()) return std::unexpected(RegistryError::model_not_found(name));
    ModelVersion* chosen = find_version(versions, version);
    if (!chosen) return std::unexpected(RegistryError::version_not_found(name, version.to_string()));
    if (!transition_allowed(chosen->stage, target)) return std::unexpected(RegistryError::invalid_transition(chosen->stage, target));
    // Other production versions are archived before the chosen one is set, which keeps at most one
    // version in production.
    if (target == ModelStage::Production)
      for (ModelVersion& other : versions)
        if (&other != chosen && other.stage == ModelStage::Production) other.stage = ModelStage::Archived;
    chosen->stage = target;
    // The copy is taken inside the change because update then moves the list into the entry.
    result = *chosen;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

// This neither creates an entry nor reads the disk, so it shows only what this registry holds.
std::expected<std::vector<ModelVersion>, RegistryError> ModelRegistry::versions(const std::string& name) const {
  if (auto ok = check_model_name(name); !ok) return std::unexpected(ok.error());
  std::shared_ptr<ModelEntry> e;
  {
    std::shared_lock lock(models_mutex_);
    if (auto it = models_.find(name); it != models_.end()) e = it->second;
  }
  if (!e) return std::vector<ModelVersion>{};
  std::lock_guard lock(e->mutex);
  return e->versions;
}

std::expected<std::vector<ModelVersion>, RegistryError> ModelRegistry::current_versions(const std::string& name) {
  if (auto ok = check_model_name(name); !ok) return std::unexpected(ok.error());
  // entry creates an empty entry for a new name, and refresh then fills it from disk if an index
  // exists.
  const auto e = entry(name);
  std::lock_guard lock(e->mutex);
  if (auto fresh = refresh(*e, name); !fresh) return std::unexpected(fresh.error());
  return e->versions;
}

std::expected<ModelVersion, RegistryError> ModelRegistry::get_production(const std::string& name) {
  auto all = current_versions(name);
  if (!all) return std::unexpected(all.error());
  if (all->empty()) return std::unexpected(RegistryError::model_not_found(name));
  // Versions are in registration order, so the first production version found is returned.
  for (const ModelVersion& v : *all)
    if (v.stage == ModelStage::Production) return v;
  return std::unexpected(RegistryError::no_production_version(name));
}

std::expected<bool, RegistryError> ModelRegistry::verify(const std::string& name, SemVer version) {
  auto all = current_versions(name);
  if (!all) return std::unexpected(all.error());
  if (all->empty()) return std::unexpected(RegistryError::model_not_found(name));
  const ModelVersion* v = find_version(*all, version);
  if (!v) return std::unexpected(RegistryError::version_not_found(name, version.to_string()));
  // The recorded storage_uri is used as the key to re-read the artifact; size and hash must both
  // match for true.
  auto stored = storage_->digest(v->storage_uri);
  if (!stored) return std::unexpected(stored.error());
  return stored->sha256 == v->artifact_hash && stored->size_bytes == v->artifact_size_bytes;
}

// Names and entries are copied under the map lock, and each entry mutex is then taken with the map
// lock released. The names come out ascending because the map is ordered.
std::vector<std::string> ModelRegistry::list_models() const {
  std::vector<std::shared_ptr<ModelEntry>> entries;
  std::vector<std::string> names;
  {
    std::shared_lock lock(models_mutex_);
    for (const auto& [name, e] : models_) {
      names.push_back(name);
      entries.push_back(e);
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i) {
    std::lock_guard lock(entries[i]->mutex);
    if (!entries[i]->versions.empty()) out.push_back(std::move(names[i]));
  }
  return out;
}

std::expected<void, RegistryError> ModelRegistry::persist_index(const std::string& name) {
  if (auto ok = check_model_name(name); !ok) return std::unexpected(ok.error());
  const auto e = entry(name);
  std::lock_guard lock(e->mutex);
  // A model with no versions known here has nothing written and no directory created.
  if (e->versions.empty()) return {};
  // The no-op change with registering set makes the directory if needed and rewrites the index
  // from the merge of disk and memory.
  return update(*e, name, true, [](std::vector<ModelVersion>&) -> std::expected<void, RegistryError> { return {}; });
}

}  // namespace vesk::registry
