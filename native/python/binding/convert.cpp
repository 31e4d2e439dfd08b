/*
 * Turns bound Python arguments into C++ values and builds Python objects from C++ values. Scalar
 * converters check the type, call the C API and, on failure, pass the pending error to
 * rethrow_for, which puts the argument's name in front of a TypeError, or to rethrow_text_error
 * for text the UTF-8 codec refuses. Other errors go up as PythonError. List converters share
 * convert_items, which reads an exact list in place while its items are plain and otherwise reads
 * a snapshot from sequence_items. Builders wrap new objects in Ref and release them into the
 * containers that steal them.
 */
#include "binding/convert.hpp"

#include <fmt/format.h>

#include "binding/registry.hpp"

namespace vesk::py {
namespace {

// Re-raises a pending TypeError with the argument's name in front; other errors pass through.
[[noreturn]] void rethrow_for(Arg a) {
  // The TypeError's text comes from str() of the normalized exception, so the new message reads
  // "argument 'NAME': " followed by the interpreter's own wording.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    Ref text = Ref::steal(PyObject_Str(v.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // Clears anything str() or the UTF-8 lookup left pending, so argument_error starts with no
    // error set; "conversion failed" stands in when no text came out.
    PyErr_Clear();
    argument_error(a, utf8 ? utf8 : "conversion failed");
  }
  // Any other error, such as OverflowError for a negative or too large int, propagates unwrapped.
  throw PythonError{};
}

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

}  // namespace

// A str the UTF-8 codec refuses (a lone surrogate) becomes ValueError "argument 'NAME': ...",
// with the codec's error as its cause.
[[noreturn]] void rethrow_text_error(Arg a) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw PythonError{};
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 the raised exception comes as one normalized object with its traceback attached;
  // older versions fetch, normalize and attach the traceback by hand so the cause keeps it.
  Ref cause = Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback) PyException_SetTraceback(value, traceback);
  Ref t = Ref::steal(type), tb = Ref::steal(traceback);
  Ref cause = Ref::steal(value);
#endif
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  if (!text) throw PythonError{};
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", a.name, text.get()));
  if (!message) throw PythonError{};
  // The ValueError instance is built first so the codec error can be set as its __cause__;
  // PyException_SetCause steals that reference, hence release().
  Ref error = check_new(PyObject_CallOneArg(PyExc_ValueError, message.get()));
  PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_ValueError, error.get());
  throw PythonError{};
}


void argument_error(Arg a, std::string_view message) {
  raise_type_error(fmt::format("argument '{}': {}", a.name, message));
}

uint64_t to_u64(Arg a) {
  // Ints and int subclasses are read directly; UINT64_MAX is a valid result that looks like the
  // error value, so only PyErr_Occurred marks a failure.
  if (PyLong_Check(a.object)) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(a.object);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_for(a);
    return v;
  }
  // Other objects go through __index__, so a float raises TypeError (renamed for the argument)
  // instead of being truncated.
  Ref index = Ref::steal(PyNumber_Index(a.object));
  if (!index) rethrow_for(a);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_for(a);
  return v;
}

uint32_t to_u32(Arg a) {
  const uint64_t v = to_u64(a);
  // For example, 4294967296 passes to_u64 and is refused here with an OverflowError worded like
  // the interpreter's own.
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    throw PythonError{};
  }
  return static_cast<uint32_t>(v);
}

int64_t to_i64(Arg a) {
  // Every input, ints included, goes through __index__; the range check is left to
  // PyLong_AsLongLong, whose OverflowError passes through.
  Ref index = Ref::steal(PyNumber_Index(a.object));
  if (!index) rethrow_for(a);
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) rethrow_for(a);
  return v;
}

double to_f64(Arg a) {
  if (PyFloat_CheckExact(a.object)) return PyFloat_AS_DOUBLE(a.object);
  // A str is refused by name before any numeric protocol is tried.
  if (PyUnicode_Check(a.object)) argument_error(a, fmt::format("must be real number, not {}", type_name(a.object)));
  const double v = PyFloat_AsDouble(a.object);
  // -1.0 is a valid value, so only a pending error marks a failure.
  if (v == -1.0 && PyErr_Occurred()) rethrow_for(a);
  return v;
}

bool to_bool(Arg a) {
  // Ints such as 0 and 1 are refused; the identity test is enough because only True and False pass
  // the check.
  if (!PyBool_Check(a.object)) argument_error(a, fmt::format("'{}' object is not an instance of 'bool'", type_name(a.object)));
  return a.object == Py_True;
}

