// The agent's one connection with the firewall rule library: the library
// gets the agent's log callback and is opened on the firewall module's
// control device once per process; every caller gets the same handle.
#pragma once

#include <atomic>
#include <string>

#include "lumofw/lumofw.h"

namespace CfgAgent {

class DfwLib {
 public:
  static constexpr const char* kDeviceName = "/dev/ozn-lumo";
  static constexpr unsigned kBufferSize = 65536;

  // Opens the library on `device`; a failure is logged and leaves a null
  // handle, and is not retried.
  explicit DfwLib(const std::string& device = kDeviceName);
  ~DfwLib();
  DfwLib(const DfwLib&) = delete;
  DfwLib& operator=(const DfwLib&) = delete;

  // The process's connection, made by the first caller (of any thread) and
  // kept for the life of the process.
  static fwlibhandle_* getHandle();
  fwlibhandle_* handle() const { return handle_; }

  static std::atomic<DfwLib*> INSTANCE;

 private:
  fwlibhandle_* handle_ = nullptr;
};

}  // namespace CfgAgent
