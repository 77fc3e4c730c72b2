// The filter map: contexts by key (the address of a context's name), safe
// to use from every device thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "pktfiluser/pktfiluser.h"

class FilterMap {
 public:
  // Inserts or replaces.
  void insertFilter(uint64_t key, PktfilUserFilter* context);
  void removeFilter(uint64_t key);
  PktfilUserFilter* getFilter(uint64_t key);

 private:
  std::mutex mutex_;
  std::map<uint64_t, PktfilUserFilter*> filters_;
};

namespace pktfiluser {

// The key a context is known by.
inline uint64_t KeyOf(const PktfilUserFilter* c) { return reinterpret_cast<uintptr_t>(c->name); }

}  // namespace pktfiluser
