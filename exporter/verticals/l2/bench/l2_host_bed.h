// The port-control, switch and switch security modules running in an
// hxkhost program of their own, with a switch of logical ports that port
// control tracks and switch security filters, so a benchmark can reach
// their devices across processes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/hxktest/host_program.h"

namespace ozn::exporter::bench {

class L2HostBed {
 public:
  // `ports` ports named port(1) .. port(ports) on a switch named `switchId`.
  L2HostBed(int ports, const std::string& switchId, const std::function<std::string(int)>& port);

  // Up, with port control tracking the switch's ports; why not otherwise.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& root() const { return host_->root(); }

 private:
  std::unique_ptr<hxk::test::HostProgram> host_;
  bool ready_ = false;
  std::string why_;
};

}  // namespace ozn::exporter::bench
