/*
 * Text forms of TrackerError: display prefixes the text with a readable kind, and diagnostic wraps
 * the quoted text in the kind's name.
 */
#include "tracker/error.hpp"

#include <fmt/format.h>

#include "core/quote.hpp"

namespace vesk::tracker {

std::string_view kind_name(TrackerError::Kind kind) {
  switch (kind) {
    case TrackerError::Kind::Io: return "Io";
    case TrackerError::Kind::Serialization: return "Serialization";
  }
  // Reached only for a value outside both enumerators.
  return "Io";
}

std::string TrackerError::display() const {
  return fmt::format("{}: {}", kind == Kind::Io ? "I/O error" : "serialization error", text);
}

std::string TrackerError::diagnostic() const { return fmt::format("{}({})", kind_name(kind), quoted(text)); }

}  // namespace vesk::tracker
