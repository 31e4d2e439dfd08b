/*
 * Converts Python numeric inputs into C++ spans and builds NumPy arrays for results. An incoming
 * object is first tried as a strided buffer through get_buffer and item_kind. U64Items and
 * F64Items then either point straight into the held buffer, when items are 8 bytes, contiguous and
 * aligned, or copy them into their own vector. When no usable buffer exists they fall back to the
 * sequence converters. NumpyArray allocates an uninitialised array and keeps a writable buffer on
 * it until shrink_to releases it, while numpy_int64 and numpy_float64 copy a span into a fresh
 * array in one memcpy.
 */
#include "binding/array.hpp"

#include "binding/registry.hpp"

#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <string_view>
#include <type_traits>

namespace vesk::py {
namespace {

// Requests a strided view of a buffer of `ndim` dimensions; false (nothing held) when the object
// has no buffer, cannot give one that way, or has another shape or an unknown item kind.
bool get_buffer(PyObject* o, Py_buffer& b, int ndim, ItemKind& kind) {
  if (!PyObject_CheckBuffer(o)) return false;
  // Only strides are asked for, not contiguity, so sliced or transposed views are accepted; a
  // refusal clears the error so the caller can fall back to the sequence path instead of failing.
  if (PyObject_GetBuffer(o, &b, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return false;
  }
  kind = item_kind(b);
  // Bools are left to the sequence path, which reads them as the ints they are.
  if (b.ndim != ndim || kind == ItemKind::None || kind == ItemKind::Bool) {
    // Released here so that a false result never leaves a buffer for the caller to release.
    PyBuffer_Release(&b);
    return false;
  }
  return true;
}

[[noreturn]] void negative_item(Arg a, Py_ssize_t i, int64_t v) {
  // The value is cast to long long to match %lld on every platform; the exception is set before
  // PythonError is thrown.
  PyErr_Format(PyExc_OverflowError, "argument '%s': item %zd is negative (%lld)", a.name, i, static_cast<long long>(v));
  throw PythonError{};
}

Ref new_numpy(const char* dtype, size_t n, const void* data, size_t bytes) {
  Ref numpy = check_new(PyImport_ImportModule("numpy"));
  // numpy.empty(n, dtype): "(ns)" passes n as a Py_ssize_t and the dtype as a C string.
  Ref array = check_new(PyObject_CallMethod(numpy.get(), "empty", "(ns)", static_cast<Py_ssize_t>(n), dtype));
  Py_buffer b;
  // A writable C-contiguous buffer lets a single memcpy fill every item in order.
  check_status(PyObject_GetBuffer(array.get(), &b, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  // Empty input skips memcpy, so a null data pointer from an empty span is never passed to it.
  if (bytes) std::memcpy(b.buf, data, bytes);
  PyBuffer_Release(&b);
  return array;
}

}  // namespace

ItemKind item_kind(const Py_buffer& b) {
  // A buffer without a format holds unsigned bytes, as the buffer protocol defines.
  std::string_view f = b.format ? b.format : "B";
  // '<' is stripped only on little-endian hosts: "<d" of 8 bytes becomes "d" and so Float, while
  // on a big-endian host it stays two characters and is None.
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little))) f.remove_prefix(1);
  if (f.size() != 1) return ItemKind::None;
  const bool width_ok = b.itemsize == 1 || b.itemsize == 2 || b.itemsize == 4 || b.itemsize == 8;
  if (!width_ok) return ItemKind::None;
  switch (f[0]) {
    case '?': return b.itemsize == 1 ? ItemKind::Bool : ItemKind::None;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return ItemKind::Signed;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return ItemKind::Unsigned;
    // A half float ('e') reaches the default case and is None.
    case 'f': case 'd': return b.itemsize >= 4 ? ItemKind::Float : ItemKind::None;
    default: return ItemKind::None;
  }
}

// item_kind has already limited size to 1, 2, 4 or 8, so the default case reads exactly 8 bytes.
int64_t signed_item(const char* p, Py_ssize_t size) {
  switch (size) {
    case 1: return load_item<int8_t>(p);
    case 2: return load_item<int16_t>(p);
    case 4: return load_item<int32_t>(p);
    default: return load_item<int64_t>(p);
  }
}

uint64_t unsigned_item(const char* p, Py_ssize_t size) {
  switch (size) {
    case 1: return load_item<uint8_t>(p);
    case 2: return load_item<uint16_t>(p);
    case 4: return load_item<uint32_t>(p);
    default: return load_item<uint64_t>(p);
  }
}

double item_as_double(const char* p, ItemKind kind, Py_ssize_t size) {
  switch (kind) {
    case ItemKind::Float: return size == 4 ? static_cast<double>(load_item<float>(p)) : load_item<double>(p);
    case ItemKind::Bool: return *p ? 1.0 : 0.0;
    case ItemKind::Signed: return static_cast<double>(signed_item(p, size));
    default: return static_cast<double>(unsigned_item(p, size));
  }
}

U64Items::U64Items(Arg a) {
  ItemKind kind = ItemKind::None;
  if (!get_buffer(a.object, buffer_, 1, kind) || kind == ItemKind::Float) {
    if (kind == ItemKind::Float) PyBuffer_Release(&buffer_);
    own_ = to_u64_list(a);  // floats too: their items refuse the conversion with the usual message
    view_ = own_;
    return;
  }
  held_ = true;
  const Py_ssize_t n = buffer_.shape[0], stride = buffer_.strides[0], size = buffer_.itemsize;
  const char* base = static_cast<const char*>(buffer_.buf);
  if (kind == ItemKind::Signed) {
    bool negative = true;
    // OR-ing every item collects the sign bits, so items 3 and -1 set bit 63 and trigger the
    // item-by-item scan, while all-positive int64 data skips it; other widths and strides always
    // scan.
    if (size == 8 && stride == 8) {  // one branch-free pass over the sign bits, then find the culprit
      uint64_t bits = 0;
      for (Py_ssize_t i = 0; i < n; ++i) bits |= load_item<uint64_t>(base + i * 8);
      negative = (bits >> 63) != 0;
    }
    if (negative)
      for (Py_ssize_t i = 0; i < n; ++i)
        if (const int64_t v = signed_item(base + i * stride, size); v < 0) negative_item(a, i, v);
  }
  // Zero-copy path: held_ keeps the buffer alive for as long as view_ points into it, and a
  // non-negative int64 has the same bits as the uint64.
  if (size == 8 && stride == 8 && reinterpret_cast<uintptr_t>(base) % alignof(uint64_t) == 0) {
    view_ = {reinterpret_cast<const uint64_t*>(base), static_cast<size_t>(n)};  // same bits once non-negative
    return;
  }
  // Converting path, for example int32 items with stride 4, each widened into own_.
  own_.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    own_[static_cast<size_t>(i)] = kind == ItemKind::Signed ? static_cast<uint64_t>(signed_item(base + i * stride, size))
                                                        : unsigned_item(base + i * stride, size);
  view_ = own_;
}

U64Items::~U64Items() {
  if (held_) PyBuffer_Release(&buffer_);
}

F64Items::F64Items(Arg a) {
  ItemKind kind = ItemKind::None;
  if (!get_buffer(a.object, buffer_, 1, kind)) {
    own_ = to_f64_list(a);
    view_ = own_;
    return;
  }
  held_ = true;
  const Py_ssize_t n = buffer_.shape[0], stride = buffer_.strides[0], size = buffer_.itemsize;
  const char* base = static_cast<const char*>(buffer_.buf);
  // Only contiguous, aligned float64 is read in place; float32 and integer items are converted
  // below through item_as_double.
  if (kind == ItemKind::Float && size == 8 && stride == 8 && reinterpret_cast<uintptr_t>(base) % alignof(double) == 0) {
    view_ = {reinterpret_cast<const double*>(base), static_cast<size_t>(n)};
    return;
  }
  own_.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) own_[static_cast<size_t>(i)] = item_as_double(base + i * stride, kind, size);
  view_ = own_;
}

