// Python face of the trading tools: _native.trading, _native.llm.trading, vesk_llm.trading.
// Arguments arrive as Python objects, travel to the tools as JSON text and come back as Python
// objects; tool errors become built-in exceptions. The tools never wait on anything, so each
// call runs to completion on the calling thread, holding the interpreter lock.
#include <algorithm>
#include <fmt/format.h>
#include <type_traits>

#include "binding/class.hpp"
#include "binding/json_convert.hpp"
#include "binding/log_bridge.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/json/schema.hpp"
#include "core/json/writer.hpp"
#include "core/number_format.hpp"
#include "modules.hpp"
#include "trading/cancel_order_tool.hpp"
#include "trading/mock_backend.hpp"
#include "trading/place_order_tool.hpp"
#include "trading/query_portfolio_tool.hpp"
#include "trading/replace_order_tool.hpp"
#include "trading/types_json.hpp"

namespace vesk::py {
namespace {

using namespace vesk::trading;

// Holds RiskLimits by value. Each tool constructor copies the value out, so tools built from one
// RiskLimits object each keep their own copy.
struct PyRiskLimits {
  RiskLimits value;
};
// Shared ownership lets several tools and this Python object use one backend. Each tool
// constructor copies the shared_ptr.
struct PyMockBackend {
  std::shared_ptr<MockTradingBackend> backend;
};
// Shared the same way: the object passed as metrics is attached to each tool given it, and a
// snapshot reads what all of them recorded.
struct PyMetrics {
  std::shared_ptr<TradingMetrics> metrics;
};
// One C++ type per tool, so that each tool class has its own class object.
template <class T>
struct PyTool {
  // A shared_ptr because with_metrics receives the tool from make_shared and attaches metrics to
  // it before wrapping.
  std::shared_ptr<T> tool;
};

// ---- conversions shared by the tools

// A risk refusal keeps its message and also carries the rule and the numbers, for callers that
// react to which limit refused. vesk_quant.errors reads them out of the message; should that
// module be unavailable, the refusal is a plain RuntimeError as before.
[[noreturn]] void raise_execution_failed(const std::string& message) {
  // Only messages containing the marker text count as risk refusals. Everything else goes straight
  // to RuntimeError.
  if (message.find("风控拒绝: ") == std::string::npos) raise_runtime_error(message);
  // A failed import leaves errors empty with a Python error pending. Both that and a failing
  // risk_rejected call end in the PyErr_Clear below.
  Ref errors = Ref::steal(PyImport_ImportModule("vesk_quant.errors"));
  // risk_rejected receives the whole message as one str. The length is passed explicitly through
  // "s#".
  Ref exception = errors ? Ref::steal(PyObject_CallMethod(errors.get(), "risk_rejected", "s#", message.data(),
                                                          static_cast<Py_ssize_t>(message.size())))
                         : Ref();
  if (!exception) {
    PyErr_Clear();
    raise_runtime_error(message);
  }
  // Raised as an instance of its own type, so callers can catch whatever class risk_rejected
  // chose. PythonError then unwinds with that exception pending.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  throw PythonError{};
}

[[noreturn]] void raise_tool_error(const ToolError& error) {
  // Invalid arguments map to ValueError and execution failures to raise_execution_failed. Any kind
  // other than these two is read as PermissionDenied below.
  if (auto* e = std::get_if<ToolError::InvalidArgs>(&error.kind)) raise_value_error(e->message);
  if (auto* e = std::get_if<ToolError::ExecutionFailed>(&error.kind)) raise_execution_failed(e->message);
  const auto& denied = std::get<ToolError::PermissionDenied>(error.kind);
  // The PermissionError message names the actor and the tool it was refused.
  raise(PyExc_PermissionError, fmt::format("{} 不允许执行 {}", denied.actor, denied.tool_name));
}

Ref tool_result_to_py(const ToolResult& result) {
  // A tool error is raised before any parsing, so only a successful result's text is read as JSON.
  if (!result) raise_tool_error(result.error());
  auto parsed = json::parse(*result);
  // Text from the tool that is not JSON yields RuntimeError, not ValueError.
  if (!parsed) raise_runtime_error(fmt::format("tool returned invalid JSON: {}", parsed.error().message()));
  return json_to_py(*parsed);
}

// Decoded and written back, so the tool sees every field with its default filled in.
template <class Record>
std::string normalised_args(const json::Value& value, std::string_view tool_name) {
  auto record = json::from_value<Record>(value);
  // A decode failure is a ValueError whose message names the tool and gives the decoder's reason.
  if (!record) raise_value_error(fmt::format("invalid {} args: {}", tool_name, record.error().message()));
  return json::to_json(*record);
}

// Where a call's time goes: converting (arguments in, answer out) versus the tool itself. Sent
// as a debug record, so only someone who enabled debug logging on the trading logger pays for it.
template <class MakeText>
Ref run_tool(Tool& tool, std::string_view tool_name, MakeText make_text) {
  // With debug off for "trading", no clock is read. The argument text is built inside the single
  // execute call.
  if (!log::enabled(log::Level::Debug, "trading")) return tool_result_to_py(tool.execute(make_text()));
  // Durations are written as whole nanoseconds in text form, matching the string values the log
  // fields carry.
  const auto elapsed_ns = [](MonotonicClock::time_point from, MonotonicClock::time_point to) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
  };
  const auto t0 = MonotonicClock::now();
  // If building the arguments raises, for example on a bad dict, the exception leaves here and no
  // timing record is written.
  const std::string text = make_text();
  const auto t1 = MonotonicClock::now();
  const ToolResult result = tool.execute(text);
  const auto t2 = MonotonicClock::now();
  // A failing tool raises here as well, so timing is only logged for calls that return an answer.
  Ref answer = tool_result_to_py(result);
  const auto t3 = MonotonicClock::now();
  const log::Field fields[] = {{"tool", std::string(tool_name)},
                               {"args_ns", elapsed_ns(t0, t1)},
                               {"tool_ns", elapsed_ns(t1, t2)},
                               {"answer_ns", elapsed_ns(t2, t3)}};
  // Written after the answer is built, so answer_ns covers the JSON-to-Python conversion.
  log::write(log::Level::Debug, "trading", "execute timing", fields);
  return answer;
}

std::shared_ptr<TradingMetrics> optional_metrics(Arg a) {
  // None means no metrics. with_metrics then skips attach_metrics.
  if (a.is_none()) return nullptr;
  return instance_argument<PyMetrics>(a).metrics;
}

// ---- RiskLimits

std::string some(const std::optional<double>& v) { return v ? fmt::format("Some({})", diagnostic_number(*v)) : "None"; }
// Formats an optional as Some(x) or None for the repr. The double overload formats its number with
// diagnostic_number.
std::string some(const std::optional<uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string some(const std::optional<std::vector<std::string>>& v) {
  return v ? fmt::format("Some({})", symbol_list_text(*v)) : "None";
}

PyRiskLimits construct_risk_limits(const Args& a) {
  RiskLimits limits;
  // optional() maps Python None to an empty optional and converts anything else. For example,
  // RiskLimits(max_daily_orders=5) leaves the other four limits empty.
  limits.max_order_notional = optional(a[0], to_f64);
  limits.max_daily_orders = optional(a[1], to_u32);
  limits.max_daily_cancels = optional(a[2], to_u32);
  limits.max_position_abs = optional(a[3], to_f64);
  // None leaves the symbol list empty-as-optional, while [] gives a present but empty list; these
  // are distinct values.
  limits.allowed_symbols = optional(a[4], to_str_list);
  return {std::move(limits)};
}

std::string risk_limits_repr(const PyRiskLimits& r) {
  const RiskLimits& l = r.value;
  // Each field prints as Some(...) or None, for example RiskLimits(notional=None,
  // daily_orders=Some(5), ...).
  return fmt::format("RiskLimits(notional={}, daily_orders={}, daily_cancels={}, position_abs={}, allowed={})",
                     some(l.max_order_notional), some(l.max_daily_orders), some(l.max_daily_cancels),
                     some(l.max_position_abs), some(l.allowed_symbols));
}

// Static factory returning a default-constructed RiskLimits wrapped as a Python object.
Ref permissive(const Args&) { return wrap(PyRiskLimits{RiskLimits{}}); }

PyObject* risk_limits_class() {
  return class_object<PyRiskLimits>([] {
    return ClassDef<PyRiskLimits>{
        .doc = "RiskLimits(max_order_notional=None, max_daily_orders=None, max_daily_cancels=None, "
               "max_position_abs=None, allowed_symbols=None)\n--\n\n"
               "风控限额:直接转发各字段;由关键字参数构造,不会从 dict 自动转换。",
        .construct = construct_risk_limits,
        .methods = {static_method<&permissive>("permissive()\n--\n\n默认无限制(全部 None)")},
        .properties = {},
        .repr = risk_limits_repr,
    };
  });
}

// ---- MockTradingBackend

PyMockBackend construct_backend(const Args&) { return {std::make_shared<MockTradingBackend>()}; }

Ref order_count(const PyMockBackend& b, const Args&) { return py_int(b.backend->order_count()); }

std::string backend_repr(const PyMockBackend& b) {
  return fmt::format("MockTradingBackend(orders={})", b.backend->order_count());
}

PyObject* backend_class() {
  return class_object<PyMockBackend>([] {
    return ClassDef<PyMockBackend>{
        .doc = "MockTradingBackend()\n--\n\n"
               "内存模拟交易后端:内部状态用互斥锁同步;Python 侧持有具体的 mock 类型。",
        .construct = construct_backend,
        .methods = {method<&order_count>("order_count($self)\n--\n\n已下单数量(测试用)")},
        .properties = {},
        .repr = backend_repr,
    };
  });
}

// ---- TradingMetrics

Ref samples_to_py_list(const std::vector<MetricSample>& samples) {
  // Built once and reused, so each call avoids re-creating the four key objects.
  static const Key name("name"), kind("kind"), value("value"), labels("labels");
  // The list is created at full length and every slot is filled below. PyList_SET_ITEM steals the
  // reference, hence release().
  Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(samples.size())));
  for (size_t i = 0; i < samples.size(); ++i) {
    const MetricSample& s = samples[i];
    DictBuilder label_dict;
    // Labels become a dict of str values, one entry per pair in s.labels.
    for (const auto& [k, v] : s.labels) label_dict.set(k, py_str(v));
    Ref sample = DictBuilder()
                     .set(name, py_str(s.name))
                     .set(kind, py_str(kind_label(s.kind)))
                     .set(value, py_float(s.value))
                     .set(labels, label_dict.done())
                     .done();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), sample.release());
  }
  return list;
}

