// The domain-name address C functions: the caller's buffers are written no
// further than the room they are given.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/fqdn_api.h"

#include <cstddef>
#include <cstring>

#include "bytes.h"
#include "lumofw/fqdn_cmds.h"
#include "lumofw/log.h"

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

static_assert(sizeof(FWFqdnEntry_) == 184 && offsetof(FWFqdnEntry_, valueCount) == 148 &&
              offsetof(FWFqdnEntry_, startTime) == 152 && offsetof(FWFqdnEntry_, ttl) == 168 &&
              offsetof(FWFqdnEntry_, ttlInfinite) == 172 && offsetof(FWFqdnEntry_, flows) == 176);

namespace {

constexpr unsigned kIpAt = 4;

// The reply's fields into the caller's entry; its padding stays as it was.
void FillEntry(const fw_fqdn_entry_body_& r, FWFqdnEntry_* e) {
  e->address = r.address;
  e->family = r.family;
  e->valueCount = r.valueCount;
  e->startTime = r.startTime;
  e->furtherTime = r.furtherTime;
  e->ttl = r.ttl;
  e->ttlInfinite = r.ttlInfinite;
  e->active = r.active;
  e->flows = r.flows;
}

template <class Address>
FWStatus_t GetEntry(const char* function, fwlibhandle_* h, marrow_port_* port, void* channelArgument,
                    unsigned int entrySize, uint8_t family, FWFqdnEntry_* entry, const FWAddress_& key) {
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (entry == nullptr || entrySize < sizeof(FWFqdnEntry_)) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(function, [&] {
    Address address{};
    std::memcpy(&address, reinterpret_cast<const uint8_t*>(&key) + kIpAt, sizeof address);
    CLumoFWCmdGetFqdnEntries cmd(port, address, family);
    return ExecuteAndRead(h, cmd, channelArgument, [&](const uint8_t* r, unsigned length) {
      if (length >= sizeof(fw_fqdn_entry_body_)) FillEntry(ReadAt<fw_fqdn_entry_body_>(r), entry);
    });
  });
}

}  // namespace

extern "C" {

FWStatus_t FW_DeleteFqdnTree(fwlibhandle_* h, marrow_port_* port, void* channelArgument, uint32_t* result) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (result == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdDeleteFqdnTree cmd(port);
    return ExecuteAndRead(h, cmd, channelArgument, [&](const uint8_t* r, unsigned length) {
      if (length >= 4) *result = ReadAt<uint32_t>(r);
    });
  });
}

FWStatus_t FW_GetFqdnCount(fwlibhandle_* h, marrow_port_* port, void* channelArgument, uint32_t* fqdnCount,
                           uint32_t* valueCount) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (fqdnCount == nullptr || valueCount == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetFqdnCount cmd(port);
    return ExecuteAndRead(h, cmd, channelArgument, [&](const uint8_t* r, unsigned length) {
      if (length < 8) return;
      *fqdnCount = ReadAt<uint32_t>(r);
      *valueCount = ReadAt<uint32_t>(r + 4);
    });
  });
}

FWStatus_t FW_GetFqdnEntriesV4(fwlibhandle_* h, marrow_port_* port, void* channelArgument, unsigned int entrySize,
                               uint8_t family, FWFqdnEntry_* entry, FWAddress_ key) {
  LUMOFW_ENTER();
  return GetEntry<in_addr>(__func__, h, port, channelArgument, entrySize, family, entry, key);
}

FWStatus_t FW_GetFqdnEntriesV6(fwlibhandle_* h, marrow_port_* port, void* channelArgument, unsigned int entrySize,
                               uint8_t family, FWFqdnEntry_* entry, FWAddress_ key) {
  LUMOFW_ENTER();
  return GetEntry<in6_addr>(__func__, h, port, channelArgument, entrySize, family, entry, key);
}

FWStatus_t FW_GetUuid(fwlibhandle_* h, marrow_port_* port, void* channelArgument, uint8_t family, unsigned int count,
                      unsigned int size, FWAddress_ key, void* records, uint32_t* countOut) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (size == 0 || records == nullptr || countOut == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // The texts are copied only into room the caller has.
  if (uint64_t(count) * FW_FQDN_VALUE_TEXT > size) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetUuid cmd(port, key, family, count);
    return ExecuteAndRead(h, cmd, channelArgument, [&](const uint8_t* r, unsigned length) {
      constexpr size_t kRecord = sizeof(fw_fqdn_value_record_);
      if (length < kRecord) return;
      *countOut = ReadAt<fw_fqdn_value_record_>(r).count;
      if (*countOut != count || length < size_t(count) * kRecord) return;
      auto* out = static_cast<uint8_t*>(records);
      for (unsigned i = 0; i < count; ++i) {
        std::memcpy(out + size_t(i) * FW_FQDN_VALUE_TEXT, r + i * kRecord + offsetof(fw_fqdn_value_record_, text),
                    FW_FQDN_VALUE_TEXT);
      }
    });
  });
}

}  // extern "C"
