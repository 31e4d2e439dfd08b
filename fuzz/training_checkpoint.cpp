// Any text through the TrainingCheckpoint reader, whose byte arrays take a fast path for compact
// text: a refusal points inside the text; a checkpoint that reads writes back (by the direct
// writer) to text that reads to the same checkpoint, and equals the table encoder's text.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "distributed/checkpoint.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::check_record<distributed::TrainingCheckpoint>(text, [&](const distributed::TrainingCheckpoint& v) {
    std::string direct = distributed::to_json(v);
    if (direct != json::to_json(v)) fuzz::fail("direct writer differs from the table encoder: " + direct, text);
    return direct;
  });
  return 0;
}