PyMetrics construct_metrics(const Args&) { return {std::make_shared<TradingMetrics>()}; }

Ref snapshot(const PyMetrics& m, const Args&) { return samples_to_py_list(m.metrics->snapshot()); }

Ref snapshot_filtered(const PyMetrics& m, const Args& a) {
  // Filtering by name is done by TradingMetrics; both snapshot methods share the same list
  // conversion.
  return samples_to_py_list(m.metrics->snapshot_filtered(to_str(a[0])));
}

std::string metrics_repr(const PyMetrics&) { return "TradingMetrics()"; }

PyObject* metrics_class() {
  return class_object<PyMetrics>([] {
    return ClassDef<PyMetrics>{
        .doc = "TradingMetrics()\n--\n\n交易指标收集器:三个下单类工具通过 metrics 参数接收并共享它。",
        .construct = construct_metrics,
        .methods = {method<&snapshot>("snapshot($self)\n--\n\n拿到全量 snapshot(返回 list of dict)\n\n"
                                      "每个 sample dict 包含 `name` / `kind` / `value` / `labels`。"),
                    method<&snapshot_filtered>("snapshot_filtered($self, name)\n--\n\n按 name 过滤 snapshot")},
        .properties = {},
        .repr = metrics_repr,
    };
  });
}

