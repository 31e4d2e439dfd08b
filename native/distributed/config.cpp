/*
 * Checks a DistributedConfig's values, reads one from JSON or TOML, and writes one back as TOML
 * text. The TOML reader decodes and then runs validate(), and the file reader first requires
 * well-formed UTF-8. Writing goes section by section in a fixed order, with helpers for TOML
 * strings, keys, floats and inline values. Null values, and unsigned integers above the signed
 * 64-bit range, stop the write with a message naming the field's path.
 */
#include "distributed/config.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/atomic_file.hpp"
#include "core/number_format.hpp"
#include "core/quote.hpp"
#include "core/toml/toml_source.hpp"

namespace vesk::distributed {

// Checks run in a fixed order, and only the first failure is reported.
std::expected<void, std::string> DistributedConfig::validate() const {
  const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  if (cluster.num_workers == 0) return fail("num_workers must be > 0");
  if (cluster.num_cpus_per_worker == 0) return fail("num_cpus_per_worker must be > 0");
  // NaN compares false with everything, so "<= 0" alone would let it through.
  if (!(cluster.object_store_memory_gb > 0)) return fail("object_store_memory_gb must be > 0");
  const double gpus = cluster.num_gpus_per_worker;
  // isfinite also rejects NaN and both infinities, so only finite values of zero or more pass.
  if (!std::isfinite(gpus) || gpus < 0)
    return fail(fmt::format("num_gpus_per_worker ({}) must be >= 0", display_number(gpus)));
  if (std::ranges::find(kAlgorithms, algorithm.algorithm) == kAlgorithms.end()) {
    std::string listed;
    // Joins each quoted algorithm name with ", " to list the allowed choices in the message.
    for (std::string_view name : kAlgorithms) listed += (listed.empty() ? "" : ", ") + quoted(name);
    return fail(fmt::format("algorithm ({}) must be one of [{}]", algorithm.algorithm, listed));
  }
  if (algorithm.framework != "torch" && algorithm.framework != "tensorflow")
    return fail(fmt::format("framework ({}) must be 'torch' or 'tensorflow'", algorithm.framework));
  if (resources.num_envs_per_worker == 0) return fail("num_envs_per_worker must be > 0");
  if (resources.rollout_fragment_length == 0) return fail("rollout_fragment_length must be > 0");
  if (resources.train_batch_size == 0) return fail("train_batch_size must be > 0");
  // With train_batch_size 4000, a sgd_minibatch_size of 4000 passes, but 4001 or 0 fails.
  if (resources.sgd_minibatch_size == 0 || resources.sgd_minibatch_size > resources.train_batch_size)
    return fail(fmt::format("sgd_minibatch_size ({}) must be in (0, train_batch_size={}]", resources.sgd_minibatch_size,
                            resources.train_batch_size));
  if (resources.num_sgd_iter == 0) return fail("num_sgd_iter must be > 0");
  if (fault_tolerance.checkpoint_interval_s == 0) return fail("checkpoint_interval_s must be > 0");
  if (fault_tolerance.checkpoint_dir.empty()) return fail("checkpoint_dir must not be empty");
  return {};
}

json::Read<DistributedConfig> read_config_json(std::string_view text, std::vector<json::IgnoredKey>* ignored) {
  // Decodes only, without calling validate(), unlike from_toml.
  if (!ignored) return json::from_text<DistributedConfig>(text);
  return json::from_text<DistributedConfig>(text, *ignored);
}

std::expected<DistributedConfig, DistributedError> from_toml(std::string_view text, std::vector<json::IgnoredKey>* ignored) {
  auto config = toml_source::from_toml<DistributedConfig>(text, ignored);
  // Syntax errors and decode errors both come back as toml errors. validate() runs only once
  // decoding has succeeded.
  if (!config) return std::unexpected(DistributedError::toml(config.error().message()));
  if (auto valid = config->validate(); !valid) return std::unexpected(DistributedError::validation(valid.error()));
  return std::move(*config);
}

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte fixes how many continuation bytes follow (n) and gives its payload bits. A
    // stray continuation byte (0x80-0xBF) or a lead of 0xF8 or above falls to the final else.
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    // The lead plus n continuations need n + 1 bytes. A lone "\xC3" at the end has end - p = 1,
    // and n is 1, so it is refused.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The smallest code point each length may encode. C0 80 decodes to 0, which is below 0x80, so
    // this overlong form is refused.
    constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace

std::expected<DistributedConfig, DistributedError> from_toml_file(const std::string& path,
                                                                  std::vector<json::IgnoredKey>* ignored) {
  auto text = read_whole_file(path);
  // Both a failed read and bad UTF-8 are reported as io errors, before any TOML parsing.
  if (!text) return std::unexpected(DistributedError::io(text.error().message));
  if (!valid_utf8(*text)) return std::unexpected(DistributedError::io("stream did not contain valid UTF-8"));
  return from_toml(*text, ignored);
}

// ---- writing TOML ----------------------------------------------------------------------------

namespace {

using Written = std::expected<void, std::string>;

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string toml_key(std::string_view key) {
  // A key is written bare only when it is non-empty and uses ASCII letters, digits, '_' or '-'. So
  // "lr" stays bare, while "a.b" and "" are quoted.
  const bool bare = !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

std::string toml_float(double v) {
  if (std::isnan(v)) return "nan";
  // TOML's special float words. The sign decides between "inf" and "-inf", and any NaN is written
  // as "nan".
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return diagnostic_number(v);  // "1000.0", "0.5", "1e16": all valid TOML floats
}

Written toml_integer(std::string& out, uint64_t v, std::string_view path) {
  // TOML integers are signed 64-bit, so anything above 9223372036854775807 fails, with the path in
  // the message.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::unexpected(fmt::format("{} ({}) is beyond TOML's 64-bit signed integers", path, v));
  out += std::to_string(v);
  return {};
}

// Writes a value in TOML's inline forms, such as [1, 2] and { a = 1, b = "x" }. Paths grow with
// each level, like algorithm.hparams.x[2].y, so an error names the exact spot. The first failure
// returns at once and leaves partial text in out.
Written toml_value(std::string& out, const json::Value& v, const std::string& path) {
  if (v.is_null()) return std::unexpected(fmt::format("{} is null, which TOML cannot write", path));
  // bool is checked before the integer alternatives, so true and false never come out as numbers.
  if (const bool* b = v.if_bool()) out += *b ? "true" : "false";
  else if (const auto* u = std::get_if<uint64_t>(&v.data)) return toml_integer(out, *u, path);
  else if (const auto* i = std::get_if<int64_t>(&v.data)) out += std::to_string(*i);
  else if (const auto* d = std::get_if<double>(&v.data)) out += toml_float(*d);
  else if (const std::string* s = v.if_string()) out += toml_string(*s);
  else if (const json::Array* a = v.if_array()) {
    out += "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      if (auto w = toml_value(out, (*a)[i], fmt::format("{}[{}]", path, i)); !w) return w;
    }
    out += "]";
  } else if (const json::Object* o = v.if_object()) {
    out += "{";
    bool first = true;
    for (const auto& [key, member] : *o) {
      out += first ? " " : ", ";
      first = false;
      out += toml_key(key) + " = ";
      if (auto w = toml_value(out, member, path + "." + key); !w) return w;
    }
    // An empty table is written "{}", and a non-empty one ends with " }" to match the space after
    // "{".
    out += first ? "}" : " }";
  }
  return {};
}

}  // namespace

// Does not call validate(). On the first field that cannot be written, it returns that message and
// drops the partial text.
std::expected<std::string, std::string> to_toml(const DistributedConfig& config) {
  std::string out;
  const auto line = [&](std::string_view key, const std::string& value) { out += fmt::format("{} = {}\n", key, value); };
  // Writes "key = " first and then the checked integer. The section and key together form the path
  // used in the error.
  const auto integer = [&](std::string_view section, std::string_view key, uint64_t v) -> Written {
    out += fmt::format("{} = ", key);
    if (auto w = toml_integer(out, v, fmt::format("{}.{}", section, key)); !w) return w;
    out += "\n";
    return {};
  };
  Written w;
  const ClusterConfig& c = config.cluster;
  out += "[cluster]\n";
  if (w = integer("cluster", "num_workers", c.num_workers); !w) return std::unexpected(w.error());
  if (w = integer("cluster", "num_cpus_per_worker", c.num_cpus_per_worker); !w) return std::unexpected(w.error());
  line("num_gpus_per_worker", toml_float(c.num_gpus_per_worker));
  // Left out when unset, so reading the text back leaves it unset.
  if (c.cluster_address) line("cluster_address", toml_string(*c.cluster_address));
  line("object_store_memory_gb", toml_float(c.object_store_memory_gb));

  const AlgorithmConfig& a = config.algorithm;
  out += "\n[algorithm]\n";
  line("algorithm", toml_string(a.algorithm));
  line("framework", toml_string(a.framework));
  // The hparams subtable is written only when it has entries, right after the [algorithm] keys it
  // belongs under.
  if (!a.hparams.empty()) {
    out += "\n[algorithm.hparams]\n";
    for (const auto& [key, value] : a.hparams) {
      out += toml_key(key) + " = ";
      if (w = toml_value(out, value, "algorithm.hparams." + key); !w) return std::unexpected(w.error());
      out += "\n";
    }
  }

  const ResourceConfig& r = config.resources;
  out += "\n[resources]\n";
  if (w = integer("resources", "num_envs_per_worker", r.num_envs_per_worker); !w) return std::unexpected(w.error());
  if (w = integer("resources", "rollout_fragment_length", r.rollout_fragment_length); !w) return std::unexpected(w.error());
  if (w = integer("resources", "train_batch_size", r.train_batch_size); !w) return std::unexpected(w.error());
  if (w = integer("resources", "sgd_minibatch_size", r.sgd_minibatch_size); !w) return std::unexpected(w.error());
  if (w = integer("resources", "num_sgd_iter", r.num_sgd_iter); !w) return std::unexpected(w.error());
  // Written as an array of [step, rate] pairs, for example lr_schedule = [[0, 0.001], [1000,
  // 0.0005]]. Each step is range-checked as an integer.
  if (r.lr_schedule) {
    out += "lr_schedule = [";
    for (size_t i = 0; i < r.lr_schedule->size(); ++i) {
      const auto& [step, rate] = (*r.lr_schedule)[i];
      out += i ? ", [" : "[";
      if (w = toml_integer(out, step, fmt::format("resources.lr_schedule[{}]", i)); !w) return std::unexpected(w.error());
      out += ", " + toml_float(rate) + "]";
    }
    out += "]\n";
  }

  const FaultToleranceConfig& f = config.fault_tolerance;
  out += "\n[fault_tolerance]\n";
  if (w = integer("fault_tolerance", "max_retries", f.max_retries); !w) return std::unexpected(w.error());
  if (w = integer("fault_tolerance", "checkpoint_interval_s", f.checkpoint_interval_s); !w) return std::unexpected(w.error());
  line("checkpoint_dir", toml_string(f.checkpoint_dir));
  line("checkpoint_at_end", f.checkpoint_at_end ? "true" : "false");
  if (w = integer("fault_tolerance", "keep_checkpoints_num", f.keep_checkpoints_num); !w) return std::unexpected(w.error());
  line("restore", f.restore ? "true" : "false");
  return out;
}

}  // namespace vesk::distributed
