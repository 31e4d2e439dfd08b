// Python face of the RL trading environment: the vesk_rl builder, which fills both the
// stand-alone module vesk_rl and _native.rl with VERSION and the class TradingEnv.
#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <optional>

#include "binding/array.hpp"
#include "binding/class.hpp"
#include "binding/dict_source.hpp"
#include "binding/unknown_keys.hpp"
#include "core/number_format.hpp"
#include "modules.hpp"
#include "rl_spaces.hpp"
#include "rl/env/env_records.hpp"
#include "rl/env/trading_env.hpp"
#include "rl/observation/default_observation_space.hpp"
#include "rl/observation/observation_records.hpp"
#include "rl/reward/pnl_reward.hpp"
#include "rl/reward/sharpe_reward.hpp"

namespace vesk::py {
namespace {

using namespace vesk::rl;

// One environment plus what its steps reuse: the result buffers and the str objects of the
// feature names, which stay the same from step to step.
struct PyTradingEnv {
  // The core environment. Every method below reads or drives its state.
  rl::TradingEnv env;
  // Reused by step: step_into writes each step's result here rather than into a fresh one.
  StepResult result;
  std::vector<std::string> names;
  // Interned str objects matching names one for one. They are rebuilt only when the names change.
  std::vector<Ref> name_objects;
  // What a copy or a pickle needs to rebuild this environment in its present state: the
  // constructor's arguments (deep copies, so later changes by the caller do not leak in), the
  // start of the last reset (none before the first) and the actions stepped since.
  std::array<Ref, 4> arguments;  // config, action_space, reward, observation
  // Set only by a successful reset. reduce writes None while it is empty.
  std::optional<std::uint64_t> reset_start;
  // Cleared on every successful reset. A step appends to it when its state has moved, so replaying
  // these from reset_start reaches the present state.
  std::vector<Action> actions;
};

// ---- construction ----------------------------------------------------------------------------


EnvConfig read_config(Arg a, std::vector<json::IgnoredKey>& ignored) {
  // None gives the default config. Unknown keys are collected in ignored rather than raising, and
  // are warned about once by construct_env.
  if (a.is_none()) return EnvConfig{};
  return read_dict<EnvConfig>(require_dict(a), Path{nullptr, a.name}, {.ignored = &ignored});
}

ActionSpaceConfig read_action_space(Arg a, std::vector<json::IgnoredKey>& ignored) {
  // None gives a continuous space of shape {1}, bounded by -1.0 and 1.0.
  if (a.is_none()) return {ContinuousActionSpace{{1}, -1.0, 1.0}};
  return {read_dict<ActionSpaceKind>(require_dict(a), Path{nullptr, a.name},
                                     {.missing = "discrete action_space needs {}", .ignored = &ignored})};
}

// The features are close (z-score normalised) and volume (not normalised), with the 1 passed to
// create. A failure here is a RuntimeError, because no caller input is involved.
std::unique_ptr<ObservationSpace> fixed_observation_space() {
  std::vector<FeatureConfig> features = {
      {std::nullopt, "close", {FeatureSource::Price{"close"}}, NormalizerKind::ZScore},
      {std::nullopt, "volume", {FeatureSource::Volume{"volume"}}, NormalizerKind::Noop},
  };
  auto space = DefaultObservationSpace::create(1, std::move(features));
  if (!space) raise_runtime_error(space.error().message());
  return std::make_unique<DefaultObservationSpace>(std::move(*space));
}

// None keeps the two default features over one bar.
std::unique_ptr<ObservationSpace> read_observation(Arg a, std::vector<json::IgnoredKey>& ignored) {
  if (a.is_none()) return fixed_observation_space();
  const ObservationConfig config =
      read_dict<ObservationConfig>(require_dict(a), Path{nullptr, a.name}, {.ignored = &ignored});
  auto space = make_observation_space(config);
  // Unlike the fixed default, a space the caller configured that cannot be built is reported as
  // bad input.
  if (!space) raise_value_error(fmt::format("invalid observation: {}", space.error()));
  return std::make_unique<DefaultObservationSpace>(std::move(*space));
}

std::unique_ptr<RewardFn> read_reward(Arg a) {
  // None means "pnl". Names must match exactly. "sharpe" and "sortino" differ only in the last
  // flag given to SharpeReward.
  const std::string name = a.is_none() ? "pnl" : to_str(a);
  if (name == "pnl") return std::make_unique<PnLReward>(1.0, 0.0, false);
  if (name == "sharpe") return std::make_unique<SharpeReward>(20, 0.0, 1.0, 10.0, false);
  if (name == "sortino") return std::make_unique<SharpeReward>(20, 0.0, 1.0, 10.0, true);
  raise_value_error(fmt::format("unknown reward type: {}", name));
}

// Bars given as columns (a DataFrame, a NumPy array, a mapping of arrays) come as six NumPy
// columns from vesk_quant._bars and are read through the buffer protocol, one copy per column.
// Millions of bars fill fresh pages: with 2 MiB pages the kernel takes a five-hundredth of the
// page faults (a hint only; where it is refused, ordinary pages serve).
void prefer_huge_pages(std::span<std::byte> bytes) {
  // kHugePage is 2 MiB. first rounds the start up to a 2 MiB boundary and last rounds the end
  // down. For a buffer at 0x1000 of 0x500000 bytes, first is 0x200000 and last is 0x400000, so one
  // whole huge page is advised. A buffer holding no whole aligned page is left alone. madvise's
  // result is ignored.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes.size()) & ~(kHugePage - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::vector<MarketBar> read_bar_columns(Arg a) {
  // The helper returns a tuple read by position: timestamp, open, high, low, close, volume. Each
  // is wrapped with the name its conversion errors will report.
  Ref columns = check_new(PyObject_CallOneArg(cached_attribute("vesk_quant._bars", "columns"), a.object));
  PyObject* cols = columns.get();
  const U64Items timestamps({PyTuple_GET_ITEM(cols, 0), "market_data.timestamp"});
  const F64Items open({PyTuple_GET_ITEM(cols, 1), "market_data.open"}), high({PyTuple_GET_ITEM(cols, 2), "market_data.high"}),
      low({PyTuple_GET_ITEM(cols, 3), "market_data.low"}), close({PyTuple_GET_ITEM(cols, 4), "market_data.close"}),
      volume({PyTuple_GET_ITEM(cols, 5), "market_data.volume"});
  // The bar count comes from the timestamp column. The loop reads every column at the same
  // indices.
  const std::size_t n = timestamps.items().size();
  std::vector<MarketBar> bars;
  bars.reserve(n);  // written once, not zeroed first: at 10^6 bars the memory traffic is the cost
  // The advice covers the reserved capacity before push_back first touches it, so the loop's page
  // faults are the ones that can be served by huge pages.
  prefer_huge_pages(std::as_writable_bytes(std::span(bars.data(), n)));
  const auto t = timestamps.items();
  const auto o = open.items(), h = high.items(), l = low.items(), c = close.items(), v = volume.items();
  for (std::size_t i = 0; i < n; ++i) bars.push_back({t[i], o[i], h[i], l[i], c[i], v[i]});
  return bars;
}

std::vector<MarketBar> read_bars(Arg a) {
  if (a.is_none()) raise_value_error("market_data is required");
  // A list is read as one dict per bar, and a missing key names the key. A tuple is refused
  // through require_list. Anything else goes to the column reader.
  if (PyList_Check(a.object)) return read_dict_list<MarketBar>(a, {.missing = "missing key: {}"});
  if (PyTuple_Check(a.object)) require_list(a);  // a tuple of bar dicts is refused, naming the argument
  return read_bar_columns(a);
}

[[noreturn]] void raise_env_error(const EnvError& error) {
  // Running out of episode or data becomes StopIteration, so a loop over steps can end on it.
  // Every other environment error is ValueError.
  const bool finished = std::holds_alternative<EnvError::EpisodeDone>(error.kind) ||
                        std::holds_alternative<EnvError::DataExhausted>(error.kind);
  raise(finished ? PyExc_StopIteration : PyExc_ValueError, error.message());
}

PyTradingEnv construct_env(const Args& a) {
  // Arguments by position are config, action_space, market_data, reward and observation. The three
  // dict arguments are read before the single warning, so one warning lists the unknown keys of
  // all three. Reward and bars are read after it.
  std::vector<json::IgnoredKey> ignored;
  EnvConfig config = read_config(a[0], ignored);
  ActionSpaceConfig action_space = read_action_space(a[1], ignored);
  std::unique_ptr<ObservationSpace> observation_space = read_observation(a[4], ignored);
  warn_unknown_keys("TradingEnv", ignored);
  std::unique_ptr<RewardFn> reward = read_reward(a[3]);
  std::vector<MarketBar> bars = read_bars(a[2]);
  auto env = rl::TradingEnv::create(std::move(config), std::move(action_space), std::move(observation_space),
                                    std::move(reward), std::move(bars));
  if (!env) raise_env_error(env.error());
  // Deep copies of four arguments are kept for reduce. market_data is not kept, because reduce
  // rebuilds the bars from the environment's own data.
  PyObject* deepcopy = cached_attribute("copy", "deepcopy");
  const auto copied = [&](Arg arg) { return check_new(PyObject_CallOneArg(deepcopy, arg.object)); };
  return PyTradingEnv{std::move(*env), {}, {}, {}, {copied(a[0]), copied(a[1]), copied(a[3]), copied(a[4])},
                      std::nullopt, {}};
}

// One core environment from a dict of the constructor's keyword arguments (for TradingVecEnv).
rl::TradingEnv core_env(PyObject* kwargs) {
  // Binding an empty positional tuple plus kwargs against the class's constructor signature
  // applies the same defaults and keyword checks as TradingEnv(**kwargs). Only the core
  // environment survives, and the wrapper's replay state is discarded.
  Ref no_args = check_new(PyTuple_New(0));
  return std::move(construct_env(bind_tuple(class_state<PyTradingEnv>().constructor, no_args.get(), kwargs)).env);
}

// ---- actions ---------------------------------------------------------------------------------

[[noreturn]] void bad_action() { raise_type_error("action must be int (discrete) or list[float] (continuous)"); }

PyObject* sequence_class() { return cached_attribute("collections.abc", "Sequence"); }

std::optional<std::uint64_t> as_index(PyObject* o) {
  // Ints, bool included, and objects with __index__ count as indices, but floats never do. For
  // example, 3 is discrete action 3, and 3.0 falls through to the sequence checks.
  if (!PyLong_Check(o) && !(PyIndex_Check(o) && !PyFloat_Check(o))) return std::nullopt;
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    // An __index__ that refuses is not an index; any other failure (a refused re-entrant call
    // from its own code, say) passes through.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw PythonError{};
    }
    PyErr_Clear();
    return std::nullopt;
  }
  // A negative or oversized value sets an error. For example, -1 is cleared here and returns none,
  // then read_action finds no sequence and raises the action TypeError.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // negative or too large: not an index
    return std::nullopt;
  }
  return v;
}

