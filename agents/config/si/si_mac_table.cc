// Hop MACs in the MAC table of the host's east-west service-plane segment,
// with the overlay's auto-refresh flag.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/config/si/si_main.h"
#include "agents/config/si/si_log.h"
#include "agents/config/si/si_overlay_wire.h"
#include "agents/config/statecache/config_table.h"
#include "hxkuser/hxku.h"
#include "ozn_ioctl_data.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace {

using LogSwitch = talvor::ozn::velkdb::LogSwitchConfigMsg;

}  // namespace

int SIMain::OverlayDeviceIoctl(unsigned request, void* argument) {
  const int fd = hxku_open(kGnl2DevicePath, O_RDWR);
  if (fd < 0) {
    const int error = errno;
    SI_LOG(LEVEL_INFO, "Failed to open device %1: %2 (%3)", kGnl2DevicePath, std::strerror(error), error);
    errno = error;
    return -1;
  }
  const int rc = hxku_ioctl(fd, request, argument);
  const int error = errno;
  hxku_close(fd);
  errno = error;
  return rc == 0 ? 0 : -1;
}

// The first east-west service-plane segment: its VNI and the name of this
// host's transport switch that carries its zone. False when a lookup of
// the first such segment fails; true with an empty name when there is none.
bool SIMain::FindServicePlane(std::string& switchName, uint32_t& vni) const {
  StateCacheConfigTable::RowList rows;
  if (!configTable || !configTable->QueryDesiredPropertyByType(LOG_SWITCH_CONFIG, LS_TYPE, rows)) return false;
  for (const ConfigTableRow& row : rows) {
    LogSwitch ls;
    (void)ls.ParsePartialFromString(row.propertyValue);
    if (ls.type() != LogSwitch::SERVICE_PLANE) continue;
    UuidMsg id;
    (void)id.ParsePartialFromString(row.objectId);
    std::string value;
    if (!configTable->QueryDesiredProperty(id, LS_SP_SUBTYPE, value)) return false;
    LogSwitch subType;
    (void)subType.ParsePartialFromString(value);
    if (!subType.has_sp_sub_type() || subType.sp_sub_type() != LogSwitch::SP_EW) continue;
    if (!configTable->QueryDesiredProperty(id, LS_VNI, value)) return false;
    LogSwitch vniMsg;
    (void)vniMsg.ParsePartialFromString(value);
    if (!vniMsg.has_vni()) continue;
    UuidMsg segment, zone;
    if (!configTable->FindLogicalSwitchByVni(vniMsg.vni(), segment)) return false;
    if (!configTable->GetLogicalSwitchTransportZone(segment.SerializeAsString(), zone)) return false;
    if (!configTable->GetTransportSwitches(zone, switchName)) return false;
    vni = vniMsg.vni();
    return true;
  }
  return true;
}

bool SIMain::AddDelMACTableEntry(uint64_t mac, bool add) {
  std::string switchName;
  uint32_t vni = 0;
  if (!FindServicePlane(switchName, vni)) return false;
  const std::string macText = SiMacText(mac);
  SI_LOG(LEVEL_INFO, "SIApp: AddDelMACTableEntry marrowId %1, gnl2ID %2 inner_MAC %3 add %4", switchName, vni,
         macText, add);
  uint8_t bytes[6];
  SiMacBytes(mac, bytes);
  if (sendMacTableIoctl(switchName.c_str(), vni, bytes, add) != 0) {
    SI_LOG(LEVEL_INFO, "SIApp: Add MACTableEntry failed for MAC %1", macText);
    return false;
  }
  return true;
}

int SIMain::sendMacTableIoctl(const char* switchId, uint32_t vni, const uint8_t (&mac)[6], bool add) {
  if (switchId == nullptr || vni == 0 || vni > kGnl2MaxVni) {
    errno = EINVAL;
    return -1;
  }
  SiGnl2MacRequest request{};
  // The whole field, without a NUL when the name fills it.
  std::memcpy(request.switchId, switchId, std::min(std::strlen(switchId), sizeof request.switchId));
  request.vni = vni;
  std::memcpy(request.innerMac, mac, sizeof request.innerMac);
  request.flags = kGnl2MacAutoRefresh;
  GnrIoctlData argument{};
  argument.dataInLen = sizeof request;
  argument.dataInPtr = reinterpret_cast<uintptr_t>(&request);
  return overlayIoctl_(add ? kGnl2AddMacEntry : kGnl2DeleteMacEntry, &argument);
}

}  // namespace CfgAgent
