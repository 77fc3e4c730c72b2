// A set of pointers in one array (open addressing, linear probing): an
// insert or an erase is a hash and a few probes, with no allocation but the
// array's doubling. Not locked; its owner's lock guards it.
#pragma once

#include <cstdint>
#include <vector>

namespace hxk {

class PointerSet {
 public:
  void Insert(const void* p) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(p);
    while (slots_[i] != nullptr && slots_[i] != p) i = Next(i);
    if (slots_[i] == nullptr) ++count_;
    slots_[i] = p;
  }
  bool Contains(const void* p) const { return !slots_.empty() && slots_[Find(p)] == p; }
  // False when `p` was not there.
  bool Erase(const void* p) {
    if (slots_.empty()) return false;
    size_t hole = Find(p);
    if (slots_[hole] != p) return false;
    slots_[hole] = nullptr;
    --count_;
    // Later entries of the same run move up into the hole, so that a probe
    // never stops short of them.
    for (size_t i = Next(hole); slots_[i] != nullptr; i = Next(i)) {
      size_t home = Home(slots_[i]);
      if ((i > hole && (home <= hole || home > i)) || (i < hole && home <= hole && home > i)) {
        slots_[hole] = slots_[i];
        slots_[i] = nullptr;
        hole = i;
      }
    }
    return true;
  }
  size_t size() const { return count_; }

 private:
  size_t Home(const void* p) const {
    uint64_t h = reinterpret_cast<uintptr_t>(p) * 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
  }
  size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  size_t Find(const void* p) const {
    size_t i = Home(p);
    while (slots_[i] != nullptr && slots_[i] != p) i = Next(i);
    return i;
  }
  void Grow() {
    std::vector<const void*> old(slots_.empty() ? 16 : slots_.size() * 2, nullptr);
    old.swap(slots_);
    count_ = 0;
    for (const void* p : old)
      if (p != nullptr) Insert(p);
  }

  std::vector<const void*> slots_;
  size_t count_ = 0;
};

}  // namespace hxk
