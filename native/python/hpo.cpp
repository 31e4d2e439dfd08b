// Python face of hyper-parameter studies: _native.hpo. HPORunner hands a study to the optimiser of
// the surrounding package (vesk_hpo, over Optuna) and reduces the trials it reports.
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "binding/class.hpp"
#include "binding/config_text.hpp"
#include "binding/json_convert.hpp"
#include "binding/recursion_guard.hpp"
#include "binding/unknown_keys.hpp"
#include "hpo/config.hpp"
#include "hpo/runner.hpp"
#include "modules.hpp"

namespace vesk::py {
namespace {

using namespace vesk::hpo;

// A runner keeps one configuration and never changes it; `run` only reads it, so an objective may
// use the same runner again, even re-entrantly.
struct Runner {
  // Set by construct_runner and only read afterwards, including by run.
  HPOConfig config;
};

// Borrowed view into the str's cached UTF-8, valid while the object lives. A str that cannot be
// encoded, such as one with a lone surrogate, leaves a Python error and throws.
std::string_view utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) throw PythonError{};
  return {utf8, static_cast<size_t>(size)};
}

// Only parsing happens here; the search space is checked at the start of each run call.
Runner construct_runner(const Args& a) {
  const std::string text = config_json_text(a[0]);
  std::vector<json::IgnoredKey> ignored;
  auto parsed = json::from_text<HPOConfig>(text, ignored, "config");
  if (!parsed) raise_value_error("invalid config: " + parsed.error().message());
  warn_unknown_keys("HPORunner", ignored);
  return Runner{std::move(*parsed)};
}

std::string runner_repr(const Runner& r) {
  return fmt::format("HPORunner(study={}, n_trials={}, n_jobs={})", r.config.study.study_name, r.config.hpo.n_trials,
                     r.config.hpo.n_jobs);
}

// ---- Python objects -> JSON values (trial parameters) ----
// Its own rules: integers first as signed 64-bit, then anything with a float value (an int beyond
// that range becomes a float); a non-finite number is refused; tuples, sets and other objects are
// not JSON.

json::Value to_json(PyObject* object, int depth);

// str is excluded first. Any other type with __float__ or __index__ counts, not only int and
// float.
bool has_float_value(PyObject* object) {
  if (PyUnicode_Check(object)) return false;
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  return PyFloat_Check(object) || PyLong_Check(object) || (number && (number->nb_float || number->nb_index));
}

// The guard ties nesting depth to a limit that RecursionGuard enforces.
json::Value list_to_json(PyObject* list, int depth) {
  RecursionGuard guard(" while converting a list to JSON", depth);
  json::Array items;
  // By index with a strong reference each time: converting an item can run Python code that
  // shrinks the list.
  for (Py_ssize_t i = 0;; ++i) {
    // An empty Ref ends the loop, so the length is re-read on every step.
    Ref item = list_item(list, i);
    if (!item) break;
    items.push_back(to_json(item.get(), depth + 1));
  }
  return json::Value(std::move(items));
}

json::Value dict_to_json(PyObject* dict, int depth) {
  RecursionGuard guard(" while converting a dict to JSON", depth);
  Ref pairs = check_new(PyDict_Items(dict));  // a snapshot: conversion hooks cannot change what we walk
  json::Object members;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    // A non-str key is refused with a TypeError naming its type.
    if (!PyUnicode_Check(key))
      raise_type_error(fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(key)->tp_name));
    members.insert_or_assign(std::string(utf8_of(key)), to_json(PyTuple_GET_ITEM(pair, 1), depth + 1));
  }
  return json::Value(std::move(members));
}

// Bool is tested before the index path because bool is an int subclass: True becomes JSON true,
// not 1. An index value outside signed 64-bit sets overflow and falls through to the float path,
// so 2**63 becomes 9.223372036854776e18.
json::Value to_json(PyObject* object, int depth) {
  if (object == Py_None) return json::Value(nullptr);
  if (PyBool_Check(object)) return json::Value(object == Py_True);
  if (PyIndex_Check(object)) {
    Ref index = check_new(PyNumber_Index(object));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    if (!overflow) return json::Value(static_cast<int64_t>(v));
  }
  if (has_float_value(object)) {
    const double v = PyFloat_AsDouble(object);  // OverflowError for an int beyond the float range
    if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
    // inf and nan have no JSON form, so they are refused as ValueError.
    if (!std::isfinite(v)) raise_value_error("non-finite number");
    return json::Value(v);
  }
  if (PyUnicode_Check(object)) return json::Value(std::string(utf8_of(object)));
  if (PyList_Check(object)) return list_to_json(object, depth);
  if (PyDict_Check(object)) return dict_to_json(object, depth);
  // Tuples, sets and any other type end here as TypeError with the type's name.
  raise_type_error(fmt::format("unsupported type: {}", Py_TYPE(object)->tp_name));
}

