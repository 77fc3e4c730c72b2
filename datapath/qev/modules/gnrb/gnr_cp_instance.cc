// Messages on instances as a whole: create and delete, the controller and
// edge links, the host's locale id, full sync, flushes, tunables, the
// global settings, the acknowledgement of instance reports and the
// controller's host-status query.
#include <cctype>
#include <cstring>

#include "gnr_hxklink.h"
#include "hxk/util.h"
#include "ozn_fc.h"

namespace {

constexpr uint16_t kInstDelById = 0, kInstAdd = 1, kInstDelByName = 2;
constexpr uint8_t kLinkUp = 0, kLinkDown = 1;
constexpr uint8_t kFlushRoutes = 1, kFlushLifs = 2, kFlushArp = 4;
constexpr uint8_t kQueryHostStatus = 102;
// The flow cache hears of deleted instances in batches of this many.
constexpr uint32_t kFcRemoveBatch = 1000;

// INSTANCE LIST: {hdr, u16 operation, 2 bytes} then 77-byte entries.
struct __attribute__((packed)) InstanceListMsg {
  GnrCpHdr hdr;
  uint16_t op;
  uint8_t unused[2];
};
struct __attribute__((packed)) InstanceEntry {
  uint32_t id;
  char name[GNR_NAME_LEN];
  uint8_t dadMode;
  uint32_t dadWait, dadRetries;
};
static_assert(sizeof(InstanceListMsg) == 8 && sizeof(InstanceEntry) == 77);

// LINK CHANGE: {hdr, controller address, change} then 8-byte entries.
struct __attribute__((packed)) LinkChangeMsg {
  GnrCpHdr hdr;
  uint32_t controller;
  uint8_t change;
};
struct __attribute__((packed)) LinkEntry {
  uint32_t id, cpAddr;
};
static_assert(sizeof(LinkChangeMsg) == 9 && sizeof(LinkEntry) == 8);

struct __attribute__((packed)) OneByteMsg {  // QRA LINK CHANGE, FULL SYNC
  GnrCpHdr hdr;
  uint8_t value;
};
struct __attribute__((packed)) LocaleIdMsg {
  GnrCpHdr hdr;
  uint8_t id[16];
};
static_assert(sizeof(OneByteMsg) == 5 && sizeof(LocaleIdMsg) == 20);

// FLUSH's TLV 6: the agent's routes and LIFs flushes end after the flush
// type (10 bytes); an ARP flush goes on with the LIF and the address.
//   type 6 | length | instance | cmd | type | [LIF (64) | address]
struct __attribute__((packed)) FlushTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  uint8_t cmd, type;
};
static_assert(sizeof(FlushTlv) == 10);
struct __attribute__((packed)) FlushArpTlv {
  FlushTlv head;
  char lif[GNR_NAME_LEN];
  uint32_t dst;
};
static_assert(sizeof(FlushArpTlv) == 78);

struct __attribute__((packed)) TunableEntry {
  char name[GNR_NAME_LEN];
  uint32_t value;
};
static_assert(sizeof(TunableEntry) == 68);

struct __attribute__((packed)) GlobalTlv {
  GnrCpHdr hdr;
  uint8_t mode;
  uint32_t mtu;
};
static_assert(sizeof(GlobalTlv) == 9);

// The agent's acknowledgement of an instance report.
struct __attribute__((packed)) InstanceReportTlv {
  GnrCpHdr hdr;
  uint8_t hostId[16];
  uint32_t instId;
  uint8_t change;
  uint8_t unused[16];
  uint8_t localeId[16];
};
static_assert(sizeof(InstanceReportTlv) == 57);

// Query: {hdr, TLV 7 header (not checked), instance id, command, 8 bytes}.
struct __attribute__((packed)) QueryMsg {
  GnrCpHdr hdr, tlv;
  uint32_t instId;
  uint8_t cmd;
  uint8_t data[8];
};
static_assert(sizeof(QueryMsg) == 21);

struct FcBatch {
  uint32_t ids[kFcRemoveBatch];
  uint32_t n = 0;
  void Add(uint32_t id) {
    ids[n++] = id;
    if (n == kFcRemoveBatch) Flush();
  }
  void Flush() {
    FC_GNRInstanceRemove(ids, n);
    n = 0;
  }
};

