// The state the library sets up when it is loaded: device paths, the empty
// device holders and their creation locks.
#pragma once

#include <memory>

#include "lumofw/devices.h"

namespace LumoFirewall {

struct LoadState {
  Locks::Mutex fwMutex;
  std::unique_ptr<CLumoFWIoctl> fw;
  Locks::Mutex pkfMutex;
  std::unique_ptr<CLumoPKFIoctl> pkf;
  Locks::Mutex siMutex;
  std::unique_ptr<LumoSi::CLumoSiIoctl> si;
};

LoadState& Loaded();

}  // namespace LumoFirewall