// ---- records -> Python ----

Ref object_to_py(const json::Object& object) {
  DictBuilder dict;
  for (const auto& [key, value] : object) dict.set(key, json_to_py(value));
  return dict.done();
}

// Intermediate values become a list of (step, value) tuples.
Ref trial_to_py(const TrialResult& t) {
  static const Key trial_id("trial_id"), params("params"), values("values"), state("state"),
      duration_ms("duration_ms"), intermediate_values("intermediate_values");
  Ref steps = check_new(PyList_New(static_cast<Py_ssize_t>(t.intermediate_values.size())));
  // PyList_SET_ITEM steals each released reference into its own slot of the pre-sized list.
  for (size_t i = 0; i < t.intermediate_values.size(); ++i)
    PyList_SET_ITEM(steps.get(), static_cast<Py_ssize_t>(i),
                    py_tuple({py_int(t.intermediate_values[i].first), py_float(t.intermediate_values[i].second)}).release());
  return DictBuilder()
      .set(trial_id, py_int(static_cast<int64_t>(t.trial_id)))
      .set(params, object_to_py(t.params))
      .set(values, py_list(t.values))
      .set(state, py_str(trial_state_name(t.state)))
      .set(duration_ms, py_int(t.duration_ms))
      .set(intermediate_values, std::move(steps))
      .done();
}

Ref point_to_py(const ParetoPoint& p) {
  static const Key trial_id("trial_id"), params("params"), objectives("objectives");
  return DictBuilder()
      .set(trial_id, py_int(static_cast<int64_t>(p.trial_id)))
      .set(params, object_to_py(p.params))
      .set(objectives, py_list(p.objectives))
      .done();
}

template <class T, class Convert>
Ref list_of(const std::vector<T>& items, Convert convert) {
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(items.size())));
  // Each slot is filled in order, and the released reference is stolen by the list.
  for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), convert(items[i]).release());
  return list;
}

// best_trial and pareto_front become None when the result has none.
Ref result_to_py(const HPOResult& r) {
  static const Key best_trial("best_trial"), all_trials("all_trials"), param_importances("param_importances"),
      pareto_front("pareto_front"), elapsed_ms("elapsed_ms"), n_complete("n_complete");
  return DictBuilder()
      .set(best_trial, r.best_trial ? trial_to_py(*r.best_trial) : py_none())
      .set(all_trials, list_of(r.all_trials, trial_to_py))
      .set(param_importances, object_to_py(r.param_importances))
      .set(pareto_front, r.pareto_front ? list_of(*r.pareto_front, point_to_py) : py_none())
      .set(elapsed_ms, py_int(r.elapsed_ms))
      .set(n_complete, py_int(static_cast<uint64_t>(r.n_complete())))
      .done();
}

// ---- what the optimiser is given ----

// name -> {"type": kind, ...bounds or choices}, in the caller's order: with a seed, the order in
// which parameters are suggested decides the values drawn.
Ref search_space_to_py(const json::KeyedList<SearchSpaceDef>& space) {
  // The type is the tagged name at the variant's index. Uniform and log-uniform give float bounds;
  // int-uniform gives int bounds and a step; discrete gives its numeric choices; the remaining
  // kind has its choices converted from JSON one by one.
  static const Key type("type"), low("low"), high("high"), step("step"), choices("choices");
  DictBuilder dict;
  for (const auto& [name, def] : space) {
    DictBuilder entry;
    entry.set(type, py_str(json::Tagged<SearchSpaceDef>::names[def.index()]));
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, UniformSpace> || std::is_same_v<S, LogUniformSpace>) {
            entry.set(low, py_float(s.low)).set(high, py_float(s.high));
          } else if constexpr (std::is_same_v<S, IntUniformSpace>) {
            entry.set(low, py_int(s.low)).set(high, py_int(s.high)).set(step, py_int(s.step));
          } else if constexpr (std::is_same_v<S, DiscreteSpace>) {
            entry.set(choices, py_list(s.choices));
          } else {
            entry.set(choices, list_of(s.choices, json_to_py));
          }
        },
        def);
    dict.set(name, entry.done());
  }
  return dict.done();
}

