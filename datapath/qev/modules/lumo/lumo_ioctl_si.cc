// The device's service-instance commands: create (1) and replace (2) an
// instance with its transport, destroy it (3), count (4) and list (5) the
// instances, and create (23) and destroy (24) a Pktfil agent by name.
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_inet.h"
#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

enum : uint32_t {
  kCmdSiAdd = 1,
  kCmdSiReplace = 2,
  kCmdSiDelete = 3,
  kCmdSiCount = 4,
  kCmdSiList = 5,
  kCmdAgentCreate = 23,
  kCmdAgentDestroy = 24,
};

constexpr uint32_t kIdChars = kSiIdLen - 1;

// Deployment and protocol of a create go together: the first three
// deployments take only their own protocol, the fourth none of those.
bool DeploymentFits(uint32_t deployment, uint32_t protocol) {
  if (deployment >= 1 && deployment <= 3) return protocol == deployment;
  if (deployment == 4) return protocol > 3 || protocol == 0;
  return true;
}

// Options and address of the request's transport; 0xbad0001 for an address
// that does not parse (a gateway MAC that does not parse stays zero).
HXK_ReturnStatus BuildTransport(const SIInstanceRequest& r, SITransport* t) {
  memset(t, 0, sizeof *t);
  t->protocol = uint8_t(r.protocol);
  LumoSiCopyText(t->addrText, sizeof t->addrText, r.addrText, sizeof r.addrText);
  hxk_LogLevel(LUMOLogThrottled, 6, "Trans proto=%d, addr=%s\n", int(t->protocol), t->addrText);
  char mac[sizeof r.opt.macred.dstGwMac + 1];
  switch (t->protocol) {
    case 4:
    case 5:
      t->opt.gre.key = r.opt.gre.key;
      t->opt.gre.flags = r.opt.gre.flags;
      t->opt.gre.encap = r.opt.gre.encap;
      LumoSiCopyText(mac, sizeof mac, r.opt.gre.gwMac, sizeof r.opt.gre.gwMac);
      if (LUMOConvertMACAddressToBinary(mac, t->opt.gre.gwMac) != HXK_OK) memset(t->opt.gre.gwMac, 0, 6);
      t->opt.gre.flip = r.opt.gre.flip;
      break;
    case 3:
      t->opt.macred.flip = r.opt.macred.flip;
      LumoSiCopyText(mac, sizeof mac, r.opt.macred.dstGwMac, sizeof r.opt.macred.dstGwMac);
      if (LUMOConvertMACAddressToBinary(mac, t->opt.macred.dstGwMac) != HXK_OK) memset(t->opt.macred.dstGwMac, 0, 6);
      break;
    default:
      break;
  }
  switch (t->protocol) {
    case 4:
    case 6:
    case 8:
    {
      uint32_t a = 0;
      if (!lumo_inet_aton(t->addrText, &a)) {
        hxk_LogLevel(gLumo.log, 4, "Failed to convert v4 addr to bin\n");
        return HXK_FAILURE;
      }
      t->addr.v4.addr = a;
    }
      t->addr.v4.len = sizeof(LumoSockAddrIn);
      t->addr.v4.family = 2;
      return HXK_OK;
    case 5:
    case 7:
    case 9:
      if (!lumo_inet_pton6(t->addrText, t->addr.v6)) {
        hxk_LogLevel(gLumo.log, 4, "Failed to convert v6 addr to bin\n");
        return HXK_FAILURE;
      }
      return HXK_OK;
    case 3:
      if (LUMOConvertMACAddressToBinary(t->addrText, t->addr.mac) != HXK_OK) {
        hxk_LogLevel(gLumo.log, 4, "Failed to convert mac addr to bin\n");
        return HXK_FAILURE;
      }
      return HXK_OK;
    default:
      return HXK_OK;
  }
}

