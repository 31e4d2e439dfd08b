#pragma once
// The registry's records and their JSON encoding, which is the content of the per-model index
// files ("registry.json"): one description per record drives both the writer and the reader.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/keyed_list.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/wall_time.hpp"
#include "registry/error.hpp"
#include "registry/signature.hpp"

namespace vesk::registry {

struct SemVer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  // "1.0.3", "+1.0.3" and "01.002.3" read; anything but three unsigned 32-bit decimal numbers
  // separated by "." is InvalidVersion carrying the whole input.
  static std::expected<SemVer, RegistryError> parse(std::string_view text);
  std::string to_string() const;  // "1.0.3"
  bool operator==(const SemVer&) const = default;
};

// An instant as the index writes it: whole seconds and nanoseconds since the Unix epoch. Times
// before the epoch are clamped to it when taken, so every instant can be written.
struct SystemTime {
  uint64_t secs_since_epoch = 0;
  uint32_t nanos_since_epoch = 0;  // below 1000000000; the reader refuses more

  static SystemTime from(WallTime t) { return {t.secs, t.nanos}; }
  bool operator==(const SystemTime&) const = default;
};

// Figures of a version. A non-finite figure is written as null and read back as NaN.
struct Metrics : json::KeyedList<double> {};

struct ModelMetadata {
  std::string description;
  json::KeyedList<json::Value> hyperparameters;
  Metrics metrics;
  std::optional<std::string> dataset_hash;
  std::optional<std::string> git_commit;
  std::optional<double> training_duration_secs;
  SystemTime created_at;
  std::optional<std::string> author;
  json::KeyedList<std::string> tags;

  // The defaults of a new version: everything empty or absent, created now.
  static ModelMetadata made_at(WallTime now);
  bool operator==(const ModelMetadata&) const = default;
};

struct ModelVersion {
  std::string name;
  SemVer version;
  ModelStage stage = ModelStage::Staging;
  ModelMetadata metadata;
  std::optional<ModelSignature> signature;
  std::string storage_uri;  // the artifact's storage key
  uint64_t artifact_size_bytes = 0;
  std::string artifact_hash;  // SHA-256, 64 lower-case hexadecimal characters
  bool operator==(const ModelVersion&) const = default;
};

struct UploadResult {
  std::string uri;     // the storage key
  std::string sha256;  // lower-case hexadecimal
  uint64_t size_bytes = 0;
  bool operator==(const UploadResult&) const = default;
};

struct StorageObject {
  std::string key;
  SystemTime last_modified;
  uint64_t size_bytes = 0;
};

// The index of one model: its versions in registration order, pretty-printed, no final newline.
std::string index_text(const std::vector<ModelVersion>& versions);
// Reads back exactly what index_text writes (null figures as NaN, null optionals as absent);
// the reader's message on failure. Versions must be distinct; names are checked by the caller.
json::Read<std::vector<ModelVersion>> read_index_text(std::string_view text);

}  // namespace vesk::registry

namespace vesk::json {

template <>
struct EnumNames<registry::ModelStage> {
  static constexpr std::array<std::string_view, 4> names = {"staging", "production", "archived", "rolled_back"};
};

template <>
struct Describe<registry::SemVer> {
  using R = registry::SemVer;
  static constexpr std::string_view expecting = "struct SemVer";
  static constexpr auto fields = std::tuple{
      required<&R::major>("major"),
      required<&R::minor>("minor"),
      required<&R::patch>("patch"),
  };
};

template <>
struct Describe<registry::SystemTime> {
  using R = registry::SystemTime;
  static constexpr std::string_view expecting = "struct SystemTime";
  static constexpr auto fields = std::tuple{
      required<&R::secs_since_epoch>("secs_since_epoch"),
      required<&R::nanos_since_epoch>("nanos_since_epoch"),
  };
  static std::optional<std::string> after_read(R& t) {
    if (t.nanos_since_epoch >= 1'000'000'000)
      return fmt::format("nanos_since_epoch must be below 1000000000, got {}", t.nanos_since_epoch);
    return std::nullopt;
  }
};

template <>
struct Decoder<registry::Metrics> {
  static Read<registry::Metrics> decode(Reader& r);
};
template <>
struct Encoder<registry::Metrics> {
  static void encode(Writer& w, const registry::Metrics& metrics) {
    Encoder<KeyedList<double>>::encode(w, metrics);
  }
};

template <>
struct Describe<registry::ModelMetadata> {
  using R = registry::ModelMetadata;
  static constexpr std::string_view expecting = "struct ModelMetadata";
  static constexpr auto fields = std::tuple{
      required<&R::description>("description"),
      required<&R::hyperparameters>("hyperparameters"),
      required<&R::metrics>("metrics"),
      required<&R::dataset_hash>("dataset_hash"),
      required<&R::git_commit>("git_commit"),
      required<&R::training_duration_secs>("training_duration_secs"),
      required<&R::created_at>("created_at"),
      required<&R::author>("author"),
      required<&R::tags>("tags"),
  };
};

template <>
struct Describe<registry::ModelVersion> {
  using R = registry::ModelVersion;
  static constexpr std::string_view expecting = "struct ModelVersion";
  static constexpr auto fields = std::tuple{
      required<&R::name>("name"),
      required<&R::version>("version"),
      required<&R::stage>("stage"),
      required<&R::metadata>("metadata"),
      required<&R::signature>("signature"),
      required<&R::storage_uri>("storage_uri"),
      required<&R::artifact_size_bytes>("artifact_size_bytes"),
      required<&R::artifact_hash>("artifact_hash"),
  };
  static std::optional<std::string> after_read(R& v);
};

}  // namespace vesk::json
