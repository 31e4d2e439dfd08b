// Python face of the LLM chat client: _native.llm and vesk_llm (make_backend, LLMBackend,
// LLMMessage, then the trading submodule).
//
// A chat call converts its arguments, lets go of the interpreter lock for the whole request
// (retries and waits included), and takes the lock back to build the result: a slow server never
// freezes the other Python threads. While it waits, the main thread looks for signals every 50 ms
// so that Ctrl-C ends the call with KeyboardInterrupt and abandons the transfer.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "binding/class.hpp"
#include "binding/config_text.hpp"
#include "binding/json_convert.hpp"
#include "binding/log_bridge.hpp"
#include "binding/unknown_keys.hpp"
#include "core/log.hpp"
#include "core/number_format.hpp"
#include "llm/config.hpp"
#include "llm/openai_compat.hpp"
#include "llm/replay.hpp"
#include "modules.hpp"

namespace vesk::py {
namespace {

using namespace vesk::llm;

// The Python-side message value: the fields as given, tool calls as JSON text.
struct PyMessage {
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_calls;
};

struct PyLLMBackend {
  std::unique_ptr<LLMBackend> backend;  // serialises its own calls; used without the interpreter lock
};

// ---- the interpreter lock around a request

// Lets go of the interpreter lock for its lifetime. `with_python` takes it back for a moment (a
// signal check, a log record) and lets go again, also when the step throws.
//
// Interpreter shutdown: a thread other than the one shutting it down that takes the lock back
// never gets it. CPython 3.13 ends such a thread there by a forced unwind through this library's
// frames (3.14 parks it for good instead). So a thread that sees the shutdown under way parks
// itself before asking; one that starts asking just before the shutdown may still be ended: that
// unwind may leave the destructor (so it is not noexcept), and when it starts inside
// `with_python`, the destructor must not ask again.
class WithoutPython {
 public:
  explicit WithoutPython(bool shuts_down_python) : shuts_down_python_(shuts_down_python), state_(PyEval_SaveThread()) {}
  ~WithoutPython() noexcept(false) {
    if (ending_) return;
    park_during_shutdown();
    PyEval_RestoreThread(state_);
  }
  WithoutPython(const WithoutPython&) = delete;
  WithoutPython& operator=(const WithoutPython&) = delete;

  template <class F>
  auto with_python(F&& step) {
    park_during_shutdown();
    ending_ = true;  // stays set if the thread is ended inside
    PyEval_RestoreThread(state_);
    ending_ = false;
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    } release{state_};
    return step();
  }

