// The portset list, the walk over the portsets and the port-control path.
#include "exporter/verticals/tnode/pnic_bond_reporter.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tnode/tnode_errors.h"
#include "exporter/verticals/tnode/bond_replies.h"
#include "hxkuser/hxku.h"
#include "ozn_kcp.h"
#include "switchmgmt/vshxk.h"

namespace ozn::exporter {

using namespace tnode;

namespace tns = talvor::ozn::agg_service;

namespace {


// One port-control command on `length` bytes at `data`.
bool KcpCommand(int fd, uint32_t command, void* data, size_t length) {
  // The same block carries the request in and the reply out, so the caller fills it beforehand and
  // reads it afterwards. On failure errno is left for the caller to log.
  KCP_IOCData arg{};
  arg.dataLen = uint32_t(length);
  arg.dataPtr = reinterpret_cast<uintptr_t>(data);
  return hxku_ioctl(fd, command, &arg) != -1;
}

// A buffer that may fail to come, as the module's counts decide its size.
std::vector<uint8_t>* TryBuffer(std::vector<uint8_t>& buffer, size_t length) {
  // The vector is filled in place, and the pointer returned serves only as a yes or no. Zero
  // filling means that bytes the device leaves unwritten read as 0, not as leftover heap content.
  try {
    buffer.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
  return &buffer;
}

}  // namespace

// A descriptor of -1 means not open, so repeated calls with the same variable open the device
// once. A failed open leaves -1 behind, which the caller has to test. The descriptor stays the
// caller's to close.
void PnicBondReporter::ConnectKCP(int& fd) {
  if (fd != -1) return;
  fd = hxku_open(kPortControlDevice, O_RDONLY);
  if (fd == -1) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Cannot connect to char dev %s\n", "ConnectKCP",
                                           kPortControlDevice);
  }
}

// Asks twice: first for the number of portsets, then for their names in a buffer sized from that
// number. Every failure is logged and gives an empty list, so a caller cannot tell it from a host
// without portsets.
std::vector<std::string> PnicBondReporter::GetPSList(int& kcpFd) {
  static constexpr const char* kOp = "GetPSList";
  std::vector<std::string> names;
  ConnectKCP(kcpFd);
  if (kcpFd == -1) return names;
  uint32_t count = 0;
  if (!KcpCommand(kcpFd, KCP_IOCTL_PS_COUNT, &count, sizeof count)) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] No portset found, could not count PS. errno = %u\n", kOp,
                                           unsigned(errno));
    return names;
  }
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got %u portsets\n", kOp, count);
  // The count is widened before the multiplication, so the product is not cut to 32 bits before
  // the check below. Three portsets need 3 * 128 + 4 = 388 bytes. The largest count that passes is
  // 33554431, because one more already makes the names alone 4294967296 bytes.
  const size_t length = size_t(count) * bonds::kPortsetNameLen + 4;
  if (length > UINT32_MAX) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Bad PS count %u\n", kOp, count);
    return names;
  }
  std::vector<uint8_t> buffer;
  if (TryBuffer(buffer, length) == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrMemory).put("[Heatmap][%s] No memory left\n", kOp);
    return names;
  }
  // The list command gets the count in the first four bytes of its buffer, where the reply has its
  // own count. The buffer is at least 4 bytes long even for a count of 0, so this copy fits.
  std::memcpy(buffer.data(), &count, sizeof count);
  if (!KcpCommand(kcpFd, KCP_IOCTL_PS_LIST, buffer.data(), buffer.size())) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] No portset found, could not get PS list. errno = %u\n",
                                           kOp, unsigned(errno));
    return names;
  }
  // The count from the first command is passed as the capacity, since the buffer was sized for
  // that many names and the second reply brings a count of its own.
  if (const char* bad = bonds::ReadPortsetNames(buffer.data(), buffer.size(), count, &names)) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Bad PS list: %s\n", kOp, bad);
    // Drops whatever the reader may have stored before it refused the reply, so that no partial
    // list gets out.
    names.clear();
  }
  return names;
}

