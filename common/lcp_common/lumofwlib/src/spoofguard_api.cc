// The spoof-guard C functions: each builds one command, runs it and copies
// the reply out, never more than the caller offered room for.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/spoofguard_api.h"

#include <cstring>
#include <memory>

#include "bytes.h"
#include "lumofw/address_list.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/spoofguard_cmds.h"

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

namespace {

CLumoFWAddress* GuardAddresses(const FWAddress_* records, unsigned count) {
  unsigned used = 0;
  if (records[0].type == FW_ADDR_ADDRSET) {
    return CLumoFWAddressFactory::newFromMsgBuf(records, FW_ADDR_RECORD_SIZE, &used);
  }
  auto list = std::make_unique<CLumoFWAddressList>(false);
  for (unsigned i = 0; i < count; ++i) {
    std::unique_ptr<CLumoFWAddress> a(CLumoFWAddressFactory::newFromMsgBuf(&records[i], FW_ADDR_RECORD_SIZE, &used));
    if (a && list->addAddress(a.get())) a.release();
  }
  return list.release();
}

}  // namespace

extern "C" {

FWStatus_t FW_CreateSpoofGuard(fwlibhandle_* h, marrow_port_* port, void* arg, const FWAddress_* records,
                               unsigned count, fw_ether_ mac) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (records == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    auto ether = std::make_unique<CLumoFWAddressEther>(mac, false);
    CLumoFWCmdCreateSpoofGuard cmd(port, GuardAddresses(records, count), ether.release());
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_DeleteSpoofGuard(fwlibhandle_* h, marrow_port_* port, void* arg, fw_ether_ mac) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdDeleteSpoofGuard cmd(port, new CLumoFWAddressEther(mac, false));
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_CheckSpoofGuard(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* enabled, FWAddress_* records,
                              unsigned* count, fw_ether_* mac) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (enabled == nullptr || records == nullptr || count == nullptr || mac == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&]() -> FWStatus_t {
    CLumoFWCmdCheckSpoofGuard cmd(port);
    bool fits = true;
    const FWStatus_t st = ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length < cmd.getMsgSize()) return;
      const auto head = ReadAt<fw_spoofguard_head_>(r);
      const unsigned n = CLumoFWCmdCheckSpoofGuard::Records(r);
      *enabled = head.flags & 1;
      *mac = head.mac;
      fits = n <= *count;
      if (fits) std::memcpy(records, r + FW_SPOOFGUARD_HEAD_SIZE, size_t(n) * FW_ADDR_RECORD_SIZE);
      *count = n;
    });
    if (st != FW_STATUS_OK) return st;
    return fits ? FW_STATUS_OK : FW_STATUS_BUFFER_TOO_SMALL;
  });
}

FWStatus_t FW_GetSpoofGuardStat(fwlibhandle_* h, marrow_port_* port, void* arg, void* stat) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (stat == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetSpoofGuardStat cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length >= cmd.getMsgSize()) std::memcpy(stat, r, sizeof(FWSpoofGuardStat_));
    });
  });
}

}  // extern "C"