F64Items::~F64Items() {
  if (held_) PyBuffer_Release(&buffer_);
}

F64Matrix to_f64_matrix(Arg a) {
  F64Matrix m;
  Py_buffer b;
  ItemKind kind = ItemKind::None;
  // Any strides work: item (r, c) is read at base + r*strides[0] + c*strides[1].
  if (get_buffer(a.object, b, 2, kind)) {
    m.rows = static_cast<uint64_t>(b.shape[0]);
    m.cols = static_cast<uint64_t>(b.shape[1]);
    m.values.resize(m.rows * m.cols);
    const char* base = static_cast<const char*>(b.buf);
    for (uint64_t r = 0; r < m.rows; ++r)
      for (uint64_t c = 0; c < m.cols; ++c)
        m.values[r * m.cols + c] = item_as_double(base + static_cast<Py_ssize_t>(r) * b.strides[0] + static_cast<Py_ssize_t>(c) * b.strides[1],
                                            kind, b.itemsize);
    PyBuffer_Release(&b);
    return m;
  }
  // Sequence fallback: each row goes through F64Items under the name "a[r]", so errors point at
  // the row.
  Ref rows = sequence_items(a);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  m.rows = static_cast<uint64_t>(n);
  for (Py_ssize_t r = 0; r < n; ++r) {
    const std::string name = fmt::format("{}[{}]", a.name, r);
    F64Items row(Arg{PySequence_Fast_GET_ITEM(rows.get(), r), name.c_str()});
    // Row 0 fixes the column count, and an empty outer sequence gives a 0 by 0 matrix.
    if (r == 0) m.cols = row.items().size();
    else if (row.items().size() != m.cols)
      argument_error(a, fmt::format("row {} holds {} values, row 0 holds {}", r, row.items().size(), m.cols));
    m.values.insert(m.values.end(), row.items().begin(), row.items().end());
  }
  return m;
}

