#pragma once
// Conversions of nested Python containers: deep or self-referential ones end in RecursionError
// instead of exhausting the stack.
#include "binding/error.hpp"

namespace vesk::py {

// Deeper than the JSON reader accepts is refused already, as RecursionError: the interpreter's
// own recursion limit alone would let a sanitised or small thread stack overflow long before it
// triggers.
inline constexpr int kMaxNestingDepth = 128;

// Py_EnterRecursiveCall reports failure with a non-zero value (1), not a negative one.
class RecursionGuard {
 public:
  RecursionGuard(const char* where, int depth) {
    if (depth > kMaxNestingDepth) {
      PyErr_Format(PyExc_RecursionError, "maximum nesting depth (%d) exceeded%s", kMaxNestingDepth, where);
      throw PythonError{};
    }
    if (Py_EnterRecursiveCall(where) != 0) throw PythonError{};
  }
  ~RecursionGuard() {
    if (!interpreter_finalizing()) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace vesk::py
