/*
 * These helpers support reading records from dicts. text_of gives a str's UTF-8 text, and returns
 * nullopt both for values that are not str and for a str that will not encode. note_unknown_keys
 * uses it to report each key missing from a table's known names, giving the key's path.
 */
#include "binding/dict_source.hpp"

#include <algorithm>

namespace vesk::py {

std::optional<std::string> text_of(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (!utf8) {
    // A lone surrogate is not a name anyone could mean.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PythonError{};
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(utf8, static_cast<size_t>(size));
}

void note_unknown_keys(PyObject* dict, const std::vector<std::string_view>& known, const Path& at,
                       std::vector<json::IgnoredKey>& out) {
  Ref keys = check_new(PyDict_Keys(dict));  // a snapshot, whatever the dict's owner does meanwhile
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    std::optional<std::string> name = text_of(key);
    if (name && std::find(known.begin(), known.end(), *name) != known.end()) continue;
    if (!name) {
      // A key that is not a str, such as 3, is reported by its repr, "3". If even the repr cannot
      // be encoded, "?" is used.
      Ref shown = check_new(PyObject_Repr(key));
      name = text_of(shown.get()).value_or("?");
    }
    out.push_back({at.field(*name).text(), known});
  }
}

}  // namespace vesk::py