 private:
  void park_during_shutdown() const {
    if (shuts_down_python_) return;
    while (interpreter_finalizing()) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  const bool shuts_down_python_;  // the main thread: the one that runs the shutdown
  PyThreadState* state_;
  bool ending_ = false;
};

// Only the main thread receives signals; other threads need not take the lock to look.
bool on_main_thread() {
  Ref threading = check_new(PyImport_ImportModule("threading"));
  Ref main = check_new(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  Ref ident = check_new(PyObject_GetAttrString(main.get(), "ident"));
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PythonError{};
  return main_ident == PyThread_get_thread_ident();
}

// ---- messages

Role role_of(std::string_view text) {
  // Case-sensitive on purpose: anything but these three spellings is a user message.
  if (text == "system") return Role::System;
  if (text == "assistant") return Role::Assistant;
  if (text == "tool") return Role::Tool;
  return Role::User;
}

std::optional<std::vector<ToolCall>> tool_calls_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto calls = json::from_text<std::vector<ToolCall>>(*text);
  // Sending the message without them would make the model answer a different conversation.
  if (!calls) raise_value_error(fmt::format("invalid tool_calls: {}", calls.error().message()));
  return std::move(*calls);
}

Message to_message(const PyMessage& m) {
  return {role_of(m.role), m.content, m.tool_call_id, tool_calls_of(m.tool_calls)};
}

// A dict field that must be a str, None or absent; anything else would be lost on the way.
std::optional<std::string> optional_text(PyObject* dict, const Key& key, Py_ssize_t index) {
  Ref value = dict_item(dict, key);
  if (!value || value.get() == Py_None) return std::nullopt;
  const std::string name = fmt::format("messages[{}]['{}']", index, key.text());
  if (!PyUnicode_Check(value.get()))
    raise_type_error(fmt::format("{} must be str or None, not {}", name, Py_TYPE(value.get())->tp_name));
  return to_str({value.get(), name.c_str()});
}

Message dict_message(PyObject* dict, Py_ssize_t index) {
  static const Key role_key("role"), content_key("content"), tool_call_id_key("tool_call_id"),
      tool_calls_key("tool_calls");
  Ref role = dict_item(dict, role_key);
  if (!role || !PyUnicode_Check(role.get())) raise_value_error("dict message missing 'role'");
  const std::string role_name = fmt::format("messages[{}]['role']", index);
  const std::string role_text = to_str({role.get(), role_name.c_str()});
  std::optional<std::string> content = optional_text(dict, content_key, index);
  std::optional<std::string> tool_call_id = optional_text(dict, tool_call_id_key, index);
  std::optional<std::string> tool_calls = optional_text(dict, tool_calls_key, index);
  return {role_of(role_text), content.value_or(""), std::move(tool_call_id), tool_calls_of(tool_calls)};
}

std::vector<Message> messages_of(Arg a) {
  Ref items = sequence_items(a);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** raw = PySequence_Fast_ITEMS(items.get());
  PyObject* message_class = registry_find(class_state<PyMessage>().qualified_name);
  std::vector<Message> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = raw[i];
    if (message_class && PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(message_class)))
      out.push_back(to_message(Instance<PyMessage>::of(item)->value()));
    else if (PyDict_Check(item))
      out.push_back(dict_message(item, i));
    else
      raise_type_error("each message must be LLMMessage or dict");
  }
  return out;
}

// ---- tools offered to the model

// One tool as a chat request's "tools" entry ({"type": "function", "function": {...}}) or as the
// bare function object; "name" is required, "description" and "parameters" may be left out.
ToolSpec tool_spec(const json::Value& item, size_t index) {
  const json::Value* function = item.find("function");
  const json::Value& spec = function && function->is_object() ? *function : item;
  if (!spec.is_object()) raise_value_error(fmt::format("tools[{}] must be a dict", index));
  const json::Value* name = spec.find("name");
  if (!name || !name->is_string()) raise_value_error(fmt::format("tools[{}] has no str 'name'", index));
  const json::Value* description = spec.find("description");
  if (description && !description->is_string())
    raise_value_error(fmt::format("tools[{}]['description'] must be str", index));
  const json::Value* parameters = spec.find("parameters");
  return {*name->if_string(), description ? *description->if_string() : std::string(),
          parameters ? *parameters : json::Value(json::Object{})};
}

std::optional<std::vector<ToolSpec>> tools_of(Arg a) {
  if (a.is_none()) return std::nullopt;
  if (!PyList_Check(a.object))
    raise_type_error(fmt::format("tools must be a list of dicts or None, not {}", Py_TYPE(a.object)->tp_name));
  const json::Value value = pythonize_argument(a);
  std::vector<ToolSpec> out;
  if (const json::Array* items = value.if_array())
    for (size_t i = 0; i < items->size(); ++i) out.push_back(tool_spec((*items)[i], i));
  return out;
}

PyMessage construct_message(const Args& a) {
  return {to_str(a[0]), to_str(a[1]), optional(a[2], to_str), optional(a[3], to_str)};
}

// The content as a quoted literal: backslash escapes for `\` and `"`, \t \r \n \0, and \u{hex}
// for every other character that str.isprintable() rejects; all else as it is.
std::string quoted_content(const std::string& content) {
  Ref text = check_new(PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "replace"));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  const int kind = PyUnicode_KIND(text.get());
  const void* data = PyUnicode_DATA(text.get());
  std::string out = "\"";
  out.reserve(content.size() + 2);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (!Py_UNICODE_ISPRINTABLE(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      continue;
    }
    // Back to UTF-8: the code point is a valid scalar (the decoder replaced anything else).
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  out += "\"";
  return out;
}

std::string message_repr(const PyMessage& m) {
  return fmt::format("LLMMessage(role={}, content={}{})", m.role, quoted_content(m.content),
                     m.tool_call_id ? fmt::format(", tool_call_id={}", *m.tool_call_id) : std::string());
}

