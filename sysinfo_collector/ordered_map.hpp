#pragma once
// An insertion-ordered map from text keys to values. Every map that travels
// between components keeps insertion order, and that order is visible in the
// output (report lines, QR payload, JSON members), so a sorted or hashed map
// will not do. Maps here hold a handful of entries: a linear search is the
// fastest lookup there is at that size.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sysinfo_collector {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (const auto& entry : init) set(entry.first, entry.second);
  }

  // Sets `key`: replaces the value in its place, or appends a new entry.
  void set(std::string_view key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
    } else {
      entries_.emplace_back(std::string(key), std::move(value));
    }
  }

  // The value of `key`, appended default-constructed when missing.
  V& operator[](std::string_view key) {
    if (V* existing = find(key)) return *existing;
    entries_.emplace_back(std::string(key), V{});
    return entries_.back().second;
  }

  // Null when `key` is missing.
  [[nodiscard]] V* find(std::string_view key) {
    auto it = locate(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] const V* find(std::string_view key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [key](const value_type& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Throws std::out_of_range when `key` is missing.
  [[nodiscard]] const V& at(std::string_view key) const {
    if (const V* value = find(key)) return *value;
    throw std::out_of_range("key not found: " + std::string(key));
  }

  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Removes `key`; false when it was missing.
  bool erase(std::string_view key) {
    auto it = locate(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool operator==(const OrderedMap&) const = default;

 private:
  iterator locate(std::string_view key) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [key](const value_type& e) { return e.first == key; });
  }

  std::vector<value_type> entries_;
};

}  // namespace sysinfo_collector