void DeleteInstance(uint16_t op, const InstanceEntry& e, FcBatch* gone) {
  const uint32_t id = Be32(e.id);
  GnrWriteLock(gnrListLock);
  GnrInstance* inst = op == kInstDelByName ? GNRGetInstanceByName(GnrCpName(e.name).text) : GNRGetInstanceById(id);
  if (inst == nullptr) {
    GNR_LOG(2, "CP:Instance Delete: Failed to find GNR instance [I:0x%x] \n", id);
  } else if (inst->type == kInstTypeLocal) {
    GNR_LOG(1, "CP:Instance Delete: GNR instance [I:0x%x] is Local Only\n", id);
  } else {
    gone->Add(inst->id);
    GnrDestroyInstance(inst);
    GnrWriteUnlock(gnrListLock);
    GnrSetLifUpdate();
    return;
  }
  GnrWriteUnlock(gnrListLock);
}

bool FlushOne(GnrInstance* inst, void* arg) {
  const auto* f = static_cast<const FlushTlv*>(arg);
  if (f->cmd == kFlushRoutes)
    GnrRouteProcessFlushInstance(inst, f->type);
  else
    GnrLifProcessFlushInstance(inst, f->type);
  return true;
}

void FlushArp(const FlushArpTlv& f, uint32_t id) {
  if (id == kAllInstances) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Flush ARP command: gnr id not specified status: %s", St(HXK_BAD_PARAM));
    return;
  }
  GnrWriteLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst == nullptr) {
    GNR_LOGST(2, HXK_NOT_FOUND, "CP:Flush ARP command: GNR instance [I:0x%x] not found status: %s", id,
              St(HXK_NOT_FOUND));
  } else if (inst->type == kInstTypeLocal) {
    GNR_LOG(1, "CP:ARP Flush: GNR instance [I:0x%x] is Local Only\n", id);
  } else {
    GnrCpName name(f.lif);
    GnrWriteLock(inst->lock);
    GnrLif* lif = GnrGetLifByName(name.text, inst);
    const uint32_t dst = f.dst;
    if (lif == nullptr) {
      GNR_LOGST(2, HXK_NOT_FOUND, "CP:Flush ARP command: Unable to find the Lif [I:0x%x,L:%s] status: %s", id,
                name.text, St(HXK_NOT_FOUND));
    } else if (dst == 0) {
      GNR_LOG(1, "CP:Flush ARP command: Clear ARP table, [I:0x%x,L:%s]", id, name.text);
      GnrArpTableClear(lif);
    } else {
      GNR_LOG(1, "CP:Flush ARP command: Clear ARP table, [I:0x%x,L:%s] Dest 0x%x", id, name.text, Be32(dst));
      GnrWriteLock(lif->arpLock);
      if (GnrArpEntry* e = GnrArpLookup(lif, 0, dst)) {
        const auto* b = reinterpret_cast<const uint8_t*>(&dst);
        if (e->flags & kArpFlagIface)
          GNR_LOG(2, "CP:[I:0x%x,L:%s]: Interface Arp entry modification not permitted! IP=%u.%u.%u.%u", id, name.text,
                  b[0], b[1], b[2], b[3]);
        else
          GnrArpDeleteEntry(lif, e);
      }
      GnrWriteUnlock(lif->arpLock);
    }
    GnrWriteUnlock(inst->lock);
  }
  GnrWriteUnlock(gnrListLock);
}

void RaUpdate(uint8_t activate, uint32_t mtu) { GnrRaStateUpdate(activate, mtu); }

}  // namespace

// This host's id: the platform's id text in the 8-4-4-4-12 form as bytes;
// all zero when it is not one.
void GnrHostId(uint8_t out[16]) {
  std::memset(out, 0, 16);
  char text[64] = {};
  if (hxk_SystemGetIDString(text, sizeof text) != HXK_OK) return;
  uint8_t id[16];
  uint32_t n = 0;
  for (const char* c = text; *c != 0 && n < 32; ++c) {
    if (*c == '-') continue;
    const int v = std::isxdigit(static_cast<unsigned char>(*c))
                      ? (std::isdigit(*c) ? *c - '0' : std::tolower(*c) - 'a' + 10)
                      : -1;
    if (v < 0) return;
    id[n / 2] = static_cast<uint8_t>(n % 2 ? (id[n / 2] | v) : v << 4);
    ++n;
  }
  if (n == 32) std::memcpy(out, id, 16);
}

