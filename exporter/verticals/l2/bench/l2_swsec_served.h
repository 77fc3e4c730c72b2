// The switch security module's management interface served by this
// process, so an in-process pull asks the same three things of the host as
// one across processes: every port asked of is known, its drop counters set.
#pragma once

#include <cstdint>

#include "hxk/mgmt.h"

namespace ozn::exporter::bench {

class ServedSwitchSecurity {
 public:
  ServedSwitchSecurity();
  ~ServedSwitchSecurity();
  ServedSwitchSecurity(const ServedSwitchSecurity&) = delete;
  ServedSwitchSecurity& operator=(const ServedSwitchSecurity&) = delete;

  bool registered() const { return handle_ != nullptr; }

 private:
  hxk_MgmtHandle handle_ = nullptr;
};

}  // namespace ozn::exporter::bench
