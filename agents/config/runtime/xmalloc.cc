#include "agents/config/runtime/xmalloc.h"

#include <sys/time.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace CfgAgent {

void* XMalloc(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    ::syslog(LOG_ERR, "CFGAGENT_ALLOC_FAIL : CfgAgent error: no memory!");
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return p;
}

uint32_t GetSessionSeed() {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  // Local time: the UTC seconds moved by the zone's offset.
  const int64_t localSeconds = static_cast<int64_t>(now.tv_sec) + local.tm_gmtoff;
  const uint64_t micros = static_cast<uint64_t>(localSeconds) * 1000000u + static_cast<uint64_t>(now.tv_usec);
  return static_cast<uint32_t>(static_cast<uint32_t>(micros) * 2654435761u);
}

}  // namespace CfgAgent
