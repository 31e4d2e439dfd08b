#pragma once
// Configuration dictionaries and records, both ways: a dict becomes JSON text through the
// standard json.dumps (its exceptions propagate unchanged), and a record becomes a dict by its
// field table, keys in table order.
#include <string>
#include <utility>

#include "binding/convert.hpp"
#include "binding/json_convert.hpp"
#include "core/json/record.hpp"

namespace vesk::py {

// The argument must be a dict (TypeError naming it otherwise); returns json.dumps(dict) as text.
std::string config_json_text(Arg a);

template <class T>
Ref record_to_py(const T& value);

namespace detail {
template <class R>
Ref record_dict(const R& record) {
  DictBuilder dict;
  json::each_field<R>([&](const auto& f) {
    dict.set(f.name, record_to_py(f.of(record)));
    return true;
  });
  return dict.done();
}
}  // namespace detail

// Values as Python objects: numbers, str, bool, None for an absent optional, lists (a pair as a
// 2-element list, so that json.dumps writes what the reader takes), bytes for byte strings,
// dicts for records and maps; free-form JSON values as json_to_py makes them.
template <class T>
Ref record_to_py(const T& value) {
  if constexpr (std::is_same_v<T, bool>) return py_bool(value);
  else if constexpr (std::is_same_v<T, double>) return py_float(value);
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) return py_int(static_cast<uint64_t>(value));
  else if constexpr (std::is_same_v<T, int64_t>) return py_int(value);
  else if constexpr (std::is_same_v<T, std::string>) return py_str(value);
  else if constexpr (std::is_same_v<T, json::Value>) return json_to_py(value);
  else if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
    return check_new(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()), static_cast<Py_ssize_t>(value.size())));
  else if constexpr (json::IsOptional<T>::value) return value ? record_to_py(*value) : py_none();
  else if constexpr (json::IsPair<T>::value) {
    Ref list = check_new(PyList_New(2));
    PyList_SET_ITEM(list.get(), 0, record_to_py(value.first).release());
    PyList_SET_ITEM(list.get(), 1, record_to_py(value.second).release());
    return list;
  } else if constexpr (json::IsVector<T>::value) {
    Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(value.size())));
    for (size_t i = 0; i < value.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record_to_py(value[i]).release());
    return list;
  } else if constexpr (json::IsMap<T>::value) {
    DictBuilder dict;
    for (const auto& [key, item] : value) dict.set(key, record_to_py(item));
    return dict.done();
  } else {
    static_assert(json::Described<T>, "no description for this type");
    return detail::record_dict(value);
  }
}

}  // namespace vesk::py
