#pragma once
// The artifact store on local disk: the object under key k is the file base_dir/k.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "registry/storage.hpp"

namespace vesk::registry {

class LocalStorage final : public StorageBackendTrait {
 public:
  // Creates `base_dir` and its missing parents (Io on failure). A relative `base_dir` is
  // resolved against the working directory now, so later changes of directory move nothing.
  static std::expected<std::shared_ptr<LocalStorage>, RegistryError> create(const std::string& base_dir);

  // As the caller gave it.
  const std::string& base_dir() const { return base_dir_; }
  // Absolute, for file work.
  const std::string& root() const { return root_; }
  // The file of a key: root joined with the key (an absolute key replaces the root).
  std::string path_of(const std::string& key) const;

  // One pass over the source: each chunk is hashed and written to a temporary file beside the
  // destination, which is flushed to disk and renamed over it, so size and digest describe the
  // bytes stored, a crash leaves the old object or the new one, and memory stays flat. Only a
  // regular file is accepted (a FIFO or a device is refused before anything is read).
  std::expected<UploadResult, RegistryError> upload(const std::string& local_path, const std::string& key) override;
  std::expected<void, RegistryError> download(const std::string& key, const std::string& local_path) override;
  std::expected<std::vector<StorageObject>, RegistryError> list(const std::string& prefix) override;
  std::expected<void, RegistryError> delete_(const std::string& key) override;
  bool exists(const std::string& key) override;
  // Creates the key's directory exclusively (its parents as needed): the first to create it
  // holds the key.
  std::expected<bool, RegistryError> reserve(const std::string& key) override;
  std::expected<UploadResult, RegistryError> digest(const std::string& key) override;

 private:
  LocalStorage(std::string base_dir, std::string root) : base_dir_(std::move(base_dir)), root_(std::move(root)) {}

  const std::string base_dir_;
  const std::string root_;
};

}  // namespace vesk::registry
