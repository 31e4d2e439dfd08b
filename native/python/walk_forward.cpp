// Python face of walk-forward validation: _native.walk_forward.
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "binding/array.hpp"
#include "binding/class.hpp"
#include "binding/config_text.hpp"
#include "binding/dict_source.hpp"
#include "binding/unknown_keys.hpp"
#include "modules.hpp"
#include "walk_forward/cpcv.hpp"
#include "walk_forward/evaluation.hpp"
#include "walk_forward/purge.hpp"
#include "walk_forward/sharpe_stats.hpp"
#include "walk_forward/split.hpp"

namespace vesk::py {
namespace {

using namespace vesk::walk_forward;

// A runner keeps one validated configuration and never changes it.
struct Runner {
  // Validated in construct_runner before any Runner exists. split reads it, and nothing writes it
  // afterwards.
  WalkForwardConfig config;
};

Runner construct_runner(const Args& a) {
  // config_json_text turns the first argument into JSON text, which read_config then parses.
  const std::string text = config_json_text(a[0]);
  std::vector<json::IgnoredKey> ignored;
  // Keys read_config does not know are collected in ignored rather than refused.
  const auto parsed = read_config(text, ignored);
  if (!parsed) raise_value_error("invalid config: " + parsed.error().message());
  // Unknown keys are warned about only once parsing has succeeded, and before validation, so a
  // config that then fails validation has still warned.
  warn_unknown_keys("WalkForwardRunner", ignored);
  // The validation error text becomes the ValueError message, with no prefix.
  if (const auto valid = parsed->validate(); !valid) raise_value_error(valid.error());
  return Runner{*parsed};
}

std::string runner_repr(const Runner& r) {
  const WalkForwardConfig& c = r.config;
  return fmt::format("WalkForwardRunner(train={}, test={}, step={}, type={})", c.train_size, c.test_size, c.step_size,
                     window_type_label(c.window_type));
}

Ref split(const Runner& r, const Args& a) {
  static const Key fold_id("fold_id"), train_start("train_start"), train_end("train_end"),
      validation_start("validation_start"), validation_end("validation_end"), test_start("test_start"),
      test_end("test_end");
  // A splitter is built per call from the stored config, so one runner can split series of
  // different lengths.
  const auto folds = TimeSeriesSplitter(r.config).split(to_u64(a[0]));
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(folds.size())));
  for (size_t i = 0; i < folds.size(); ++i) {
    const FoldSplit& f = folds[i];
    Ref fold = DictBuilder()
                   .set(fold_id, py_int(f.fold_id))
                   .set(train_start, py_int(f.train_start))
                   .set(train_end, py_int(f.train_end))
                   .set(validation_start, py_int(f.validation_start))
                   .set(validation_end, py_int(f.validation_end))
                   .set(test_start, py_int(f.test_start))
                   .set(test_end, py_int(f.test_end))
                   .done();
    // Each dict carries seven int entries. PyList_SET_ITEM takes over the reference, hence
    // release().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), fold.release());
  }
  return list;
}

PyObject* runner_class() {
  return class_object<Runner>([] {
    return ClassDef<Runner>{
        .doc = "WalkForwardRunner(config)\n--\n\n"
               "Walk-forward runner: validates a configuration dict once, then splits series of any length "
               "(native type exposed through the binding layer).",
        .construct = construct_runner,
        .methods = {method<&split>("split($self, n_samples)\n--\n\n分割 n_samples 个数据点")},
        .repr = runner_repr,
    };
  });
}