void GnrCPProcessGnrInstanceMsg(const GnrCpView& msg) {
  const auto* m = msg.At<InstanceListMsg>();
  if (m == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint16_t op = Be16(m->op);
  const uint32_t n = (msg.len - sizeof(InstanceListMsg)) / sizeof(InstanceEntry);
  static FcBatch gone;  // the receive path is one world at a time
  gone.n = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const auto& e = *msg.At<InstanceEntry>(static_cast<uint32_t>(sizeof(InstanceListMsg) + i * sizeof(InstanceEntry)));
    const uint32_t id = Be32(e.id);
    GnrCpName name(e.name);
    GNR_LOG(1,
            "CP:Received Instance message GnrName = %s, [I:0x%x], Type = %s,\nDad Mode = %d, waitTime = %d, number of "
            "Retries = %d\n",
            name.text, id, op == kInstAdd ? "ADD" : "DEL", e.dadMode, static_cast<int>(Be32(e.dadWait)),
            static_cast<int>(Be32(e.dadRetries)));
    if (op == kInstAdd) {
      HXK_ReturnStatus st =
          GNRCreateInstance(e.name, id, e.dadMode, e.dadWait, e.dadRetries, nullptr, kInstTypeCp, true);
      if (st != HXK_OK) GNR_LOGST(2, st, "CP:Instance Create:  Failed for [I:0x%x] status: %s", id, St(st));
      continue;
    }
    if (op != kInstDelById && op != kInstDelByName) {
      GNR_LOG(2, "CP:Instance Update: Incorrect operation Type %d. Returning", op);
      return;
    }
    DeleteInstance(op, e, &gone);
  }
  gone.Flush();
}

void GnrProcessControllerLinkUp(GnrInstance* inst, uint32_t controllerNet, uint32_t cpAddrNet) {
  GNRInstanceCPDeactivate(inst);
  GnrRouteProcessFlushInstance(inst, 1);
  GnrLifProcessFlushInstance(inst, 1);
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(inst->lock);
  GNRInstanceCPActivate(inst, controllerNet);
  inst->cpAddr = cpAddrNet;
  GnrLifRefreshDesignatedInstance(inst, cpAddrNet);
  GnrCountCp(inst, kCpLinkUp);
  GnrWriteUnlock(inst->lock);
  GnrWriteUnlock(gnrConnectionLock);
}

void GnrCpProcessLinkChange(const GnrCpView& msg) {
  const auto* m = msg.At<LinkChangeMsg>();
  if (m == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t n = (msg.len - sizeof(LinkChangeMsg)) / sizeof(LinkEntry);
  GnrReadLock(gnrListLock);
  for (uint32_t i = 0; i < n; ++i) {
    const auto& e = *msg.At<LinkEntry>(static_cast<uint32_t>(sizeof(LinkChangeMsg) + i * sizeof(LinkEntry)));
    const uint32_t id = Be32(e.id);
    GnrInstance* inst = GNRGetInstanceById(id);
    if (inst == nullptr) {
      GNR_LOG(2, "CP:Link Change: Failed to find GNR instance [I:0x%x]\n", id);
      continue;
    }
    if (inst->type == kInstTypeLocal) {
      GNR_LOG(1, "CP:Link Change: GNR instance [I:0x%x] is Local Only\n", id);
      continue;
    }
    GNR_LOG(1, "CP:Link Change: [I:0x%x], controller IP = 0x%x, change = %s", id, Be32(m->controller),
            m->change == kLinkDown ? "DOWN" : "UP");
    if (m->change == kLinkDown) {
      GNRInstanceCPDeactivate(inst);
      GnrCountCp(inst, kCpLinkDown);
    } else if (m->change == kLinkUp) {
      if (GNRInstanceIsCPActive(inst))
        GNR_LOG(2, "CP:Link Change: Received Link UP for already active instance [I:0x%x], controller IP = 0x%x", id,
                Be32(inst->controllerIp));
      GnrProcessControllerLinkUp(inst, m->controller, e.cpAddr);
    } else {
      GNR_LOG(2, "CP:Link Change: Incorrect option. Returning");
      break;
    }
  }
  GnrReadUnlock(gnrListLock);
}

void GnrCpProcessEdgeLinkChange(const GnrCpView& msg) {
  const auto* m = msg.At<OneByteMsg>();
  if (m == nullptr) {
    GnrCpMalformed();
    return;
  }
  GNR_LOG(1, "CP:Received  EDGE Link Change Message: change = %s", m->value == kLinkDown ? "DOWN" : "UP");
  const uint32_t n = (msg.len - sizeof(OneByteMsg)) / 4;
  GnrReadLock(gnrListLock);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = 0;
    msg.Be32At(static_cast<uint32_t>(sizeof(OneByteMsg) + 4 * i), &id);
    GnrInstance* inst = GNRGetInstanceById(id);
    if (inst == nullptr) {
      GNR_LOG(2, "CP:Edge Link Change: Failed to find GNR instance [I:0x%x] ", id);
    } else if (inst->type == kInstTypeLocal) {
      GNR_LOG(1, "CP:Edge Link Change: GNR instance [I:0x%x] is Local Only\n", id);
    } else if (m->value == kLinkDown || m->value == kLinkUp) {
      GnrEdgeStateChangeProcess(inst, m->value == kLinkDown);
      BridgeProcessStateChange(id, inst->cpActive, inst->edgeActive);
    } else {
      GNR_LOG(2, "CP:Edge Link Change: Incorrect option. Returning");
      break;
    }
  }
  GnrReadUnlock(gnrListLock);
}

