// Any text through the DistributedConfig readers: as JSON (refusals point inside the text, a
// configuration round-trips), and as TOML, where a configuration that reads and validates writes
// back with to_toml to text that reads to the same configuration.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "check.hpp"
#include "distributed/config.hpp"

using namespace vesk;

namespace {

// hparams keep the order of their text, which a JSON value (keys in ascending order) does not
// have: compared with their keys sorted, so that text and value sources can be held equal.
std::string encode_sorted(distributed::DistributedConfig c) {
  std::vector<std::pair<std::string, json::Value>> entries(c.algorithm.hparams.begin(), c.algorithm.hparams.end());
  std::ranges::sort(entries, {}, &std::pair<std::string, json::Value>::first);
  c.algorithm.hparams = {};
  for (auto& [key, value] : entries) c.algorithm.hparams.insert_or_assign(key, std::move(value));
  return json::to_json(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::check_record<distributed::DistributedConfig>(text, encode_sorted);
  if (const auto config = distributed::from_toml(text)) {
    const auto written = distributed::to_toml(*config);
    if (!written) return 0;  // a null in hparams has no TOML form
    const auto again = distributed::from_toml(*written);
    if (!again) fuzz::fail("to_toml text does not read: " + again.error().diagnostic() + " in " + *written, text);
    if (json::to_json(*again) != json::to_json(*config)) fuzz::fail("to_toml does not round-trip: " + *written, text);
  }
  return 0;
}