// Every value of a fold dict must convert to float, including keys that are not used. Each
// value is converted once, from a snapshot of the items, so a conversion hook that changes the
// dict cannot pull a value out from under us.
FoldResult fold_from_dict(PyObject* item, const Path& at) {
  // Any non-dict item is refused, with an error pointing at its position in the sequence.
  if (!PyDict_Check(item))
    argument_error({item, at.text().c_str()}, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(item)->tp_name));
  Ref pairs = check_new(PyDict_Items(item));
  FoldResult fold;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    // Keys must be str; any other key type is refused even if its value would convert.
    if (!PyUnicode_Check(key))
      argument_error({key, at.text().c_str()}, fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(key)->tp_name));
    const std::string name = text_of(key).value_or("?");  // a lone surrogate names no field we know
    const double value = read_py<double>(PyTuple_GET_ITEM(pair, 1), at.field(name), {});
    // Only these four names are stored. A field absent from the dict keeps whatever FoldResult's
    // default initialisation gives it.
    if (name == "train_return") fold.train_return = value;
    else if (name == "test_return") fold.test_return = value;
    else if (name == "test_sharpe") fold.test_sharpe = value;
    else if (name == "test_max_drawdown") fold.test_max_drawdown = value;
  }
  return fold;
}

Ref py_aggregate_folds(const Args& a) {
  Ref items = sequence_items(a[0]);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // Root path for error messages, named after the argument. element(i) extends it for the i-th
  // fold, so errors point at the offending item.
  const Path root{nullptr, a[0].name};
  std::vector<FoldResult> folds;
  folds.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) folds.push_back(fold_from_dict(PySequence_Fast_GET_ITEM(items.get(), i), root.element(i)));
  // aggregate_folds sees the folds in the order the sequence gave them.
  const AggregateMetrics m = aggregate_folds(folds);
  return DictBuilder()
      .set("mean_oos_return", py_float(m.mean_oos_return))
      .set("std_oos_return", py_float(m.std_oos_return))
      .set("mean_oos_sharpe", py_float(m.mean_oos_sharpe))
      .set("std_oos_sharpe", py_float(m.std_oos_sharpe))
      .set("median_oos_return", py_float(m.median_oos_return))
      .set("worst_fold_return", py_float(m.worst_fold_return))
      .set("best_fold_return", py_float(m.best_fold_return))
      .set("pct_profitable_folds", py_float(m.pct_profitable_folds))
      .set("sharpe_of_sharpe", py_float(m.sharpe_of_sharpe))
      .set("return_autocorrelation", py_float(m.return_autocorrelation))
      .set("deflated_sharpe", py_float(m.deflated_sharpe))
      .set("probability_of_loss", py_float(m.probability_of_loss))
      .done();
}

Ref py_deflated_sharpe(const Args& a) {
  // The arguments are the observed Sharpe, the trial count and the Sharpe standard deviation, in
  // the registered signature's order.
  return py_float(deflated_sharpe_ratio(to_f64(a[0]), to_u64(a[1]), to_f64(a[2])));
}

IndexList index_list(Arg a) {
  const U64Items items(a);
  // The indices are copied into an IndexList, so the result does not depend on the U64Items, which
  // ends with this function.
  return IndexList(items.items().begin(), items.items().end());
}

Ref py_detect_leakage(const Args& a) {
  const LeakageReport report = detect_leakage(index_list(a[0]), index_list(a[1]), to_u64(a[2]));
  Ref pairs = check_new(PyList_New(static_cast<Py_ssize_t>(report.pairs.size())));
  for (size_t i = 0; i < report.pairs.size(); ++i)
    PyList_SET_ITEM(pairs.get(), static_cast<Py_ssize_t>(i),
                    py_tuple({py_int(report.pairs[i].first), py_int(report.pairs[i].second)}).release());
  // A 2-tuple: the leaked flag, then the report's index pairs as a list of 2-tuples.
  return py_tuple({py_bool(report.leaked), std::move(pairs)});
}

Ref py_purge_overlapping_labels(const Args& a) {
  // Returns the indices purge_overlapping_labels keeps, as a plain list of ints.
  return py_list(purge_overlapping_labels(index_list(a[0]), index_list(a[1]), to_u64(a[2])));
}

// embargo_pct is read as a float and n_total as an unsigned count before embargo_indices runs.
Ref py_embargo_indices(const Args& a) { return py_list(embargo_indices(index_list(a[0]), to_f64(a[1]), to_u64(a[2]))); }

// --- Sharpe ratio statistics as published: per observation, raw kurtosis ---