void GnrCpProcessLocaleId(const GnrCpView& msg) {
  const auto* m = msg.At<LocaleIdMsg>();
  if (m == nullptr) return;
  uint8_t o[16];
  const uint8_t* n = m->id;
  if (!GnrCpLocaleIdChange(n, o)) {
    GNR_LOG(
        1,
        "CP:INFO: GNR Control Plane : hostLocaleId %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
        " already set. Ignoring localeId msg.",
        n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9], n[10], n[11], n[12], n[13], n[14], n[15]);
    return;
  }
  GNR_LOG(1,
          "CP:INFO: GNR Control Plane : Changing localeId from "
          "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x to "
          "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
          o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11], o[12], o[13], o[14], o[15], n[0],
          n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9], n[10], n[11], n[12], n[13], n[14], n[15]);
  GnrSendInstanceReports();
}

void GnrCpProcessFullSync(const GnrCpView& msg) {
  const auto* m = msg.At<OneByteMsg>();
  if (m == nullptr) {
    GnrCpMalformed();
    return;
  }
  GNR_LOG(1, "CP:Received  Full Sync Message: state = %s", m->value == 0 ? "Start" : "Done");
  if (m->value == 0)
    GnrInstanceFlushAllStart();
  else
    GnrInstanceFlushAllDone();
}

void GnrCpProcessFlushTlv(const GnrCpView& tlv) {
  const auto* f = tlv.At<FlushTlv>();
  if (f == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t id = Be32(f->instId);
  if (f->cmd == kFlushArp) {
    const auto* arp = tlv.At<FlushArpTlv>();
    if (arp == nullptr) {
      GnrCpMalformed();
      return;
    }
    FlushArp(*arp, id);
    return;
  }
  if (f->cmd != kFlushRoutes && f->cmd != kFlushLifs) {
    GNR_LOG(2, "CP:Generic Flush : Unsupported operation [I:0x%x], flush cmd: %d, flush type :%d", id, f->cmd, f->type);
    return;
  }
  if (id == kAllInstances) {
    GnrInstanceForEachNonLocal(FlushOne, const_cast<FlushTlv*>(f));
    return;
  }
  GnrInstance* inst = GnrCpFindInstance(id, f->cmd == kFlushRoutes ? "FIB Flush" : "LIF Flush", nullptr);
  if (inst == nullptr) return;
  FlushOne(inst, const_cast<FlushTlv*>(f));
  GnrReadUnlock(gnrListLock);
}

void GnrCpProcessTunableUpdate(const GnrCpView& tlv) {
  uint32_t id;
  if (!tlv.Be32At(4, &id)) {
    GnrCpMalformed();
    return;
  }
  const uint32_t n = (tlv.len - 8) / sizeof(TunableEntry);
  GnrWriteLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst != nullptr && inst->type == kInstTypeLocal) {
    GNR_LOG(1, "CP:Gnr Tunable Update: GNR instance [I:0x%x] is Local Only\n", id);
  } else if (inst != nullptr) {
    GnrWriteLock(inst->lock);
    for (uint32_t i = 0; i < n; ++i) {
      const auto& e = *tlv.At<TunableEntry>(static_cast<uint32_t>(8 + i * sizeof(TunableEntry)));
      GnrCpName name(e.name);
      HXK_ReturnStatus st = GNRInstanceTunablesSet(inst, name.text, Be32(e.value));
      if (st != HXK_OK)
        GNR_LOGST(2, st, "CP:Gnr Tunable Update: Unable to set Tunable %s val= %d\n status: %s", name.text,
                  static_cast<int>(Be32(e.value)), St(st));
    }
    GnrWriteUnlock(inst->lock);
  }
  GnrWriteUnlock(gnrListLock);
}

