// Switch ports: the module-wide port map (kernel port id to switch and
// slot), attach, enable, disable and detach, the statistics and the port
// commands.
#include "quillan_int.h"
#include "hxk/event.h"
#include "hxk/port_overlay_filter.h"
#include "quillan_lb.h"

namespace ozn::quillan {

namespace {

// Takes switch ports through their states: free, attaching, attached, enabled, back to attached,
// detaching and free again. A module-wide hash map ties each kernel port id to a switch and slot;
// Quillan_PortMapInit must build it before the first attach. The map has its own lock, which is
// taken inside the switch lock, never the other way round. Detaching leaves the map entry in
// place, so a returning port finds its old slot, until QuillanPortEventCB gives it back. Live
// counters sit in the fastpaths and are folded into the port when it is disabled.
constexpr uint32_t kMapSize = 512;
// Ends a bucket chain or the free list; valid indexes stop at 511.
constexpr uint16_t kNone = 0xFFFF;
// An entry is either in one bucket chain or on the free list, and next serves both.
struct MapEntry {
  uint32_t portID;
  uint8_t swID;
  uint8_t slot;
  uint16_t next;
};
struct PortMap {
  uint16_t buckets[kMapSize];
  MapEntry entries[kMapSize];
  uint16_t freeHead;
};
// Null before init and after cleanup; Quillan_SwitchPortID2FCID answers not found in that case.
PortMap* gMap = nullptr;
hxk_Spinlock gMapLock = nullptr;
uint32_t gMapSeed = 0;

// Folds the upper half into the lower before masking, so high bits matter too: a hash of
// 0x00030005 folds to 0x00030006 and lands in bucket 6. The mask needs kMapSize to be a power of
// two.
uint32_t Bucket(uint32_t portID) {
  uint32_t h = Quillan_Crc32(portID, gMapSeed);
  return (h ^ (h >> 16)) & (kMapSize - 1);
}

// Map lock held by the caller.
MapEntry* Lookup(uint32_t portID) {
  for (uint16_t i = gMap->buckets[Bucket(portID)]; i != kNone; i = gMap->entries[i].next)
    if (gMap->entries[i].portID == portID) return &gMap->entries[i];
  return nullptr;
}

// Bit n lives in 64-bit word n / 64: slot 70 is bit 6 of word 1.
inline void SetBit(uint64_t* m, uint32_t n) { m[n / 64] |= 1ull << (n % 64); }
inline void ClearBit(uint64_t* m, uint32_t n) { m[n / 64] &= ~(1ull << (n % 64)); }
inline bool TestBit(const uint64_t* m, uint32_t n) { return (m[n / 64] >> (n % 64)) & 1u; }

// Covers fast and slow path counters of a slot on the fastpaths in the mask, so a new or
// re-enabled port doesn't show what was counted before.
void ClearPortStatsEverywhere(QuillanSwitch* sw, uint32_t slot) {
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n) {
    if (!(sw->fastpathMask & (1ull << n)) || sw->fastpaths[n] == nullptr) continue;
    std::memset(&sw->fastpaths[n]->stats[slot], 0, sizeof(QuillanPortStats));
    if (sw->fastpaths[n]->sp) std::memset(&sw->fastpaths[n]->sp->stats[slot], 0, sizeof(QuillanPortStats));
  }
}

// Closes the gap and keeps the order: 3, 7, 9 without 7 becomes 3, 9. A slot that isn't listed
// changes nothing.
void RemoveUplinkIdx(QuillanSwitch* sw, uint8_t slot) {
  for (uint32_t i = 0; i < sw->numUplinks; ++i) {
    if (sw->uplinkIdx[i] != slot) continue;
    for (uint32_t j = i; j + 1 < 8; ++j) sw->uplinkIdx[j] = sw->uplinkIdx[j + 1];
    sw->uplinkIdx[7] = 0;
    --sw->numUplinks;
    return;
  }
}

// Checks an attach record, whose layout depends on the kind, and extracts its port id. Fields are
// copied out by offset, so the record needs no alignment. An id of 0 is refused because 0 marks a
// slot without an id.
bool CheckRecord(uint32_t kind, const uint8_t* r, uint32_t* portID) {
  auto ptr = [r](size_t off) {
    void* p;
    std::memcpy(&p, r + off, sizeof p);
    return p;
  };
  auto u32 = [r](size_t off) {
    uint32_t v;
    std::memcpy(&v, r + off, 4);
    return v;
  };
  switch (kind) {
    case QUILLAN_PORT_GENERIC:
      if ((ptr(24) || ptr(32)) && !ptr(16)) return false;
      *portID = u32(0);
      return *portID != 0;
    case QUILLAN_PORT_VNIC:
      if (!ptr(0) || !ptr(8) || !ptr(24) || u32(44) > QUILLAN_MTU_MAX) return false;
      *portID = u32(40);
      return *portID != 0;
    case QUILLAN_PORT_UPLINK: {
      auto* a = static_cast<const uint8_t*>(ptr(0));
      auto* b = static_cast<const uint8_t*>(ptr(8));
      uint16_t q1, q2;
      std::memcpy(&q1, r + 28, 2);
      std::memcpy(&q2, r + 30, 2);
      // Has to come before the inner pointers are read, since those reads go through both blocks.
      if (!a || !b || !q1 || !q2) return false;
      auto inner = [](const uint8_t* blk, size_t off) {
        void* p;
        std::memcpy(&p, blk + off, sizeof p);
        return p != nullptr;
      };
      if (!inner(a, 24) || !inner(a, 32) || !inner(a, 40) || !inner(b, 40) || !inner(b, 48)) return false;
      *portID = u32(36);
      return *portID != 0;
    }
    default:
      return false;
  }
}

// Works in three steps: reserve the slot under the switch lock, create reader and writer without
// it, then take it again to commit or roll back. In between, the attaching state keeps others off
// the slot. The record must have passed CheckRecord.
HXK_ReturnStatus DoAttachPort(QuillanSwitch* sw, uint32_t kind, uint32_t portID, void* info, void* out) {
  int isUplink = 0;
  HXK_ReturnStatus st = hxk_PortIsUplink(portID, &isUplink);
  if (st != HXK_OK) return st;
  if (kind == QUILLAN_PORT_GENERIC && isUplink) return HXK_BAD_PARAM;
  bool uplink = kind == QUILLAN_PORT_UPLINK;

  hxk_SpinlockLock(sw->lock);
  if (sw->state.load() != SW_ACTIVE || sw->numFastpaths == 0) {
    hxk_SpinlockUnlock(sw->lock);
    return HXK_NOT_READY;
  }
  if (sw->numAttachedPorts >= sw->maxPorts || (uplink && sw->freeUplinkSlots == 0)) {
    hxk_SpinlockUnlock(sw->lock);
    return HXK_LIMIT_EXCEEDED;
  }
  // Reserved early under the lock; the failure path at the end also returns it, since refuse no
  // longer applies there.
  if (uplink) --sw->freeUplinkSlots;
  // every refusal from here gives the uplink slot back
  auto refuse = [sw, uplink](HXK_ReturnStatus st) {
    if (uplink) ++sw->freeUplinkSlots;
    hxk_SpinlockUnlock(sw->lock);
    return st;
  };
  uint32_t swID = 0, slot = 0;
  // An id that already maps to this switch keeps its slot; otherwise the lowest free slot is
  // chosen.
  if (Quillan_SwitchPortID2FCID(portID, &swID, &slot) != HXK_OK || swID != sw->swID) {
    int free = -1;
    for (uint32_t s = 0; s < QUILLAN_MAX_PORTS; ++s)
      if (!TestBit(sw->portSlotMask, s)) {
        free = static_cast<int>(s);
        break;
      }
    if (free < 0) {
      return refuse(HXK_BAD_PARAM);
    }
    hxk_SpinlockWriteLock(gMapLock);
    // Looked up again because the read lock was released after the first search, and another
    // switch may have claimed the id meanwhile.
    MapEntry* e = Lookup(portID);
    if (e == nullptr) {
      if (gMap->freeHead == kNone) {
        hxk_SpinlockWriteUnlock(gMapLock);
        return refuse(HXK_BAD_PARAM);
      }
      uint16_t i = gMap->freeHead;
      gMap->freeHead = gMap->entries[i].next;
      uint32_t b = Bucket(portID);
      // The new entry takes the old chain head as its next, so it must be written before the
      // bucket points to it.
      gMap->entries[i] = MapEntry{portID, static_cast<uint8_t>(sw->swID), static_cast<uint8_t>(free),
                                  gMap->buckets[b]};
      gMap->buckets[b] = i;
      slot = static_cast<uint32_t>(free);
      // Slot bit and map entry are set together and outlive a failed attach, so a retry with the
      // same id comes back to this slot.
      SetBit(sw->portSlotMask, slot);
      sw->ports[slot].portID = portID;
    } else if (e->swID != sw->swID) {
      // the id is still held by another switch's slot
      hxk_SpinlockWriteUnlock(gMapLock);
      return refuse(HXK_EALREADY);
    } else {
      slot = e->slot;
    }
    hxk_SpinlockWriteUnlock(gMapLock);
  }
  QuillanPort* port = &sw->ports[slot];
  if (port->state != PORT_FREE) return refuse(HXK_EALREADY);
  // Carried over the rebuild, so the slot's generation doesn't restart with each new port.
  uint64_t gen = port->gen;
  port->~QuillanPort();
  // The memset would leave members with constructors in a bad state, so the object is destroyed
  // before it and constructed again after. Everything the port needs, its id included, has to be
  // set anew.
  std::memset(static_cast<void*>(port), 0, sizeof *port);
  new (port) QuillanPort();
  port->gen = gen;
  port->state = PORT_ATTACHING;
  port->portID = portID;
  port->index = static_cast<uint8_t>(slot);
  port->kind = kind;
  port->sw = sw;
  port->magic = QUILLAN_PORT_MAGIC;
  // The table belongs to the switch and is reused with the slot, so a previous port's entries are
  // wiped.
  port->txUplinks = sw->portTxUplinks[slot];
  std::memset(port->txUplinks, 0, 64);
  if (uplink) port->flags |= QUILLAN_PF_OVERLAY;
  ++sw->numAttachedPorts;
  ClearPortStatsEverywhere(sw, slot);
  uint32_t assoc = 0;
  st = hxk_PortGetNumAssociatingPorts(portID, &assoc);
  if (st == HXK_OK) {
    port->flags |= QUILLAN_PF_ASSOC;
  } else if (st != HXK_NOT_READY && st != HXK_NOT_SUPPORTED) {
    QLOG("Failed to get associating port number for port %u with status %x\n", portID, st);
  }
  // The association query only sets a flag; its failure must not fail the attach.
  st = HXK_OK;
  hxk_SpinlockUnlock(sw->lock);

  QuillanPortCreateParams params{info, out, port};
  bool vnic = kind == QUILLAN_PORT_VNIC;
  if (uplink) {
    port->readerOps = &rte_port_uplink_reader_ops;
    port->writerOps = &rte_port_uplink_writer_ops;
  } else {
    port->readerOps = vnic ? &rte_port_vnic_reader_ops : &rte_port_generic_reader_ops;
    port->writerOps = vnic ? &rte_port_vnic_writer_ops : &rte_port_generic_writer_ops;
  }
  if (kind == QUILLAN_PORT_GENERIC) port->clientID = static_cast<QuillanGenericAttach*>(info)->clientID;
  port->reader = port->readerOps->f_create(&params, sw->swID, -1);
  // The writer is created only after a reader exists, so the cleanup below has at most the reader
  // to free.
  port->writer = port->reader ? port->writerOps->f_create(&params, sw->swID, -1) : nullptr;
  if (port->reader == nullptr || port->writer == nullptr) {
    if (port->reader) port->readerOps->f_free(port->reader);
    port->reader = nullptr;
    st = HXK_FAILURE;
  } else {
    // Filled before the last steps can fail, so the caller may use it only when the attach returns
    // success.
    auto* o = static_cast<QuillanAttachOut*>(out);
    o->port = port;
    o->slot = slot;
    if (!uplink) o->zero = 0;
    // vNIC and uplink frames go through their driver's functions, not rings
    bool rings = kind == QUILLAN_PORT_GENERIC;
    // The host receives what the switch writes, so its Rx ring comes from the writer and its Tx
    // ring from the reader.
    o->hostRxRing = rings ? rte_port_generic_get_rx_ring(port->writer) : nullptr;
    o->hostTxRing = rings ? rte_port_generic_get_tx_ring(port->reader) : nullptr;
    st = Quillan_SlowpathAttachPort(port);
    if (st != HXK_OK) {
      QLOG("Unable to enable QUILLAN slowpath for port %#x.\n", portID);
      port->readerOps->f_free(port->reader);
      port->writerOps->f_free(port->writer);
      port->reader = port->writer = nullptr;
    }
  }
  if (st == HXK_OK && uplink) {
    (void)Quillan_LBAttachUplink(port);  // most uplinks have no device node
  } else if (st == HXK_OK && (st = Quillan_LBAttachVNIC(port)) != HXK_OK) {
    Quillan_SlowpathDetachPort(port);
    port->readerOps->f_free(port->reader);
    port->writerOps->f_free(port->writer);
    port->reader = port->writer = nullptr;
  }
  hxk_SpinlockLock(sw->lock);
  if (st == HXK_OK) {
    port->state = PORT_ATTACHED;
    // Listed only after success, so a failed uplink needs no removal from the list.
    if (uplink) sw->uplinkIdx[sw->numUplinks++] = port->index;
  } else {
    port->state = PORT_FREE;
    --sw->numAttachedPorts;
    if (uplink) ++sw->freeUplinkSlots;
  }
  hxk_SpinlockUnlock(sw->lock);
  return st;
}

// The optional input selects the counters by its second 32-bit word: 1 for fast path only, 2 for
// slow path only, any other value or no input for the sum. On entry *outLen is the room in out, on
// return the size written.
HXK_ReturnStatus QueryStats(QuillanPort* port, void* data, uint32_t dataLen, void* out, uint32_t* outLen) {
  if (out == nullptr || outLen == nullptr || *outLen < sizeof(QuillanPortStats) || (data && dataLen < 8))
    return HXK_BAD_PARAM;
  uint32_t which = 0;
  if (data) std::memcpy(&which, static_cast<uint8_t*>(data) + 4, 4);
  QuillanSwitch* sw = port->sw;
  QuillanPortStats fast{}, slow{};
  // Quillan_DisablePort moves live counts into the saved ones under this lock, so a query sees
  // each count once, on one side or the other.
  hxk_SpinlockLock(sw->lock);
  Quillan_GetAllFastAndSlowpathPortStats(sw, port->index, &fast, &slow);
  Quillan_AddTwoPortStats(&fast, &port->savedFast);
  Quillan_AddTwoPortStats(&slow, &port->savedSlow);
  hxk_SpinlockUnlock(sw->lock);
  QuillanPortStats r{};
  if (which != 2) Quillan_AddTwoPortStats(&r, &fast);
  if (which != 1) Quillan_AddTwoPortStats(&r, &slow);
  std::memcpy(out, &r, sizeof r);
  *outLen = sizeof r;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus Quillan_PortMapInit() {
  gMapSeed = hxk_Rand(0x5eed);
  HXK_ReturnStatus st = Quillan_CreateLock("QuillanPortMapLock", 4120, HXK_SPINLOCK_RW, &gMapLock);
  if (st != HXK_OK) {
    QLOG("Fail to create portmap lock, status: %x\n", st);
    return st;
  }
  gMap = static_cast<PortMap*>(Quillan_HeapAlign(sizeof(PortMap), 64));
  if (gMap == nullptr) {
    // Undoes the lock creation, so a failed init leaves nothing behind.
    Quillan_DestroyLock(&gMapLock);
    return HXK_NO_MEMORY;
  }
  for (auto& b : gMap->buckets) b = kNone;
  // The free list hands out 511, 510, ... 0.
  gMap->freeHead = kNone;
  for (uint32_t i = 0; i < kMapSize; ++i) {
    gMap->entries[i] = MapEntry{0, 0, 0, gMap->freeHead};
    gMap->freeHead = static_cast<uint16_t>(i);
  }
  return HXK_OK;
}

// Frees the map without taking its lock, so no other thread may still be using it.
void Quillan_PortMapCleanup() {
  Quillan_HeapFree(gMap);
  gMap = nullptr;
  Quillan_DestroyLock(&gMapLock);
}

HXK_ReturnStatus Quillan_SwitchPortID2FCID(uint32_t portID, uint32_t* swID, uint32_t* slot) {
  if (gMap == nullptr) return HXK_NOT_FOUND;
  hxk_SpinlockReadLock(gMapLock);
  MapEntry* e = Lookup(portID);
  // Copied while the read lock is held, because the entry can be recycled afterwards; the return
  // below only tests the pointer for null.
  if (e) {
    *swID = e->swID;
    *slot = e->slot;
  }
  hxk_SpinlockReadUnlock(gMapLock);
  return e ? HXK_OK : HXK_NOT_FOUND;
}

// Called with the switch lock held. It does nothing for a slot that holds no id, so a second call
// is harmless.
void QuillanFreeFCPortID(QuillanSwitch* sw, uint32_t slot) {
  QuillanPort* port = &sw->ports[slot];
  if (!TestBit(sw->portSlotMask, slot) || port->portID == 0) return;
  hxk_SpinlockWriteLock(gMapLock);
  uint32_t b = Bucket(port->portID);
  // Walks the links rather than the entries, so removing the chain head and removing a later entry
  // are the same step.
  for (uint16_t* link = &gMap->buckets[b]; *link != kNone; link = &gMap->entries[*link].next) {
    MapEntry& e = gMap->entries[*link];
    if (e.portID != port->portID) continue;
    uint16_t i = *link;
    *link = e.next;
    // The index is saved and the chain relinked before this overwrites next with the free list.
    // The loop must stop here, as the entry no longer leads along its chain.
    e = MapEntry{0, 0, 0, gMap->freeHead};
    gMap->freeHead = i;
    break;
  }
  hxk_SpinlockWriteUnlock(gMapLock);
  ClearBit(sw->portSlotMask, slot);
  port->portID = 0;
}

// Reads the struct as an array of 64-bit counters, so each field in it has to be one.
void Quillan_AddTwoPortStats(QuillanPortStats* a, const QuillanPortStats* b) {
  auto* x = reinterpret_cast<uint64_t*>(a);
  auto* y = reinterpret_cast<const uint64_t*>(b);
  for (size_t i = 0; i < sizeof(QuillanPortStats) / 8; ++i) x[i] += y[i];
}

// Adds to what the caller passes in, so totals start from zeroed structs. Either output may be
// null to skip that path.
void Quillan_GetAllFastAndSlowpathPortStats(QuillanSwitch* sw, uint32_t slot, QuillanPortStats* fast,
                                            QuillanPortStats* slow) {
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n) {
    QuillanFastpath* fp = sw->fastpaths[n];
    if (!(sw->fastpathMask & (1ull << n)) || fp == nullptr) continue;
    if (fast) Quillan_AddTwoPortStats(fast, &fp->stats[slot]);
    if (slow && fp->sp) Quillan_AddTwoPortStats(slow, &fp->sp->stats[slot]);
  }
}

HXK_ReturnStatus Quillan_AttachPort(QuillanSwitch* sw, uint32_t kind, void* info, void* out) {
  if (sw == nullptr || info == nullptr || out == nullptr) return HXK_BAD_PARAM;
  if (kind != QUILLAN_PORT_GENERIC && kind != QUILLAN_PORT_VNIC && kind != QUILLAN_PORT_UPLINK)
    return HXK_NOT_SUPPORTED;
  uint32_t portID = 0;
  if (!CheckRecord(kind, static_cast<const uint8_t*>(info), &portID)) return HXK_BAD_PARAM;
  return DoAttachPort(sw, kind, portID, info, out);
}

// Needs an attached port and at least one fastpath. The state changes before the port reaches any
// fastpath, so a second call made meanwhile gets HXK_EALREADY.
HXK_ReturnStatus Quillan_EnablePort(QuillanPort* port) {
  if (port == nullptr || port->magic != QUILLAN_PORT_MAGIC) return HXK_BAD_PARAM;
  QuillanSwitch* sw = port->sw;
  hxk_SpinlockLock(sw->lock);
  if (port->state == PORT_ENABLED) {
    hxk_SpinlockUnlock(sw->lock);
    return HXK_EALREADY;
  }
  if (port->state != PORT_ATTACHED || sw->numFastpaths == 0) {
    hxk_SpinlockUnlock(sw->lock);
    return HXK_NOT_READY;
  }
  // The test keeps the count equal to the number of bits set.
  if (!TestBit(sw->activePortMask, port->index)) {
    SetBit(sw->activePortMask, port->index);
    ++sw->numActivePorts;
  }
  port->state = PORT_ENABLED;
  hxk_SpinlockUnlock(sw->lock);

  Quillan_FastpathWriteLock();
  {
    // Selects the reader and writer variants. For a vNIC blocking wins over the histogram variant;
    // a generic port has no histogram variant and an uplink no blocking one.
    bool block = port->flags & QUILLAN_PF_BLOCKING;
    bool ns = port->nsHisto != nullptr;
    if (port->kind == QUILLAN_PORT_UPLINK) {
      port->readerOps = ns ? &rte_port_uplink_reader_ops_ns : &rte_port_uplink_reader_ops;
      port->writerOps = ns ? &rte_port_uplink_writer_ops_ns : &rte_port_uplink_writer_ops;
    } else if (port->kind == QUILLAN_PORT_VNIC && ns && !block) {
      port->readerOps = &rte_port_vnic_reader_ops_ns;
      port->writerOps = &rte_port_vnic_writer_ops_ns;
    } else if (port->kind == QUILLAN_PORT_VNIC) {
      port->readerOps = block ? &rte_port_vnic_reader_ops_block : &rte_port_vnic_reader_ops;
      port->writerOps = block ? &rte_port_vnic_writer_ops_block : &rte_port_vnic_writer_ops;
    } else {
      port->readerOps = block ? &rte_port_generic_reader_ops_block : &rte_port_generic_reader_ops;
      port->writerOps = block ? &rte_port_generic_writer_ops_block : &rte_port_generic_writer_ops;
    }
  }
  Quillan_InitFastpathPort(sw, port->index, port->reader, port->writer, port->readerOps, port->writerOps);
  // Placed only after the fastpath slot has been initialised, and under the same write lock, so no
  // lcore polls a port without its reader and writer.
  Quillan_PlacePortOnFastpaths(sw, port);
  Quillan_FastpathWriteUnlock();

  // Failures here don't fail the enable, and only the first queue's lcore decides where the frames
  // go.
  if (Quillan_TesQPortEnable(sw, port->index) == HXK_OK && port->kind == QUILLAN_PORT_VNIC) {
    // frames to the port's MACs go to the queues of the lcore that reads it
    rte_port_qlm m{};
    port->readerOps->f_qlm_get(port->reader, &m);
    if (m.n > 0 && m.lcore[0] < QUILLAN_MAX_FASTPATHS) (void)Quillan_TesQPortMigrate(sw, port->index, m.lcore[0], true);
  }

  hxk_SpinlockLock(sw->lock);
  Quillan_BumpGen(sw, port->index, true);
  hxk_SpinlockUnlock(sw->lock);
  // the overlay answers with the port's encapsulation filter setting
  (void)hxk_NetEventPortEventPost(port->portID, HXK_PORT_EVENT_FILL_VXLAN_FILTER, nullptr);
  return HXK_OK;
}

// Returns an enabled port to attached. The order matters: take it off the fastpaths, wait until no
// lcore can still use it, then clean up and collect its counters.
HXK_ReturnStatus Quillan_DisablePort(QuillanPort* port) {
  if (port == nullptr || port->magic != QUILLAN_PORT_MAGIC) return HXK_BAD_PARAM;
  QuillanSwitch* sw = port->sw;
  hxk_SpinlockLock(sw->lock);
  if (port->state != PORT_ENABLED) {
    hxk_SpinlockUnlock(sw->lock);
    return HXK_EALREADY;
  }
  port->flags &= static_cast<uint8_t>(~QUILLAN_PF_SPOOFGUARD);
  port->state = PORT_ATTACHED;
  hxk_SpinlockUnlock(sw->lock);

  Quillan_FastpathWriteLock();
  Quillan_RemovePortFromFastpath(port);
  Quillan_CleanupFastpathPortPhase1(port);
  Quillan_FastpathWriteUnlock();
  // The write lock is released for the wait, and phase two runs only once lcores that might have
  // seen the port before phase one have moved on.
  Quillan_WaitForGracePeriod(sw);
  Quillan_FastpathWriteLock();
  Quillan_CleanupFastpathPortPhase2(port);
  Quillan_FastpathWriteUnlock();
  (void)Quillan_TesQPortDisable(sw, port->index);

  hxk_SpinlockLock(sw->lock);
  QuillanPortStats fast{}, slow{};
  Quillan_GetAllFastAndSlowpathPortStats(sw, port->index, &fast, &slow);
  // Saved and live counts change under one lock: with 5 saved and 10 live, 15 are saved and the
  // live ones become 0, so a query gives 15 before and after.
  Quillan_AddTwoPortStats(&port->savedFast, &fast);
  Quillan_AddTwoPortStats(&port->savedSlow, &slow);
  ClearPortStatsEverywhere(sw, port->index);
  if (TestBit(sw->activePortMask, port->index)) {
    ClearBit(sw->activePortMask, port->index);
    --sw->numActivePorts;
  }
  Quillan_BumpGen(sw, port->index, false);
  // Comes after the grace period and the final count; a variant without a reset function is
  // skipped.
  if (port->readerOps->f_reset) port->readerOps->f_reset(port->reader);
  if (port->writerOps->f_reset) port->writerOps->f_reset(port->writer);
  hxk_SpinlockUnlock(sw->lock);
  return HXK_OK;
}

// Accepts only an attached port, so an enabled one has to be disabled first. That also means the
// lcores have let go of the reader and writer freed here.
HXK_ReturnStatus Quillan_DetachPort(QuillanPort* port) {
  if (port == nullptr || port->magic != QUILLAN_PORT_MAGIC) return HXK_BAD_PARAM;
  QuillanSwitch* sw = port->sw;
  hxk_SpinlockLock(sw->lock);
  if (port->state != PORT_ATTACHED) {
    hxk_SpinlockUnlock(sw->lock);
    return HXK_NOT_READY;
  }
  port->state = PORT_DETACHING;
  port->untaggedVlan = 0;
  // the switch-wide counts would otherwise keep a departed port's settings
  if (port->hasVni) {
    // An uplink keeps the overlay flag, which it has from attach and not from a VNI.
    if (port->kind != QUILLAN_PORT_UPLINK) port->flags &= static_cast<uint8_t>(~QUILLAN_PF_OVERLAY);
    port->vni = 0;
    port->hasVni = 0;
    --sw->numVniPorts;
  }
  if (port->kind != QUILLAN_PORT_UPLINK && (port->flags & 0x8u)) --sw->numIpfixPorts;
  Quillan_PortSettingsRelease(port);
  auto* blk = static_cast<QuillanNsHisto*>(port->nsHisto);
  Quillan_NsDestroyHisto(&blk);
  port->nsHisto = nullptr;
  port->flags &= static_cast<uint8_t>(~QUILLAN_PF_NS);
  port->readerOps->f_free(port->reader);
  port->writerOps->f_free(port->writer);
  port->reader = port->writer = nullptr;
  if (port->kind == QUILLAN_PORT_UPLINK) {
    RemoveUplinkIdx(sw, port->index);
    ++sw->freeUplinkSlots;
  }
  Quillan_BumpGen(sw, port->index, true);
  --sw->numAttachedPorts;
  port->state = PORT_FREE;
  // The slot's memory stays in the switch, so a later call with the old pointer still reads it,
  // finds the changed magic and gets HXK_BAD_PARAM. The next attach writes the valid magic again.
  port->magic = QUILLAN_PORT_MAGIC_GONE;
  hxk_SpinlockUnlock(sw->lock);
  Quillan_SlowpathDetachPort(port);
  if (port->kind == QUILLAN_PORT_UPLINK) {
    Quillan_DelDevAffinityOfUplink(port->portID);
    Quillan_LBDetachUplink(port);
  }
  else
    (void)Quillan_LBDetachVNIC(port);
  return HXK_OK;
}

// Passthrough records are checked here before their handlers see them, whereas QueryStats checks
// its own buffers.
HXK_ReturnStatus Quillan_CommandPort(QuillanPort* port, uint32_t cmd, uint32_t dir, void* data, uint32_t dataLen,
                                     void* out, uint32_t* outLen) {
  if (port == nullptr || port->magic != QUILLAN_PORT_MAGIC || dir > 1) return HXK_BAD_PARAM;
  switch (cmd) {
    case QUILLAN_PORT_CMD_QUERY_STATS:
      return QueryStats(port, data, dataLen, out, outLen);
    case QUILLAN_SW_CMD_PASSTHRU_SET:
      if (!Quillan_PassthruRecordOK(data, dataLen)) return HXK_BAD_PARAM;
      return Quillan_PortPassthruSet(port, data, dataLen, out, outLen);
    case QUILLAN_SW_CMD_PASSTHRU_GET:
      if (!Quillan_PassthruRecordOK(data, dataLen)) return HXK_BAD_PARAM;
      return Quillan_PortPassthruGet(port, data, dataLen);
    default:
      return HXK_NOT_SUPPORTED;
  }
}

// A port leaving the portset gives its slot's id back, once the slot is free.
void QuillanPortEventCB(hxk_PortID portID, uint64_t msg, const void*, void*) {
  if (msg != 2) return;
  uint32_t swID = 0, slot = 0;
  if (Quillan_SwitchPortID2FCID(portID, &swID, &slot) != HXK_OK) {
    QLOG("Port: %#x not attched to QUILLAN switch\n", portID);
    return;
  }
  QuillanSwitch* sw = nullptr;
  // The reference keeps the switch alive between the lookup and the lock; it is given back below,
  // under that lock.
  if (Quillan_FindByIDAndRefSW(swID, &sw) != HXK_OK) return;
  hxk_SpinlockLock(sw->lock);
  // Checked again under the lock, because the slot may have changed hands since the lookup. A port
  // that is still attached keeps its id.
  if (sw->ports[slot].state == PORT_FREE && sw->ports[slot].portID == portID) QuillanFreeFCPortID(sw, slot);
  --sw->refCount;
  hxk_SpinlockUnlock(sw->lock);
}

}  // namespace ozn::quillan
