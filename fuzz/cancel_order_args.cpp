// Any text through the CancelOrderArgs reader: a refusal points inside the text; a record that
// reads writes back to text that reads to the same record.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "trading/types_json.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::check_record<trading::CancelOrderArgs>(text, [](const trading::CancelOrderArgs& v) { return json::to_json(v); });
  return 0;
}