// Name, deployment and slot of a created (or replaced) instance.
HXK_ReturnStatus SetFields(const char* id, const SIInstanceRequest& r) {
  char name[kSiNameLen];
  LumoSiCopyText(name, sizeof name, r.name, sizeof r.name);
  HXK_ReturnStatus st = LUMOSISetName(id, name);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to update name of instance %s : %s\n", id, hxk_StatusToString(st));
    return st;
  }
  st = LUMOSISetDeploymentType(id, uint8_t(r.deployment));
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to update deployment type of %s : %s\n", id, hxk_StatusToString(st));
    return st;
  }
  st = LUMOSISetSlotNumber(id, r.slot);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to update slot number of %s : %s\n", id, hxk_StatusToString(st));
  return st;
}

// From the fields on, a failure leaves no instance of that id, also when a
// replace found one.
HXK_ReturnStatus Fill(uint32_t cmd, const char* id, const SIInstanceRequest& r) {
  HXK_ReturnStatus st = SetFields(id, r);
  if (st != HXK_OK) return st;
  SITransport t;
  st = BuildTransport(r, &t);
  if (st != HXK_OK) return st;
  if (cmd == kCmdSiReplace) {
    HXK_ReturnStatus del = LUMOSIDelTransport(id, nullptr);
    if (del != HXK_OK) hxk_LogLevel(gLumo.log, 5, "Cur Trans delete status = %s\n", hxk_StatusToString(del));
  }
  st = LUMOSIAddTransport(id, &t);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to add transport to instance %s : %s\n", id, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus IoctlSIAdd(uint32_t cmd, LumoIoctlRecord* rec, void*, int32_t*) {
  SIInstanceRequest r;
  if (rec->length == sizeof r) hxk_LogLevel(gLumo.log, 5, "data length to copy = %d\n", int(sizeof r));
  HXK_ReturnStatus st = LumoSiCopyRequest(rec, &r, sizeof r);
  if (st != HXK_OK) return st;
  char id[kSiIdLen];
  LumoSiCopyText(id, sizeof id, r.id, kIdChars);
  char name[kSiNameLen];
  LumoSiCopyText(name, sizeof name, r.name, sizeof r.name);
  hxk_LogLevel(LUMOLogThrottled, 6, "Instance id = %s\n", id);
  hxk_LogLevel(LUMOLogThrottled, 6, "name = %s\n", name);
  hxk_LogLevel(LUMOLogThrottled, 6, "deployment = %d\n", int(r.deployment));
  hxk_LogLevel(LUMOLogThrottled, 6, "slot number = %d\n", int(r.slot));
  LUMOSIDestroyDeletedInstances();
  if (!DeploymentFits(r.deployment, r.protocol)) {
    hxk_LogLevel(gLumo.log, 4, "Invalid deployment %d, protocol %d combo\n", int(r.deployment), int(r.protocol));
    return HXK_FAILURE;
  }
  st = LUMOSICreateInstance(id);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "CreateInstance status=%s\n", hxk_StatusToString(st));
    if (st != HXK_EXISTS || cmd != kCmdSiReplace) return st;
  }
  st = Fill(cmd, id, r);
  if (st != HXK_OK) {
    LUMOSIDestroyInstance(id, 1);
    return st;
  }
  LUMOSPRefreshAllControlBlocks();
  hxk_LogLevel(LUMOLogThrottled, 6, "Exiting...\n");
  return HXK_OK;
}

HXK_ReturnStatus IoctlSIDelete(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  SIInstanceRequest r;
  HXK_ReturnStatus st = LumoSiCopyRequest(rec, &r, sizeof r);
  if (st != HXK_OK) return st;
  char id[kSiIdLen];
  LumoSiCopyText(id, sizeof id, r.id, kIdChars);
  hxk_LogLevel(gLumo.log, 5, "Destroying instance %s\n", id);
  st = LUMOSIDestroyInstance(id, int32_t(r.force));
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to destroy instance : %s\n", id);
  return st;
}

