#pragma once
// Errors inside binding code travel as C++ exceptions up to the one guard around every entry
// point: PythonError means "a Python exception is already set"; running out of memory (or asking
// for more than a container can hold) is MemoryError; any other C++ exception is an internal
// failure and becomes the BaseException-derived internal failure class.
//
// The guards are not noexcept, and every catch-all first lets a forced unwind through: when the
// interpreter ends a daemon thread that is inside a library call, the thread unwinds with
// `abi::__forced_unwind`, which must not be swallowed (the runtime aborts) nor meet a noexcept
// frame (std::terminate).
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define VESK_PASS_FORCED_UNWIND \
  catch (const abi::__forced_unwind&) { throw; }
#else
#define VESK_PASS_FORCED_UNWIND
#endif

#include "binding/ref.hpp"

namespace vesk::py {

struct PythonError {};

[[noreturn]] void raise(PyObject* exception_class, std::string_view message);
[[noreturn]] inline void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }

// Throws PythonError when p is null (a CPython call failed and set the error).
inline PyObject* check(PyObject* p) {
  if (!p) throw PythonError{};
  return p;
}
inline Ref check_new(PyObject* p) { return Ref::steal(check(p)); }
inline void check_status(int status) {
  if (status < 0) throw PythonError{};
}

// The class raised for broken invariants; derives directly from BaseException. Borrowed from
// this interpreter's registry.
PyObject* internal_failure_class();
void set_internal_failure(const char* message);

// An exception that must reach the caller but was raised where it cannot propagate (a logging
// handler's KeyboardInterrupt inside a log call made from C++). It is kept for this thread and
// raised by the guard when the current library call returns, in place of its result. Takes the
// reference; the first one kept wins. Returns false (and drops it) when this thread is not
// inside a library call.
bool defer_exception(PyObject* exception);
// True while this thread holds an exception kept by defer_exception.
bool exception_deferred();

namespace detail {
// Counts the guards active on this thread, so a deferred exception knows there is a caller.
class GuardDepth {
 public:
  GuardDepth();
  ~GuardDepth();
  GuardDepth(const GuardDepth&) = delete;
  GuardDepth& operator=(const GuardDepth&) = delete;
};
// Raises the deferred exception, if any (replacing whatever error is set); true when it did.
bool raise_deferred();
}  // namespace detail

template <class F>
PyObject* guarded(F&& body) {
  detail::GuardDepth depth;
  try {
    Ref result = body();
    if (detail::raise_deferred()) return nullptr;
    return result.release();
  } catch (const PythonError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
  }
  VESK_PASS_FORCED_UNWIND
  catch (...) {
    set_internal_failure("unknown internal failure");
  }
  detail::raise_deferred();
  return nullptr;
}

// Same guard for entry points that report with an int status (module execution steps).
template <class F>
int guarded_status(F&& body) {
  detail::GuardDepth depth;
  try {
    body();
    return detail::raise_deferred() ? -1 : 0;
  } catch (const PythonError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
  }
  VESK_PASS_FORCED_UNWIND
  catch (...) {
    set_internal_failure("unknown internal failure");
  }
  detail::raise_deferred();
  return -1;
}

}  // namespace vesk::py
