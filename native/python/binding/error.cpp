/*
 * Turns failures in binding code into Python exceptions. raise sets a Python error from UTF-8 text
 * and throws PythonError, so the guards in error.hpp return failure. The internal failure class is
 * created once per interpreter and kept in the registry. A per-thread counter tracks how many
 * guards are active. defer_exception keeps one exception per thread only while a guard is active,
 * and raise_deferred, which the guard calls on its way out, sets that exception as the current
 * error.
 */
#include "binding/error.hpp"

#include <string>

#include "binding/registry.hpp"

namespace vesk::py {
namespace {

thread_local int guard_depth = 0;
// Owned by this thread from defer_exception until raise_deferred hands the reference to the
// interpreter.
thread_local PyObject* deferred = nullptr;  // strong reference, or null

}  // namespace

void raise(PyObject* exception_class, std::string_view message) {
  // The whole text, embedded NULs included; bytes that are not UTF-8 are replaced, not fatal.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // When decoding fails, its own error is already set and propagates in place of the message.
  if (!text) throw PythonError{};
  PyErr_SetObject(exception_class, text.get());
  throw PythonError{};
}

PyObject* internal_failure_class() {
  constexpr std::string_view kName = "vesk_quant.NativeInternalError";
  if (PyObject* existing = registry_find(kName)) return existing;
  Ref cls = check_new(PyErr_NewExceptionWithDoc(
      "vesk_quant.NativeInternalError",
      "An invariant of the native core failed. Derives from BaseException so that ordinary "
      "`except Exception` handlers do not swallow it.",
      PyExc_BaseException, nullptr));
  return registry_add(kName, std::move(cls));
}

void set_internal_failure(const char* message) {
  PyErr_Clear();  // a half-raised error must not make the class lookup below fail
  try {
    PyErr_SetString(internal_failure_class(), message);
  }
  VESK_PASS_FORCED_UNWIND
  catch (...) {
    Py_FatalError("vesk_quant: could not raise an internal failure");
  }
  if (!PyErr_Occurred()) Py_FatalError("vesk_quant: could not raise an internal failure");
}

bool defer_exception(PyObject* exception) {
  // Refused outside any guard, since nothing would raise it later, and when one is already kept so
  // the first wins; a refused reference is released here.
  if (guard_depth == 0 || deferred) {
    Py_XDECREF(exception);
    return false;
  }
  deferred = exception;
  return true;
}

bool exception_deferred() { return deferred != nullptr; }

namespace detail {

GuardDepth::GuardDepth() { ++guard_depth; }
GuardDepth::~GuardDepth() { --guard_depth; }

bool raise_deferred() {
  if (!deferred) return false;
  PyObject* exception = std::exchange(deferred, nullptr);
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  // Before 3.12 the error is stored as type, value and traceback: the type gets a new reference,
  // and the exception's reference passes to the interpreter.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                PyException_GetTraceback(exception));
#endif
  return true;
}

}  // namespace detail
}  // namespace vesk::py
