// Any text through the TOML source: a refusal says where; a document that reads becomes a JSON
// value whose text reads back (non-finite floats written as null).
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "core/toml/toml_source.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = toml_source::from_toml<json::Value>(text);
  if (!value) {
    if (value.error().message().find(" at line ") == std::string::npos)
      fuzz::fail("TOML syntax error without a place: " + value.error().message(), text);
    return 0;
  }
  const std::string written = json::to_text(*value);
  if (!json::parse(written)) fuzz::fail("TOML document as JSON does not parse: " + written, text);
  return 0;
}