std::string to_str(Arg a) {
  if (!PyUnicode_Check(a.object)) argument_error(a, fmt::format("'{}' object cannot be converted to 'PyString'", type_name(a.object)));
  Py_ssize_t size = 0;
  // A str holding a lone surrogate fails to encode here, and rethrow_text_error turns that into a
  // ValueError.
  const char* utf8 = PyUnicode_AsUTF8AndSize(a.object, &size);
  if (!utf8) rethrow_text_error(a);
  return std::string(utf8, static_cast<size_t>(size));
}

std::string to_bytes(Arg a) {
  if (!PyBytes_Check(a.object)) argument_error(a, fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(a.object)));
  return std::string(PyBytes_AS_STRING(a.object), static_cast<size_t>(PyBytes_GET_SIZE(a.object)));
}

ByteString::ByteString(Arg a) {
  // A str is refused with its own message before the sequence path, which would otherwise refuse
  // it as a 'Sequence'.
  if (PyUnicode_Check(a.object)) argument_error(a, fmt::format("'{}' object cannot be converted to bytes", type_name(a.object)));
  if (PyBytes_Check(a.object)) {
    view_ = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(a.object)), static_cast<size_t>(PyBytes_GET_SIZE(a.object))};
    return;  // immutable, and the caller holds the argument for the call
  }
  if (PyObject_CheckBuffer(a.object)) {
    // The format is requested so element types can be checked: an int64 array has itemsize 8, so
    // its buffer is released and it is read item by item. A null format means unsigned bytes.
    if (PyObject_GetBuffer(a.object, &buffer_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      held_ = true;
      const char* format = buffer_.format ? buffer_.format : "B";
      if (buffer_.itemsize == 1 && (std::string_view(format) == "B" || std::string_view(format) == "c")) {
        view_ = {static_cast<const uint8_t*>(buffer_.buf), static_cast<size_t>(buffer_.len)};
        return;
      }
      PyBuffer_Release(&buffer_);
      held_ = false;
    } else {
      PyErr_Clear();  // not contiguous, or not readable that way: read it as a sequence
    }
  }
  // Fallback item by item: [1, 300] raises OverflowError naming the argument and the value, while
  // -1 raises the interpreter's OverflowError from to_u64.
  Ref items = sequence_items(a);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** raw = PySequence_Fast_ITEMS(items.get());
  own_.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const uint64_t v = to_u64(Arg{raw[i], a.name});
    if (v > 255) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': %llu is out of range for a byte (0-255)", a.name,
                   static_cast<unsigned long long>(v));
      throw PythonError{};
    }
    own_.push_back(static_cast<uint8_t>(v));
  }
  // view_ points into own_, which the object keeps for its whole life.
  view_ = own_;
}

ByteString::~ByteString() {
  // Only a buffer kept past the constructor is released; bytes and converted items hold nothing
  // that needs releasing.
  if (held_) PyBuffer_Release(&buffer_);
}

Ref sequence_items(Arg a) {
  // A str is refused rather than split into characters; bytes are a sequence of numbers.
  if (PyUnicode_Check(a.object)) argument_error(a, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(a.object)));
  // A tuple cannot change, so it is used as it is.
  if (PyTuple_Check(a.object)) return Ref::borrow(a.object);
  // A list (subclasses too: PySequence_Fast would hand back the list itself) is copied:
  // converting one item can run Python code that shrinks or clears it.
  if (PyList_Check(a.object)) return check_new(PyList_AsTuple(a.object));
  if (!PySequence_Check(a.object)) argument_error(a, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(a.object)));
  // Every list and tuple was handled above, so this returns a new list that no other code holds.
  Ref items = Ref::steal(PySequence_Fast(a.object, "expected a sequence"));
  if (!items) rethrow_for(a);
  return items;
}

