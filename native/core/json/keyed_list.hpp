#pragma once
// A free-form map that keeps its keys in the order they were first given, so that whatever is
// done per key (validation, suggestions to an optimiser) follows the caller's order. A repeated
// key replaces the value in place: the last one wins, as for any JSON object read here.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::json {

template <class T>
class KeyedList {
 public:
  using value_type = std::pair<std::string, T>;
  using mapped_type = T;

  void insert_or_assign(std::string key, T value) {
    if (T* existing = find(key)) *existing = std::move(value);
    else entries_.emplace_back(std::move(key), std::move(value));
  }
  T& operator[](std::string_view key) {
    if (T* existing = find(key)) return *existing;
    return entries_.emplace_back(std::string(key), T{}).second;
  }
  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries_)
      if (k == key) return &v;
    return nullptr;
  }
  T* find(std::string_view key) { return const_cast<T*>(std::as_const(*this).find(key)); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const KeyedList&) const = default;

 private:
  std::vector<value_type> entries_;
};

}  // namespace vesk::json