template <class T>
NumpyArray<T>::NumpyArray(size_t n) {
  static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, double> || std::is_same_v<T, bool>);
  Ref size = py_int(static_cast<uint64_t>(n));
  // The dtype as a type object: numpy parses a dtype text anew on every call.
  static const CachedAttribute empty("numpy", "empty");
  static const CachedAttribute dtype("numpy", std::is_same_v<T, double> ? "float64"
                                              : std::is_same_v<T, bool> ? "bool_"
                                                                         : "int64");
  // numpy.empty(size, dtype) called through vectorcall with no keywords.
  PyObject* args[] = {size.get(), dtype.get()};
  array_ = check_new(PyObject_Vectorcall(empty.get(), args, 2, nullptr));
  // The buffer stays held so view_ remains valid until shrink_to releases it.
  check_status(PyObject_GetBuffer(array_.get(), &buffer_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  held_ = true;
  view_ = {static_cast<T*>(buffer_.buf), n};
}

template <class T>
NumpyArray<T>::~NumpyArray() {
  if (held_) PyBuffer_Release(&buffer_);
}

template <class T>
Ref NumpyArray<T>::shrink_to(size_t n) {
  // The view is released before any resize, since resizing may move the data it points to.
  PyBuffer_Release(&buffer_);
  held_ = false;
  // take() passes the full size, so it never calls resize.
  if (n != view_.size()) {
    // Shrinks in place (realloc); the array is new, so no other reference can see it move.
    Ref resize = check_new(PyObject_GetAttrString(array_.get(), "resize"));
    Ref args = check_new(Py_BuildValue("(n)", static_cast<Py_ssize_t>(n)));
    Ref kwargs = check_new(Py_BuildValue("{s:O}", "refcheck", Py_False));
    check_new(PyObject_Call(resize.get(), args.get(), kwargs.get()));
  }
  // Moving out leaves array_ empty; only the caller owns the array afterwards.
  return std::move(array_);
}

// Explicit instantiations for the three element types the header aliases.
template class NumpyArray<uint64_t>;
template class NumpyArray<double>;
template class NumpyArray<bool>;

Ref numpy_int64(std::span<const uint64_t> values) {
  // The uint64 bits are copied unchanged into an int64 array.
  return new_numpy("int64", values.size(), values.data(), values.size_bytes());
}

Ref numpy_float64(std::span<const double> values) {
  return new_numpy("float64", values.size(), values.data(), values.size_bytes());
}

}  // namespace vesk::py
