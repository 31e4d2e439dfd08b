// Any text through the walk-forward configuration reader, then, for a configuration that
// validates, through the splitter on series short enough to split quickly.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "walk_forward/config.hpp"
#include "walk_forward/split.hpp"

using namespace vesk;
using walk_forward::WalkForwardConfig;
using walk_forward::WindowType;

namespace {

// The configuration has no writer of its own: keys and variant names as the reader takes them.
std::string encode(const WalkForwardConfig& c) {
  // Writes the same keys the reader takes, so check_record can round-trip a configuration; any
  // window type other than Rolling is written as "expanding".
  json::Writer w;
  w.begin_object();
  json::member(w, "train_size", c.train_size);
  json::member(w, "validation_size", c.validation_size);
  json::member(w, "test_size", c.test_size);
  json::member(w, "step_size", c.step_size);
  w.key("window_type").string(c.window_type == WindowType::Rolling ? "rolling" : "expanding");
  json::member(w, "purge_gap", c.purge_gap);
  json::member(w, "embargo_pct", c.embargo_pct);
  w.end_object();
  return w.take();
}

// A zero step must leave the splitter refusing and returning no folds whatever validate says; a
// non-zero step must never be refused, and only a configuration that validates is split.
void check_split(const WalkForwardConfig& c, std::string_view text) {
  const walk_forward::TimeSeriesSplitter splitter(c);
  const auto valid = c.validate();
  if (c.step_size == 0) {
    if (!splitter.split(1000).empty() || !splitter.refusal()) vesk::fuzz::fail("a zero step splits", text);
    return;
  }
  if (splitter.refusal()) vesk::fuzz::fail("a non-zero step is refused", text);
  if (!valid) return;
  // Empty, single-point and two longer series. Test starts advance by step_size and each test ends
  // within n, so folds number at most n / step_size + 1: with step 100 and n 257, at most 3.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{257}, uint64_t{4096}}) {
    const auto folds = splitter.split(n);
    if (folds.size() > n / c.step_size + 1) vesk::fuzz::fail("more folds than steps fit", text);
    for (size_t k = 0; k < folds.size(); ++k) {
      const auto& f = folds[k];
      // Fold ids count up from 0, validation starts where training ends, the ranges follow one
      // another inside n, the test range is exactly test_size long and successive test starts lie
      // step_size apart.
      const bool ordered = f.fold_id == k && f.train_start <= f.train_end && f.train_end == f.validation_start &&
                           f.validation_start <= f.validation_end && f.validation_end <= f.test_start &&
                           f.test_start <= f.test_end && f.test_end <= n &&
                           f.test_end - f.test_start == c.test_size &&
                           (k == 0 || f.test_start - folds[k - 1].test_start == c.step_size);
      if (!ordered) vesk::fuzz::fail(fmt::format("fold {} of {} is out of order", k, n), text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::check_record<WalkForwardConfig>(text, encode);
  if (const auto config = json::from_text<WalkForwardConfig>(text)) check_split(*config, text);
  return 0;
}
