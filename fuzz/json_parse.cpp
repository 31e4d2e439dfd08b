// Any text through the plain JSON reader: it fails with a message that points inside the text,
// or it reads a value that writes back to text reading to the same value, in a fixed form.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "core/json/reader.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(text);

  // Skipping a value accepts the same texts, except that it does not read numbers too large
  // for a double.
  json::Reader skipper(text);
  auto skipped = skipper.skip_value();
  if (skipped) skipped = skipper.finish();
  if (!skipped) fuzz::check_text_error(skipped.error(), text);
  if (value && !skipped) fuzz::fail("parse accepts what skip refuses: " + skipped.error().message(), text);
  if (!value && skipped && value.error().description != "number out of range")
    fuzz::fail("skip accepts what parse refuses: " + value.error().message(), text);

  if (!value) {
    fuzz::check_text_error(value.error(), text);
    return 0;
  }
  const std::string written = json::to_text(*value);
  const auto again = json::parse(written);
  if (!again) fuzz::fail("written value does not read: " + again.error().message() + " in " + written, text);
  if (!(*again == *value)) fuzz::fail("written value reads differently: " + written, text);
  if (json::to_text(*again) != written) fuzz::fail("writing is not stable: " + written, text);
  if (json::to_json(*value) != written) fuzz::fail("to_json and to_text differ: " + written, text);
  return 0;
}
