#pragma once
// Records read straight from a Python dict, by the same field tables that read JSON. Used where
// a configuration or data arrives as Python values and is not first written as JSON text.
//
//   rl::EnvConfig config = read_dict<rl::EnvConfig>(a[0], {});
//   rl::MarketBar bar = read_dict<rl::MarketBar>(item, {.missing = "missing key: {}"}, Path{...});
//
// Values are converted as bound arguments are (the same TypeError and OverflowError), and every
// message that is ours names the path of the bad value: "argument 'market_data[3].close': ...".
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "core/json/describe.hpp"
#include "core/json/tree_source.hpp"

namespace vesk::py {

// Where a value sits: "config", "market_data[3]", "market_data[3].close". Built as a chain on the
// stack and only written out when a message needs it.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // a field name, or the root's name
  Py_ssize_t index = -1;  // an element of the parent's list, when >= 0

  std::string text() const {
    std::string head = parent ? parent->text() : std::string();
    if (index >= 0) return fmt::format("{}[{}]", head, index);
    if (head.empty()) return std::string(key);
    return head + "." + std::string(key);
  }
  Path field(std::string_view name) const { return Path{this, name, -1}; }
  Path element(Py_ssize_t i) const { return Path{this, {}, i}; }
};

struct DictReading {
  // ValueError for an absent required key, filled with the key's name.
  std::string_view missing = "missing field `{}`";
  // Keys no table lists are reported here, with their paths, when given.
  std::vector<json::IgnoredKey>* ignored = nullptr;
};

// The keys of `dict` that are not among `known`, as paths under `at`.
void note_unknown_keys(PyObject* dict, const std::vector<std::string_view>& known, const Path& at,
                       std::vector<json::IgnoredKey>& out);
// The text of a str value, or nullopt for anything else.
std::optional<std::string> text_of(PyObject* o);

template <class T>
T read_py(PyObject* o, const Path& at, const DictReading& how);
template <class V>
V read_tagged(PyObject* dict, const Path& at, const DictReading& how);

template <class R>
const std::vector<Key>& field_keys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> out;
    json::each_field<R>([&](const auto& f) {
      out.emplace_back(f.name.data());  // the names are literals, so they end in NUL
      return true;
    });
    return out;
  }();
  return keys;
}

// Keeps a lenient field's default when its value cannot be read; other failures pass through.
template <class F>
bool tolerated(F&& convert) {
  try {
    convert();
    return true;
  } catch (const PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return false;
  }
}

template <class R>
void read_fields(PyObject* dict, R& record, const Path& at, const DictReading& how, std::string_view skip = {}) {
  const std::vector<Key>& keys = field_keys<R>();
  std::size_t index = 0;
  json::each_field<R>([&](const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    const Key& key = keys[index++];
    if constexpr (json::TaggedVariant<T>) {
      if (f.presence == json::Presence::Flatten) {
        f.of(record) = read_tagged<T>(dict, at, how);
        return true;
      }
    }
    Ref value = dict_item(dict, key);
    if (!value) {
      if (f.presence == json::Presence::Required) raise_value_error(fmt::format(fmt::runtime(how.missing), f.name));
      return true;
    }
    const Path field_path = at.field(f.name);
    if (f.presence == json::Presence::Lenient) tolerated([&] { f.of(record) = read_py<T>(value.get(), field_path, how); });
    else f.of(record) = read_py<T>(value.get(), field_path, how);
    return true;
  });
  if (how.ignored) {
    std::vector<std::string_view> known = json::known_keys<R>();
    if (!skip.empty()) known.insert(known.begin(), skip);
    note_unknown_keys(dict, known, at, *how.ignored);
  }
  if (auto refused = json::after_read(record)) raise_value_error(fmt::format("{}: {}", at.text(), *refused));
}

