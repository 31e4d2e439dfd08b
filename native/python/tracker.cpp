// Python face of experiment tracking: _native.tracker. Each object owns one tracker, which
// serialises its own operations, so every method borrows its object for reading only.
#include <fmt/format.h>

#include "binding/class.hpp"
#include "binding/log_bridge.hpp"
#include "core/quote.hpp"
#include "modules.hpp"
#include "tracker/local_tracker.hpp"
#include "tracker/memory_tracker.hpp"

namespace vesk::py {
namespace {

using namespace vesk::tracker;

// The unique_ptr makes this wrapper the tracker's only owner, so the tracker lives exactly as long
// as the wrapper does.
struct PyMemoryTracker {
  std::unique_ptr<MemoryTracker> tracker;
};
// Same shape as the in-memory wrapper. Here the pointer comes from LocalTracker::create, and a
// failed create raises before any wrapper exists.
struct PyLocalTracker {
  std::unique_ptr<LocalTracker> tracker;
};

// ---- conversions

void check(const Result& r) {
  // A failed Result becomes a RuntimeError carrying the error's diagnostic text. On success it
  // returns, and the caller goes on to return None.
  if (!r) raise_runtime_error(r.error().diagnostic());
}

// numpy's bool scalar is a bool to its users, though not a Python bool.
bool is_numpy_bool(PyObject* o) {
  // Matched by the type's name rather than by importing numpy, so this check works whether or not
  // numpy is loaded. Both spellings are accepted.
  const std::string_view name = Py_TYPE(o)->tp_name;
  return name == "numpy.bool" || name == "numpy.bool_";
}

// First matching rule: bool, an integer that fits in 64 bits, anything with a float value, str.
ParamValue python_to_param_value(Arg a) {
  PyObject* o = a.object;
  // Tested before the integer rule because a Python bool is also an int. Without this, True would
  // be stored as the integer 1.
  if (PyBool_Check(o)) return ParamValue{o == Py_True};
  if (is_numpy_bool(o)) {
    // PyObject_IsTrue gives 1, 0, or -1 on error. check_status turns -1 into a raised exception,
    // so only 0 or 1 reaches the comparison.
    const int truth = PyObject_IsTrue(o);
    check_status(truth);
    return ParamValue{truth == 1};
  }
  if (PyIndex_Check(o)) {
    // PyNumber_Index accepts anything with __index__, such as a Python int or an integer scalar
    // from another library, and yields a real int to read.
    Ref index = check_new(PyNumber_Index(o));
    int overflow = 0;
    // An out-of-range value sets overflow to 1 or -1 instead of raising. For example, 2**70
    // overflows here and falls through to the float rule below, becoming about 1.18e21.
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a legitimate value, so only a pending Python error marks a failed read.
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow == 0) return ParamValue{static_cast<int64_t>(v)};
  }
  // Strings skip float conversion entirely, so a numeric-looking str such as "1.5" stays a string
  // parameter.
  if (!PyUnicode_Check(o)) {
    // PyFloat_AsDouble uses the object's __float__ (or __index__), so any float-like object
    // becomes a double here. A result of -1.0 with an error pending marks failure.
    const double v = PyFloat_AsDouble(o);
    if (!(v == -1.0 && PyErr_Occurred())) return ParamValue{v};
    // Not a number at all: fall through to the refusal. Anything else (an int too large even
    // for a float, a failing __float__) says more than the refusal would.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    // Only a TypeError is swallowed. The object then goes on to the str test and, failing that, to
    // the refusal.
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return ParamValue{to_str(a)};
  // Reached by any object that matched none of the rules, for example None or a list.
  raise_type_error("unsupported param value type (must be bool, int, float, or str)");
}

RunStatus to_status(Arg a) {
  // The spelling is matched exactly and case-sensitively. "completed" is the Python spelling of
  // RunStatus::Finished.
  const std::string text = to_str(a);
  if (text == "running") return RunStatus::Running;
  if (text == "completed") return RunStatus::Finished;
  if (text == "failed") return RunStatus::Failed;
  if (text == "killed") return RunStatus::Killed;
  // Any other text, including "finished" or "Running", is refused with ValueError.
  raise_value_error("invalid status");
}

// The os module's refusal: a NUL would cut the path short and name another directory.
std::string to_path(Arg a) {
  // The std::string from to_str can hold NUL bytes taken from the Python str, which is why the
  // search is needed.
  std::string path = to_str(a);
  if (path.find('\0') != std::string::npos) raise_value_error("embedded null byte");
  return path;
}

// Shared by both tracker classes. Each wrapper exposes a pointer named tracker with the same
// log_param signature.
template <class T>
Ref log_param(const T& self, const Args& a) {
  // The key is converted before the value, so a bad key is reported even when the value is also
  // unusable.
  const std::string key = to_str(a[0]);
  check(self.tracker->log_param(key, python_to_param_value(a[1])));
  return py_none();
}

template <class T>
Ref log_metric(const T& self, const Args& a) {
  const std::string key = to_str(a[0]);
  const double value = to_f64(a[1]);
  // The step is read as an unsigned 64-bit integer, so a value to_u64 cannot represent is refused
  // before the tracker is touched.
  const uint64_t step = to_u64(a[2]);
  check(self.tracker->log_metric(key, value, step));
  return py_none();
}

template <class T>
Ref finish(const T& self, const Args& a) {
  // to_status validates the text before finish is called, so an invalid spelling leaves the run's
  // state as it was.
  check(self.tracker->finish(to_status(a[0])));
  return py_none();
}

template <class T>
Ref run_id(const T& self) {
  // Used as a read-only property, so it takes only self and no argument tuple.
  return py_str(self.tracker->run_id());
}

// ---- MemoryTracker

PyMemoryTracker construct_memory_tracker(const Args&) { return {std::make_unique<MemoryTracker>()}; }

// Tags exist only on the in-memory tracker; the LocalTracker class registers no set_tag method.
Ref memory_set_tag(const PyMemoryTracker& self, const Args& a) {
  const std::string key = to_str(a[0]);
  const std::string value = to_str(a[1]);
  check(self.tracker->set_tag(key, value));
  return py_none();
}

// "key/step" -> value in logging order; a repeated key and step keeps its first place and its
// last value.
Ref memory_get_metrics(const PyMemoryTracker& self, const Args&) {
  DictBuilder dict;
  // Each key is the metric key, a slash, then the step: a metric logged as "loss" at step 3
  // becomes "loss/3". Values become Python floats.
  for (const MetricEntry& m : self.tracker->get_metrics()) dict.set(fmt::format("{}/{}", m.key, m.step), py_float(m.value));
  return dict.done();
}

PyObject* memory_tracker_class() {
  return class_object<PyMemoryTracker>([] {
    return ClassDef<PyMemoryTracker>{
        .doc = "MemoryTracker()\n--\n\nTracker Python 接口",
        .construct = construct_memory_tracker,
        .methods =
            {
                method<&log_param<PyMemoryTracker>>("log_param($self, key, value)\n--\n\n"
                                                     "Records a parameter (bool, int, float or str); a key "
                                                     "logged again keeps the last value."),
                method<&log_metric<PyMemoryTracker>>("log_metric($self, key, value, step)\n--\n\n"
                                                      "Records a metric value at a step (an int >= 0)."),
                method<&memory_set_tag>("set_tag($self, key, value)\n--\n\nRecords a text tag."),
                method<&finish<PyMemoryTracker>>("finish($self, status)\n--\n\n"
                                                  "Sets the run's status: \"running\", \"completed\", \"failed\" "
                                                  "or \"killed\"."),
                method<&memory_get_metrics>("get_metrics($self)\n--\n\n"
                                            "The metrics as a dict \"key/step\" -> value, in logging order."),
            },
        .properties = {property<&run_id<PyMemoryTracker>>("run_id", "The run identifier, \"run_\" and the "
                                                                    "creation time in milliseconds.")},
        .repr = [](const PyMemoryTracker& t) { return fmt::format("MemoryTracker(run_id={})", quoted(t.tracker->run_id())); },
    };
  });
}

// ---- LocalTracker

PyLocalTracker construct_local_tracker(const Args& a) {
  // to_path checks the base directory for embedded NULs before LocalTracker::create sees it.
  auto tracker = LocalTracker::create(to_path(a[0]));
  // A failed creation becomes a RuntimeError with its diagnostic, so no Python object is produced
  // for a tracker that could not be set up.
  if (!tracker) raise_runtime_error(tracker.error().diagnostic());
  return {std::move(*tracker)};
}

Ref local_flush(const PyLocalTracker& self, const Args&) {
  // A flush failure surfaces as RuntimeError carrying the tracker's diagnostic.
  check(self.tracker->flush());
  return py_none();
}

Ref local_run_dir(const PyLocalTracker& self) { return py_str(self.tracker->run_dir()); }

PyObject* local_tracker_class() {
  return class_object<PyLocalTracker>([] {
    return ClassDef<PyLocalTracker>{
        .doc = "LocalTracker(base_dir)\n--\n\nLocalTracker Python 接口",
        .construct = construct_local_tracker,
        .methods =
            {
                method<&log_param<PyLocalTracker>>("log_param($self, key, value)\n--\n\n"
                                                    "Records a parameter (bool, int, float or str) and rewrites "
                                                    "params.json."),
                method<&log_metric<PyLocalTracker>>("log_metric($self, key, value, step)\n--\n\n"
                                                     "Buffers a metric value at a step (an int >= 0) until the "
                                                     "next flush, or until the tracker is dropped in the "
                                                     "process that created it."),
                method<&local_flush>("flush($self)\n--\n\n"
                                     "Appends the buffered metrics to metrics.jsonl, all of them or, on "
                                     "failure, none."),
                method<&finish<PyLocalTracker>>("finish($self, status)\n--\n\n"
                                                 "Flushes, then writes status.json: \"running\", \"completed\", "
                                                 "\"failed\" or \"killed\"."),
            },
        .properties =
            {
                property<&run_id<PyLocalTracker>>("run_id", "The run directory's name."),
                property<&local_run_dir>("run_dir", "The run directory, as an absolute path."),
            },
        .repr = [](const PyLocalTracker& t) { return fmt::format("LocalTracker(run_id={})", quoted(t.tracker->run_id())); },
    };
  });
}

// Module-level form of the run_id property. The first argument is read as a MemoryTracker
// instance, and its tracker's run_id is returned as a str.
Ref py_memory_tracker_run_id(const Args& a) {
  return py_str(instance_argument<PyMemoryTracker>(a[0]).tracker->run_id());
}

}  // namespace

void register_tracker_module(PyObject* module) {
  // Installed at registration, before either class can be instantiated, so the trackers' first
  // calls already have the sink in place.
  install_python_log_sink();
  add_attribute(module, "MemoryTracker", Ref::borrow(memory_tracker_class()));
  add_attribute(module, "LocalTracker", Ref::borrow(local_tracker_class()));
  add_function(module, function<&py_memory_tracker_run_id>(
                           "py_memory_tracker_run_id(tracker)\n--\n\n便捷函数：获取运行 ID"));
  add_string(module, "__version__", kSubmoduleVersion);
}

}  // namespace vesk::py