template <class T>
T checked(std::expected<T, std::string> r) {
  // An error string becomes ValueError; a value is moved out to the caller.
  if (!r) raise_value_error(r.error());
  return std::move(*r);
}

// From `returns` (any sequence or float buffer) or from the statistics given by keyword, never
// both. A function without an n_obs parameter passes none.
SharpeStats stats_from(Arg returns, Arg sharpe, std::optional<Arg> n_obs, Arg skew, Arg kurtosis) {
  // Each flag treats None as not given. skew and kurtosis have no None default, so they are
  // compared against 0.0 and 3.0 instead.
  const bool has_returns = !returns.is_none();
  const bool has_sharpe = !sharpe.is_none();
  const bool has_n = n_obs && !n_obs->is_none();
  if (has_returns) {
    // For example, returns with skew=0.0 is accepted because that equals the default, while
    // returns with skew=0.1 is refused.
    if (has_sharpe || has_n || to_f64(skew) != 0.0 || to_f64(kurtosis) != 3.0)
      raise_value_error("give either returns or their statistics (sharpe, n_obs, skew, kurtosis), not both");
    const F64Items items(returns);
    // The statistics are computed from the returns by sharpe_stats, and any error it gives becomes
    // a ValueError.
    return checked(sharpe_stats(items.items()));
  }
  if (!has_sharpe) raise_value_error("give returns, or sharpe with its statistics");
  // n_obs starts at 2 and stays there for a function without an n_obs parameter; otherwise the
  // value given overwrites it.
  SharpeStats s{.sharpe = to_f64(sharpe), .n_obs = 2, .skew = to_f64(skew), .kurtosis = to_f64(kurtosis)};
  if (n_obs) {
    // Where the function does take n_obs, leaving it None with sharpe given is refused.
    if (!has_n) raise_value_error("n_obs is needed with sharpe");
    s.n_obs = to_u64(*n_obs);
  }
  // Only statistics given by keyword pass through check_stats here.
  if (const auto ok = check_stats(s); !ok) raise_value_error(ok.error());
  return s;
}

Ref py_probabilistic_sharpe(const Args& a) {
  const SharpeStats s = stats_from(a[0], a[1], a[2], a[3], a[4]);
  // The benchmark is the sixth argument, read after the statistics are settled.
  return py_float(checked(probabilistic_sharpe(s, to_f64(a[5]))));
}

Ref py_expected_max_sharpe(const Args& a) { return py_float(checked(expected_max_sharpe(to_u64(a[0]), to_f64(a[1])))); }

Ref py_deflated_sharpe_ratio(const Args& a) {
  // n_trials and trials_std are checked before the statistics, so their absence is reported first.
  if (a[1].is_none()) raise_value_error("n_trials is needed: the number of trials the strategy was chosen from");
  if (a[2].is_none()) raise_value_error("trials_std is needed: the standard deviation of the trials' Sharpe ratios");
  const uint64_t n_trials = to_u64(a[1]);
  const double trials_std = to_f64(a[2]);
  const SharpeStats s = stats_from(a[0], a[3], a[4], a[5], a[6]);
  return py_float(checked(deflated_sharpe(s, n_trials, trials_std)));
}

Ref py_min_track_record_length(const Args& a) {
  // No n_obs is passed, so stats_from uses 2 when sharpe is given by keyword.
  const SharpeStats s = stats_from(a[0], a[1], std::nullopt, a[2], a[3]);
  return py_float(checked(min_track_record_length(s, to_f64(a[4]), to_f64(a[5]))));
}

// --- Purging by label end, combinatorial purged CV, PBO ---