// A conversion failure becomes the action TypeError; any other error (a refused re-entrant call
// from a sequence's own code, say) passes through.
[[noreturn]] void conversion_failed() {
  // Only TypeError and ValueError mean "not a valid action". Anything else, such as a MemoryError,
  // keeps its own exception.
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    bad_action();
  }
  throw PythonError{};
}

std::vector<double> continuous_values(PyObject* o) {
  // A list is copied: an item's __float__ may run Python code that shrinks or clears it.
  Ref items = Ref::steal(PyList_CheckExact(o) ? PyList_AsTuple(o) : PySequence_Fast(o, "action must be a sequence"));
  if (!items) conversion_failed();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<double> values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // A str item is refused outright rather than converted.
    if (PyUnicode_Check(item)) bad_action();
    const double v = PyFloat_AsDouble(item);
    // -1.0 is a valid action value, so only a pending error marks a failure.
    if (v == -1.0 && PyErr_Occurred()) conversion_failed();
    values.push_back(v);
  }
  return values;
}

Action read_action(PyObject* o) {
  // The order matters. An index is tried first. A str is refused before the sequence checks, since
  // a str is itself a Sequence. Lists and tuples skip the isinstance call against
  // collections.abc.Sequence.
  if (auto index = as_index(o)) return Action::discrete(*index);
  if (PyUnicode_Check(o)) bad_action();
  if (PyList_Check(o) || PyTuple_Check(o)) return Action::continuous(continuous_values(o));
  const int is_sequence = PyObject_IsInstance(o, sequence_class());
  if (is_sequence < 0) throw PythonError{};
  if (is_sequence == 0) bad_action();
  return Action::continuous(continuous_values(o));
}