// Under the instance lock. A listing entry carries the holders and the
// mark; the entry of one instance by id does not.
void FillEntry(const SIInstance& e, SIInstanceRequest* out, bool listing) {
  memset(out, 0, sizeof *out);
  LumoSiCopyText(out->id, sizeof out->id, e.id, kIdChars);
  LumoSiCopyText(out->name, sizeof out->name, e.name, kSiNameLen - 1);
  out->deployment = e.deployment;
  out->slot = e.slot;
  out->protocol = e.transport.protocol;
  if (listing) {
    out->refCount = uint32_t(e.refCount);
    out->marked = uint32_t(e.marked);
  }
  LumoSiCopyText(out->addrText, sizeof out->addrText, e.transport.addrText, kSiAddrTextLen - 1);
  const SITransport& t = e.transport;
  if (t.protocol == kSiProtoGre) {
    out->opt.gre.key = t.opt.gre.key;
    out->opt.gre.flags = t.opt.gre.flags;
    out->opt.gre.encap = t.opt.gre.encap;
    out->opt.gre.flip = t.opt.gre.flip;
    const uint8_t* m = t.opt.gre.gwMac;
    hxk_Snprintf(out->opt.gre.gwMac, 31, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  } else if (t.protocol == kSiProtoMacRed) {
    out->opt.macred.flip = t.opt.macred.flip;
    const uint8_t* m = t.opt.macred.dstGwMac;
    hxk_Snprintf(out->opt.macred.dstGwMac, 31, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
}

struct Listing {
  uint32_t written;
  uint32_t max;
  SIInstanceRequest* entries;
};

bool ListOne(LumoHashTable*, SIInstance* e, void* ctx) {
  auto* l = static_cast<Listing*>(ctx);
  if (l->written >= l->max) return false;
  FillEntry(*e, &l->entries[l->written++], true);
  return true;
}

void ListOneById(SIListRequest* req) {
  char id[kSiIdLen];
  LumoSiCopyText(id, sizeof id, req->id, kIdChars);
  SIInstance* e = nullptr;
  if (LUMOSIExists(id, &e) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Requested instance (%s) doesn't exist\n", id);
    return;
  }
  SIInstanceRequest entry;
  hxk_SpinlockLock(gSiTableSpinLock);
  FillEntry(*e, &entry, false);
  hxk_SpinlockUnlock(gSiTableSpinLock);
  LUMOSIDecrRefCntInObj(e);
  req->count = 1;
  req->bytes = sizeof entry;
  HXK_ReturnStatus st = hxk_CopyToUser(req->addr, &entry, sizeof entry);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to copy single SI data for %s : %s\n", id, hxk_StatusToString(st));
}

// A room of n entries is filled with at most n; an empty table writes none.
HXK_ReturnStatus WalkInto(void* entries, uint32_t max) {
  Listing l{0, max, static_cast<SIInstanceRequest*>(entries)};
  return LUMOSIGetInstanceList(ListOne, &l);
}

constexpr LumoSiListTexts kListTexts = {"Failed to allocate the memory", "Failed to get instance list"};

HXK_ReturnStatus IoctlSIList(uint32_t cmd, LumoIoctlRecord* rec, void*, int32_t*) {
  SIListRequest req;
  if (rec->length == sizeof req) {
    hxk_LogLevel(LUMOLogThrottled, 6, "%s : cmd(%d), datalen(%d)\n", "LUMOIoctlSIList", int(cmd), int(sizeof req));
  }
  HXK_ReturnStatus st = LumoSiCopyRequest(rec, &req, sizeof req);
  if (st != HXK_OK) return st;
  const uint64_t total = LUMOSIGetTotalCount();
  hxk_LogLevel(LUMOLogThrottled, 6, "Total service instances %lu in module \n", (unsigned long)total);
  if (cmd == kCmdSiCount) {
    req.count = uint32_t(total);
  } else if (cmd == kCmdSiList && req.count == 0) {
    ListOneById(&req);
  } else if (cmd == kCmdSiList) {
    req.bytes = LumoSiListMany(req.count, total, sizeof(SIInstanceRequest), req.addr, rec, kListTexts, WalkInto);
  } else {
    hxk_LogLevel(gLumo.log, 4, "Invalid command %d for reading SI list\n", int(cmd));
  }
  st = hxk_CopyToUser(rec->data, &req, sizeof req);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to copy the data to the user : %s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus IoctlAgentCtrl(uint32_t cmd, LumoIoctlRecord* rec, void*, int32_t*) {
  char name[kLumoAgentRequestLen];
  HXK_ReturnStatus st = LumoSiCopyRequest(rec, name, sizeof name);
  if (st != HXK_OK) return st;
  name[sizeof name - 1] = 0;
  LumoPktfilAgent* agent = nullptr;
  const bool exists = LUMOPktfilGetAgent(name, &agent) == HXK_OK;
  if (exists) LUMOPktfilReleaseAgent(name);
  if (cmd == kCmdAgentCreate) {
    if (exists) {
      hxk_LogLevel(gLumo.log, 4, "Agent requested (%s) already exists\n", name);
      return HXK_EXISTS;
    }
    st = LUMOPktfilAgentCreate(name);
    if (st == HXK_OK) {
      hxk_LogLevel(LUMOLogThrottled, 6, "Agent (%s) created\n", name);
    } else {
      hxk_LogLevel(gLumo.log, 4, "Agent (%s) creation failed\n", name);
    }
    return st;
  }
  if (cmd != kCmdAgentDestroy) {
    hxk_LogLevel(gLumo.log, 4, "Invalid cmd (%d) requested\n", int(cmd));
    return HXK_OK;
  }
  if (!exists) {
    hxk_LogLevel(gLumo.log, 4, "Agent (%s) doesn't exist\n", name);
    return HXK_FAILURE;
  }
  st = LUMOPktfilAgentDestroy(name);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Agent (%s) destroy failed : %s\n", name, hxk_StatusToString(st));
  return st;
}

}  // namespace

HXK_ReturnStatus LumoSiCopyRequest(const LumoIoctlRecord* rec, void* req, uint32_t size) {
  if (rec->length != size) {
    hxk_LogLevel(gLumo.log, 4, "Data length mismatch, expected (%lu) provided (%d)\n", (unsigned long)size,
                 int(rec->length));
    return HXK_FAILURE;
  }
  HXK_ReturnStatus st = hxk_CopyFromUser(req, rec->data, size);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to copy the data from datapointer : %s\n", hxk_StatusToString(st));
  return st;
}

uint32_t LumoSiListMany(uint32_t room, uint64_t total, uint32_t entrySize, uint64_t addr, LumoIoctlRecord* rec,
                        const LumoSiListTexts& texts, LumoSiListWalk walk) {
  const uint32_t n = uint32_t(total < room ? total : room);
  if (n == 0) return 0;
  const uint32_t bytes = n * entrySize;
  void* entries = LUMOAlloc(bytes);
  if (!entries) {
    hxk_LogLevel(gLumo.log, 4, "%s\n", texts.noMemory);
    rec->status = HXK_NO_MEMORY;
    return 0;
  }
  memset(entries, 0, bytes);
  uint32_t written = 0;
  HXK_ReturnStatus st = walk(entries, n);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "%s : %s\n", texts.walkFailed, hxk_StatusToString(st));
  } else {
    written = bytes;
    st = hxk_CopyToUser(addr, entries, bytes);
    if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to copy the data to the user : %s\n", hxk_StatusToString(st));
  }
  LUMOFree(entries);
  return written;
}

HXK_ReturnStatus LUMOSIIoctlImplInit() {
  LUMOIoctlRegister(kCmdSiAdd, LumoSiWhenReady<IoctlSIAdd>, nullptr);
  LUMOIoctlRegister(kCmdSiReplace, LumoSiWhenReady<IoctlSIAdd>, nullptr);
  LUMOIoctlRegister(kCmdSiDelete, LumoSiWhenReady<IoctlSIDelete>, nullptr);
  LUMOIoctlRegister(kCmdSiList, LumoSiWhenReady<IoctlSIList>, nullptr);
  LUMOIoctlRegister(kCmdSiCount, LumoSiWhenReady<IoctlSIList>, nullptr);
  LUMOIoctlRegister(kCmdAgentCreate, IoctlAgentCtrl, nullptr);
  LUMOIoctlRegister(kCmdAgentDestroy, IoctlAgentCtrl, nullptr);
  return HXK_OK;
}

}  // namespace lumo