Ref py_purge_by_label_end(const Args& a) {
  const U64Items train(a[0]);
  Ref blocks = sequence_items(a[1]);
  const Py_ssize_t n_blocks = PySequence_Fast_GET_SIZE(blocks.get());
  std::vector<std::unique_ptr<U64Items>> held;
  std::vector<std::span<const uint64_t>> spans;
  std::vector<std::string> names;
  // Reserved up front so the strings never move. Each Arg below keeps names.back().c_str(), which
  // a reallocation could invalidate.
  names.reserve(static_cast<size_t>(n_blocks));
  for (Py_ssize_t i = 0; i < n_blocks; ++i) {
    names.push_back(fmt::format("{}[{}]", a[1].name, i));
    // Each block's items sit behind a unique_ptr, so growing held does not move them and the spans
    // taken from them stay valid.
    held.push_back(std::make_unique<U64Items>(Arg{PySequence_Fast_GET_ITEM(blocks.get(), i), names.back().c_str()}));
    spans.push_back(held.back()->items());
  }
  LabelEnds ends;
  std::optional<U64Items> per_sample;
  // A sequence that also offers __index__ still takes the per-sample branch.
  if (PyIndex_Check(a[2].object) && !PySequence_Check(a[2].object)) {  // an int or a NumPy integer scalar
    ends.horizon = to_u64(a[2]);
  } else {
    // per_sample lives until the function returns, so the span stored in ends stays valid through
    // the purge.
    per_sample.emplace(a[2]);
    ends.per_sample = per_sample->items();
    ends.by_sample = true;
  }
  const uint64_t embargo = to_u64(a[3]);
  if (to_bool(a[4])) {  // straight into the NumPy array
    // Sized to the training set, the most indices the purge can keep. shrink_to then trims it to
    // the n actually written.
    NumpyIndexArray out(train.items().size());
    const size_t n = checked(purge_by_label_end_into(train.items(), spans, ends, embargo, out.items()));
    return out.shrink_to(n);
  }
  // Otherwise the kept indices come back as a Python list.
  return py_list(checked(purge_by_label_end(train.items(), spans, ends, embargo)));
}

struct Cpcv {
  CombinatorialPurgedCV cv;
};

Cpcv construct_cpcv(const Args& a) {
  // All four fields are read as unsigned ints; the class signature gives purge and embargo a
  // default of 0.
  const CpcvConfig config{.n_groups = to_u64(a[0]), .n_test_groups = to_u64(a[1]), .purge = to_u64(a[2]), .embargo = to_u64(a[3])};
  if (const auto ok = config.validate(); !ok) raise_value_error(ok.error());
  return Cpcv{CombinatorialPurgedCV(config)};
}

std::string cpcv_repr(const Cpcv& c) {
  const CpcvConfig& k = c.cv.config();
  return fmt::format("CombinatorialPurgedCV(n_groups={}, n_test_groups={}, purge={}, embargo={})", k.n_groups, k.n_test_groups,
                     k.purge, k.embargo);
}

uint64_t checked_samples(const Cpcv& c, Arg n) {
  const uint64_t n_samples = to_u64(n);
  // Every method taking n_samples checks it against the configuration here before splitting.
  if (const auto ok = c.cv.check_samples(n_samples); !ok) raise_value_error(ok.error());
  return n_samples;
}

Ref split_tuple(const CpcvSplit& s, bool as_numpy) {
  // One entry per test group, each an index list or array according to as_numpy.
  Ref tests = check_new(PyList_New(static_cast<Py_ssize_t>(s.test.size())));
  for (size_t j = 0; j < s.test.size(); ++j)
    PyList_SET_ITEM(tests.get(), static_cast<Py_ssize_t>(j), index_result(s.test[j], as_numpy).release());
  return py_tuple({index_result(s.train, as_numpy), std::move(tests)});
}

Ref cpcv_split(const Cpcv& c, const Args& a) {
  const uint64_t n_samples = checked_samples(c, a[0]);
  const bool as_numpy = to_bool(a[1]);
  // n_splits is C(n_groups, n_test_groups). For example, 6 groups with 2 test groups gives 15
  // splits, built in index order.
  const uint64_t n = c.cv.config().n_splits();
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(n)));
  for (uint64_t i = 0; i < n; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), split_tuple(c.cv.split(n_samples, i), as_numpy).release());
  return list;
}

Ref cpcv_split_at(const Cpcv& c, const Args& a) {
  const uint64_t n_samples = checked_samples(c, a[0]);
  const uint64_t index = to_u64(a[1]);
  // Valid indices run from 0 to n_splits - 1. With 15 splits, index 15 is refused.
  if (index >= c.cv.config().n_splits())
    raise_value_error(fmt::format("index ({}) must be < n_splits ({})", index, c.cv.config().n_splits()));
  return split_tuple(c.cv.split(n_samples, index), to_bool(a[2]));
}