// Bonds are appended to the message, while the three counts start again from zero at each call.
// They therefore describe the last walk only, and stay zero when the switch device cannot be
// opened.
void PnicBondReporter::GetPnicBondsStatus(const std::vector<std::string>& portsets, int kcpFd,
                                          tns::PnicBondsMsg& message) {
  up_ = down_ = degraded_ = 0;
  if (!ConnectCharDev()) return;
  for (const std::string& portset : portsets) {
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Using PS %s\n", "GetPnicBondsStatus", portset.c_str());
    uint8_t async = 0;
    // A portset whose kind is unknown ends the whole walk, not just its own turn. Bonds and counts
    // from the portsets before it are kept.
    if (!isAsyncVS(portset, &async)) return;
    if (async != 0) {
      GetPnicBondsStatusOZNVS(portset, message);
    } else {
      GetPnicBondsStatusNonAsync(portset, kcpFd, message);
    }
  }
}

// The answer is a single byte, and it is meaningful only when this returns true. Nonzero sends the
// portset to the switch path, zero to the port-control path.
bool PnicBondReporter::isAsyncVS(const std::string& portset, uint8_t* flag) {
  static constexpr const char* kOp = "isAsyncVS";
  if (!ConnectCharDev()) return false;
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Checking if ps %s is vswitch\n", kOp, portset.c_str());
  if (!SwitchQuery(VS_IOCMD_GET_IS_VSWITCH, portset, "", flag, 1)) return false;
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Is async vs ? %u\n", kOp, unsigned(*flag));
  return true;
}

// Works in two steps like GetPSList: the head alone brings the counts, then a buffer sized from
// them brings the entries. Nothing is added to the message until the full reply has been read, so
// a failure adds no bonds for this portset.
void PnicBondReporter::GetPnicBondsStatusNonAsync(const std::string& portset, int kcpFd, tns::PnicBondsMsg& message) {
  static constexpr const char* kOp = "GetPnicBondsStatusNonAsync";
  KCP_PSTeamHead head{};
  // Cuts a name that is too long and always ends it with a NUL, so the fixed field cannot
  // overflow.
  std::snprintf(head.ps, sizeof head.ps, "%s", portset.c_str());
  if (!KcpCommand(kcpFd, KCP_IOCTL_PS_TEAM_COUNT, &head, sizeof head)) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Could not IOCTL for team count: %s", kOp, strerror(errno));
    return;
  }
  const uint32_t uplinkCount = head.numUplinks;
  const uint32_t lagCount = head.numLAGs;
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got %u uplinks and %u LAGs\n", kOp, uplinkCount, lagCount);
  // With 2 uplinks and 1 LAG this is 136 + 2 * 36 + 1101 = 1309 bytes. The casts keep the products
  // from wrapping in 32 bits.
  const size_t length =
      bonds::kTeamHeadLen + size_t(uplinkCount) * bonds::kTeamUplinkLen + size_t(lagCount) * bonds::kTeamLagLen;
  // At most 32 LAGs, and the command carries a 32-bit length.
  if (lagCount > bonds::kMaxLags || length > UINT32_MAX) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Bad team count of PS %s: %u uplinks, %u LAGs (at most %u)",
                                           kOp, portset.c_str(), uplinkCount, lagCount, bonds::kMaxLags);
    return;
  }
  std::vector<uint8_t> buffer;
  if (TryBuffer(buffer, length) == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrMemory).put("[Heatmap][%s] No memory", kOp);
    return;
  }
  // The second command needs the portset name again, and it also gets the counts that the buffer
  // was sized for.
  std::memcpy(buffer.data(), &head, sizeof head);
  if (!KcpCommand(kcpFd, KCP_IOCTL_PS_TEAM_LIST, buffer.data(), buffer.size())) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Could not IOCTL for team list: %s", kOp, strerror(errno));
    return;
  }
  std::vector<bonds::TeamUplink> uplinks;
  std::vector<bonds::Lag> lags;
  if (const char* bad =
          bonds::ReadTeamList(buffer.data(), buffer.size(), uplinkCount, lagCount, &uplinks, &lags)) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Bad team list of PS %s: %s", kOp, portset.c_str(), bad);
    return;
  }
  // Collects the members of all LAGs before any uplink is looked at. An uplink that belongs to a
  // LAG is then reported through its LAG and not a second time as a NIC.
  std::set<std::string> members;
  for (const bonds::Lag& lag : lags) {
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got LAG %s on VS %s", kOp, lag.name.c_str(), portset.c_str());
    // The LAG's state is taken as the module gives it, without weighing the links of its members.
    // Any value other than 2 or 1 counts as down.
    const BondMsg::Status status = lag.state == 2   ? BondMsg::UP
                                   : lag.state == 1 ? BondMsg::DEGRADED
                                                    : BondMsg::DOWN;
    AddCounted(message, lag.name, BondMsg::BOND, status);
    members.insert(lag.members.begin(), lag.members.end());
  }
  for (const bonds::TeamUplink& uplink : uplinks) {
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got uplink %s on VS %s\n", kOp, uplink.name.c_str(), portset.c_str());
    if (members.count(uplink.name) != 0) continue;
    // Only a link status of exactly 1 is up here, whereas the switch path takes any nonzero state
    // as up.
    AddCounted(message, uplink.name, BondMsg::PNIC, uplink.linkStatus == 1 ? BondMsg::UP : BondMsg::DOWN);
  }
}