// ---- results ---------------------------------------------------------------------------------

Ref name_list(PyTradingEnv& self, const std::vector<std::string>& names) {
  // The cached names are compared on every observation. When they are unchanged, the same interned
  // objects are reused, and only the outer list is new, so callers cannot alter the cache through
  // it.
  if (names != self.names) {
    self.names = names;
    self.name_objects.clear();
    for (const std::string& n : names) self.name_objects.push_back(check_new(PyUnicode_InternFromString(n.c_str())));
  }
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(self.name_objects.size())));
  for (size_t i = 0; i < self.name_objects.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref(self.name_objects[i]).release());
  return list;
}

Ref observation_dict(PyTradingEnv& self, const Observation& obs) {
  static const Key features("features"), feature_names("feature_names"), timestamp("timestamp");
  return DictBuilder()
      .set(features, py_list(obs.features))
      .set(feature_names, name_list(self, obs.feature_names))
      .set(timestamp, obs.timestamp ? py_int(static_cast<uint64_t>(*obs.timestamp)) : py_none())
      .done();
}

Ref info_dict(const EnvInfo& info) {
  static const Key portfolio_value("portfolio_value"), trades_executed("trades_executed"),
      transaction_costs("transaction_costs"), current_step("current_step"), done("done"),
      initial_capital("initial_capital");
  return DictBuilder()
      .set(portfolio_value, py_float(info.portfolio_value))
      .set(trades_executed, py_int(static_cast<uint64_t>(info.trades_executed)))
      .set(transaction_costs, py_float(info.transaction_costs))
      .set(current_step, py_int(static_cast<uint64_t>(info.current_step)))
      .set(done, py_bool(info.done))
      .set(initial_capital, py_float(info.initial_capital))
      .done();
}