Ref nested_ints(const std::vector<std::vector<uint64_t>>& rows) {
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  // Each row becomes its own list of ints inside the outer list.
  for (size_t i = 0; i < rows.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_list(rows[i]).release());
  return list;
}

Ref cpcv_test_groups(const Cpcv& c, const Args&) { return nested_ints(c.cv.combinations()); }
Ref cpcv_path_ids(const Cpcv& c, const Args&) { return nested_ints(c.cv.path_ids()); }
Ref cpcv_paths(const Cpcv& c, const Args&) { return nested_ints(c.cv.paths()); }

Ref cpcv_group_bounds(const Cpcv& c, const Args& a) {
  const uint64_t n_samples = checked_samples(c, a[0]);
  const uint64_t n = c.cv.config().n_groups;
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(n)));
  for (uint64_t g = 0; g < n; ++g) {
    // Each group gives its [start, end) pair as one tuple.
    const auto [s, e] = c.cv.group_bounds(n_samples, g);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(g), py_tuple({py_int(s), py_int(e)}).release());
  }
  return list;
}

Ref cpcv_n_groups(const Cpcv& c) { return py_int(c.cv.config().n_groups); }
Ref cpcv_n_test_groups(const Cpcv& c) { return py_int(c.cv.config().n_test_groups); }
Ref cpcv_purge(const Cpcv& c) { return py_int(c.cv.config().purge); }
Ref cpcv_embargo(const Cpcv& c) { return py_int(c.cv.config().embargo); }
Ref cpcv_n_splits(const Cpcv& c) { return py_int(c.cv.config().n_splits()); }
// C(n_groups - 1, n_test_groups - 1): for 6 groups and 2 test groups, that is 5 paths.
Ref cpcv_n_paths(const Cpcv& c) { return py_int(c.cv.config().n_paths()); }

PyObject* cpcv_class() {
  return class_object<Cpcv>([] {
    return ClassDef<Cpcv>{
        .doc = "CombinatorialPurgedCV(n_groups, n_test_groups, purge=0, embargo=0)\n--\n\n"
               "Combinatorial purged cross-validation: n_groups consecutive groups, every choice of n_test_groups "
               "of them tested once; training samples within `purge` observations of a test group (either side) "
               "and `embargo` more after it are dropped.",
        .construct = construct_cpcv,
        .methods = {method<&cpcv_split>("split($self, n_samples, *, as_numpy=False)\n--\n\n"
                                        "Every split as (train, [test indices of each test group])."),
                    method<&cpcv_split_at>("split_at($self, n_samples, index, *, as_numpy=False)\n--\n\n"
                                           "Split number `index` as (train, [test indices of each test group])."),
                    method<&cpcv_test_groups>("test_groups($self)\n--\n\nThe test groups of each split."),
                    method<&cpcv_path_ids>("path_ids($self)\n--\n\n"
                                           "For each split, the backtest path of each of its test groups."),
                    method<&cpcv_paths>("paths($self)\n--\n\n"
                                        "For each backtest path, the split that tests each group on it."),
                    method<&cpcv_group_bounds>("group_bounds($self, n_samples)\n--\n\n"
                                               "The [start, end) of every group for a series of n_samples.")},
        .properties = {property<&cpcv_n_groups>("n_groups", "Number of groups."),
                       property<&cpcv_n_test_groups>("n_test_groups", "Test groups per split."),
                       property<&cpcv_purge>("purge", "Purged observations on each side of a test group."),
                       property<&cpcv_embargo>("embargo", "Embargoed observations after a test group."),
                       property<&cpcv_n_splits>("n_splits", "Number of splits, C(n_groups, n_test_groups)."),
                       property<&cpcv_n_paths>("n_paths", "Number of backtest paths, C(n_groups - 1, n_test_groups - 1).")},
        .repr = cpcv_repr,
    };
  });
}

