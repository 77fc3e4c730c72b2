// The open application connections of the library, by descriptor (the
// cookie id of their messages). Every operation holds one recursive lock;
// they nest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "mpa/busclient/client.h"

namespace OznMpa {

inline constexpr size_t kMaxClients = 32;

class MpaLibRegistry {
 public:
  MpaLibRegistry();
  ~MpaLibRegistry();
  MpaLibRegistry(const MpaLibRegistry&) = delete;
  MpaLibRegistry& operator=(const MpaLibRegistry&) = delete;

  // 0, or -1 when the descriptor is registered already; RegistrySizeError
  // at 32 clients.
  int Add(int descriptor, const std::shared_ptr<MpaLibClient>& client);
  std::shared_ptr<MpaLibClient> Get(int descriptor);
  bool Exists(int descriptor);
  // The client's close result, or -2016 when none has the descriptor.
  int Remove(int descriptor, bool notify);
  int Clear(bool notify);
  int Max();
  void TruncateMax();
  // The registered descriptors, ascending, and the highest of them.
  std::vector<int> GetFDSet(int& maxDescriptor);
  // The same into `out`, which keeps its capacity across calls.
  void GetFDSet(std::vector<int>& out, int& maxDescriptor);
  size_t Count();

 private:
  const char* prefix_ = "REGISTRY: ";
  std::recursive_mutex lock_;
  std::map<int, std::shared_ptr<MpaLibClient>> clients_;
  std::set<int> readSet_;
  int fdmax_ = -1;
};

}  // namespace OznMpa
