// Raw requests on the three devices, and the packet-filter include table.
#define LUMOFW_UNIT "LumoFWLibMain"
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hxkuser/hxku.h"
#include "lumofw/devices.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/util.h"

using namespace LumoFirewall;

namespace {

template <class Holder>
int RawIoctl(const char* function, bool named, unsigned request, void* argument) {
  try {
    return Holder::GetInstance()->sendIoctl(int(request), argument);
  } catch (const CLumoFWException& e) {
    if (named) LUMOFW_LOG(kLogWarning, "%s: error %d: %s\n", function, int(e.retcode()), e.what());
    else LUMOFW_LOG(kLogWarning, "error %d: %s\n", int(e.retcode()), e.what());
  } catch (...) {
    LUMOFW_LOG(kLogWarning, "%s: encountered internal error\n", function);
  }
  return -1;
}

// The agent description a caller hands in: 0 name (40) | 40 parameter count
// | 44 word | 48 parameters of 260, each text 4 bytes in.
struct AgentDesc {
  char name[40];
  uint32_t count;
  uint32_t word;
} __attribute__((packed));

constexpr unsigned kParamSize = 260, kParamText = 256, kEntryHead = 32;
constexpr unsigned long kIoctlAddEntry = 5, kIoctlDeleteEntry = 7, kIoctlRevalidate = 10;

struct IncludeEntryHead {
  uint8_t kind;  // 4
  uint16_t lengthLess3;
  uint8_t uuid[16];
  uint8_t index;
  uint32_t slot;
  uint32_t word;
  uint32_t count;
} __attribute__((packed));
static_assert(sizeof(IncludeEntryHead) == kEntryHead);

struct TableRequest {
  char agent[40];
  uint64_t entry;
  uint32_t length;
} __attribute__((packed));

struct RevalidateRequest {
  uint32_t worldId;
  uint8_t uuid[16];
} __attribute__((packed));

}  // namespace

extern "C" {

int FW_Ioctl(unsigned request, void* argument) {
  return RawIoctl<CLumoFWIoctl>(__func__, false, request, argument);
}

int SI_Ioctl(unsigned request, void* argument) {
  return RawIoctl<LumoSi::CLumoSiIoctl>(__func__, true, request, argument);
}

int PKF_Ioctl(unsigned request, void* argument) {
  return RawIoctl<CLumoPKFIoctl>(__func__, false, request, argument);
}

int PKF_GetFd(void) { return CLumoPKFIoctl::GetInstance()->fd(); }

int ZAZ_Ioctl(unsigned request, void* argument) { return PKF_Ioctl(request, argument); }

int ZAZ_GetFd(void) { return PKF_GetFd(); }

FWStatus_t FW_AddRemoveFilter(const void* agent, unsigned worldId, unsigned filterSlot, const char* vnic,
                              unsigned add) {
  if (agent == nullptr || vnic == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  AgentDesc desc;
  std::memcpy(&desc, agent, sizeof desc);
  const unsigned n = desc.count;
  LUMOFW_DEBUG(kLogApi, 0, "FW_AddRemoveFilter for vnic %s, agent %.40s, numParms %d\n\n", vnic, desc.name, int(n));
  if (uint64_t(kParamSize) * n > uint64_t(INT_MAX)) {
    LUMOFW_LOG(kLogError, "params size is too large : %u\n\n", n);
    return FW_STATUS_INVALID_ARGUMENT;
  }
  if (kEntryHead + uint64_t(kParamSize) * n > uint64_t(INT_MAX)) return FW_STATUS_INVALID_ARGUMENT;
  const unsigned length = kEntryHead + kParamSize * n;
  std::unique_ptr<uint8_t, void (*)(void*)> entry(static_cast<uint8_t*>(calloc(1, length)), free);
  if (!entry) {
    LUMOFW_LOG(kLogError, "Failed to allocate include table - %s\n\n", strerror(errno));
    return FW_STATUS_NO_MEMORY;
  }
  IncludeEntryHead head{};
  int index = 0;
  if (!vnicstr2uuid(head.uuid, &index, vnic) || index < 0 || index >= 256) {
    LUMOFW_LOG(kLogError, "Bad vnic uuid : %s\n\n", vnic);
    return FW_STATUS_INVALID_VNIC;
  }
  head.kind = 4;
  head.lengthLess3 = uint16_t(length - 3);
  head.index = uint8_t(index);
  head.slot = filterSlot;
  head.word = desc.word;
  head.count = n;
  std::memcpy(entry.get(), &head, sizeof head);
  const auto* params = static_cast<const uint8_t*>(agent) + sizeof desc;
  for (unsigned i = 0; i < n; ++i) {
    uint8_t* p = entry.get() + kEntryHead + kParamSize * i;
    std::memcpy(p, &i, 4);
    strncpy(reinterpret_cast<char*>(p + 4), reinterpret_cast<const char*>(params + kParamSize * i + 4), kParamText);
  }
  LUMOFW_DEBUG(kLogApi, 0, "%s vnic entry to kernel pktfil include table (%.40s:%d)\n\n", add ? "Adding" : "Deleting",
               desc.name, int(length));

  int fd = hxku_open(CLumoPKFIoctl::ioctl_devname.c_str(), O_RDWR);
  if (fd < 0) {
    LUMOFW_LOG(kLogError, "Failed to open %s device : %d\n\n", CLumoPKFIoctl::ioctl_devname.c_str(), errno);
    return FW_STATUS_IOCTL;
  }
  TableRequest req{};
  std::memcpy(req.agent, desc.name, sizeof req.agent);
  req.entry = reinterpret_cast<uintptr_t>(entry.get());
  req.length = length;
  FWStatus_t st = FW_STATUS_OK;
  if (hxku_ioctl(fd, add ? kIoctlAddEntry : kIoctlDeleteEntry, &req) != 0) {
    LUMOFW_LOG(kLogError, "Failed to %s entry to include table in kernel\n", add ? "add" : "delete");
    st = FW_STATUS_IOCTL;
  } else if (worldId != 0) {
    RevalidateRequest rv{};
    rv.worldId = worldId;
    std::memcpy(rv.uuid, head.uuid, sizeof rv.uuid);
    if (hxku_ioctl(fd, kIoctlRevalidate, &rv) != 0) {
      LUMOFW_LOG(kLogError, "Failed to revalidate vm with world id %d for agent %.40s\n\n", int(worldId), desc.name);
      st = FW_STATUS_IOCTL;
    }
  } else {
    LUMOFW_DEBUG(kLogApi, 0, "No existing vm to revalidate after filter created\n\n");
  }
  hxku_close(fd);
  return st;
}

}  // extern "C"
