#include "binding/log_bridge.hpp"

#include <fmt/format.h>
#include <map>
#include <mutex>
#include <string>

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/state.hpp"
#include "core/log.hpp"

namespace vesk::py {
namespace {

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
  }
  return 20;
}

bool interpreter_usable() { return Py_IsInitialized() && !interpreter_finalizing(); }

PyThreadState* attached_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// Gives a sink call the interpreter: the caller's own (every library call runs attached to its
// interpreter, a sub-interpreter included) or, from a thread with none, the main one. Leaves the
// caller's pending exception, if any, exactly as it was.
class PythonScope {
 public:
  PythonScope() : attached_(attached_thread_state() != nullptr) {
    if (!attached_) gil_ = PyGILState_Ensure();
#if PY_VERSION_HEX >= 0x030C0000
    pending_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &pending_, &traceback_);
#endif
  }
  ~PythonScope() {
    // Reached by a forced unwind when the interpreter ends this thread: touch nothing.
    if (interpreter_finalizing()) return;
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending_);
#else
    PyErr_Restore(type_, pending_, traceback_);
#endif
    if (!attached_) PyGILState_Release(gil_);
  }
  PythonScope(const PythonScope&) = delete;
  PythonScope& operator=(const PythonScope&) = delete;

 private:
  bool attached_;
  PyGILState_STATE gil_{};
  PyObject* pending_ = nullptr;  // the caller's exception, or null
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type_ = nullptr;
  PyObject* traceback_ = nullptr;
#endif
};

// A handler's failure stays in the handler, except what is meant to stop the program
// (KeyboardInterrupt, SystemExit, anything not an Exception): that is kept and raised by the
// library call when it returns.
void settle_handler_failure() {
  if (!PyErr_Occurred()) return;
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return;
  }
#if PY_VERSION_HEX >= 0x030C0000
  defer_exception(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  defer_exception(value);
#endif
}

class PythonLogSink final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    if (!interpreter_usable()) return false;
    PythonScope scope;
    if (exception_deferred()) return false;  // the call is ending with an interrupt
    try {
      Ref on = check_new(PyObject_CallMethod(logger(target), "isEnabledFor", "i", python_level(level)));
      return PyObject_IsTrue(on.get()) == 1;
    } catch (const PythonError&) {
      settle_handler_failure();
    } catch (const std::exception&) {
    }
    VESK_PASS_FORCED_UNWIND
    catch (...) {
    }
    return false;
  }

  void write(const log::Record& record) override {
    if (!interpreter_usable()) return;
    PythonScope scope;
    if (exception_deferred()) return;
    try {
      DictBuilder fields;
      for (const auto& f : record.fields) fields.set(f.key, py_str(f.value));
      Ref extra = DictBuilder().set("fields", fields.done()).done();
      Ref message = py_str(record.message);
      Ref log_method = check_new(PyObject_GetAttrString(logger(record.target), "log"));
      Ref args = py_tuple({py_int(static_cast<int64_t>(python_level(record.level))), std::move(message)});
      Ref kwargs = DictBuilder().set("extra", std::move(extra)).done();
      check_new(PyObject_Call(log_method.get(), args.get(), kwargs.get()));
    } catch (const PythonError&) {
      // A failing handler must not turn a log line into a failed trading call.
      settle_handler_failure();
    } catch (const std::exception&) {
    }
    VESK_PASS_FORCED_UNWIND
    catch (...) {
    }
  }

 private:
  // This interpreter's logger for `target`, borrowed from its binding state. The mutex is never
  // held across a Python call: one that blocks may let another thread run, which may then wait
  // for the mutex.
  static PyObject* logger(std::string_view target) {
    InterpreterState& state = interpreter_state();
    {
      std::lock_guard lock(state.loggers_mutex);
      if (auto it = state.loggers.find(target); it != state.loggers.end()) return it->second;
    }
    Ref logging = check_new(PyImport_ImportModule("logging"));
    const std::string name = fmt::format("vesk_quant.{}", target);
    Ref found = check_new(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
    std::lock_guard lock(state.loggers_mutex);
    // getLogger returns one object per name, so a concurrent insertion holds the same logger.
    auto [it, inserted] = state.loggers.try_emplace(std::string(target), found.get());
    if (inserted) found.release();
    return it->second;
  }
};

void add_null_handler() {
  Ref logging = check_new(PyImport_ImportModule("logging"));
  Ref root = check_new(PyObject_CallMethod(logging.get(), "getLogger", "s", "vesk_quant"));
  Ref null_class = check_new(PyObject_GetAttrString(logging.get(), "NullHandler"));
  Ref handlers = check_new(PyObject_GetAttrString(root.get(), "handlers"));
  // A snapshot: isinstance may run Python code (a handler's __class__), which could change the list.
  Ref items = check_new(PySequence_Tuple(handlers.get()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    const int is_null = PyObject_IsInstance(PyTuple_GET_ITEM(items.get(), i), null_class.get());
    check_status(is_null);
    if (is_null) return;
  }
  Ref handler = check_new(PyObject_CallNoArgs(null_class.get()));
  check_new(PyObject_CallMethod(root.get(), "addHandler", "O", handler.get()));
}

}  // namespace

void install_python_log_sink() {
  static std::once_flag installed;  // the sink is process-wide and stateless; see state.hpp
  add_null_handler();
  std::call_once(installed, [] { log::install_sink(std::make_shared<PythonLogSink>()); });
}

}  // namespace vesk::py
