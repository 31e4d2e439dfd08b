// Any text through the ReplaceOrderArgs reader: a refusal points inside the text; a record that
// reads writes back to text that reads to the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "trading/types_json.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::check_record<trading::ReplaceOrderArgs>(text, [](const trading::ReplaceOrderArgs& v) { return json::to_json(v); });
  // Amounts that reach a backend are usable.
  if (const auto v = json::from_text<trading::ReplaceOrderArgs>(text)) {
    const auto usable = [](double x) { return std::isfinite(x) && x > 0.0; };
    if (!usable(v->new_req.quantity) || (v->new_req.price && !usable(*v->new_req.price)))
      fuzz::fail("an unusable amount was read", text);
  }
  return 0;
}
