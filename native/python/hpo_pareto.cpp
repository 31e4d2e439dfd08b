// Python face of the Pareto front and the hypervolume: the two module functions of _native.hpo
// that come between HPORunner and py_validate_search_space.
#include <fmt/format.h>

#include <limits>

#include "binding/callable.hpp"
#include "binding/dict_source.hpp"
#include "binding/registry.hpp"
#include "hpo/hypervolume.hpp"
#include "hpo/pareto.hpp"
#include "modules.hpp"

namespace vesk::py {
namespace {

using namespace vesk::hpo;

std::vector<StudyDirection> directions_of(Arg a) {
  std::vector<StudyDirection> out;
  for (const std::string& text : to_str_list(a)) {
    auto direction = direction_from_text(text);
    if (!direction) raise_value_error(direction.error());
    out.push_back(*direction);
  }
  return out;
}

// The items of a list of dicts with str keys, as strong references: the list is read up to its
// current length, since the lenient conversions below may run Python code that changes it.
template <class F>
void each_dict(Arg a, F&& read) {
  PyObject* list = require_list(a);
  const Path root{nullptr, a.name, -1};
  for (Py_ssize_t i = 0;; ++i) {
    Ref item = list_item(list, i);
    if (!item) break;
    // The path is written out only for a message.
    auto refuse = [&](PyObject* o, const char* kind) {
      const std::string at = root.element(i).text();
      argument_error({o, at.c_str()}, fmt::format("'{}' object cannot be converted to '{}'", Py_TYPE(o)->tp_name, kind));
    };
    if (!PyDict_Check(item.get())) refuse(item.get(), "PyDict");
    {
      CriticalSection lock(item.get());
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (PyDict_Next(item.get(), &pos, &key, &value))
        if (!PyUnicode_Check(key)) refuse(key, "PyString");
    }
    read(item.get());
  }
}

// Lenient fields: a value that does not convert keeps the default, and the failure is not
// reported (only ordinary exceptions are swallowed; KeyboardInterrupt and the like pass).
int32_t trial_id_of(PyObject* dict, PyObject* key) {
  Ref value = dict_get(dict, key);
  int32_t id = 0;
  if (!value) return id;
  if (PyLong_CheckExact(value.get())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (!overflow && v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) id = static_cast<int32_t>(v);
    return id;
  }
  tolerated([&] {
    const int64_t v = to_i64({value.get(), "trial_id"});
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) id = static_cast<int32_t>(v);
  });
  return id;
}

// A trial's numbers into `out`: an exact list of floats is read in place, anything else goes
// through the converter; what does not convert gives no numbers.
void read_floats(const Ref& value, std::vector<double>& out) {
  out.clear();
  if (!value) return;
  PyObject* v = value.get();
  if (PyList_CheckExact(v)) {
    CriticalSection lock(v);
    const Py_ssize_t n = PyList_GET_SIZE(v);
    Py_ssize_t i = 0;
    for (; i < n && PyFloat_CheckExact(PyList_GET_ITEM(v, i)); ++i) out.push_back(PyFloat_AS_DOUBLE(PyList_GET_ITEM(v, i)));
    if (i == n) return;
    out.clear();
  }
  tolerated([&] { out = to_f64_list({v, "values"}); });
}

// Read with the spellings the runner uses; only a missing or non-text state means complete.
TrialState state_of(PyObject* dict, PyObject* key) {
  Ref value = dict_get(dict, key);
  if (!value || !PyUnicode_Check(value.get())) return TrialState::Complete;
  const std::optional<std::string> text = text_of(value.get());
  return text ? trial_state_from_text(*text) : TrialState::Fail;
}

// The front of the complete trials with one value per direction; the trials' values go
// straight into one array of rows, with no per-trial record.
Ref py_compute_pareto_front(const Args& a) {
  static const Key values_key("values"), params_key("params"), objectives_key("objectives"), trial_id_key("trial_id"),
      state_key("state");
  const std::vector<StudyDirection> directions = directions_of(a[1]);
  const std::size_t d = directions.size();
  // Borrowed from this interpreter's state once per call rather than once per dict.
  PyObject* const trial_id_name = trial_id_key.get();
  PyObject* const values_name = values_key.get();
  PyObject* const state_name = state_key.get();
  std::vector<int32_t> ids;
  std::vector<double> values, row;
  each_dict(a[0], [&](PyObject* dict) {
    const int32_t id = trial_id_of(dict, trial_id_name);
    read_floats(dict_get(dict, values_name), row);
    if (state_of(dict, state_name) != TrialState::Complete || row.size() != d) return;
    ids.push_back(id);
    values.insert(values.end(), row.begin(), row.end());
  });
  auto kept = pareto_front_rows(values, directions);
  if (!kept) raise_runtime_error(kept.error().display());
  // Built directly: non-finite objectives come back as the floats they are.
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(kept->size())));
  for (std::size_t i = 0; i < kept->size(); ++i) {
    const std::size_t r = (*kept)[i];
    Ref objectives = check_new(PyList_New(static_cast<Py_ssize_t>(d)));
    for (std::size_t k = 0; k < d; ++k)
      PyList_SET_ITEM(objectives.get(), static_cast<Py_ssize_t>(k), py_float(values[r * d + k]).release());
    Ref point = DictBuilder()
                    .set(params_key, check_new(PyDict_New()))
                    .set(objectives_key, std::move(objectives))
                    .set(trial_id_key, py_int(static_cast<int64_t>(ids[r])))
                    .done();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), point.release());
  }
  return list;
}

// The points' numbers go straight into one array; their trial numbers do not enter the volume,
// so they are not read.
Ref py_compute_hypervolume(const Args& a) {
  static const Key objectives_key("objectives"), values_key("values");
  const std::vector<StudyDirection> directions = directions_of(a[1]);
  PyObject* const objectives_name = objectives_key.get();
  PyObject* const values_name = values_key.get();
  std::vector<double> all, row;
  std::vector<std::size_t> lengths;
  each_dict(a[0], [&](PyObject* dict) {
    Ref objectives = dict_get(dict, objectives_name);
    read_floats(objectives ? objectives : dict_get(dict, values_name), row);
    all.insert(all.end(), row.begin(), row.end());
    lengths.push_back(row.size());
  });
  const std::vector<double> reference = to_f64_list(a[2]);
  const std::size_t d = reference.size();
  std::vector<double> values;
  std::size_t rows = 0, at = 0;
  for (std::size_t length : lengths) {
    if (length == d) {
      values.insert(values.end(), all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + d));
      ++rows;
    }
    at += length;
  }
  auto volume = hypervolume_of_rows(values, rows, lengths.size(), directions, reference);
  if (!volume) raise_runtime_error(volume.error().display());
  return py_float(*volume);
}

}  // namespace

void add_pareto_functions(PyObject* module) {
  add_function(module, function<&py_compute_pareto_front>(
                           "py_compute_pareto_front(trials, directions)\n--\n\n便捷函数：计算 Pareto 前沿（原生实现，供 Python 调用）"));
  add_function(module, function<&py_compute_hypervolume>(
                           "py_compute_hypervolume(points, directions, reference_point)\n--\n\n"
                           "便捷函数：计算超体积（原生实现，供 Python 调用）"));
}

}  // namespace vesk::py