// ---- methods ---------------------------------------------------------------------------------

Ref reset(PyTradingEnv& self, const Args& a) {
  // None starts at first_start. The replay record is updated only after reset_at succeeds, so a
  // failed reset keeps the previous episode's record.
  const std::uint64_t start = a[0].is_none() ? self.env.first_start() : to_u64(a[0]);
  auto obs = self.env.reset_at(start);
  if (!obs) raise_env_error(obs.error());
  self.reset_start = start;
  self.actions.clear();
  return observation_dict(self, *obs);
}

Ref reset_array(PyTradingEnv& self, const Args& a) {
  const std::uint64_t start = a[0].is_none() ? self.env.first_start() : to_u64(a[0]);
  NumpyFloatArray values(self.env.observation_size());
  // The observation's values are written straight into the NumPy array's buffer, with no dict
  // built.
  if (auto reset = self.env.reset_values(start, values.items()); !reset) raise_env_error(reset.error());
  self.reset_start = start;
  self.actions.clear();
  return values.take();
}

// Records the action for copies and pickles, or raises the step's error.
template <class Stepped>
void record_step(PyTradingEnv& self, const Action& action, const Stepped& stepped) {
  if (stepped) {
    self.actions.push_back(action);
    return;
  }
  // A failed reward or observation leaves the step's fill and move in place.
  const auto& kind = stepped.error().kind;
  // A reward or observation failure comes after the fill and move, so the state has advanced.
  // Recording the action keeps a replay in step with it. Other failures are not recorded.
  if (std::holds_alternative<EnvError::Reward>(kind) || std::holds_alternative<EnvError::Observation>(kind))
    self.actions.push_back(action);
  raise_env_error(stepped.error());
}