template <class V>
V read_tagged(PyObject* dict, const Path& at, const DictReading& how) {
  using Tag = json::Tagged<V>;
  static const Key tag_key(Tag::tag.data());
  std::optional<std::size_t> alternative = json::tag_fallback<V>();
  Ref tag = dict_item(dict, tag_key);
  if (tag) {
    std::optional<std::string> name = text_of(tag.get());
    bool known = false;
    for (std::size_t i = 0; name && i < Tag::names.size(); ++i)
      if (Tag::names[i] == *name) {
        alternative = Tag::alternative_of[i];
        known = true;
      }
    if (!known && !json::tag_fallback<V>())
      argument_error({tag.get(), at.field(Tag::tag).text().c_str()},
                     name ? fmt::format("unknown variant `{}`, {}", *name, json::expected_variants(Tag::names.data(), Tag::names.size()))
                          : std::string("expected a str naming the kind"));
  } else if (!alternative) {
    raise_value_error(fmt::format(fmt::runtime(how.missing), Tag::tag));
  }
  return json::with_alternative<V>(*alternative, [&](auto empty) -> V {
    read_fields(dict, empty, at, how, Tag::tag);
    return V(std::move(empty));
  });
}

template <class R>
R read_dict(PyObject* dict, const Path& at, const DictReading& how) {
  if (!PyDict_Check(dict))
    argument_error({dict, at.text().c_str()}, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(dict)->tp_name));
  if constexpr (json::TaggedVariant<R>) {
    return read_tagged<R>(dict, at, how);
  } else {
    R record{};
    read_fields(dict, record, at, how);
    return record;
  }
}

template <class T>
T read_py(PyObject* o, const Path& at, const DictReading& how) {
  // Exact floats and ints are the common case; anything else goes through the converters, which
  // word the errors.
  if constexpr (std::is_same_v<T, double>) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    return to_f64({o, at.text().c_str()});
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (PyLong_CheckExact(o)) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(o);
      if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
      PyErr_Clear();
    }
    return to_u64({o, at.text().c_str()});
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return to_u32({o, at.text().c_str()});
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return to_i64({o, at.text().c_str()});
  } else if constexpr (std::is_same_v<T, bool>) {
    return to_bool({o, at.text().c_str()});
  } else if constexpr (std::is_same_v<T, std::string>) {
    return to_str({o, at.text().c_str()});
  } else if constexpr (json::IsOptional<T>::value) {
    // A key that is present holds a value: None is not taken for "absent".
    return T(read_py<typename T::value_type>(o, at, how));
  } else if constexpr (json::IsVector<T>::value) {
    // A list or a tuple, each item read as the element type; a str is not a list of anything.
    if (!PyList_Check(o) && !PyTuple_Check(o))
      argument_error({o, at.text().c_str()}, fmt::format("'{}' object cannot be converted to 'PyList'", Py_TYPE(o)->tp_name));
    Ref items = check_new(PySequence_Tuple(o));  // a list may change while its items are read
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    T out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(read_py<typename T::value_type>(PyTuple_GET_ITEM(items.get(), i), at.element(i), how));
    return out;
  } else if constexpr (json::NamedEnum<T>) {
    std::optional<std::string> name = text_of(o);
    if (!name) argument_error({o, at.text().c_str()}, fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(o)->tp_name));
    auto value = json::enum_from_name<T>(*name);
    if (!value) raise_value_error(fmt::format("{}: {}", at.text(), value.error().description));
    return *value;
  } else {
    return read_dict<T>(o, at, how);
  }
}

// The elements of a list, each read as a T from a dict; the list is read up to its current
// length, since reading an element may run Python code that changes it.
template <class T>
std::vector<T> read_dict_list(Arg a, const DictReading& how) {
  PyObject* list = require_list(a);
  const Path root{nullptr, a.name, -1};
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0;; ++i) {
    Ref item = list_item(list, i);
    if (!item) break;
    out.push_back(read_dict<T>(item.get(), root.element(i), how));
  }
  return out;
}

}  // namespace vesk::py
