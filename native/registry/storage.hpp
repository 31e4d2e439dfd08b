#pragma once
// Where artifacts live: a store of files under string keys ("fraud/1.0.3/model.bin").
// Operations run to completion on the calling thread and never throw.
#include <expected>
#include <string>
#include <vector>

#include "registry/error.hpp"
#include "registry/types.hpp"

namespace vesk::registry {

class StorageBackendTrait {
 public:
  virtual ~StorageBackendTrait() = default;

  // Stores the regular file at `local_path` under `key`, replacing what was there, and reports
  // the size and SHA-256 of the bytes stored.
  virtual std::expected<UploadResult, RegistryError> upload(const std::string& local_path, const std::string& key) = 0;
  // Copies the object under `key` to `local_path`; ArtifactNotFound when there is none.
  virtual std::expected<void, RegistryError> download(const std::string& key, const std::string& local_path) = 0;
  // Entries one level below `prefix`, each keyed `prefix` + entry name; none when it is absent.
  virtual std::expected<std::vector<StorageObject>, RegistryError> list(const std::string& prefix) = 0;
  // Removes the object under `key`; a missing object is an error. (`delete` is a keyword.)
  virtual std::expected<void, RegistryError> delete_(const std::string& key) = 0;
  virtual bool exists(const std::string& key) = 0;

  // Claims the place of `key` for one writer among all threads and processes sharing the
  // store: true when this caller now holds it, false when it was taken before.
  virtual std::expected<bool, RegistryError> reserve(const std::string& key) = 0;
  // SHA-256 (lower-case hexadecimal) and size of the stored object, read again from the store;
  // ArtifactNotFound when there is none.
  virtual std::expected<UploadResult, RegistryError> digest(const std::string& key) = 0;
};

}  // namespace vesk::registry