Ref step(PyTradingEnv& self, const Args& a) {
  const Action action = read_action(a[0].object);
  // step_into fills self.result in place, and the tuple below is read from that buffer.
  record_step(self, action, self.env.step_into(action, self.result));
  const StepResult& r = self.result;
  return py_tuple({observation_dict(self, r.observation), py_float(r.reward), py_bool(r.done), py_bool(r.truncated),
                   info_dict(r.info)});
}

Ref step_array(PyTradingEnv& self, const Args& a) {
  const Action action = read_action(a[0].object);
  NumpyFloatArray values(self.env.observation_size());
  const auto stepped = self.env.step_values(action, values.items());
  record_step(self, action, stepped);
  // The stepped-> dereferences run only on success, since record_step raises on any error.
  return py_tuple({values.take(), py_float(stepped->reward), py_bool(stepped->done), py_bool(stepped->truncated)});
}

Ref bar_list(const rl::TradingEnv& env) {
  static const Key timestamp("timestamp"), open("open"), high("high"), low("low"), close("close"), volume("volume");
  const std::vector<MarketBar>& bars = env.market_data();
  // One dict per bar, with the constructor's own keys. reduce passes this list as market_data, so
  // a rebuild reads it as bar dicts.
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(bars.size())));
  for (size_t i = 0; i < bars.size(); ++i) {
    const MarketBar& b = bars[i];
    Ref bar = DictBuilder()
                  .set(timestamp, py_int(static_cast<uint64_t>(b.timestamp)))
                  .set(open, py_float(b.open))
                  .set(high, py_float(b.high))
                  .set(low, py_float(b.low))
                  .set(close, py_float(b.close))
                  .set(volume, py_float(b.volume))
                  .done();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), bar.release());
  }
  return list;
}

Ref action_object(const Action& action) {
  // A discrete action becomes an int and a continuous one a list of floats: the forms read_action
  // accepts back on replay.
  if (const auto* d = std::get_if<Action::Discrete>(&action.kind)) return py_int(static_cast<uint64_t>(d->index));
  return py_list(std::get<Action::Continuous>(action.kind).values);
}

// Rebuilt by vesk_quant._restore.trading_env: constructed from the same arguments, reset to the
// same start and stepped with the same actions, which the simulation replays exactly.
Ref reduce(const PyTradingEnv& self, const Args&) {
  Ref actions = check_new(PyList_New(static_cast<Py_ssize_t>(self.actions.size())));
  for (size_t i = 0; i < self.actions.size(); ++i)
    PyList_SET_ITEM(actions.get(), static_cast<Py_ssize_t>(i), action_object(self.actions[i]).release());
  // The tuple follows the constructor's positions: config, action_space, market_data, reward,
  // observation.
  Ref arguments = py_tuple({self.arguments[0], self.arguments[1], bar_list(self.env), self.arguments[2],
                            self.arguments[3]});
  Ref start = self.reset_start ? py_int(static_cast<uint64_t>(*self.reset_start)) : py_none();
  // This is pickle's reduce form, (callable, args). The restore function receives the constructor
  // arguments, the reset start (None if never reset) and the action list.
  return py_tuple({Ref::borrow(cached_attribute("vesk_quant._restore", "trading_env")),
                   py_tuple({std::move(arguments), std::move(start), std::move(actions)})});
}

const char* lower_bool(bool v) { return v ? "true" : "false"; }

Ref render(const PyTradingEnv& self, const Args&) {
  const rl::TradingEnv& e = self.env;
  const PortfolioState& p = e.portfolio();
  // fixed_number is given 2 places for cash, value and cost, and 4 for the position. The step is
  // shown against num_bars.
  return py_str(fmt::format("step={}/{} | value=${} | cash=${} | pos={} | trades={} | cost=${} | done={}",
                            e.current_step(), e.num_bars(), fixed_number(p.portfolio_value, 2),
                            fixed_number(p.cash, 2), fixed_number(p.position, 4), e.trades_executed(),
                            fixed_number(e.transaction_costs(), 2), lower_bool(e.done())));
}