Ref py_probability_of_backtest_overfitting(const Args& a) {
  // to_f64_matrix reads the return matrix along with its row and column counts, which are passed
  // on unchanged.
  const F64Matrix m = to_f64_matrix(a[0]);
  const PboResult r = checked(probability_of_backtest_overfitting(m.values, m.rows, m.cols, to_u64(a[1])));
  // The logits follow the as_numpy flag, as a list or an array.
  return DictBuilder().set("pbo", py_float(r.pbo)).set("logits", float_result(r.logits, to_bool(a[2]))).done();
}

}  // namespace

void register_walk_forward_module(PyObject* module) {
  add_attribute(module, "WalkForwardRunner", Ref::borrow(runner_class()));
  add_function(module, function<&py_aggregate_folds>(
                           "py_aggregate_folds(folds)\n--\n\n便捷函数：聚合 fold 结果（接收 Python dict 列表）"));
  add_function(module, function<&py_deflated_sharpe>(
                           "py_deflated_sharpe(observed_sharpe, n_trials, sharpe_std)\n--\n\n便捷函数：Deflated Sharpe Ratio"));
  add_function(module, function<&py_detect_leakage>(
                           "py_detect_leakage(train_idx, test_idx, feature_lag)\n--\n\n便捷函数：泄漏检测"));
  add_function(module, function<&py_purge_overlapping_labels>(
                           "py_purge_overlapping_labels(train_idx, test_idx, label_horizon)\n--\n\n便捷函数：purge"));
  add_function(module, function<&py_embargo_indices>("py_embargo_indices(test_idx, embargo_pct, n_total)\n--\n\n便捷函数：embargo"));
  add_function(module, function<&py_probabilistic_sharpe>(
                           "py_probabilistic_sharpe(returns=None, *, sharpe=None, n_obs=None, skew=0.0, kurtosis=3.0, "
                           "benchmark=0.0)\n--\n\n"
                           "Probabilistic Sharpe ratio: P[true Sharpe > benchmark], from per-period returns or from their "
                           "non-annualised Sharpe ratio, count, skewness and raw kurtosis."));
  add_function(module, function<&py_expected_max_sharpe>(
                           "py_expected_max_sharpe(n_trials, trials_std)\n--\n\n"
                           "Expected maximum of n_trials independent Sharpe ratio estimates whose standard deviation "
                           "across trials is trials_std (0 for one trial)."));
  add_function(module, function<&py_deflated_sharpe_ratio>(
                           "py_deflated_sharpe_ratio(returns=None, n_trials=None, trials_std=None, *, sharpe=None, n_obs=None, "
                           "skew=0.0, kurtosis=3.0)\n--\n\n"
                           "Deflated Sharpe ratio: the probabilistic Sharpe ratio against the expected maximum of the "
                           "trials."));
  add_function(module, function<&py_min_track_record_length>(
                           "py_min_track_record_length(returns=None, *, sharpe=None, skew=0.0, kurtosis=3.0, "
                           "benchmark=0.0, confidence=0.95)\n--\n\n"
                           "Observations needed for the probabilistic Sharpe ratio to reach `confidence` (inf when the "
                           "Sharpe ratio does not beat the benchmark)."));
  add_function(module, function<&py_purge_by_label_end>(
                           "py_purge_by_label_end(train_idx, test_blocks, label_end, embargo=0, *, as_numpy=False)\n--\n\n"
                           "Training indices whose labels stay clear of every test block on both sides, with `embargo` "
                           "more observations dropped after each block; label_end is a horizon or each sample's label "
                           "end index."));
  add_attribute(module, "CombinatorialPurgedCV", Ref::borrow(cpcv_class()));
  add_function(module, function<&py_probability_of_backtest_overfitting>(
                           "py_probability_of_backtest_overfitting(returns, n_partitions=16, *, as_numpy=False)\n--\n\n"
                           "Probability of backtest overfitting (CSCV) of the strategies in the columns of a return "
                           "matrix, with the logit of every combination."));
  add_string(module, "__version__", kSubmoduleVersion);
}

}  // namespace vesk::py
