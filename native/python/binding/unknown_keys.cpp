/*
 * Builds the single UserWarning listing the configuration keys that nothing read. Each entry can
 * carry a suggestion: the last segment of its dotted path is matched by difflib against that key's
 * known names. closest_key also serves callers that report the same keys as data.
 */
#include "binding/unknown_keys.hpp"

#include <fmt/format.h>

#include "binding/convert.hpp"

namespace vesk::py {
std::optional<std::string> closest_key(std::string_view key, const std::vector<std::string_view>& known) {
  Ref difflib = check_new(PyImport_ImportModule("difflib"));
  Ref candidates = check_new(PyList_New(0));
  for (std::string_view k : known) check_status(PyList_Append(candidates.get(), py_str(k).get()));
  // The "N" format steals the reference released from py_str(key). n=1 asks for at most one match,
  // under difflib's default cutoff.
  Ref matches = check_new(PyObject_CallMethod(difflib.get(), "get_close_matches", "NOn", py_str(key).release(),
                                              candidates.get(), Py_ssize_t{1}));
  // A non-list result or no close enough candidate gives nullopt.
  if (!PyList_Check(matches.get()) || PyList_GET_SIZE(matches.get()) == 0) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(matches.get(), 0), &size);
  if (!utf8) throw PythonError{};
  return std::string(utf8, static_cast<size_t>(size));
}

std::string_view last_segment(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

void warn_unknown_keys(std::string_view configuration, const std::vector<json::IgnoredKey>& ignored) {
  if (ignored.empty()) return;
  std::string listed;
  for (const json::IgnoredKey& key : ignored) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("'{}'", key.path);
    if (auto suggestion = closest_key(last_segment(key.path), key.known))
      listed += fmt::format(" (did you mean '{}'?)", *suggestion);
  }
  const std::string message = fmt::format("{}: unknown key{} ignored: {}", configuration,
                                          ignored.size() == 1 ? "" : "s", listed);
  // When warnings are turned into errors, PyErr_WarnEx returns -1 and check_status raises it out
  // of the caller.
  check_status(PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1));
}

}  // namespace vesk::py
