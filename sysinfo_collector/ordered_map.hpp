#pragma once
// An insertion-ordered map from text keys to values. Every map that travels
// between components keeps insertion order, and that order is visible in the
// output (report lines, QR payload, JSON members), so a sorted or hashed map
// will not do. Most maps here hold a handful of entries, where a linear
// search is the fastest lookup there is; a map that grows past kIndexFrom
// entries (a configuration section of any size a file brings) gets a hash
// index beside its entries, so that filling it stays linear.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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
      append(key, std::move(value));
    }
  }

  // The value of `key`, appended default-constructed when missing.
  V& operator[](std::string_view key) {
    if (V* existing = find(key)) return *existing;
    return append(key, V{});
  }

  // Null when `key` is missing.
  [[nodiscard]] V* find(std::string_view key) {
    const std::size_t at = position(key);
    return at == entries_.size() ? nullptr : &entries_[at].second;
  }
  [[nodiscard]] const V* find(std::string_view key) const {
    const std::size_t at = position(key);
    return at == entries_.size() ? nullptr : &entries_[at].second;
  }

  // Throws std::out_of_range when `key` is missing.
  [[nodiscard]] const V& at(std::string_view key) const {
    if (const V* value = find(key)) return *value;
    throw std::out_of_range("key not found: " + std::string(key));
  }

  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Removes `key`; false when it was missing. Linear in the size.
  bool erase(std::string_view key) {
    const std::size_t at = position(key);
    if (at == entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    rebuild_index();
    return true;
  }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }

  // Iterators may change values, never keys.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Same entries in the same order.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

  // The size from which a map keeps its hash index.
  static constexpr std::size_t kIndexFrom = 32;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  // The entry of `key`, or size() when it is missing.
  [[nodiscard]] std::size_t position(std::string_view key) const {
    if (!index_.empty()) {
      const auto it = index_.find(key);
      return it == index_.end() ? entries_.size() : it->second;
    }
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [key](const value_type& e) { return e.first == key; });
    return static_cast<std::size_t>(it - entries_.begin());
  }

  V& append(std::string_view key, V value) {
    entries_.emplace_back(std::string(key), std::move(value));
    if (!index_.empty()) {
      index_.emplace(entries_.back().first, entries_.size() - 1);
    } else if (entries_.size() >= kIndexFrom) {
      rebuild_index();
    }
    return entries_.back().second;
  }

  void rebuild_index() {
    index_.clear();
    if (entries_.size() < kIndexFrom) return;
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }

  std::vector<value_type> entries_;
  // Key to position in entries_; empty below kIndexFrom entries.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

}  // namespace sysinfo_collector
