/*
 * Implements the registry records' helpers. It parses and prints versions, turns stage and
 * data-type values into their text, and writes and reads a model's index text. Reading the index
 * rejects a repeated version. The custom Metrics decoder accepts null as NaN, and a check run
 * after reading each ModelVersion enforces the artifact hash format.
 */
#include "registry/types.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace vesk::registry {
namespace {

// One piece of a version: an optional "+", then one or more ASCII digits, at most 2^32 - 1.
std::optional<uint32_t> version_number(std::string_view piece) {
  // The sign is dropped before the empty check, so a lone "+" is refused as empty.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so value never exceeds 4294967295 * 10 + 9 and cannot wrap;
    // "4294967296" is refused at its final digit.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// Both lookups rely on each enum value equalling its position in the matching names array.
std::string_view stage_text(ModelStage stage) { return json::EnumNames<ModelStage>::names[static_cast<size_t>(stage)]; }
std::string_view data_type_text(DataType type) { return json::EnumNames<DataType>::names[static_cast<size_t>(type)]; }

std::expected<SemVer, RegistryError> SemVer::parse(std::string_view text) {
  std::array<uint32_t, 3> numbers{};
  std::string_view rest = text;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const size_t dot = rest.find('.');
    // Traced for "1.0.3": piece "1" with rest "0.3", then "0" with rest "3", then the last piece
    // "3" with no dot; "1.0" fails at the second piece, where no dot is found yet it is not last.
    const bool last = i + 1 == numbers.size();
    // Three pieces exactly: a dot after the last one means a fourth.
    if (last != (dot == std::string_view::npos)) return std::unexpected(RegistryError::invalid_version(std::string(text)));
    // On the last piece dot is npos, so substr takes all of rest.
    const auto number = version_number(rest.substr(0, dot));
    if (!number) return std::unexpected(RegistryError::invalid_version(std::string(text)));
    numbers[i] = *number;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return SemVer{numbers[0], numbers[1], numbers[2]};
}

std::string SemVer::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

ModelMetadata ModelMetadata::made_at(WallTime now) {
  ModelMetadata m;
  // Only created_at is set; every other member keeps its default, empty or absent.
  m.created_at = SystemTime::from(now);
  return m;
}

std::string index_text(const std::vector<ModelVersion>& versions) {
  json::Writer w(json::Layout::Pretty);
  json::Encoder<std::vector<ModelVersion>>::encode(w, versions);
  return w.take();
}

json::Read<std::vector<ModelVersion>> read_index_text(std::string_view text) {
  auto versions = json::from_text<std::vector<ModelVersion>>(text);
  if (!versions) return versions;
  // Each version is compared with all earlier ones, so the message names the second occurrence.
  for (auto it = versions->begin(); it != versions->end(); ++it) {
    const auto same = [&](const ModelVersion& v) { return v.version == it->version; };
    if (std::any_of(versions->begin(), it, same))
      return std::unexpected(json::ReadError{fmt::format("duplicate version {}", it->version.to_string()), std::nullopt});
  }
  return versions;
}

}  // namespace vesk::registry

namespace vesk::json {

// A map of figures, as KeyedList<double> reads one, but with null read as NaN.
Read<registry::Metrics> Decoder<registry::Metrics>::decode(Reader& r) {
  // Peeking first tells end of input apart from a value that is not a map before the map is
  // opened.
  const auto c = r.peek();
  if (!c) return std::unexpected(r.error_ahead("EOF while parsing a value"));
  if (*c != '{') return std::unexpected(r.invalid_type("a map").error());
  if (auto b = r.begin(); !b) return std::unexpected(b.error());
  registry::Metrics metrics;
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto colon = r.colon(); !colon) return std::unexpected(colon.error());
    // A null figure is consumed here and never reaches read_f64.
    auto is_null = r.take_null();
    if (!is_null) return std::unexpected(is_null.error());
    double figure = std::numeric_limits<double>::quiet_NaN();
    if (!*is_null) {
      auto v = r.read_f64();
      if (!v) return std::unexpected(r.settle(std::move(v.error()), '}'));
      figure = *v;
    }
    // A repeated key is passed to insert_or_assign and not refused here.
    metrics.insert_or_assign(std::move(**key), figure);
  }
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  return metrics;
}

std::optional<std::string> Describe<registry::ModelVersion>::after_read(registry::ModelVersion& v) {
  // Exactly 64 characters of 0-9 and a-f; an upper-case digit such as 'A' fails.
  const bool hex = v.artifact_hash.size() == 64 && std::all_of(v.artifact_hash.begin(), v.artifact_hash.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return "artifact_hash must be 64 lower-case hexadecimal characters";
  return std::nullopt;
}

}  // namespace vesk::json
