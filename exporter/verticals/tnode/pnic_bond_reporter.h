// The bonds of the host's portsets for the transport-node status: one
// PnicBondMsg per LAG, uplink team and plain physical NIC, counted as up,
// down or degraded. Portsets of the product's switch are read from the
// switch device and the switch library, the others from the port-control
// device's team commands. Reports must not overlap: the counts and the
// switch descriptor are the reporter's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "exporter/core/char_dev_reporter.h"
#include "talvor/ozn/agg_service/transport_node_status.pb.h"

namespace ozn::exporter {

inline constexpr const char* kPortControlDevice = "/dsfs/devices/char/hxkdriver/kcp";

class PnicBondReporter : public CharDevReporter {
 public:
  using UplinkMap = std::map<std::string, uint32_t>;  // uplink name -> link state
  using PortMap = std::map<uint32_t, std::string>;    // port id -> uplink name

  PnicBondReporter() : CharDevReporter(kVswitchDevice) {}

  // Opens the port-control device into `fd` unless it is open already.
  static void ConnectKCP(int& fd);
  std::vector<std::string> GetPSList(int& kcpFd);
  void GetPnicBondsStatus(const std::vector<std::string>& portsets, int kcpFd,
                          talvor::ozn::agg_service::PnicBondsMsg& message);

  uint32_t GetUpCount() const { return up_; }
  uint32_t GetDownCount() const { return down_; }
  uint32_t GetDegradedCount() const { return degraded_; }

 private:
  using BondMsg = talvor::ozn::agg_service::PnicBondMsg;

  bool isAsyncVS(const std::string& portset, uint8_t* flag);
  void GetPnicBondsStatusNonAsync(const std::string& portset, int kcpFd,
                                  talvor::ozn::agg_service::PnicBondsMsg& message);
  void GetPnicBondsStatusOZNVS(const std::string& portset, talvor::ozn::agg_service::PnicBondsMsg& message);
  bool GetVSPnic(const std::string& portset, UplinkMap& uplinks, PortMap& ports);
  bool GetVSLag(const std::string& portset, UplinkMap& uplinks, talvor::ozn::agg_service::PnicBondsMsg& message);
  bool GetMARROWTeaming(const std::string& portset, UplinkMap& uplinks, const PortMap& ports,
                        talvor::ozn::agg_service::PnicBondsMsg& message);

  // One switch-device request on the portset (and uplink) into `out`.
  bool SwitchQuery(uint32_t request, const std::string& portset, const std::string& uplink, void* out,
                   uint32_t outLength);
  BondMsg* AddBond(talvor::ozn::agg_service::PnicBondsMsg& message, const std::string& name, BondMsg::Type type);
  // A bond or NIC whose status is known outright.
  void AddCounted(talvor::ozn::agg_service::PnicBondsMsg& message, const std::string& name, BondMsg::Type type,
                  BondMsg::Status status);
  void SetBondStatus(uint32_t up, uint32_t down, bool degraded, BondMsg* bond);

  uint32_t up_ = 0;
  uint32_t down_ = 0;
  uint32_t degraded_ = 0;
};

}  // namespace ozn::exporter
