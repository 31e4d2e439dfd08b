#pragma once
// Numeric arrays in and out. In: any one-dimensional buffer of integers (NumPy int64 / uint64
// arrays, array.array, memoryview) read in place when its items are 8 bytes wide and
// contiguous, converted otherwise; anything else as a sequence, item by item (to_u64_list /
// to_f64_list). Out: a list, or a new NumPy array filled by one copy.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "binding/convert.hpp"

namespace vesk::py {

// Reading the items of a Py_buffer one by one. The kind of a native-order format ("q", "<q",
// "=d", "?", ...) of 1, 2, 4 or 8 bytes; other byte orders, half floats, structs and the like are
// None.
enum class ItemKind { None, Bool, Signed, Unsigned, Float };
ItemKind item_kind(const Py_buffer& b);

template <class T>
T load_item(const char* p) {  // unaligned reads are fine
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
int64_t signed_item(const char* p, Py_ssize_t size);
uint64_t unsigned_item(const char* p, Py_ssize_t size);
double item_as_double(const char* p, ItemKind kind, Py_ssize_t size);  // a bool as 0.0 or 1.0

// Unsigned 64-bit indices. A negative item of a signed buffer raises OverflowError naming the
// argument, as a negative Python int does. View the items while the object lives.
class U64Items {
 public:
  explicit U64Items(Arg a);
  ~U64Items();
  U64Items(const U64Items&) = delete;
  U64Items& operator=(const U64Items&) = delete;
  std::span<const uint64_t> items() const { return view_; }

 private:
  Py_buffer buffer_{};
  bool held_ = false;
  std::vector<uint64_t> own_;
  std::span<const uint64_t> view_;
};

// 64-bit floats: float64 buffers read in place, float32 and integer buffers converted.
class F64Items {
 public:
  explicit F64Items(Arg a);
  ~F64Items();
  F64Items(const F64Items&) = delete;
  F64Items& operator=(const F64Items&) = delete;
  std::span<const double> items() const { return view_; }

 private:
  Py_buffer buffer_{};
  bool held_ = false;
  std::vector<double> own_;
  std::span<const double> view_;
};

// A row-major matrix of floats: a two-dimensional numeric buffer, or a sequence of equally long
// sequences of numbers (TypeError naming the argument otherwise). Always a copy.
struct F64Matrix {
  std::vector<double> values;
  uint64_t rows = 0;
  uint64_t cols = 0;
};
F64Matrix to_f64_matrix(Arg a);

// A new, uninitialised one-dimensional NumPy array of int64 (T = uint64_t, the bits of
// non-negative indices), float64 (T = double) or bool (T = bool) and a writable view of its items; `take` it
// whole, or shrink it to the part filled with `shrink_to`.
template <class T>
class NumpyArray {
 public:
  explicit NumpyArray(size_t n);
  ~NumpyArray();
  NumpyArray(const NumpyArray&) = delete;
  NumpyArray& operator=(const NumpyArray&) = delete;
  std::span<T> items() { return view_; }
  Ref take() { return shrink_to(view_.size()); }
  Ref shrink_to(size_t n);  // releases the view; the array keeps its first n items

 private:
  Ref array_;
  Py_buffer buffer_{};
  bool held_ = false;
  std::span<T> view_;
};
using NumpyIndexArray = NumpyArray<uint64_t>;
using NumpyFloatArray = NumpyArray<double>;
using NumpyBoolArray = NumpyArray<bool>;

// numpy.ndarray of int64 / float64 holding a copy of the values.
Ref numpy_int64(std::span<const uint64_t> values);
Ref numpy_float64(std::span<const double> values);

inline Ref index_result(std::span<const uint64_t> values, bool as_numpy) {
  return as_numpy ? numpy_int64(values) : py_list(std::vector<uint64_t>(values.begin(), values.end()));
}
inline Ref float_result(std::span<const double> values, bool as_numpy) {
  return as_numpy ? numpy_float64(values) : py_list(std::vector<double>(values.begin(), values.end()));
}

}  // namespace vesk::py
