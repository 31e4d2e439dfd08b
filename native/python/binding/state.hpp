#pragma once
// Everything the binding layer keeps between calls, one line each: what it is for, its scope,
// what guards it. The module declares that it does not need the GIL; this list is what keeps
// that true. Two rules hold throughout:
//   - Python objects live per interpreter (in InterpreterState below), never in process-wide
//     statics: an object from one interpreter must never reach another, nor outlive its own.
//   - Process-wide C data holds no Python objects, is made once (std::call_once) and is
//     read-only afterwards.
//
// Process-wide (C data only):
//   CallableSpec per implementation (callable.hpp spec_of)  parsed signature + PyMethodDef    std::call_once, then read-only
//   ClassState<T> per class (class.hpp class_state)         ClassDef, constructor signature,  std::call_once, then read-only;
//                                                           "builtins.Name"                   built locally, committed last
//   Parameter slots (signature.hpp)                         slot ids of each parameter's       assigned inside the CallableSpec's call_once
//                                                           interned name and default value
//   Key (convert.hpp, `static const Key k("text")`)        text + slot id of its interned str  slot id taken in the (thread-safe)
//                                                                                               static initialisation
//   CachedAttribute (registry.hpp, `static const`)         module + name + slot id of the      slot id taken in the (thread-safe)
//                                                           attribute (numpy.empty, say)       static initialisation
//   next slot id (registry.cpp)                              numbering of per-interpreter slots std::atomic
//   log sink flag (log_bridge.cpp `installed`)             the one PythonLogSink in the core   std::once_flag; the core keeps the
//                                                                                               sink under its own mutex
//   PythonLogSink (log_bridge.cpp)                          stateless; finds loggers per       -
//                                                           interpreter
// Per thread:
//   cached (interpreter id, InterpreterState*) (registry.cpp)  skips the interpreter-dict lookup  thread_local; ids are never reused
//   guard depth, deferred exception (error.cpp)             a handler's KeyboardInterrupt      thread_local
//                                                           raised when the call returns
// Per interpreter and per copy of the library (it is loaded as _native, vesk_llm and vesk_rl, and
// each copy numbers its slots on its own): InterpreterState, kept in a capsule in the
// interpreter's state dict under a key naming the copy, and released with it. The registry dict
// it points to is shared by every copy (key "vesk_quant._native.registry"), so all three hand out
// the same class objects.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "binding/ref.hpp"

namespace vesk::py {

using SlotId = uint32_t;
inline constexpr SlotId kMaxSlots = 4096;

struct InterpreterState {
  // Interned Key texts, interned parameter names, signature default values and CachedAttribute
  // objects, by slot id.
  // Lock-free: a slot is filled once by compare-exchange (first writer wins) and never changed.
  std::array<std::atomic<PyObject*>, kMaxSlots> slots{};
  // Name -> object. Entries are only ever added (set-default, first writer wins), so a borrowed
  // pointer stays valid while the interpreter lives. Guarded by the dict's own lock
  // (free-threaded build) or the interpreter lock. Holds:
  //   "builtins.<Name>"                 the class object of each ClassState (class.hpp)
  //   "vesk_quant.NativeInternalError"  the internal-failure class (error.cpp)
  //   "import:<module>.<name>"          cached_attribute (registry.hpp), e.g. the
  //                                     collections.abc.Sequence class that rl.cpp tests actions with
  PyObject* registry = nullptr;
  // logging.getLogger("vesk_quant.<target>") per target, strong references.
  std::mutex loggers_mutex;  // never held across a Python call
  std::map<std::string, PyObject*, std::less<>> loggers;  // guarded by loggers_mutex
};

// This interpreter's state, created on first use; call with an attached thread state.
InterpreterState& interpreter_state();

// A new process-wide slot number (logic_error past kMaxSlots).
SlotId new_slot();

// The object in `slot` for this interpreter, borrowed, made by `make()` (returning Ref) on
// first use.
template <class Make>
PyObject* slot_object(SlotId slot, Make make) {
  std::atomic<PyObject*>& cell = interpreter_state().slots[slot];
  if (PyObject* found = cell.load(std::memory_order_acquire)) return found;
  PyObject* fresh = make().release();
  PyObject* expected = nullptr;
  if (cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  Py_DECREF(fresh);  // another thread filled it first
  return expected;
}

}  // namespace vesk::py
