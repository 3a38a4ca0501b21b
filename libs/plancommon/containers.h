// The library's string and containers. Strings are CP932 bytes in
// std::string (tvstring); tvlist bounds every list at 65 535 elements as the
// stored formats do; tvarray checks its index.
#pragma once

#include <cstddef>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvss {

using tvstring = std::string;

inline constexpr std::size_t kMaxListCount = 65535;

template <typename T>
class tvlist {
 public:
  using iterator = typename std::list<T>::iterator;
  using const_iterator = typename std::list<T>::const_iterator;

  // The position of the new element, or end() when the list is full.
  iterator Append(const T& v) { return InsertBefore(items_.end(), v); }
  iterator InsertBefore(iterator pos, const T& v) {
    if (items_.size() >= kMaxListCount) return items_.end();
    return items_.insert(pos, v);
  }
  iterator Erase(iterator pos) { return pos == items_.end() ? pos : items_.erase(pos); }
  bool full() const { return items_.size() >= kMaxListCount; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  bool Contains(const T& v) const {
    for (const auto& x : items_)
      if (x == v) return true;
    return false;
  }
  void Remove(const T& v) { items_.remove(v); }
  bool operator==(const tvlist& o) const { return items_ == o.items_; }

 private:
  std::list<T> items_;
};

template <typename T>
class tvarray {
 public:
  // Destroys the elements and makes n default ones.
  void Resize(std::size_t n) { items_.assign(n, T{}); }
  std::size_t size() const { return items_.size(); }
  T& operator[](std::size_t i) { return items_.at(i); }
  const T& operator[](std::size_t i) const { return items_.at(i); }
  void push_back(const T& v) { items_.push_back(v); }
  void clear() { items_.clear(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const tvarray& o) const { return items_ == o.items_; }

 private:
  std::vector<T> items_;
};

}  // namespace tvss
