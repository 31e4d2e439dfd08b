#pragma once
// One object per name per interpreter, shared by every copy of this library that is loaded
// (the same library answers to three module names), kept in the interpreter's binding state
// (state.hpp). Entries are added, never removed or replaced.
#include <string_view>

#include "binding/ref.hpp"
#include "binding/state.hpp"

namespace vesk::py {

// Object registered under `name`, borrowed from the registry, or nullptr.
PyObject* registry_find(std::string_view name);
// Registers `object` under `name` unless a concurrent caller registered one first; returns the
// registered object, borrowed from the registry.
PyObject* registry_add(std::string_view name, Ref object);

// `getattr(import_module(module), name)`, imported once per interpreter and kept in the
// registry; borrowed.
PyObject* cached_attribute(const char* module, const char* name);

// cached_attribute for hot paths: after the first call one array read, no name lookup. Declare
// it `static const` where it is used; it takes a per-interpreter slot (state.hpp).
class CachedAttribute {
 public:
  CachedAttribute(const char* module, const char* name) : module_(module), name_(name), slot_(new_slot()) {}
  PyObject* get() const {
    return slot_object(slot_, [this] { return Ref::borrow(cached_attribute(module_, name_)); });
  }

 private:
  const char* module_;
  const char* name_;
  SlotId slot_;
};

// Strong reference to dict[key], or an empty Ref when absent (PyDict_GetItemRef).
Ref dict_get(PyObject* dict, PyObject* key);

}  // namespace vesk::py
