#pragma once
// The errors of the distributed-training subsystem. Reading and validating a configuration
// produce Toml, Io and Validation; the other kinds are kept for the rest of the training stack.
#include <string>
#include <string_view>

namespace vesk::distributed {

struct DistributedError {
  enum class Kind { Config, Validation, Toml, Io, Serialization, Cluster, Algorithm, Checkpoint, ParamServer };

  Kind kind;
  std::string text;

  static DistributedError validation(std::string t) { return {Kind::Validation, std::move(t)}; }
  static DistributedError toml(std::string t) { return {Kind::Toml, std::move(t)}; }
  static DistributedError io(std::string t) { return {Kind::Io, std::move(t)}; }

  std::string display() const;     // "validation error: num_workers must be > 0"
  std::string diagnostic() const;  // Validation("num_workers must be > 0")
  bool operator==(const DistributedError&) const = default;
};

std::string_view kind_name(DistributedError::Kind kind);  // "Validation", "Io", ...

}  // namespace vesk::distributed
