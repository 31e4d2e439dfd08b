#include "binding/config_text.hpp"

namespace vesk::py {

std::string config_json_text(Arg a) {
  PyObject* config = require_dict(a);
  Ref json = check_new(PyImport_ImportModule("json"));
  Ref text = check_new(PyObject_CallMethod(json.get(), "dumps", "O", config));
  if (!PyUnicode_Check(text.get())) raise_type_error("json.dumps did not return a str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) throw PythonError{};
  return std::string(utf8, static_cast<size_t>(size));
}

}  // namespace vesk::py