PyObject* message_class() {
  return class_object<PyMessage>([] {
    return ClassDef<PyMessage>{
        .doc = "LLMMessage(role, content, tool_call_id=None, tool_calls=None)\n--\n\n"
               "Python 侧的对话消息:role、content、tool_call_id,以及 tool_calls(工具调用列表的 JSON 文本)。\n\n"
               "role 区分大小写:只有 \"system\"、\"assistant\"、\"tool\" 按原样识别,其余一律作为 \"user\" 发送。",
        .construct = construct_message,
        .repr = message_repr,
    };
  });
}

// ---- the backend

void log_retry(const AttemptRecord& failed, uint32_t number, uint64_t wait_ms) {
  if (!log::enabled(log::Level::Info, "llm")) return;
  const log::Field fields[] = {
      {"attempt", fmt::format("{}", number)},
      {"status", failed.status ? fmt::format("{}", *failed.status) : std::string("none")},
      {"error", failed.error.value_or("")},
      {"wait_ms", fmt::format("{}", wait_ms)},
  };
  log::write(log::Level::Info, "llm", "chat attempt failed; retrying", fields);
}

// With tools offered, the calls the model asked for follow the usual keys under "tool_calls".
Ref chat_result(const LLMResponse& r, bool tools_offered) {
  static const Key content("content"), finish_reason("finish_reason"), prompt_tokens("prompt_tokens"),
      completion_tokens("completion_tokens"), total_tokens("total_tokens"), tool_calls("tool_calls"), id("id"),
      name("name"), arguments("arguments");
  DictBuilder result;
  result.set(content, py_str(r.content.value_or("")))
      .set(finish_reason, py_str(finish_reason_name(r.finish_reason)))
      .set(prompt_tokens, py_int(r.usage.prompt_tokens))
      .set(completion_tokens, py_int(r.usage.completion_tokens))
      .set(total_tokens, py_int(r.usage.total_tokens));
  if (tools_offered && r.tool_calls && !r.tool_calls->empty()) {
    Ref calls = check_new(PyList_New(static_cast<Py_ssize_t>(r.tool_calls->size())));
    for (size_t i = 0; i < r.tool_calls->size(); ++i) {
      const ToolCall& call = (*r.tool_calls)[i];
      Ref item = DictBuilder()
                     .set(id, py_str(call.id))
                     .set(name, py_str(call.function_name))
                     .set(arguments, py_str(call.arguments))
                     .done();
      PyList_SET_ITEM(calls.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    result.set(tool_calls, std::move(calls));
  }
  return result.done();
}

Ref backend_chat(const PyLLMBackend& self, const Args& a) {
  const std::vector<Message> messages = messages_of(a[0]);
  const std::optional<std::vector<ToolSpec>> tools = tools_of(a[1]);
  const bool main_thread = on_main_thread();
  std::expected<LLMResponse, LLMError> result = std::unexpected(LLMError::interrupted());
  {
    WithoutPython released(main_thread);
    CallHooks hooks;
    if (main_thread)
      hooks.keep_going = [&] { return released.with_python([] { return PyErr_CheckSignals() == 0; }); };
    hooks.on_retry = [&](const AttemptRecord& failed, uint32_t number, uint64_t wait_ms) {
      released.with_python([&] { log_retry(failed, number, wait_ms); });
    };
    result = tools ? self.backend->complete_with_tools(messages, *tools, hooks) : self.backend->complete(messages, hooks);
  }
  if (!result) {
    if (result.error().kind == LLMError::Kind::Interrupted) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      throw PythonError{};
    }
    raise_runtime_error(result.error().display());
  }
  return chat_result(*result, tools.has_value());
}

Ref backend_last_call(const PyLLMBackend& self, const Args&) {
  const std::vector<AttemptRecord> attempts = self.backend->last_call();
  return record_to_py(attempts);
}

std::string backend_repr(const PyLLMBackend&) { return "LLMBackend(OpenAICompatBackend)"; }

PyObject* backend_class() {
  return class_object<PyLLMBackend>([] {
    return ClassDef<PyLLMBackend>{
        .doc = "LLMBackend()\n--\n\n"
               "OpenAI 兼容的对话后端,只能由 make_backend 创建。\n\n"
               "只联系配置中的第一个后端(backends[0]),其余条目仅作校验。",
        .methods =
            {
                method<&backend_chat>(
                    "chat($self, messages, tools=None)\n--\n\n"
                    "同步对话:messages 为 LLMMessage 对象或 dict 的列表(dict 含 role / content,可选 tool_call_id 和 "
                    "tool_calls,后者为 JSON 文本),返回 dict:content、finish_reason、prompt_tokens、"
                    "completion_tokens、total_tokens。tools 为工具列表(chat 请求的 \"tools\" 数组形式,或只含 name / "
                    "description / parameters 的 dict);给出 tools 时,模型请求的工具调用列于 \"tool_calls\":"
                    "{\"id\", \"name\", \"arguments\"(服务器发送的 JSON 文本)} 的列表。dict 中 content、tool_call_id、tool_calls 须为 str 或 None(否则 TypeError);"
                    "无法解析的 tool_calls 抛出 ValueError,且不发送任何请求。\n\n"
                    "请求期间释放解释器锁,其他 Python 线程照常运行;同一对象上的调用依次进行。等待时每 100 毫秒内检查一次"
                    "信号,Ctrl-C 会中止传输并抛出 KeyboardInterrupt。失败抛出 RuntimeError。\n\n"
                    "有意保留的行为:服务器的 retry-after 只会缩短等待,不会延长;role 区分大小写;只联系第一个后端。"),
                method<&backend_last_call>(
                    "last_call($self)\n--\n\n"
                    "上一次完成的 chat 调用的各次尝试:dict 列表,含 status(HTTP 状态,无响应时为 None)、"
                    "wait_ms(此次尝试前的等待)、elapsed_ms(此次尝试耗时)、error(错误文本,成功时为 None)。"),
            },
        .repr = backend_repr,
    };
  });
}

Ref make_backend(const Args& a) {
  require_dict(a[0]);
  json::Value value = pythonize_argument(a[0]);
  std::vector<json::IgnoredKey> ignored;
  auto config = LLMConfig::from_dict(std::move(*value.if_object()), &ignored);
  // Keys nothing read are reported once the reading itself went through.
  if (config || config.error().kind == ConfigError::Kind::Validation) warn_unknown_keys("make_backend", ignored);
  if (!config) raise_value_error(config.error().display());
  auto settings = OpenAICompatConfig::from_llm_config(*config, 0);
  if (!settings) throw std::logic_error(settings.error());
  auto chat = OpenAICompatBackend::create(std::move(*settings));
  if (!chat) throw std::runtime_error(chat.error());
  PyLLMBackend backend;
  if (config->replay) {
    auto replay = ReplayBackend::create(*config->replay, std::move(*chat));
    if (!replay) raise_runtime_error(replay.error());
    backend.backend = std::move(*replay);
  } else {
    backend.backend = std::move(*chat);
  }
  return wrap(std::move(backend));
}

}  // namespace

void build_vesk_llm(PyObject* module) {
  install_python_log_sink();
  add_function(module, function<&make_backend>(
                           "make_backend(config)\n--\n\n"
                           "从 dict 构建 LLMBackend。键:\"backends\"(dict 列表,每项含 base_url、api_key、model、"
                           "max_tokens、temperature、timeout_secs),可选 \"retry\"(max_retries、initial_backoff_ms、"
                           "max_backoff_ms、deadline_ms),可选 \"explain\"(record_decisions、store_path),可选 "
                           "\"replay\"({\"mode\": \"record\" | \"replay\", \"path\": ...})。返回 LLMBackend 实例。\n\n"
                           "api_key 不得含制表符以外的控制字符,且不会出现在任何 repr、错误或日志文本中。"));
  add_attribute(module, "LLMBackend", Ref::borrow(backend_class()));
  add_attribute(module, "LLMMessage", Ref::borrow(message_class()));
  Ref trading = check_new(PyModule_New("trading"));
  register_trading_module(trading.get());
  add_attribute(module, "trading", std::move(trading));
}

}  // namespace vesk::py