// Nothing to release. The method only returns None.
Ref close(PyTradingEnv&, const Args&) { return py_none(); }

std::string env_repr(const PyTradingEnv& self) {
  return fmt::format("TradingEnv(step={}, done={}, portfolio={})", self.env.current_step(),
                     lower_bool(self.env.done()), fixed_number(self.env.portfolio().portfolio_value, 2));
}

Ref observation_size(const PyTradingEnv& self) { return py_int(static_cast<uint64_t>(self.env.observation_size())); }
Ref num_bars(const PyTradingEnv& self) { return py_int(static_cast<uint64_t>(self.env.num_bars())); }
Ref episode_length(const PyTradingEnv& self) {
  const auto& length = self.env.config().episode_length;
  // None when the config sets no episode length.
  return length ? py_int(static_cast<uint64_t>(*length)) : py_none();
}
Ref first_start(const PyTradingEnv& self) { return py_int(static_cast<uint64_t>(self.env.first_start())); }
Ref current_step(const PyTradingEnv& self) { return py_int(static_cast<uint64_t>(self.env.current_step())); }
Ref done(const PyTradingEnv& self) { return py_bool(self.env.done()); }
Ref portfolio_value(const PyTradingEnv& self) { return py_float(self.env.portfolio().portfolio_value); }
Ref info(const PyTradingEnv& self) { return info_dict(self.env.info()); }
Ref position(const PyTradingEnv& self) { return py_float(self.env.portfolio().position); }

Ref action_mask(const PyTradingEnv& self) {
  // The mask is recomputed from the current portfolio on every access, so it changes as positions
  // change.
  const std::vector<bool> mask = self.env.decoder().converter().mask(self.env.portfolio());
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(mask.size())));
  for (size_t i = 0; i < mask.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_bool(mask[i]).release());
  return list;
}

Ref action_mask_array(const PyTradingEnv& self, const Args&) {
  const std::vector<bool> mask = self.env.decoder().converter().mask(self.env.portfolio());
  NumpyBoolArray out(mask.size());
  // The vector<bool> is copied element by element into the bool array's buffer.
  std::ranges::copy(mask, out.items().begin());
  return out.take();
}

Ref last_fill(const PyTradingEnv& self) {
  const std::optional<LastFill>& fill = self.env.last_fill();
  if (!fill) return py_none();
  const ExecutionResult& e = fill->execution;
  return DictBuilder()
      .set("requested", py_float(fill->requested))
      .set("quantity", py_float(e.quantity))
      .set("fill_price", py_float(e.fill_price))
      .set("cost", py_float(e.cost))
      .set("side", py_str(e.side == TradeSide::Buy ? "buy" : "sell"))
      .set("filled", py_bool(e.filled))
      .done();
}

// What a Gymnasium step reports besides the observation: the info dict, the last fill (left out
// when the step placed no order, as vector environments expect of a missing value) and the mask.
Ref gym_info(const PyTradingEnv& self) {
  static const Key last_fill_key("last_fill"), action_mask_key("action_mask");
  Ref info = info_dict(self.env.info());
  // last_fill is added only when the step placed an order, so the key is absent rather than None.
  if (self.env.last_fill()) check_status(PyDict_SetItem(info.get(), last_fill_key.get(), last_fill(self).get()));
  check_status(PyDict_SetItem(info.get(), action_mask_key.get(), action_mask_array(self, {}).get()));
  return info;
}

// The whole of a Gymnasium reset and step in one call, for vesk_quant.gym.TradingGymEnv.
Ref reset_gym(PyTradingEnv& self, const Args& a) {
  Ref values = reset_array(self, a);
  return py_tuple({std::move(values), gym_info(self)});
}

Ref step_gym(PyTradingEnv& self, const Args& a) {
  const Action action = read_action(a[0].object);
  NumpyFloatArray values(self.env.observation_size());
  const auto stepped = self.env.step_values(action, values.items());
  record_step(self, action, stepped);
  // terminated is done without truncation. For example, done and truncated both true give
  // terminated False and truncated True, while done alone gives terminated True.
  return py_tuple({values.take(), py_float(stepped->reward), py_bool(stepped->done && !stepped->truncated),
                   py_bool(stepped->truncated), gym_info(self)});
}

