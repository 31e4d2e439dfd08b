#pragma once
// Callables are declared by their text signature, the first line of their docstring
// ("split($self, n_samples)\n--\n\n..."). The same text drives argument binding and, as the
// docstring, gives Python `__text_signature__`, `inspect.signature` and `help()`.
#include <array>
#include <string>
#include <vector>

#include "binding/ref.hpp"
#include "binding/state.hpp"

namespace vesk::py {

constexpr size_t kMaxParameters = 8;

// Process-wide C data: the Python objects (interned name, default value) are made per
// interpreter, in the slots named here.
struct Parameter {
  std::string name;
  SlotId name_slot = 0;
  bool has_default = false;
  std::string default_literal;  // as written in the signature: None, True, 0.5, "pnl", ...
  SlotId default_slot = 0;

  PyObject* interned_name() const;  // borrowed from this interpreter's state
  PyObject* default_value() const;  // same; only when has_default
};

struct Signature {
  std::string name;  // callable name, e.g. "split"
  std::vector<Parameter> parameters;  // without $self
};

// Parses the first line of `doc`; defaults may be None, True, False, numbers or quoted texts.
// Needs no interpreter (it makes no Python object).
Signature parse_signature(const char* doc);

// One bound argument: the object (never null once bound) and its parameter name for messages.
struct Arg {
  PyObject* object;
  const char* name;
  bool is_none() const { return object == Py_None; }
};

class Args {
 public:
  Arg operator[](size_t i) const { return {objects_[i], names_[i]}; }
  size_t size() const { return count_; }

 private:
  friend Args bind_fastcall(const Signature&, PyObject* const*, Py_ssize_t, PyObject*);
  friend Args bind_tuple(const Signature&, PyObject*, PyObject*);
  std::array<PyObject*, kMaxParameters> objects_{};
  std::array<const char*, kMaxParameters> names_{};
  size_t count_ = 0;
};

// Binds vectorcall arguments; raises TypeError in the interpreter's wording on a missing,
// duplicated or unexpected argument. Bound objects are borrowed from the call.
Args bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Same for tuple/dict calls (type construction).
Args bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