// Keyword arguments for vesk_hpo.types.PrunerConfig: the kind's canonical name and its settings.
Ref pruner_kwargs(const PrunerConfig& pruner) {
  static const Key pruner_type("pruner_type"), n_startup_trials("n_startup_trials"), n_warmup_steps("n_warmup_steps"),
      min_resource("min_resource"), reduction_factor("reduction_factor");
  DictBuilder kw;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // Hyperband and successive halving share the same two settings and differ only in name;
        // any other kind is written as "none".
        if constexpr (std::is_same_v<P, MedianPruner>) {
          kw.set(pruner_type, py_str("median"))
              .set(n_startup_trials, py_int(p.n_startup_trials))
              .set(n_warmup_steps, py_int(p.n_warmup_steps));
        } else if constexpr (std::is_same_v<P, HyperbandPruner> || std::is_same_v<P, SuccessiveHalvingPruner>) {
          kw.set(pruner_type, py_str(std::is_same_v<P, HyperbandPruner> ? "hyperband" : "successive_halving"))
              .set(min_resource, py_int(p.min_resource))
              .set(reduction_factor, py_float(p.reduction_factor));
        } else {
          kw.set(pruner_type, py_str("none"));
        }
      },
      pruner.kind);
  return kw.done();
}

// Keyword arguments for vesk_hpo.types.SamplerConfig.
Ref sampler_kwargs(const SamplerConfig& sampler) {
  static const Key sampler_type("sampler_type"), seed("seed"), n_startup_trials("n_startup_trials"),
      n_warmup_steps("n_warmup_steps");
  DictBuilder kw;
  // The seed is None when unset; only the TPE sampler adds its startup and warmup counts.
  kw.set(sampler_type, py_str(json::Tagged<SamplerType>::names[sampler.kind.index()]));
  kw.set(seed, sampler.seed ? py_int(*sampler.seed) : py_none());
  if (const auto* tpe = std::get_if<TpeSampler>(&sampler.kind))
    kw.set(n_startup_trials, py_int(tpe->n_startup_trials)).set(n_warmup_steps, py_int(tpe->n_warmup_steps));
  return kw.done();
}

// args must be a tuple (an empty one for the config classes) and kwargs a dict.
Ref call_with_keywords(PyObject* callable, PyObject* args, PyObject* kwargs) {
  return check_new(PyObject_Call(callable, args, kwargs));
}

Ref import_attribute(const char* module, const char* name) {
  Ref m = check_new(PyImport_ImportModule(module));
  return check_new(PyObject_GetAttrString(m.get(), name));
}

// ---- what the optimiser reports ----

Ref item_at(PyObject* item, const Key& key) { return check_new(PyObject_GetItem(item, key.get())); }

// Each field is read by subscription, so a missing key raises KeyError from the reported item.
TrialResult trial_from_item(PyObject* item) {
  static const Key trial_id("trial_id"), state("state"), values("values"), duration_ms("duration_ms"), params("params");
  TrialResult t;
  Ref id = item_at(item, trial_id);
  const int64_t number = to_i64(Arg{id.get(), "trial_id"});
  // trial_id is checked against the signed 32-bit range, e.g. 2**31 raises OverflowError rather
  // than wrapping.
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "trial_id %lld does not fit a signed 32-bit integer", static_cast<long long>(number));
    throw PythonError{};
  }
  t.trial_id = static_cast<int32_t>(number);
  Ref state_text = item_at(item, state);
  t.state = trial_state_from_text(to_str(Arg{state_text.get(), "state"}));
  Ref value_list = item_at(item, values);
  t.values = to_f64_list(Arg{value_list.get(), "values"});
  Ref duration = item_at(item, duration_ms);
  t.duration_ms = to_u64(Arg{duration.get(), "duration_ms"});
  Ref param_dict = item_at(item, params);
  // dict_to_json always returns an object value, so the dereference below is never of null.
  const json::Value converted = dict_to_json(require_dict(Arg{param_dict.get(), "params"}), 1);
  t.params = *converted.if_object();
  return t;
}

// Keeps the order of collect_results; each item becomes one TrialResult or the first bad one
// raises.
std::vector<TrialResult> collect(PyObject* optimiser) {
  Ref results = check_new(PyObject_CallMethod(optimiser, "collect_results", nullptr));
  Ref items = sequence_items(Arg{results.get(), "collect_results()"});
  std::vector<TrialResult> trials;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  trials.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) trials.push_back(trial_from_item(PySequence_Fast_GET_ITEM(items.get(), i)));
  return trials;
}

