// Any text through the HPOConfig and SearchSpaceDef readers. Inside a whole configuration every
// refusal points inside the text, even one found in a kind chosen by its tag; a configuration
// that reads writes back to text that reads to the same configuration.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "hpo/config.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Compared with object keys sorted: a JSON value keeps its keys sorted, so the search space read
  // from one lists its parameters in that order rather than the text's.
  fuzz::check_record<hpo::HPOConfig>(text, [](const hpo::HPOConfig& v) { return json::to_text(*json::parse(json::to_json(v))); });
  // A lone kind has no enclosing container to place errors found after its tag.
  if (const auto def = json::from_text<hpo::SearchSpaceDef>(text)) {
    const std::string encoded = json::to_json(*def);
    const auto again = json::from_text<hpo::SearchSpaceDef>(encoded);
    if (!again || json::to_json(*again) != encoded) fuzz::fail("search space does not round-trip: " + encoded, text);
  }
  return 0;
}