// Items of a `plain` kind convert without running Python code, so a list holding only them cannot
// change while it is read: it is read in place. From the first other item on, the rest is read
// from a snapshot.
template <class T, class Convert, class Plain>
static std::vector<T> convert_items(Arg a, Convert convert, Plain plain) {
  std::vector<T> out;
  Py_ssize_t start = 0;
  Ref items;
  if (PyList_CheckExact(a.object)) {
    CriticalSection lock(a.object);  // no other thread changes the list while it is read in place
    const Py_ssize_t n = PyList_GET_SIZE(a.object);
    out.reserve(static_cast<size_t>(n));
    // For to_u64_list on [1, 2, numpy.int64(3)], items 0 and 1 are read in place, a snapshot is
    // taken and the loop below starts at index 2.
    for (; start < n && plain(PyList_GET_ITEM(a.object, start)); ++start)
      out.push_back(convert(Arg{PyList_GET_ITEM(a.object, start), a.name}));
    if (start == n) return out;
    // The snapshot is taken while the lock is still held, so it matches what was read so far. The
    // lock ends with this block, before any other item is converted.
    items = check_new(PyList_AsTuple(a.object));  // the rest, as it stands now
  } else {
    // Subclassed lists and other sequences are read from index 0 of their snapshot.
    items = sequence_items(a);
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** raw = PySequence_Fast_ITEMS(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = start; i < n; ++i) out.push_back(convert(Arg{raw[i], a.name}));
  return out;
}

std::vector<uint64_t> to_u64_list(Arg a) {
  return convert_items<uint64_t>(a, to_u64, [](PyObject* o) { return PyLong_CheckExact(o); });
}
std::vector<double> to_f64_list(Arg a) {
  // Exact ints count as plain for floats too, since PyFloat_AsDouble converts them directly.
  return convert_items<double>(a, to_f64, [](PyObject* o) { return PyFloat_CheckExact(o) || PyLong_CheckExact(o); });
}
std::vector<std::string> to_str_list(Arg a) {
  return convert_items<std::string>(a, to_str, [](PyObject* o) { return PyUnicode_CheckExact(o); });
}

PyObject* require_dict(Arg a) {
  if (!PyDict_Check(a.object)) argument_error(a, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(a.object)));
  return a.object;
}

PyObject* require_list(Arg a) {
  if (!PyList_Check(a.object)) argument_error(a, fmt::format("'{}' object cannot be converted to 'PyList'", type_name(a.object)));
  return a.object;
}

Ref list_item(PyObject* list, Py_ssize_t i) {
#if PY_VERSION_HEX >= 0x030D0000
  // Taken under the list's own lock, so another thread may change the list meanwhile.
  PyObject* item = PyList_GetItemRef(list, i);
  if (!item) {
    // Only the past-the-end IndexError becomes an empty Ref; any other failure propagates.
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw PythonError{};
    PyErr_Clear();
  }
  return Ref::steal(item);
#else
  // On versions before 3.13 the size is checked first, then the item is borrowed.
  if (i >= PyList_GET_SIZE(list)) return Ref();
  return Ref::borrow(PyList_GET_ITEM(list, i));
#endif
}

Ref py_str(std::string_view v) {
  return check_new(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

template <class T, class Make>
static Ref build_list(const std::vector<T>& values, Make make) {
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(values.size())));
  // PyList_SET_ITEM steals each reference, so every built Ref is released into its slot.
  for (size_t i = 0; i < values.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(values[i]).release());
  return list;
}

Ref py_list(const std::vector<uint64_t>& values) { return build_list(values, [](uint64_t v) { return py_int(v); }); }
Ref py_list(const std::vector<double>& values) { return build_list(values, [](double v) { return py_float(v); }); }
Ref py_list(const std::vector<std::string>& values) { return build_list(values, [](const std::string& v) { return py_str(v); }); }

Ref py_tuple(std::initializer_list<Ref> items) {
  Ref tuple = check_new(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // The initializer_list holds const Refs that keep their own references, so each is copied before
  // the tuple steals the copy's reference.
  for (const Ref& item : items) PyTuple_SET_ITEM(tuple.get(), i++, Ref(item).release());
  return tuple;
}

PyObject* Key::get() const {
  // The str is looked up through this interpreter's slot, and the maker passed here interns text_
  // when one is needed.
  return slot_object(slot_, [this] { return check_new(PyUnicode_InternFromString(text_)); });
}

Ref dict_item(PyObject* dict, const Key& key) { return dict_get(dict, key.get()); }

DictBuilder& DictBuilder::set(std::string_view key, Ref value) {
  // A new str is made on every call, unlike the Key overload, which reuses an interned one;
  // PyDict_SetItem takes its own references, so both Refs drop theirs afterwards.
  Ref k = py_str(key);
  check_status(PyDict_SetItem(dict_.get(), k.get(), value.get()));
  return *this;
}

}  // namespace vesk::py
