/*
 * Writes a checkpoint's JSON by copying fixed text pieces between its three byte arrays, which go
 * straight into the caller's buffer. json_length and write_json each rebuild the same pieces from
 * the view, so the length one computes is the length the other writes. to_json sizes a string this
 * way and fills it. Reading back goes through the table-driven decoder.
 */
#include "distributed/checkpoint.hpp"

#include <cstring>
#include <fmt/format.h>

namespace vesk::distributed {
namespace {

// The text around the byte arrays, which are nearly all of a large checkpoint. The fields come in
// table order; a test holds this text equal to the table-driven encoder's.
struct Pieces {
  std::string head;     // {"iteration":N,"policy_state":
  std::string middle1;  // ,"optimizer_state":
  std::string middle2;  // ,"rng_state":
  std::string tail;     // ,"metrics_history":[...],"timestamp_ms":N}
};

// Rebuilds the same text for a given view each time it is called. That sameness is what keeps
// json_length and write_json in step.
Pieces pieces_of(const CheckpointView& c) {
  Pieces p;
  {
    json::Writer w;
    w.begin_object();
    json::member(w, "iteration", c.iteration);
    w.key("policy_state");
    // The object is left open right after the key, so head ends with ':' and the policy bytes
    // follow it.
    p.head = w.take();
  }
  p.middle1 = R"(,"optimizer_state":)";
  p.middle2 = R"(,"rng_state":)";
  json::Writer w;
  w.begin_object();
  w.key("metrics_history");
  w.begin_array();
  for (const StepMetrics& m : c.metrics_history) json::Encoder<StepMetrics>::encode(w, m);
  w.end_array();
  json::member(w, "timestamp_ms", c.timestamp_ms);
  w.end_object();
  // Turns the separate object's leading '{' into ',' so it continues the outer object. For
  // example, {"metrics_history":[],"timestamp_ms":5} becomes
  // ,"metrics_history":[],"timestamp_ms":5}.
  p.tail = "," + w.take().substr(1);
  return p;
}

}  // namespace

CheckpointView view_of(const TrainingCheckpoint& c) {
  return {c.iteration, c.policy_state, c.optimizer_state, c.rng_state, c.metrics_history, c.timestamp_ms};
}

size_t json_length(const CheckpointView& c) {
  const Pieces p = pieces_of(c);
  return p.head.size() + p.middle1.size() + p.middle2.size() + p.tail.size() + json::byte_array_length(c.policy_state) +
         json::byte_array_length(c.optimizer_state) + json::byte_array_length(c.rng_state);
}

// Writes with memcpy and raw pointers without checking out.size(), so out must hold at least
// json_length(c) characters.
void write_json(const CheckpointView& c, std::span<char> out) {
  const Pieces p = pieces_of(c);
  char* at = out.data();
  const auto text = [&](const std::string& s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  };
  const auto bytes = [&](std::span<const uint8_t> b) { at = json::write_byte_array(b, at); };
  text(p.head);
  bytes(c.policy_state);
  text(p.middle1);
  bytes(c.optimizer_state);
  text(p.middle2);
  bytes(c.rng_state);
  text(p.tail);
}

std::string to_json(const StepMetrics& metrics) { return json::to_json(metrics); }

std::string to_json(const TrainingCheckpoint& checkpoint) {
  const CheckpointView view = view_of(checkpoint);
  // Every '\0' is overwritten, because write_json fills exactly json_length characters.
  std::string text(json_length(view), '\0');
  write_json(view, text);
  return text;
}

json::Read<TrainingCheckpoint> checkpoint_from_json(std::string_view text) { return json::from_text<TrainingCheckpoint>(text); }

}  // namespace vesk::distributed