// Bounds of every observation over this environment's bars, for Gymnasium spaces.
Ref observation_space(const PyTradingEnv& self) { return box_dict(self.env.observation_box()); }

// The action space as the environment understood its configuration.
Ref action_space(const PyTradingEnv& self) { return action_space_dict(self.env.action_space()); }

PyObject* env_class() {
  return class_object<PyTradingEnv>([] {
    return ClassDef<PyTradingEnv>{
        .doc = "TradingEnv(config=None, action_space=None, market_data=None, reward=None, observation=None)\n--\n\n"
               "Python 可见的 `TradingEnv` 包装",
        .construct = construct_env,
        .methods = {method<&reset>("reset($self, start=None)\n--\n\n重置环境，返回初始观测 dict"),
                    method<&step>("step($self, action)\n--\n\n执行一步，返回 `(observation, reward, terminated, truncated, info)`"),
                    method<&reset_array>("reset_array($self, start=None)\n--\n\n"
                                         "As reset, returning the observation's values only: a float64 NumPy array "
                                         "of observation_size values, each feature's window oldest first, its "
                                         "oldest value standing in for bars before the first"),
                    method<&step_array>("step_array($self, action)\n--\n\n"
                                        "As step, returning (values, reward, done, truncated): the observation as "
                                        "reset_array gives it, and no info dict"),
                    method<&reset_gym>("reset_gym($self, start=None)\n--\n\n"
                                       "As reset_array, returning (values, info) with info as a Gymnasium "
                                       "environment gives it: the info dict, last_fill when an order was "
                                       "placed, and action_mask as a bool array"),
                    method<&step_gym>("step_gym($self, action)\n--\n\n"
                                      "As step_array, returning (values, reward, terminated, truncated, info): "
                                      "terminated when the data ran out, info as reset_gym gives it"),
                    method<&action_mask_array>("action_mask_array($self)\n--\n\n"
                                               "action_mask as a NumPy bool array"),
                    method<&render>("render($self)\n--\n\n渲染环境状态"),
                    method<&reduce>("__reduce__($self)\n--\n\nFor pickle and copy: rebuilt in the same state"),
                    method<&close>("close($self)\n--\n\n关闭环境（保留接口兼容 Gymnasium）")},
        .properties = {property<&current_step>("current_step", "当前步"),
                       property<&done>("done", "是否已结束"),
                       property<&portfolio_value>("portfolio_value", "组合市值"),
                       property<&info>("info", "信息 dict"),
                       property<&position>("position", "Units of the instrument held"),
                       property<&num_bars>("num_bars", "Number of bars"),
                       property<&observation_size>("observation_size",
                                                   "Values in an observation from reset_array / step_array"),
                       property<&first_start>("first_start",
                                              "The earliest bar an episode can start at: 0, or the bars of history "
                                              "a rolling feature needs"),
                       property<&episode_length>("episode_length", "Steps per episode from a chosen start, or None"),
                       property<&action_mask>("action_mask",
                                              "Which actions the account allows now: list of bool, one per "
                                              "discrete action ([True] for a continuous space)"),
                       property<&last_fill>("last_fill",
                                            "The last step's order: dict of requested, quantity (filled), "
                                            "fill_price, cost, side, filled; None when it placed none"),
                       property<&observation_space>("observation_space",
                                                    "Bounds of every observation over the bars: dict of shape, low, "
                                                    "high, dtype"),
                       property<&action_space>("action_space", "The action space as configured: dict")},
        .repr = env_repr,
    };
  });
}

}  // namespace

// VERSION, TradingEnv, then the vector class. The vector class gets core_env, so its environments
// go through the same argument parsing and defaults as TradingEnv.
void build_vesk_rl(PyObject* module) {
  add_string(module, "VERSION", kSubmoduleVersion);
  add_attribute(module, "TradingEnv", Ref::borrow(env_class()));
  add_vector_env(module, core_env);
}

}  // namespace vesk::py
