// The flow channel on a device played by the test: every ioctl goes to a
// handler that answers as the module would, or as a broken one might.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "fwchannel/flow_ioctl.h"

namespace ozn::exporter::testing {

class ScriptedChannel : public CLumoFlowIoctlQEV {
 public:
  // (command, the 20-byte record) -> the ioctl's result.
  std::function<int(unsigned long, lumo_ioctl_record_&)> device;
  std::vector<unsigned long> calls;
  int opens = 0;

  // The descriptor is the test's fiction: nothing real is closed.
  ~ScriptedChannel() override { m_fd = -1; }

  bool Open() override {
    ++opens;
    m_fd = 100;
    return true;
  }
  void SetFd(int fd) { m_fd = fd; }

 protected:
  int DeviceIoctl(unsigned long command, void* record) override {
    calls.push_back(command);
    auto& rec = *static_cast<lumo_ioctl_record_*>(record);
    return device ? device(command, rec) : -1;
  }
};

template <class T>
T& Data(lumo_ioctl_record_& rec) {
  return *reinterpret_cast<T*>(uintptr_t(rec.data));
}

}  // namespace ozn::exporter::testing
