// Python face of the vector environment: the class TradingVecEnv of the rl module, many trading
// environments stepped by one call that writes into NumPy arrays made once. The Gymnasium class
// over it lives in vesk_quant/vector.py.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "binding/array.hpp"
#include "binding/class.hpp"
#include "core/number_format.hpp"
#include "modules.hpp"
#include "rl_spaces.hpp"
#include "rl/env/vector_env.hpp"

namespace vesk::py {
namespace {

using namespace vesk::rl;

// A NumPy array whose memory this object writes, also while the interpreter lock is released.
// The array itself stays private: Python gets a view of it (`shared`), which keeps the memory
// alive and cannot be resized, so the memory never moves under a batch.
class OwnedArray {
 public:
  // Calls numpy.zeros(shape, numpy.<dtype>), where dtype is an attribute name such as "float64" or
  // "bool_". It then keeps a writable C-contiguous buffer export open until destruction, so
  // buffer_.buf stays the address that items() spans point into. Python gets a separate view as
  // shared_.
  OwnedArray(std::initializer_list<Py_ssize_t> shape, const char* dtype) {
    Ref dims = check_new(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    Py_ssize_t k = 0;
    // PyTuple_SET_ITEM steals the reference, so release() hands ownership of the int to the tuple.
    for (const Py_ssize_t extent : shape) PyTuple_SET_ITEM(dims.get(), k++, check_new(PyLong_FromSsize_t(extent)).release());
    PyObject* args[] = {dims.get(), cached_attribute("numpy", dtype)};
    array_ = check_new(PyObject_Vectorcall(cached_attribute("numpy", "zeros"), args, 2, nullptr));
    check_status(PyObject_GetBuffer(array_.get(), &buffer_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    // held_ is set only once GetBuffer has succeeded, so the destructor releases only a buffer
    // that was actually taken.
    held_ = true;
    shared_ = check_new(PyObject_CallMethod(array_.get(), "view", nullptr));
  }
  // Copies the Py_buffer struct and clears the source's held_, so exactly one of the two objects
  // releases the export. Move assignment is deleted; the vector of arrays is reserved up front, so
  // it only ever move-constructs.
  OwnedArray(OwnedArray&& other) noexcept
      : array_(std::move(other.array_)), shared_(std::move(other.shared_)), buffer_(other.buffer_), held_(other.held_) {
    other.held_ = false;
  }
  OwnedArray& operator=(OwnedArray&&) = delete;
  ~OwnedArray() {
    if (held_) PyBuffer_Release(&buffer_);
  }

  // The element count comes from the byte length. For example, a (4, 10) float64 array has len
  // 320, which gives a span of 40 doubles. T must match the dtype the array was built with;
  // nothing checks this here.
  template <class T>
  std::span<T> items() const {
    return {static_cast<T*>(buffer_.buf), static_cast<size_t>(buffer_.len) / sizeof(T)};
  }
  const Ref& shared() const { return shared_; }
  // A view Python may read but not write (for state the next call depends on).
  Ref read_only() const {
    // A fresh view with its writeable flag turned off. This affects only that view, so the base
    // array, shared_ and native writes through buffer_ stay writable.
    Ref view = check_new(PyObject_CallMethod(array_.get(), "view", nullptr));
    check_status(PyObject_SetAttrString(check_new(PyObject_GetAttrString(view.get(), "flags")).get(), "writeable", Py_False));
    return view;
  }

 private:
  Ref array_;
  Ref shared_;
  Py_buffer buffer_{};
  bool held_ = false;
};

// A C-contiguous buffer of int64, float64 or bool items, read in place.
template <class T>
class ContiguousItems {
 public:
  // Accepts only an object that exports a C-contiguous buffer whose item size is sizeof(T) and
  // whose format matches T. Anything else reaches argument_error. PyErr_Clear drops the GetBuffer
  // failure so that argument_error's message is the one raised. For example, a float32 array
  // passed for double fails the item-size test (4 ≠ 8).
  explicit ContiguousItems(Arg a) {
    static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> || std::is_same_v<T, bool>);
    const bool buffer = PyObject_CheckBuffer(a.object) &&
                        PyObject_GetBuffer(a.object, &buffer_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0;
    if (!buffer) PyErr_Clear();
    held_ = buffer;
    if (!buffer || buffer_.itemsize != sizeof(T) || !kind_matches()) {
      const char* dtype = std::is_same_v<T, double> ? "float64" : std::is_same_v<T, bool> ? "bool" : "int64";
      argument_error(a, fmt::format("expected a C-contiguous NumPy array of {}", dtype));
    }
  }
  ~ContiguousItems() {
    if (held_) PyBuffer_Release(&buffer_);
  }
  ContiguousItems(const ContiguousItems&) = delete;
  ContiguousItems& operator=(const ContiguousItems&) = delete;
  std::span<const T> items() const { return {static_cast<const T*>(buffer_.buf), static_cast<size_t>(buffer_.len) / sizeof(T)}; }

 private:
  bool kind_matches() const {
    // A buffer without a format means unsigned bytes, so it is treated as "B". A native, standard
    // or little-endian prefix is stripped before comparing.
    std::string_view f = buffer_.format ? buffer_.format : "B";
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.remove_prefix(1);
    if constexpr (std::is_same_v<T, double>) return f == "d";
    else if constexpr (std::is_same_v<T, bool>) return f == "?";
    else return f == "q" || f == "l";
  }

  Py_buffer buffer_{};
  bool held_ = false;
};

// Lets go of the interpreter lock while the native loop runs; the loop touches no Python object.
// Taking the lock back while the interpreter shuts down may end this thread by a forced unwind
// from inside PyEval_RestoreThread, so the destructor is allowed to throw.
class InterpreterLockReleased {
 public:
  // PyEval_SaveThread drops the lock and returns this thread's state, which the destructor hands
  // back. No Python object may be touched while an instance lives.
  InterpreterLockReleased() : state_(PyEval_SaveThread()) {}
  ~InterpreterLockReleased() noexcept(false) { PyEval_RestoreThread(state_); }
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  PyThreadState* state_;
};

// How an environment is built from TradingEnv's keyword arguments; set by add_vector_env before
// the class can be used (every copy of the library and every interpreter sets the same function).
std::atomic<MakeCoreEnv> make_core_env{nullptr};

// The arrays a batch writes, in the order of VectorOutputs.
enum Column : size_t {
  // Indices into PyTradingVecEnv::arrays. kColumns is both the count and the reserve size. The
  // order must match the add calls in construct_vec_env.
  kObservations, kRewards, kTerminated, kTruncated, kPortfolioValue, kTradesExecuted, kTransactionCosts,
  kCurrentStep, kDone, kInitialCapital, kHasOrder, kRequested, kQuantity, kFillPrice, kCost, kSide, kFilled,
  kActionMask, kNeedsReset, kColumns
};

struct PyTradingVecEnv {
  VectorEnv vec;
  // The arrays must never be reallocated, since outputs holds spans into their buffers.
  std::vector<OwnedArray> arrays;  // by Column; the needs-reset flags are copied in after each call
  // Spans into the buffers of the arrays above; the native batch writes through them without the
  // interpreter lock.
  VectorOutputs outputs;
  Ref needs_reset_view;
  // The info dict and its last_fill dict with every array in place; each call returns copies of
  // the dicts (so a caller adding keys changes only its own), never of the arrays.
  Ref info_template;
  Ref fill_template;
  std::vector<std::int64_t> indices;  // the actions as read, reused from call to call
  std::vector<double> values;
  // Count of true flags at the last publish; returned by num_needing_reset.
  std::size_t needing_reset = 0;
  // Set only by a reset without a mask. It gates step and autoreset.
  bool was_reset = false;

  // Writes the native flags through the raw buffer, so the read-only flag of the Python view does
  // not stand in the way. Recounts them, e.g. flags [T, F, T] give needing_reset 2. Both reset and
  // step call this before checking their result, so the flags reflect whatever the native call
  // left even when it failed.
  void publish_needs_reset() {
    const auto flags = vec.needs_reset();
    std::ranges::copy(flags, arrays[kNeedsReset].items<bool>().begin());
    needing_reset = static_cast<std::size_t>(std::ranges::count(flags, true));
  }
};

// EpisodeDone and DataExhausted become StopIteration, so a caller can treat them as a normal end
// of episode. Every other kind becomes ValueError.
[[noreturn]] void raise_env_error(const EnvError& error) {
  const bool finished = std::holds_alternative<EnvError::EpisodeDone>(error.kind) ||
                        std::holds_alternative<EnvError::DataExhausted>(error.kind);
  raise(finished ? PyExc_StopIteration : PyExc_ValueError, error.message());
}

// The exception being raised, its message led by "environment {i}: " so that the caller knows
// which dict was refused; left as it is when its class cannot be built from one message.
[[noreturn]] void name_environment(size_t i) {
  // Takes the pending exception and builds a new one of the same class from the single message
  // "environment i: old text". It chains the original as __cause__. For example, ValueError("bad
  // fee") from item 3 becomes ValueError("environment 3: bad fee"). If the text or the new
  // instance cannot be made, the original is restored unchanged. Every path ends in throw
  // PythonError with an exception set.
  PyObject* raised = PyErr_GetRaisedException();
  if (!raised) throw PythonError{};
  Ref original = Ref::steal(raised);
  Ref text = Ref::steal(PyObject_Str(original.get()));
  Ref message = text ? Ref::steal(PyUnicode_FromFormat("environment %zu: %U", i, text.get())) : Ref{};
  Ref renamed = message ? Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(original.get())), message.get()))
                        : Ref{};
  if (!renamed) {
    PyErr_Clear();
    PyErr_SetRaisedException(original.release());
    throw PythonError{};
  }
  PyException_SetCause(renamed.get(), original.release());
  PyErr_SetRaisedException(renamed.release());
  throw PythonError{};
}

// None means the hardware thread count. That count may be reported as 0, hence the floor of 1. An
// explicit 0 is refused.
size_t thread_count(Arg a) {
  if (!a.is_none()) {
    const uint64_t n = to_u64(a);
    if (n == 0) raise_value_error("num_threads must be at least 1, got 0");
    return static_cast<size_t>(n);
  }
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

// Reads the list and thread count, builds one TradingEnv per dict through the registered factory,
// and groups them into a VectorEnv. It then allocates every output array once and prebuilds the
// info dict templates over them. A failing dict is reported with its index.
PyTradingVecEnv construct_vec_env(const Args& a) {
  require_list(a[0]);
  const size_t threads = thread_count(a[1]);
  std::vector<TradingEnv> envs;
  Ref items = sequence_items(a[0]);  // a snapshot: building an environment runs Python code
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  envs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kwargs = PySequence_Fast_GET_ITEM(items.get(), i);
    // Checked here so that a non-dict item gets a message naming its index and type before the
    // factory sees it.
    if (!PyDict_Check(kwargs)) {
      raise_type_error(fmt::format("argument 'envs': item {} must be a dict of TradingEnv keyword arguments, got {}", i,
                                   Py_TYPE(kwargs)->tp_name));
    }
    try {
      // A PythonError from the factory is rethrown with the item's index in its message.
      envs.push_back(make_core_env.load()(kwargs));
    } catch (const PythonError&) {
      name_environment(static_cast<size_t>(i));
    }
  }
  auto vec = VectorEnv::create(std::move(envs), threads);
  // VectorEnv::create may refuse the set of environments or the thread count; its message becomes
  // a ValueError.
  if (!vec) raise_value_error(vec.error().message());
  const auto num = static_cast<Py_ssize_t>(vec->num_envs());
  const auto obs = static_cast<Py_ssize_t>(vec->observation_size());
  const auto mask = static_cast<Py_ssize_t>(vec->action_count());
  std::vector<OwnedArray> arrays;
  arrays.reserve(kColumns);
  const auto add = [&](std::initializer_list<Py_ssize_t> shape, const char* dtype) { arrays.emplace_back(shape, dtype); };
  // Observations, rewards, terminated and truncated: Column indices 0 to 3.
  add({num, obs}, "float64");
  add({num}, "float64");
  add({num}, "bool_");
  add({num}, "bool_");
  // These 13 dtypes cover kPortfolioValue through kFilled in Column order. Each one must match the
  // items<T> used below, e.g. kSide is int8 and read as std::int8_t.
  for (const char* dtype : {"float64", "int64", "float64", "int64", "bool_", "float64", "bool_", "float64", "float64",
                            "float64", "float64", "int8", "bool_"}) {
    add({num}, dtype);
  }
  // The action mask has one row of action_count flags per environment, then needs_reset comes
  // last.
  add({num, mask}, "bool_");
  add({num}, "bool_");
  // Spans in VectorOutputs order. needs_reset is absent because publish_needs_reset fills it from
  // vec.needs_reset() instead.
  VectorOutputs out{arrays[kObservations].items<double>(),     arrays[kRewards].items<double>(),
                    arrays[kTerminated].items<bool>(),         arrays[kTruncated].items<bool>(),
                    arrays[kPortfolioValue].items<double>(),   arrays[kTradesExecuted].items<std::int64_t>(),
                    arrays[kTransactionCosts].items<double>(), arrays[kCurrentStep].items<std::int64_t>(),
                    arrays[kDone].items<bool>(),               arrays[kInitialCapital].items<double>(),
                    arrays[kHasOrder].items<bool>(),           arrays[kRequested].items<double>(),
                    arrays[kQuantity].items<double>(),         arrays[kFillPrice].items<double>(),
                    arrays[kCost].items<double>(),             arrays[kSide].items<std::int8_t>(),
                    arrays[kFilled].items<bool>(),             arrays[kActionMask].items<bool>()};
  // Built once, so the needs_reset property returns the same read-only view every time.
  Ref needs_reset_view = arrays[kNeedsReset].read_only();
  // Every environment reports every key; the masks say so, as Gymnasium's vector infos do.
  Ref everyone = check_new(PyObject_CallFunction(cached_attribute("numpy", "ones"), "(nO)", num, cached_attribute("numpy", "bool_")));
  check_status(PyObject_SetAttrString(check_new(PyObject_GetAttrString(everyone.get(), "flags")).get(), "writeable", Py_False));
  // has_order masks last_fill and every key inside it, so only environments with an order in the
  // last call count as reporting fill values.
  const Ref& has_order = arrays[kHasOrder].shared();
  DictBuilder fill;
  for (const auto& [name, column] : std::initializer_list<std::pair<const char*, Column>>{
           {"requested", kRequested}, {"quantity", kQuantity}, {"fill_price", kFillPrice}, {"cost", kCost},
           {"side", kSide}, {"filled", kFilled}}) {
    fill.set(name, arrays[column].shared());
    // Each key gets a "_name" twin holding its mask, following Gymnasium's vector info layout.
    fill.set(fmt::format("_{}", name), has_order);
  }
  Ref fill_template = fill.done();
  DictBuilder info;
  for (const auto& [name, column] : std::initializer_list<std::pair<const char*, Column>>{
           {"portfolio_value", kPortfolioValue}, {"trades_executed", kTradesExecuted},
           {"transaction_costs", kTransactionCosts}, {"current_step", kCurrentStep}, {"done", kDone},
           {"initial_capital", kInitialCapital}}) {
    info.set(name, arrays[column].shared());
    info.set(fmt::format("_{}", name), everyone);
  }
  // The template holds fill_template itself. info_dict replaces it with a fresh copy on every
  // call.
  info.set("last_fill", fill_template);
  info.set("_last_fill", has_order);
  info.set("action_mask", arrays[kActionMask].shared());
  info.set("_action_mask", everyone);
  Ref info_template = info.done();
  // Only one action buffer is sized. With 8 environments and action_width 3, a continuous space
  // gets 24 doubles and no indices; a discrete one gets 8 indices and no doubles.
  const size_t n_values = vec->discrete() ? 0 : vec->num_envs() * vec->action_width();
  const size_t n_indices = vec->discrete() ? vec->num_envs() : 0;
  return PyTradingVecEnv{std::move(*vec), std::move(arrays), out, std::move(needs_reset_view), std::move(info_template),
                         std::move(fill_template), std::vector<std::int64_t>(n_indices), std::vector<double>(n_values),
                         0, false};
}

// A fresh info dict over the shared arrays.
Ref info_dict(const PyTradingVecEnv& self) {
  // Shallow copies: the dicts are new, but the values are the same shared arrays, so the data is
  // never copied.
  static const Key last_fill("last_fill");
  Ref info = check_new(PyDict_Copy(self.info_template.get()));
  Ref fill = check_new(PyDict_Copy(self.fill_template.get()));
  check_status(PyDict_SetItem(info.get(), last_fill.get(), fill.get()));
  return info;
}

// ---- actions ---------------------------------------------------------------------------------

// An action index; one beyond int64 saturates, to be refused as out of the space.
std::int64_t item_as_index(const char* p, ItemKind kind, Py_ssize_t size) {
  // Bool items read as 0 or 1, and signed items are widened. An unsigned value above INT64_MAX is
  // clamped, e.g. 18446744073709551615 becomes 9223372036854775807.
  switch (kind) {
    case ItemKind::Bool: return *p ? 1 : 0;
    case ItemKind::Signed: return signed_item(p, size);
    default: {
      const std::uint64_t v = unsigned_item(p, size);
      return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
    }
  }
}

// Falls back to the Python type name when the object has no dtype or its text cannot be taken. The
// error is cleared so the TypeError raised next is the one seen.
std::string dtype_text(PyObject* o) {
  Ref dtype = Ref::steal(PyObject_GetAttrString(o, "dtype"));
  Ref text = dtype ? Ref::steal(PyObject_Str(dtype.get())) : Ref{};
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (!utf8) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return utf8;
}

// Follows Python's tuple text: one extent gets a trailing comma, as in (8,). Two extents give (8,
// 3), and none gives ().
std::string shape_text(std::span<const Py_ssize_t> shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

// The actions of a batch, from any NumPy array (or anything numpy.asarray takes) of the batch's
// shape: integers or bools for a discrete space, numbers for a continuous one. Read into the
// object's own buffers, so the batch does not depend on the caller's array.
VectorActions read_actions(PyTradingVecEnv& self, Arg a) {
  Ref array = Ref::borrow(a.object);
  // Objects without a buffer, such as lists, go through numpy.asarray. So do str and bytes, which
  // export buffers but would otherwise be read as raw bytes.
  if (!PyObject_CheckBuffer(array.get()) || PyUnicode_Check(array.get()) || PyBytes_Check(array.get()))
    array = check_new(PyObject_CallOneArg(cached_attribute("numpy", "asarray"), a.object));
  Py_buffer b;
  // PyBUF_STRIDES requests shape and strides, so non-contiguous arrays and views are read in place
  // without a copy.
  if (PyObject_GetBuffer(array.get(), &b, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    raise_type_error(fmt::format("actions must be a NumPy array of numbers, got {}", Py_TYPE(a.object)->tp_name));
  }
  // The guard releases the buffer on every exit, including the raises below.
  struct Release {
    Py_buffer& b;
    ~Release() { PyBuffer_Release(&b); }
  } release{b};
  const ItemKind kind = item_kind(b);
  const bool discrete = self.vec.discrete();
  // Bool and integer items are taken by both kinds of space. Floats are refused only for a
  // discrete one.
  if (kind == ItemKind::None || (discrete && kind == ItemKind::Float)) {
    raise_type_error(fmt::format("{} actions must be {}, got dtype {}", discrete ? "discrete" : "continuous",
                                 discrete ? "integers" : "numbers", dtype_text(array.get())));
  }
  const auto num = static_cast<Py_ssize_t>(self.vec.num_envs());
  std::vector<Py_ssize_t> expected{num};
  // A continuous space expects (num_envs, *shape) taken from environment 0. For example, 8
  // environments with shape [3] expect (8, 3).
  if (!discrete) {
    const auto& shape = std::get<ContinuousActionSpace>(self.vec.env(0).action_space().kind).shape;
    for (const std::uint64_t extent : shape) expected.push_back(static_cast<Py_ssize_t>(extent));
  }
  const std::span<const Py_ssize_t> got(b.shape, static_cast<size_t>(b.ndim));
  if (!std::ranges::equal(got, expected))
    raise_value_error(fmt::format("actions must have shape {}, got {}", shape_text(expected), shape_text(got)));
  // Row-major walk over any strides.
  const size_t count = discrete ? self.indices.size() : self.values.size();
  // An odometer: the last index advances fastest and carries leftwards. For shape (2, 3) the order
  // is (0,0), (0,1), (0,2), (1,0). The byte offset is the sum of index times stride, which also
  // works for negative strides because buf addresses element (0, …, 0).
  std::vector<Py_ssize_t> index(static_cast<size_t>(b.ndim), 0);
  const char* base = static_cast<const char*>(b.buf);
  for (size_t k = 0; k < count; ++k) {
    Py_ssize_t offset = 0;
    for (int d = 0; d < b.ndim; ++d) offset += index[static_cast<size_t>(d)] * b.strides[d];
    if (discrete) self.indices[k] = item_as_index(base + offset, kind, b.itemsize);
    else self.values[k] = item_as_double(base + offset, kind, b.itemsize);
    for (int d = b.ndim - 1; d >= 0; --d) {
      if (++index[static_cast<size_t>(d)] < b.shape[d]) break;
      index[static_cast<size_t>(d)] = 0;
    }
  }
  // Spans over self's own vectors; they are overwritten by the next read_actions.
  return VectorActions{self.indices, self.values};
}

// ---- calls -----------------------------------------------------------------------------------

// Bars to start at, one per environment; only the entries of environments being reset are read.
std::span<const std::uint64_t> read_starts(const ContiguousItems<std::int64_t>& starts, const PyTradingVecEnv& self,
                                           Arg a) {
  // The length must equal num_envs, and every entry must be non-negative. Non-negative int64
  // values keep their value when the same 8 bytes are viewed as uint64. The span points into the
  // caller's array and is valid only while starts lives.
  const auto items = starts.items();
  if (items.size() != self.vec.num_envs())
    argument_error(a, fmt::format("expected {} starts, got {}", self.vec.num_envs(), items.size()));
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] < 0) argument_error(a, fmt::format("start {} of environment {} is negative", items[i], i));
  return {reinterpret_cast<const std::uint64_t*>(items.data()), items.size()};
}

Ref reset(PyTradingVecEnv& self, const Args& a) {
  const ContiguousItems<std::int64_t> start_items(a[0]);
  const auto starts = read_starts(start_items, self, a[0]);
  std::optional<ContiguousItems<bool>> mask_items;
  std::span<const bool> mask;
  if (!a[1].is_none()) {
    // An empty mask span means every environment is reset. A given mask must have one flag per
    // environment.
    mask = mask_items.emplace(a[1]).items();
    if (mask.size() != self.vec.num_envs())
      argument_error(a[1], fmt::format("expected {} flags, got {}", self.vec.num_envs(), mask.size()));
  }
  const bool autoreset = to_bool(a[2]);
  // Autoreset carries results over from a step, so a full reset must have happened first.
  if (autoreset && !self.was_reset) raise_runtime_error("reset the environments before the first step");
  std::expected<void, EnvError> done;
  {
    // The lock is released only around the native call. starts and mask stay readable through the
    // buffer exports held by the ContiguousItems objects.
    InterpreterLockReleased released;
    done = self.vec.reset(starts, mask, self.outputs, autoreset);
  }
  self.publish_needs_reset();
  if (!done) raise_env_error(done.error());
  // Only a reset of every environment unlocks step. A masked reset alone leaves was_reset as it
  // was.
  if (mask.empty()) self.was_reset = true;
  // Returns the shared observation array itself, which the next call overwrites in place.
  return py_tuple({self.arrays[kObservations].shared(), info_dict(self)});
}

Ref step(PyTradingVecEnv& self, const Args& a) {
  if (!self.was_reset) raise_runtime_error("reset the environments before the first step");
  // Starts and actions are both read and validated, and check_actions runs, before the lock is
  // released. A refused action therefore raises ValueError without running any environment.
  const ContiguousItems<std::int64_t> start_items(a[1]);
  const auto starts = read_starts(start_items, self, a[1]);
  const VectorActions actions = read_actions(self, a[0]);
  if (auto bad = self.vec.check_actions(actions)) raise_value_error(*bad);
  std::expected<void, EnvError> done;
  {
    InterpreterLockReleased released;
    done = self.vec.step(actions, starts, self.outputs);
  }
  self.publish_needs_reset();
  if (!done) raise_env_error(done.error());
  return py_tuple({self.arrays[kObservations].shared(), self.arrays[kRewards].shared(), self.arrays[kTerminated].shared(),
                   self.arrays[kTruncated].shared(), info_dict(self)});
}

// A new info dict over the arrays as the last reset or step left them.
Ref info(const PyTradingVecEnv& self, const Args&) { return info_dict(self); }

// Nothing to free here: the arrays and environments go with the object.
Ref close(PyTradingVecEnv&, const Args&) { return py_none(); }

std::string vec_repr(const PyTradingVecEnv& self) {
  return fmt::format("TradingVecEnv(num_envs={}, observation_size={}, num_threads={})", self.vec.num_envs(),
                     self.vec.observation_size(), self.vec.threads());
}

// The writable view from OwnedArray, the same object on every access.
Ref array_of(const PyTradingVecEnv& self, Column c) { return self.arrays[c].shared(); }

Ref observations(const PyTradingVecEnv& self) { return array_of(self, kObservations); }
Ref rewards(const PyTradingVecEnv& self) { return array_of(self, kRewards); }
Ref terminated(const PyTradingVecEnv& self) { return array_of(self, kTerminated); }
Ref truncated(const PyTradingVecEnv& self) { return array_of(self, kTruncated); }
// The read-only view made at construction, so Python cannot change the flags the next step acts
// on.
Ref needs_reset(const PyTradingVecEnv& self) { return self.needs_reset_view; }
Ref num_needing_reset(const PyTradingVecEnv& self) { return py_int(static_cast<uint64_t>(self.needing_reset)); }

// PyList_SET_ITEM steals each value, so value must return a new reference, which release() hands
// over.
template <class F>
Ref per_env(const PyTradingVecEnv& self, F value) {
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(self.vec.num_envs())));
  for (size_t i = 0; i < self.vec.num_envs(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value(self.vec.env(i)).release());
  return list;
}

// An unset optional becomes None.
Ref optional_int(const std::optional<std::uint64_t>& v) { return v ? py_int(static_cast<uint64_t>(*v)) : py_none(); }

Ref num_envs(const PyTradingVecEnv& self) { return py_int(static_cast<uint64_t>(self.vec.num_envs())); }
Ref num_threads(const PyTradingVecEnv& self) { return py_int(static_cast<uint64_t>(self.vec.threads())); }
Ref observation_size(const PyTradingVecEnv& self) { return py_int(static_cast<uint64_t>(self.vec.observation_size())); }
Ref num_bars(const PyTradingVecEnv& self) {
  return per_env(self, [](const TradingEnv& e) { return py_int(static_cast<uint64_t>(e.num_bars())); });
}
Ref first_starts(const PyTradingVecEnv& self) {
  return per_env(self, [](const TradingEnv& e) { return py_int(static_cast<uint64_t>(e.first_start())); });
}
Ref episode_lengths(const PyTradingVecEnv& self) {
  return per_env(self, [](const TradingEnv& e) { return optional_int(e.config().episode_length); });
}
Ref seeds(const PyTradingVecEnv& self) {
  return per_env(self, [](const TradingEnv& e) { return optional_int(e.config().seed); });
}

// Bounds of every observation of every environment, for Gymnasium spaces.
Ref observation_space(const PyTradingVecEnv& self) {
  // Takes the element-wise union of every environment's bounds: the minimum of the lows and the
  // maximum of the highs. For example, lows [-1, 0] and [-2, 0.5] give [-2, 0]. fmin and fmax
  // return the number when only one side is NaN.
  BoxSpec box = self.vec.env(0).observation_box();
  for (size_t i = 1; i < self.vec.num_envs(); ++i) {
    const BoxSpec other = self.vec.env(i).observation_box();
    for (size_t k = 0; k < box.low.size(); ++k) {
      box.low[k] = std::fmin(box.low[k], other.low[k]);
      box.high[k] = std::fmax(box.high[k], other.high[k]);
    }
  }
  return box_dict(box);
}

// The action space all environments share.
Ref action_space(const PyTradingVecEnv& self) { return action_space_dict(self.vec.env(0).action_space()); }

PyObject* vec_env_class() {
  return class_object<PyTradingVecEnv>([] {
    return ClassDef<PyTradingVecEnv>{
        .doc = "TradingVecEnv(envs, num_threads=None)\n--\n\n"
               "Many TradingEnv environments stepped by one call, from a list of dicts of TradingEnv keyword "
               "arguments. Every call writes into the same NumPy arrays (observations, rewards, terminated, "
               "truncated and those of the info dict), made once; they are valid until the next call. Batches of 64 "
               "environments or more run on num_threads threads (default: the number of cores), without the "
               "interpreter lock. vesk_quant.gym.TradingVecEnv is the Gymnasium vector environment over it.",
        .construct = construct_vec_env,
        .methods = {method<&reset>("reset($self, starts, mask=None, autoreset=False)\n--\n\n"
                                   "Starts an episode at bar starts[i] (int64 array) in every environment, or in "
                                   "those whose mask entry (bool array) is true, and returns (observations, info); "
                                   "autoreset keeps the rewards and flags of the step just taken"),
                    method<&step>("step($self, actions, starts)\n--\n\n"
                                  "Steps every environment and returns (observations, rewards, terminated, "
                                  "truncated, info): actions is an array of N action indices (discrete) or of N "
                                  "rows of values (continuous); an environment whose episode ended on its last "
                                  "step is reset at starts[i] instead (reward 0, its action ignored)"),
                    method<&info>("info($self)\n--\n\nA new info dict over the arrays of the last call"),
                    method<&close>("close($self)\n--\n\nDoes nothing (kept for Gymnasium)")},
        .properties = {property<&num_envs>("num_envs", "Number of environments"),
                       property<&num_threads>("num_threads", "Threads a large batch runs on"),
                       property<&observation_size>("observation_size", "Values per observation"),
                       property<&observations>("observations", "float64 array (num_envs, observation_size)"),
                       property<&rewards>("rewards", "float64 array (num_envs,)"),
                       property<&terminated>("terminated", "bool array (num_envs,): the data ran out"),
                       property<&truncated>("truncated", "bool array (num_envs,): the step budget ended the episode"),
                       property<&needs_reset>("needs_reset",
                                              "Read-only bool array (num_envs,): environments the next step resets"),
                       property<&num_needing_reset>("num_needing_reset", "Number of environments the next step resets"),
                       property<&num_bars>("num_bars", "list of the number of bars of each environment"),
                       property<&first_starts>("first_starts", "list of the earliest start of each environment"),
                       property<&episode_lengths>("episode_lengths", "list of each environment's episode_length"),
                       property<&seeds>("seeds", "list of each environment's configured seed"),
                       property<&observation_space>("observation_space",
                                                    "Bounds of every observation over all bars: dict of shape, low, "
                                                    "high, dtype"),
                       property<&action_space>("action_space", "The shared action space: dict")},
        .repr = vec_repr,
    };
  });
}

}  // namespace

void add_vector_env(PyObject* module, MakeCoreEnv make_env) {
  // Stored before the class is exposed, so any construction that follows finds the factory.
  make_core_env.store(make_env);
  add_attribute(module, "TradingVecEnv", Ref::borrow(vec_env_class()));
}

}  // namespace vesk::py
