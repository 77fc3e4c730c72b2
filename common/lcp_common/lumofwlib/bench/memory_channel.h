// A library handle on the memory channel over a buffer of its own, for the
// benchmarks that evaluate commands without a device.
#pragma once

#include <cstdint>
#include <vector>

#include "lumofw/lumofw.h"

namespace LumoFirewall {

class MemoryChannel {
 public:
  explicit MemoryChannel(size_t size) : m_memory(size) {
    unsigned capacity = unsigned(m_memory.size());
    unsigned word = 0;
    const char* parameters[] = {"FWIOMemory", reinterpret_cast<const char*>(m_memory.data()), "FWIOLength",
                                reinterpret_cast<const char*>(&capacity)};
    FW_Initialize(0x10000, &word, FW_IO_MEMORY, 4, parameters, &m_handle);
  }
  ~MemoryChannel() { FW_Exit(m_handle); }
  MemoryChannel(const MemoryChannel&) = delete;
  MemoryChannel& operator=(const MemoryChannel&) = delete;
  fwlibhandle_* handle() const { return m_handle; }

 private:
  std::vector<uint8_t> m_memory;
  fwlibhandle_* m_handle = nullptr;
};

}  // namespace LumoFirewall
