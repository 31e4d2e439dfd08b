#pragma once
// The error of a tracker operation: a failed file or directory operation, or a record the JSON
// writer could not write.
#include <string>
#include <string_view>

namespace vesk::tracker {

struct TrackerError {
  enum class Kind { Io, Serialization };

  Kind kind;
  std::string text;  // Io: "<the system's text> (os error N)"; Serialization: the writer's text

  static TrackerError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static TrackerError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }

  std::string display() const;     // "I/O error: Permission denied (os error 13)"
  std::string diagnostic() const;  // Io("Permission denied (os error 13)")
  bool operator==(const TrackerError&) const = default;
};

std::string_view kind_name(TrackerError::Kind kind);  // "Io", "Serialization"

}  // namespace vesk::tracker