void GnrCpProcessGlobalUpdateMessage(const GnrCpView& tlv) {
  if (tlv.len != sizeof(GlobalTlv)) {
    GNR_LOGST(2, HXK_BAD_PARAM,
              "CP:Global Update: Incorrect Message Length, Header Length = %d, Calculated Length = %d status: %s",
              static_cast<int>(tlv.len), static_cast<int>(sizeof(GlobalTlv)), St(HXK_BAD_PARAM));
    return;
  }
  const auto& g = *tlv.At<GlobalTlv>();
  // The agent writes the MTU in its own byte order, unlike the rest.
  uint32_t mtu;
  std::memcpy(&mtu, &g.mtu, sizeof mtu);
  GNR_LOG(1, "CP:Global Update: l3_forwarding_mode: %d", g.mode);
  const uint64_t old = gnrglobalCfg.l3ForwardingMode;
  gnrglobalCfg.l3ForwardingMode = g.mode;
  if (g.mode != old) {
    if (!isLiveUpgrade) GnrFRPInitialize(g.mode == 1 ? 1 : 0);
    gnrglobalCfg.secondMode = mtu;
    RaUpdate(g.mode == 1 ? 0 : 1, mtu);
    if (g.mode != 2) GnrFlushAllFCEntries();
  } else if (mtu != gnrglobalCfg.secondMode) {
    gnrglobalCfg.secondMode = mtu;
    RaUpdate(g.mode == 2 || g.mode == 3, mtu);
  }
}

void GnrCpProcessInstanceUpdateMessage(const GnrCpView& tlv) {
  const auto* r = tlv.At<InstanceReportTlv>();
  if (r == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t id = Be32(r->instId);
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst == nullptr) {
    GNR_LOGST(2, HXK_NOT_FOUND, "CP:GNR instance for [I:0x%x] not found status: %s", id, St(HXK_NOT_FOUND));
  } else if (inst->type == kInstTypeLocal) {
    GNR_LOG(1, "CP:Instance Update: GNR instance [I:0x%x] is Local Only\n", id);
  } else {
    GnrCountCp(inst, kCpInstanceReport);
    uint8_t host[16], locale[16];
    GnrHostId(host);
    GnrCpLocaleIdGet(locale);
    if (std::memcmp(host, r->hostId, 16) == 0 && std::memcmp(locale, r->localeId, 16) == 0) {
      if (inst->sync->timer != nullptr) GnrTimerRemove(inst->sync->timer);
      inst->sync->timer = nullptr;
    } else {
      GNR_LOGST(2, HXK_BAD_PARAM, "CP:GNR instance report for [I:0x%x] host id or locale id does not match status: %s",
                id, St(HXK_BAD_PARAM));
    }
  }
  GnrReadUnlock(gnrListLock);
}

void GnrCPProcessControllerQueryMsg(const GnrCpView& msg) {
  const auto* q = msg.At<QueryMsg>();
  if (q == nullptr) {
    GnrCpMalformed();
    return;
  }
  if (q->cmd != kQueryHostStatus) return;
  GnrInstance* inst = GnrCpFindInstance(Be32(q->instId), "Controller Query", nullptr);
  if (inst == nullptr) return;
  GnrCountCp(inst, kCpQuery);
  GnrCpHostStatusReport(inst, q->data);
  GnrReadUnlock(gnrListLock);
}