// ---- the tool classes

// A tool's name as a template argument, so that each class's execute is its own function.
template <size_t N>
struct ToolName {
  char text[N];
  // Copies the string literal including its trailing NUL, which N counts.
  constexpr ToolName(const char (&name)[N]) { std::copy_n(name, N, text); }
  // Drops the NUL: for "place_order", N is 12 and the view has 11 characters.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The text the tool reads: the Python object decoded as Record and written back, or, without a
// Record (void), passed on as it is for the tool to decode ("{}" for None).
template <class Record>
std::string tool_args(Arg a, std::string_view tool_name) {
  // With no Record, None becomes "{}" and any other object is turned into JSON text as it is,
  // leaving the decoding to the tool.
  if constexpr (std::is_void_v<Record>) return a.is_none() ? std::string("{}") : json::to_text(pythonize_argument(a));
  else return normalised_args<Record>(pythonize_argument(a), tool_name);
}

// The arguments as the JSON text a model sends. Text that is not JSON is refused like arguments
// that do not decode; the query tool reads its text itself, as with a dict.
template <class Record>
std::string tool_args_from_text(Arg a, std::string_view tool_name) {
  const std::string text = to_str(a);
  // For the query tool the text passes through unparsed, so malformed JSON is left for the tool
  // itself to handle.
  if constexpr (std::is_void_v<Record>) return text;
  else {
    auto value = json::parse(text);
    // Malformed JSON raises ValueError with the same "invalid <tool> args" prefix as a decode
    // failure.
    if (!value) raise_value_error(fmt::format("invalid {} args: {}", tool_name, value.error().message()));
    return normalised_args<Record>(*value, tool_name);
  }
}

template <class T, class Record, ToolName Name>
Ref execute_tool(const PyTool<T>& t, const Args& a) {
  // Argument conversion runs inside run_tool, so its cost is counted in args_ns when debug timing
  // is on.
  return run_tool(*t.tool, Name.view(), [&] { return tool_args<Record>(a[0], Name.view()); });
}

template <class T, class Record, ToolName Name>
Ref execute_tool_json(const PyTool<T>& t, const Args& a) {
  return run_tool(*t.tool, Name.view(), [&] { return tool_args_from_text<Record>(a[0], Name.view()); });
}

// What a tool tells a model about itself: its name, what it does, and its arguments' schema.
template <class Record>
json::Value arguments_schema() {
  // The query tool has no Record to decode with, yet its schema still comes from
  // QueryPortfolioArgs.
  if constexpr (std::is_void_v<Record>) return json::schema_of<QueryPortfolioArgs>();
  else return json::schema_of<Record>();
}

template <class T, class Record, ToolName Name>
Ref tool_name(const PyTool<T>&) { return py_str(std::string(Name.view())); }

template <class T, class Record, ToolName Name>
Ref parameters_schema(const PyTool<T>&, const Args&) {
  json::Value schema = arguments_schema<Record>();
  // The dialect key is set on the top-level object, replacing any value schema_of put there.
  schema.if_object()->insert_or_assign("$schema", json::Value("https://json-schema.org/draft/2020-12/schema"));
  return json_to_py(schema);
}

template <class T>
struct ToolClassDef {
  const char* doc;          // the constructor's text signature first
  const char* execute_doc;  // the same for execute
  const char* description;  // for models, in English
  // Returns the wrapper by value; tool_class installs it as the class constructor.
  PyTool<T> (*construct)(const Args&);
  std::string (*repr)(const PyTool<T>&);
  // Tool-specific properties. tool_class appends name and description after them.
  std::vector<PyGetSetDef> properties = {};
};

// A Python class over one tool: a constructor, execute(args) (dict in, dict out, tool errors
// raised as built-in exceptions), a repr and any extra properties.
template <class T>
inline const char* tool_description_text = "";

template <class T>
Ref tool_description(const PyTool<T>&) { return py_str(std::string(tool_description_text<T>)); }

template <class T, class Record, ToolName Name>
PyObject* tool_class(ToolClassDef<T> def) {
  // Kept in a variable per tool type because the description getter receives only the instance. It
  // is set before the class is built.
  tool_description_text<T> = def.description;
  return class_object<PyTool<T>>([&] {
    // Moved out of def so the class owns the getters. name and description follow any
    // tool-specific ones.
    std::vector<PyGetSetDef> properties = std::move(def.properties);
    properties.push_back(property<&tool_name<T, Record, Name>>("name", "The tool's name, as a model calls it."));
    properties.push_back(property<&tool_description<T>>("description", "What the tool does, in English, for a model."));
    return ClassDef<PyTool<T>>{
        .doc = def.doc,
        .construct = def.construct,
        .methods = {method<&execute_tool<T, Record, Name>>(def.execute_doc),
                    method<&execute_tool_json<T, Record, Name>>(
                        "execute_json($self, text)\n--\n\n"
                        "As execute, with the arguments as a JSON text (what a chat model sends). Text that "
                        "is not JSON raises ValueError like arguments that do not decode."),
                    method<&parameters_schema<T, Record, Name>>(
                        "parameters_schema($self)\n--\n\n"
                        "JSON Schema (draft 2020-12) of the arguments, from the same field table the decoder "
                        "reads: types, required keys, enum spellings and bounds. Unknown keys are not admitted.")},
        .properties = std::move(properties),
        .repr = def.repr,
    };
  });
}

template <class T>
PyTool<T> with_metrics(std::shared_ptr<T> tool, std::shared_ptr<TradingMetrics> metrics) {
  // Without metrics the tool is left as created. With them, the metrics are attached before the
  // tool is wrapped.
  if (metrics) tool->attach_metrics(std::move(metrics));
  return {std::move(tool)};
}

using PyPlaceTool = PyTool<PlaceOrderTool>;

PyPlaceTool construct_place_tool(const Args& a) {
  // Every argument is read before the mode is parsed, so a wrong type in any argument is reported
  // ahead of a bad mode.
  auto backend = instance_argument<PyMockBackend>(a[0]).backend;
  const std::string mode_text = to_str(a[1]);
  const RiskLimits limits = instance_argument<PyRiskLimits>(a[2]).value;
  auto metrics = optional_metrics(a[3]);
  const auto mode = parse_safety_mode(mode_text);
  if (!mode)
    raise_value_error(fmt::format("invalid mode '{}', expected 'dry_run' / 'two_phase' / 'direct'", mode_text));
  return with_metrics(
      std::make_shared<PlaceOrderTool>(std::move(backend), *mode, limits, std::make_shared<DailyCounter>()),
      std::move(metrics));
}

// mode_label gives the text form of the mode the tool was built with.
Ref place_mode(const PyPlaceTool& t) { return py_str(mode_label(t.tool->mode())); }

PyObject* place_tool_class() {
  return tool_class<PlaceOrderTool, PlaceOrderArgs, "place_order">({
      .doc = "PlaceOrderTool(backend, mode, risk, metrics=None)\n--\n\n"
             "下单工具:对象自带任务执行器,把异步工具桥接为同步 Python 调用;并自带日计数器,"
             "多个工具可共享一个后端而各自保持单日限额。",
      .execute_doc = "execute($self, args)\n--\n\n"
                     "同步下单:Python dict -> 回执 dict。错误以 ValueError / RuntimeError / PermissionError 抛出,"
                     "便于 agent 捕获后决定重试或改变策略。",
      .description = "Place an order. Risk limits (symbol whitelist, order notional, position size, daily "
                     "order count) are checked before anything is sent. In two_phase mode the first call "
                     "returns a Pending ack with a confirm_token; repeat the same order with "
                     "extras.confirm_token set to that token to send it.",
      .construct = construct_place_tool,
      .repr = [](const PyPlaceTool& t) { return fmt::format("PlaceOrderTool(mode={})", mode_label(t.tool->mode())); },
      .properties = {property<&place_mode>("mode", "当前安全模式字符串(便于 LLM agent 决策)")},
  });
}

PyObject* cancel_tool_class() {
  return tool_class<CancelOrderTool, CancelOrderArgs, "cancel_order">({
      .doc = "CancelOrderTool(backend, risk, metrics=None)\n--\n\n撤单工具:自带撤单日计数器和任务执行器。",
      .execute_doc = "execute($self, args)\n--\n\n同步撤单:含 \"order_id\" 的 dict -> 回执 dict。",
      .description = "Cancel an order by its order_id. A daily ceiling on cancels may apply.",
      .construct =
          [](const Args& a) {
            auto backend = instance_argument<PyMockBackend>(a[0]).backend;
            const RiskLimits limits = instance_argument<PyRiskLimits>(a[1]).value;
            // Cancel tools likewise get a DailyCounter of their own.
            return with_metrics(
                std::make_shared<CancelOrderTool>(std::move(backend), limits, std::make_shared<DailyCounter>()),
                optional_metrics(a[2]));
          },
      .repr = [](const PyTool<CancelOrderTool>&) { return std::string("CancelOrderTool()"); },
  });
}

PyObject* replace_tool_class() {
  return tool_class<ReplaceOrderTool, ReplaceOrderArgs, "replace_order">({
      .doc = "ReplaceOrderTool(backend, risk, metrics=None)\n--\n\n"
             "改单工具:args 为 dict,含 \"order_id\"(要修改的订单)和 \"new_req\"(完整的新请求,"
             "字段同 PlaceOrderArgs,由 parse_place_order_args 解析)。",
      .execute_doc = "execute($self, args)\n--\n\n同步改单:dict -> 回执 dict。",
      .description = "Change an open order: order_id names it, new_req is the complete new request (same "
                     "symbol and side). The new request passes the same risk limits as a new order.",
      .construct =
          [](const Args& a) {
            auto backend = instance_argument<PyMockBackend>(a[0]).backend;
            const RiskLimits limits = instance_argument<PyRiskLimits>(a[1]).value;
            // No DailyCounter is passed here, unlike the place and cancel tools.
            return with_metrics(std::make_shared<ReplaceOrderTool>(std::move(backend), limits), optional_metrics(a[2]));
          },
      .repr = [](const PyTool<ReplaceOrderTool>&) { return std::string("ReplaceOrderTool()"); },
  });
}

// Arguments not decoded here (Record void): the tool itself falls back to everything for
// arguments it cannot read.
PyObject* query_tool_class() {
  return tool_class<QueryPortfolioTool, void, "query_portfolio">({
      .doc = "QueryPortfolioTool(backend)\n--\n\n查询组合工具:自带任务执行器。",
      .execute_doc = "execute($self, args=None)\n--\n\n"
                     "查询组合:None(默认)传入 \"{}\",返回完整组合;{\"symbol\": \"BTC-USDT\"} 只按 symbol 过滤持仓,"
                     "不影响余额。",
      .description = "Read the portfolio: every currency balance, and the positions, optionally only those "
                     "of one symbol.",
      .construct =
          [](const Args& a) {
            // Takes the backend only: no risk limits and no metrics argument.
            return PyTool<QueryPortfolioTool>{
                std::make_shared<QueryPortfolioTool>(instance_argument<PyMockBackend>(a[0]).backend)};
          },
      .repr = [](const PyTool<QueryPortfolioTool>&) { return std::string("QueryPortfolioTool()"); },
  });
}

}  // namespace

void register_trading_module(PyObject* module) {
  install_python_log_sink();
  add_attribute(module, "RiskLimits", Ref::borrow(risk_limits_class()));
  add_attribute(module, "MockTradingBackend", Ref::borrow(backend_class()));
  add_attribute(module, "PlaceOrderTool", Ref::borrow(place_tool_class()));
  add_attribute(module, "QueryPortfolioTool", Ref::borrow(query_tool_class()));
  add_attribute(module, "CancelOrderTool", Ref::borrow(cancel_tool_class()));
  add_attribute(module, "ReplaceOrderTool", Ref::borrow(replace_tool_class()));
  add_attribute(module, "TradingMetrics", Ref::borrow(metrics_class()));
}

}  // namespace vesk::py