Ref run(const Runner& r, const Args& a) {
  const HPOConfig& c = r.config;
  // Checked on each run, since construction does not validate the search space.
  if (auto valid = check_search_space(c.search_space); !valid) raise_value_error(valid.error());
  Ref space = search_space_to_py(c.search_space);

  Ref optuna_hpo = import_attribute("vesk_hpo.optuna_runner", "OptunaHPO");
  // One direction name per objective, passed as a tuple.
  const std::vector<std::string> names = to_optuna_directions(c.objective.kind);
  Ref directions = check_new(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  for (size_t i = 0; i < names.size(); ++i) PyTuple_SET_ITEM(directions.get(), static_cast<Py_ssize_t>(i), py_str(names[i]).release());
  Ref types = check_new(PyImport_ImportModule("vesk_hpo.types"));
  Ref no_args = check_new(PyTuple_New(0));
  Ref pruner_class = check_new(PyObject_GetAttrString(types.get(), "PrunerConfig"));
  // Both config objects are built from keyword arguments only, with an empty positional tuple.
  Ref pruner = call_with_keywords(pruner_class.get(), no_args.get(), pruner_kwargs(c.study.pruner).get());
  Ref sampler_class = check_new(PyObject_GetAttrString(types.get(), "SamplerConfig"));
  Ref sampler = call_with_keywords(sampler_class.get(), no_args.get(), sampler_kwargs(c.study.sampler).get());

  // Absent storage is None (in memory), never a text Optuna would read as a database URL.
  Ref storage = c.study.storage ? py_str(*c.study.storage) : py_none();
  // The positional order is the one OptunaHPO's constructor takes. The objective is borrowed from
  // the call and gets its own reference inside the tuple.
  Ref args = py_tuple({space, Ref::borrow(a[0].object), py_str(c.study.study_name), directions, pruner, sampler, storage});
  static const Key load_if_exists("load_if_exists");
  Ref kwargs = DictBuilder().set(load_if_exists, py_bool(c.study.load_if_exists)).done();
  Ref optimiser = call_with_keywords(optuna_hpo.get(), args.get(), kwargs.get());

  Ref timeout = c.hpo.timeout_seconds ? py_int(*c.hpo.timeout_seconds) : py_none();
  const auto start = std::chrono::steady_clock::now();
  // "OOO" does not steal. The temporary ints live until the end of the full expression, so after
  // the call. The return value is discarded.
  Ref ignored = check_new(PyObject_CallMethod(optimiser.get(), "run", "OOO", py_int(c.hpo.n_trials).get(),
                                              py_int(c.hpo.n_jobs).get(), timeout.get()));
  // Elapsed time covers only the optimiser's run, not the imports or construction above.
  const uint64_t elapsed = elapsed_ms(std::chrono::steady_clock::now() - start);

  // A failing reduction raises RuntimeError with the error's display text.
  auto result = reduce_trials(collect(optimiser.get()), c.objective.kind, elapsed, c.study);
  if (!result) raise_runtime_error(result.error().display());
  return result_to_py(*result);
}

PyObject* runner_class() {
  return class_object<Runner>([] {
    return ClassDef<Runner>{
        .doc = "HPORunner(config)\n--\n\n"
               "HPO runner of the binding layer: reads a study configuration dict (study, search_space, "
               "objective, hpo) and runs the study through the Optuna-based optimiser of vesk_hpo.",
        .construct = construct_runner,
        .methods = {method<&run>("run($self, objective_fn)\n--\n\n"
                                 "运行 HPO\n\n"
                                 "objective_fn: Python callable, Callable[[dict], list[float]]\n"
                                 "返回: dict，包含 best_trial / all_trials / pareto_front / param_importances")},
        .repr = runner_repr,
    };
  });
}

// Returns True or raises ValueError, either "invalid: ..." for text that does not parse or the
// validator's message.
Ref py_validate_search_space(const Args& a) {
  const std::string text = to_str(a[0]);
  const auto def = json::from_text<SearchSpaceDef>(text);
  if (!def) raise_value_error("invalid: " + def.error().message());
  if (auto valid = validate(*def); !valid) raise_value_error(valid.error());
  return py_bool(true);
}

}  // namespace

// Registers the runner class, the Pareto helpers and the validation function on the given module.
void register_hpo_module(PyObject* module) {
  add_attribute(module, "HPORunner", Ref::borrow(runner_class()));
  add_pareto_functions(module);
  add_function(module, function<&py_validate_search_space>(
                           "py_validate_search_space(def_json)\n--\n\n便捷函数：原生校验搜索空间定义（JSON 文本）"));
  add_string(module, "__version__", kSubmoduleVersion);
}

}  // namespace vesk::py
