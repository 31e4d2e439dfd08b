#include "binding/registry.hpp"

#include <fmt/format.h>
#include <memory>
#include <stdexcept>

#include "binding/error.hpp"
#include "binding/state.hpp"

namespace vesk::py {
namespace {

std::atomic<SlotId> next_slot{0};

// The library is loaded up to three times in one process (as _native, vesk_llm and vesk_rl), and
// each copy numbers its slots on its own: each copy keeps its own state, told apart by the
// address of its slot counter. Never freed: a capsule may be released late in finalisation.
const char* state_key() {
  static const std::string* key =
      new std::string(fmt::format("vesk_quant._native.state.{:x}", reinterpret_cast<uintptr_t>(&next_slot)));
  return key->c_str();
}

// The registry of class objects is shared by every copy, so all three hand out the same classes.
constexpr const char kRegistryKey[] = "vesk_quant._native.registry";

struct CachedState {
  int64_t interpreter_id = -1;
  InterpreterState* state = nullptr;
};
thread_local CachedState cached;

void release_state(PyObject* capsule) {
  auto* state = static_cast<InterpreterState*>(PyCapsule_GetPointer(capsule, state_key()));
  if (!state) {
    PyErr_Clear();
    return;
  }
  // The interpreter is clearing its dict: its objects are still alive and may be released.
  for (auto& cell : state->slots) Py_XDECREF(cell.exchange(nullptr));
  for (auto& [name, logger] : state->loggers) Py_XDECREF(logger);
  Py_XDECREF(state->registry);
  if (cached.state == state) cached = {};
  delete state;
}

Ref text(std::string_view s) {
  return check_new(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// dict.setdefault(key, value) as a strong reference.
Ref set_default(PyObject* dict, PyObject* key, PyObject* value) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* result = nullptr;
  check_status(PyDict_SetDefaultRef(dict, key, value, &result));
  return Ref::steal(result);
#else
  return Ref::borrow(check(PyDict_SetDefault(dict, key, value)));
#endif
}

InterpreterState& create_state(PyInterpreterState* interp) {
  PyObject* dict = check(PyInterpreterState_GetDict(interp));
  Ref key = text(state_key());
  if (Ref found = dict_get(dict, key.get())) {
    auto* state = static_cast<InterpreterState*>(PyCapsule_GetPointer(found.get(), state_key()));
    if (!state) throw PythonError{};
    return *state;
  }
  // Built completely before it is published; a concurrent creator's copy is dropped.
  auto fresh = std::make_unique<InterpreterState>();
  Ref registry_key = text(kRegistryKey);
  Ref registry = dict_get(dict, registry_key.get());
  if (!registry) registry = set_default(dict, registry_key.get(), check_new(PyDict_New()).get());
  fresh->registry = registry.release();
  Ref capsule = Ref::steal(PyCapsule_New(fresh.get(), state_key(), release_state));
  if (!capsule) {
    Py_DECREF(fresh->registry);
    throw PythonError{};
  }
  fresh.release();  // owned by the capsule now
  Ref stored = set_default(dict, key.get(), capsule.get());
  auto* state = static_cast<InterpreterState*>(PyCapsule_GetPointer(stored.get(), state_key()));
  if (!state) throw PythonError{};
  return *state;
}

}  // namespace

InterpreterState& interpreter_state() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const int64_t id = PyInterpreterState_GetID(interp);
  if (cached.state && cached.interpreter_id == id) return *cached.state;
  InterpreterState& state = create_state(interp);
  cached = {id, &state};
  return state;
}

SlotId new_slot() {
  const SlotId id = next_slot.fetch_add(1, std::memory_order_relaxed);
  if (id >= kMaxSlots) throw std::logic_error("binding: out of per-interpreter slots");
  return id;
}

Ref dict_get(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  check_status(PyDict_GetItemRef(dict, key, &value));
  return Ref::steal(value);
#else
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (!value && PyErr_Occurred()) throw PythonError{};
  return Ref::borrow(value);
#endif
}

PyObject* registry_find(std::string_view name) {
  Ref key = text(name);
  // Entries are never removed while the interpreter lives, so the registry's own reference
  // keeps the object alive after ours is dropped.
  return dict_get(interpreter_state().registry, key.get()).get();
}

PyObject* registry_add(std::string_view name, Ref object) {
  Ref key = text(name);
  return set_default(interpreter_state().registry, key.get(), object.get()).get();
}

PyObject* cached_attribute(const char* module, const char* name) {
  const std::string entry = fmt::format("import:{}.{}", module, name);
  if (PyObject* found = registry_find(entry)) return found;
  Ref imported = check_new(PyImport_ImportModule(module));
  Ref attribute = check_new(PyObject_GetAttrString(imported.get(), name));
  return registry_add(entry, std::move(attribute));
}

}  // namespace vesk::py
