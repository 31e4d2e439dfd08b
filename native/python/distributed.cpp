// Python face of distributed-training configuration and checkpoints: _native.distributed.
#include <fmt/format.h>

#include "binding/class.hpp"
#include "binding/config_text.hpp"
#include "binding/dict_source.hpp"
#include "binding/unknown_keys.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "distributed/checkpoint.hpp"
#include "distributed/config.hpp"
#include "modules.hpp"

namespace vesk::py {
namespace {

using namespace vesk::distributed;

// A runner keeps one validated configuration, and the keys of its source that nothing read.
struct Runner {
  // Set once by the constructor or from_toml_file; repr, to_dict and to_toml only read it.
  DistributedConfig config;
  // Filled by the reader with the keys of the source it did not consume; kept so unknown_keys can
  // report them after construction.
  std::vector<json::IgnoredKey> ignored;
};

// The warning is issued before validation, so a misspelt key is still reported when validate()
// then rejects the configuration with a ValueError.
Runner construct_runner(const Args& a) {
  const std::string text = config_json_text(a[0]);
  Runner r;
  auto parsed = read_config_json(text, &r.ignored);
  if (!parsed) raise_value_error("invalid config: " + parsed.error().message());
  warn_unknown_keys("DistributedRunner", r.ignored);
  if (const auto valid = parsed->validate(); !valid) raise_value_error(valid.error());
  r.config = std::move(*parsed);
  return r;
}

// Unlike construct_runner, no validate() call follows; the configuration from from_toml_file is
// stored as returned.
Ref runner_from_toml_file(const Args& a) {
  const std::string path = to_str(a[0]);
  Runner r;
  auto config = from_toml_file(path, &r.ignored);
  // A TOML failure raises ValueError with the reader's diagnostic text.
  if (!config) raise_value_error(config.error().diagnostic());
  warn_unknown_keys("DistributedRunner", r.ignored);
  r.config = std::move(*config);
  return wrap(std::move(r));
}

std::string runner_repr(const Runner& r) {
  return fmt::format("DistributedRunner(workers={}, algo={}, batch={})", r.config.cluster.num_workers,
                     r.config.algorithm.algorithm, r.config.resources.train_batch_size);
}

Ref runner_to_dict(const Runner& r, const Args&) { return record_to_py(r.config); }

Ref runner_to_toml(const Runner& r, const Args&) {
  auto text = to_toml(r.config);
  if (!text) raise_value_error(text.error());
  return py_str(*text);
}

// Suggestions are recomputed through difflib on each call. Each entry holds the dotted path, the
// suggestion or None, and the source line or None when the reader recorded none.
Ref runner_unknown_keys(const Runner& r, const Args&) {
  // Function-local statics: their slot ids are taken once per process, and the interned str per
  // interpreter.
  static const Key key("key"), suggestion("suggestion"), line("line");
  Ref list = check_new(PyList_New(0));
  for (const json::IgnoredKey& k : r.ignored) {
    const auto close = closest_key(last_segment(k.path), k.known);
    Ref entry = DictBuilder()
                    .set(key, py_str(k.path))
                    .set(suggestion, close ? py_str(*close) : py_none())
                    .set(line, k.line ? py_int(static_cast<uint64_t>(*k.line)) : py_none())
                    .done();
    check_status(PyList_Append(list.get(), entry.get()));
  }
  return list;
}

PyObject* runner_class() {
  return class_object<Runner>([] {
    return ClassDef<Runner>{
        .doc = "DistributedRunner(config_dict)\n--\n\n分布式训练运行器\n\n"
               "The learning-rate schedule is kept as given: its values are not validated.",
        .construct = construct_runner,
        .methods =
            {
                static_method<&runner_from_toml_file>("from_toml_file(path)\n--\n\n从 TOML 文件加载"),
                method<&runner_to_dict>("to_dict($self)\n--\n\n"
                                        "The configuration as a dict: every key, defaults filled in, in table order."),
                method<&runner_to_toml>("to_toml($self)\n--\n\n"
                                        "The configuration as TOML text that from_toml_file reads back."),
                method<&runner_unknown_keys>(
                    "unknown_keys($self)\n--\n\n"
                    "Keys of the source that nothing reads, as dicts {'key', 'suggestion', 'line'}: the dotted "
                    "path, the listed key it is close to (or None) and, from TOML, its line (or None)."),
            },
        .repr = runner_repr,
    };
  });
}

// The text of a str argument without copying it (a large checkpoint is tens of megabytes).
std::string_view text_argument(Arg a) {
  // The view points into the str's cached UTF-8 buffer, so it stays valid only while the argument
  // object lives, i.e. for the call.
  if (!PyUnicode_Check(a.object)) (void)to_str(a);  // raises the converter's TypeError
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(a.object, &size);
  if (!utf8) {
    PyErr_Clear();
    (void)to_str(a);  // raises the converter's ValueError for a lone surrogate
  }
  return {utf8, static_cast<size_t>(size)};
}

// Parse failures become ValueError with the reader's message.
TrainingCheckpoint load(Arg a) {
  auto checkpoint = checkpoint_from_json(text_argument(a));
  if (!checkpoint) raise_value_error(checkpoint.error().message());
  return std::move(*checkpoint);
}

// Copies the bytes into a new Python bytes object.
Ref bytes_of(const Bytes& b) {
  return check_new(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// The text is ASCII: written straight into the str's own storage, no intermediate copy.
Ref checkpoint_text(const CheckpointView& view) {
  // PyUnicode_New with maxchar 127 gives a one-byte str of exactly length characters with unset
  // contents. json_length must therefore match what write_json writes.
  const size_t length = json_length(view);
  Ref text = check_new(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
  write_json(view, std::span<char>(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get())), length));
  return text;
}

Ref py_save_checkpoint(const Args& a) {
  const uint64_t iteration = to_u64(a[0]);
  const ByteString policy(a[1]), optimizer(a[2]), rng(a[3]);
  // No metrics history; the timestamp is the wall clock at save time.
  return checkpoint_text({iteration, policy.bytes(), optimizer.bytes(), rng.bytes(), {}, wall_clock_ms()});
}

// As py_save_checkpoint, with a metrics history: a trainer records every figure of each step,
// the episode length included, which py_serialize_metrics cannot carry.
Ref py_save_checkpoint_full(const Args& a) {
  const uint64_t iteration = to_u64(a[0]);
  const ByteString policy(a[1]), optimizer(a[2]), rng(a[3]);
  // The fifth argument is read as a list of dicts, one StepMetrics each.
  const std::vector<StepMetrics> history = read_dict_list<StepMetrics>(a[4], {});
  return checkpoint_text({iteration, policy.bytes(), optimizer.bytes(), rng.bytes(), history, wall_clock_ms()});
}

Ref py_load_checkpoint(const Args& a) {
  // Only the iteration and policy state are returned; the optimizer state, rng state and history
  // in the text are dropped here.
  const TrainingCheckpoint c = load(a[0]);
  return py_tuple({py_int(c.iteration), bytes_of(c.policy_state)});
}

Ref py_serialize_metrics(const Args& a) {
  // The third field gets 0.0 and has no argument; the registered docstring names it
  // episode_len_mean, so arguments from policy_loss on shift by one field.
  const StepMetrics m{to_u64(a[0]), to_f64(a[1]), 0.0, to_f64(a[2]), to_f64(a[3]), to_f64(a[4]), to_f64(a[5])};
  return py_str(to_json(m));
}

Ref py_load_checkpoint_full(const Args& a) { return record_to_py(load(a[0])); }

Ref py_write_file_atomically(const Args& a) {
  const std::string path = to_str(a[0]);
  const std::string_view text = text_argument(a[1]);
  // A path with an embedded NUL is refused as ValueError before any file is touched.
  if (path.find('\0') != std::string::npos) raise_value_error("path contains a NUL byte");
  // A failed write raises RuntimeError carrying the error's message.
  if (auto written = write_file_atomically(path, text); !written) raise_runtime_error(written.error().message);
  return py_none();
}

}  // namespace

// The first docstring line of each function is its text signature, which both binds its arguments
// and shows in help().
void register_distributed_module(PyObject* module) {
  // runner_class returns a borrowed class object from the registry, hence Ref::borrow.
  add_attribute(module, "DistributedRunner", Ref::borrow(runner_class()));
  add_function(module, function<&py_save_checkpoint>(
                           "py_save_checkpoint(iteration, policy_state, optimizer_state, rng_state)\n--\n\n"
                           "便捷函数：序列化 TrainingCheckpoint"));
  add_function(module, function<&py_load_checkpoint>("py_load_checkpoint(json)\n--\n\n便捷函数：反序列化 TrainingCheckpoint"));
  add_function(module, function<&py_serialize_metrics>(
                           "py_serialize_metrics(step, reward, policy_loss, value_loss, entropy, fps)\n--\n\n"
                           "便捷函数：序列化 StepMetrics\n\n"
                           "episode_len_mean is not an argument and is written as 0.0."));
  add_function(module, function<&py_load_checkpoint_full>(
                           "py_load_checkpoint_full(json)\n--\n\n"
                           "All six fields of a TrainingCheckpoint text as a dict, in field order: byte states as "
                           "bytes, metrics_history as dicts of their seven keys (null figures as NaN)."));
  add_function(module, function<&py_save_checkpoint_full>(
                           "py_save_checkpoint_full(iteration, policy_state, optimizer_state, rng_state, "
                           "metrics_history)\n--\n\n"
                           "As py_save_checkpoint, with metrics_history a list of dicts of the seven StepMetrics keys "
                           "(as py_load_checkpoint_full gives them back; a non-finite figure is written as null)."));
  add_function(module, function<&py_write_file_atomically>(
                           "py_write_file_atomically(path, text)\n--\n\n"
                           "Replaces the file with the text (UTF-8) so that readers see the old content or the new, "
                           "never a mixture, even after a crash. RuntimeError with the system's error on failure."));
  add_string(module, "__version__", kSubmoduleVersion);
}

}  // namespace vesk::py
