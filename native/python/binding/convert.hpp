#pragma once
// Python -> C++ converters for bound arguments, and C++ -> Python builders.
// A failed conversion raises TypeError "argument 'NAME': <the conversion's message>";
// an integer out of the declared range raises the interpreter's OverflowError unwrapped.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/error.hpp"
#include "binding/signature.hpp"
#include "binding/state.hpp"

namespace vesk::py {

uint64_t to_u64(Arg a);
uint32_t to_u32(Arg a);
int64_t to_i64(Arg a);
double to_f64(Arg a);  // float, int, or anything with __float__ / __index__; never str
bool to_bool(Arg a);   // bool only
std::string to_str(Arg a);  // a str that is not valid UTF-8 (lone surrogate): ValueError naming the argument
std::string to_bytes(Arg a);
std::vector<uint64_t> to_u64_list(Arg a);  // any sequence but str

// A byte string argument: bytes, or any byte buffer (bytearray, memoryview, a uint8 NumPy
// array) read in place, or any other sequence of ints 0-255 item by item (an int64 NumPy array
// is not a byte buffer). OverflowError outside 0-255; TypeError naming the argument for a str.
// View the bytes while the object lives; the argument keeps the buffer held until then.
class ByteString {
 public:
  explicit ByteString(Arg a);
  ~ByteString();
  ByteString(const ByteString&) = delete;
  ByteString& operator=(const ByteString&) = delete;
  std::span<const uint8_t> bytes() const { return view_; }

 private:
  Py_buffer buffer_{};
  bool held_ = false;          // buffer_ must be released
  std::vector<uint8_t> own_;   // items converted one by one
  std::span<const uint8_t> view_;
};
std::vector<double> to_f64_list(Arg a);
std::vector<std::string> to_str_list(Arg a);

// Optional variants: None gives nullopt.
template <class F>
auto optional(Arg a, F convert) -> std::optional<decltype(convert(a))> {
  if (a.is_none()) return std::nullopt;
  return convert(a);
}

// Holds the object's lock while a container is read in place (free-threaded build); nothing on
// builds with the GIL (where the macros are empty blocks too). The macros Py_BEGIN/END_CRITICAL_SECTION open and close a block; this is
// the same pair of calls made exception-safe, since conversions inside may throw.
class CriticalSection {
 public:
#if defined(Py_GIL_DISABLED)
  explicit CriticalSection(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
  ~CriticalSection() { PyCriticalSection_End(&section_); }
#else
  explicit CriticalSection(PyObject*) {}
#endif
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#if defined(Py_GIL_DISABLED)
  PyCriticalSection section_;
#endif
};

// TypeError unless the argument is a dict (or subclass) / list (or subclass); returns it borrowed.
PyObject* require_dict(Arg a);
PyObject* require_list(Arg a);
// A sequence other than str, as a list or tuple for fast item access that Python code
// run by the item conversions cannot change.
Ref sequence_items(Arg a);

// With a UnicodeError pending (a str holding a lone surrogate): raises ValueError
// "argument 'NAME': <the codec's message>" with that error as its cause; otherwise passes the
// pending error on.
[[noreturn]] void rethrow_text_error(Arg a);

// A strong reference to list[i] (the list's own items, whatever a subclass does), or an empty Ref
// past its current end: the list may shrink while it is read.
Ref list_item(PyObject* list, Py_ssize_t i);

// Raises TypeError "argument 'NAME': <message>".
[[noreturn]] void argument_error(Arg a, std::string_view message);

// Builders of new references.
inline Ref py_none() { return Ref::borrow(Py_None); }
inline Ref py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref py_int(uint64_t v) { return check_new(PyLong_FromUnsignedLongLong(v)); }
inline Ref py_int(int64_t v) { return check_new(PyLong_FromLongLong(v)); }
inline Ref py_float(double v) { return check_new(PyFloat_FromDouble(v)); }
Ref py_str(std::string_view v);
Ref py_list(const std::vector<uint64_t>& values);
Ref py_list(const std::vector<double>& values);
Ref py_list(const std::vector<std::string>& values);
Ref py_tuple(std::initializer_list<Ref> items);

// An interned str per interpreter for dict keys on hot paths, declared once as
// `static const Key name("text")`; the str lives in the interpreter's binding state.
class Key {
 public:
  explicit Key(const char* text) : text_(text), slot_(new_slot()) {}
  PyObject* get() const;  // borrowed from this interpreter's state
  const char* text() const { return text_; }

 private:
  const char* text_;
  SlotId slot_;
};

// The value under `key` in a dict as a strong reference, or an empty Ref when absent.
Ref dict_item(PyObject* dict, const Key& key);

// Builds a dict keeping insertion order.
class DictBuilder {
 public:
  DictBuilder() : dict_(check_new(PyDict_New())) {}
  DictBuilder& set(const Key& key, Ref value) {
    check_status(PyDict_SetItem(dict_.get(), key.get(), value.get()));
    return *this;
  }
  DictBuilder& set(std::string_view key, Ref value);
  Ref done() { return std::move(dict_); }

 private:
  Ref dict_;
};

}  // namespace vesk::py