// The request always carries a full query record; an empty uplink name is used for requests about
// the whole portset. Both the query and the output are passed by address, so they must stay alive
// until DoIOCTL returns.
bool PnicBondReporter::SwitchQuery(uint32_t request, const std::string& portset, const std::string& uplink,
                                   void* out, uint32_t outLength) {
  VSIOCtlQuery query{};
  std::snprintf(query.name, sizeof query.name, "%s", portset.c_str());
  std::snprintf(reinterpret_cast<char*>(query.args), VS_UPLINK_NAME_LEN, "%s", uplink.c_str());
  VSIOCtlData data{};
  data.dataInLen = sizeof query;
  data.dataInPtr = reinterpret_cast<uintptr_t>(&query);
  data.dataOutLen = outLength;
  data.dataOutPtr = reinterpret_cast<uintptr_t>(out);
  return DoIOCTL(request, &data);
}

// Sets neither a status nor a count; the caller must follow with SetBondStatus or set both as
// AddCounted does. The message owns the returned bond.
PnicBondReporter::BondMsg* PnicBondReporter::AddBond(tns::PnicBondsMsg& message, const std::string& name,
                                                     BondMsg::Type type) {
  BondMsg* bond = message.add_pnic_bonds();
  bond->set_name(name);
  bond->set_type(type);
  return bond;
}

void PnicBondReporter::AddCounted(tns::PnicBondsMsg& message, const std::string& name, BondMsg::Type type,
                                  BondMsg::Status status) {
  AddBond(message, name, type)->set_status(status);
  // The conditional yields the counter itself, so exactly one of the three goes up for each bond
  // added.
  ++(status == BondMsg::UP ? up_ : status == BondMsg::DEGRADED ? degraded_ : down_);
}

// Rolls member counts up into one status and counts the bond once. 2 up and 1 down gives degraded,
// 2 up and 0 down gives up, and 0 and 0 gives down, so a bond with no known member is down.
void PnicBondReporter::SetBondStatus(uint32_t up, uint32_t down, bool degraded, BondMsg* bond) {
  if ((up != 0 && down != 0) || degraded) {
    bond->set_status(BondMsg::DEGRADED);
    ++degraded_;
  } else if (up == 0) {
    bond->set_status(BondMsg::DOWN);
    ++down_;
  } else {
    bond->set_status(BondMsg::UP);
    ++up_;
  }
}

}  // namespace ozn::exporter
