// Thread counts of the work group: set by start-up from the configuration
// file, read by the worker start; both under the process-wide mutex.
#pragma once

#include <cstdint>

namespace CfgAgent {

class Configuration {
 public:
  static constexpr int32_t DEFAULT_WORK_THREADS = 32;

  static void SetThreads(int32_t ioThreads, int32_t workThreads);
  static void GetThreads(int32_t& ioThreads, int32_t& workThreads);

 private:
  static int32_t _ioThreads;    // at load: the processors online (0 when unknown)
  static int32_t _workThreads;  // at load: 32
};

}  // namespace CfgAgent
