#include "binding/config_text.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "binding/recursion_guard.hpp"

namespace vesk::py {
namespace {

// A NumPy scalar (np.int64, np.float32, np.bool_, ...) as the Python number it holds; an empty
// Ref for anything else.
Ref plain_number(PyObject* o) {
  if (std::strncmp(Py_TYPE(o)->tp_name, "numpy.", 6) != 0 || !PyObject_HasAttrString(o, "item")) return Ref();
  Ref plain = check_new(PyObject_CallMethod(o, "item", nullptr));
  if (PyLong_Check(plain.get()) || PyFloat_Check(plain.get())) return plain;
  return Ref();
}

// The value with NumPy scalars inside dicts, lists and tuples replaced by Python numbers, so
// that json.dumps takes them; the object itself when nothing needs replacing. Cycles and nesting
// deeper than the reader accepts are left for json.dumps to refuse in its own words.
Ref with_plain_numbers(PyObject* o, std::vector<PyObject*>& path) {
  if (Ref plain = plain_number(o)) return plain;
  const bool is_dict = PyDict_Check(o), is_list = PyList_Check(o), is_tuple = PyTuple_Check(o);
  if ((!is_dict && !is_list && !is_tuple) || path.size() > static_cast<size_t>(kMaxNestingDepth) ||
      std::find(path.begin(), path.end(), o) != path.end())
    return Ref::borrow(o);
  path.push_back(o);
  struct Pop {
    std::vector<PyObject*>& p;
    ~Pop() { p.pop_back(); }
  } pop{path};
  if (is_dict) {
    Ref items = check_new(PyDict_Items(o));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::vector<std::pair<Ref, Ref>> out;
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      PyObject* value = PyTuple_GET_ITEM(pair, 1);
      Ref k = plain_number(key);
      Ref v = with_plain_numbers(value, path);
      changed = changed || k || v.get() != value;
      out.emplace_back(k ? std::move(k) : Ref::borrow(key), std::move(v));
    }
    if (!changed) return Ref::borrow(o);
    Ref copy = check_new(PyDict_New());
    for (const auto& [k, v] : out) check_status(PyDict_SetItem(copy.get(), k.get(), v.get()));
    return copy;
  }
  Ref items = check_new(PySequence_Tuple(o));  // a snapshot: list items may change meanwhile
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<Ref> out;
  bool changed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    out.push_back(with_plain_numbers(item, path));
    changed = changed || out.back().get() != item;
  }
  if (!changed) return Ref::borrow(o);
  Ref copy = check_new(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(copy.get(), i, out[static_cast<size_t>(i)].release());
  return copy;
}

}  // namespace

std::string config_json_text(Arg a) {
  PyObject* config = require_dict(a);
  std::vector<PyObject*> path;
  Ref plain = with_plain_numbers(config, path);
  Ref json = check_new(PyImport_ImportModule("json"));
  Ref text = check_new(PyObject_CallMethod(json.get(), "dumps", "O", plain.get()));
  if (!PyUnicode_Check(text.get())) raise_type_error("json.dumps did not return a str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) throw PythonError{};
  return std::string(utf8, static_cast<size_t>(size));
}

}  // namespace vesk::py
