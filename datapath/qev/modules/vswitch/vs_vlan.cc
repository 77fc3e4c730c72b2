// VLAN processing: the ports' VLAN policies, the tagging elements on their
// chains, the VLAN check of the forwarding path and the switch's VLAN group.
#include <cstdio>

#include "ozn_vlan_nested.h"
#include "vswitch_int.h"

// Keeps a port's VLAN policy and applies it to frames by way of elements on the port's input and
// output chains. Policy updates fill a VLANTrunkPolicy; activation then counts its VIDs into the
// switch's VLAN group, and enabling the port inserts the elements that set or clear the switch's
// VID and priority. The forwarding check reads the same policy, walking a range list that readers
// follow without a lock while writers unlink and free entries through RCU. Deactivation must see
// the same policy that activation saw, or the group's reference counts no longer balance.
hxk_LogHandle vlanLog;
uint16_t vlanRangeRcuCallID = OZN_RCU_CALL_NONE;

namespace {

// A single bit, bit 50, passed as the event argument when a port's VLAN settings are announced on
// the portset.
constexpr uint64_t kVlanPortMessage = 0x4000000000000ull;

// RCU hands back the address of the rcu member, so its offset is subtracted to reach the start of
// the allocation.
void FreeRangeRCU(hxk_uint64* rcu) {
  VSFree(reinterpret_cast<uint8_t*>(rcu) - offsetof(VLANRange, rcu));
}

// A reader may still stand on an unlinked range, so the memory is kept until a grace period has
// passed. With no callback registered, before VLAN_Init or after VLAN_Cleanup, the range is freed
// at once.
void FreeRange(VLANRange* r) {
  if (vlanRangeRcuCallID != OZN_RCU_CALL_NONE) OZN_RCUCallAfterGracePeriod(vlanRangeRcuCallID, &r->rcu);
  else VSFree(r);
}

VLANRange* First(const VLANTrunkPolicy* tp) { return tp->vidRanges.next.load(std::memory_order_acquire); }
// The list is a ring closed by the head inside the policy, so reaching the head ends a walk. A
// null pointer also counts as the end, which makes a zero-filled policy read as empty.
bool End(const VLANTrunkPolicy* tp, const VLANRange* r) { return r == &tp->vidRanges || r == nullptr; }

// The new range gets its own links first and is published last with a release store, so a reader
// that finds it also finds its next pointer and VIDs set. Writers take no lock here and must be
// kept apart by the caller.
void LinkFront(VLANTrunkPolicy* tp, VLANRange* r) {
  VLANRange* s = &tp->vidRanges;
  VLANRange* first = s->next.load(std::memory_order_relaxed);
  r->next.store(first, std::memory_order_relaxed);
  r->prev = s;
  first->prev = r;
  s->next.store(r, std::memory_order_release);
}

// The removed range keeps its next pointer, so a reader already on it can still walk on to the
// rest of the list. Readers do not use prev, which therefore needs no atomic store.
void Unlink(VLANRange* r) {
  VLANRange* next = r->next.load(std::memory_order_relaxed);
  r->prev->next.store(next, std::memory_order_release);
  next->prev = r->prev;
}

VSwitch* SwitchOf(hxk_Portset* ps) { return static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps)); }

// Op is 1 for an added VID and 0 for a removed one. The fields from offset 40 take 4 + 2 + 128 =
// 134 bytes, which fits the 136 stored as the length; longer switch names are cut to 127
// characters and a terminator.
void PostGroupChange(hxk_Portset* ps, VSwitch* vs, uint32_t op, uint16_t vid) {
  uint8_t msg[256] = {};
  uint64_t len = 136;
  std::memcpy(msg + 32, &len, 8);
  std::memcpy(msg + 40, &op, 4);
  std::memcpy(msg + 44, &vid, 2);
  std::snprintf(reinterpret_cast<char*>(msg + 46), 128, "%s", vs->name);
  hxk_PortsetPostMessage(ps, 0, 0, msg);
}

// Several ports can use one VID, so the group counts references and sets the bitmap bit on the
// step from 0 to 1. The creation time is written once and survives the VID leaving and coming
// back, while the modification time moves on every call.
void GroupAdd(VSwitch* vs, uint16_t vid) {
  if (vid > 4095) return;
  VlanGroup& g = vs->vlanGroup;
  if (g.refs[vid]++ == 0) {
    hxk_VLANBitmapSet(&g.bitmap, vid);
    g.count++;
  }
  uint64_t now = VSNowMicros();
  g.times[vid].modificationTime = now;
  if (g.times[vid].creationTime == 0) g.times[vid].creationTime = now;
}

void GroupRemove(VSwitch* vs, uint16_t vid) {
  if (vid > 4095) return;
  VlanGroup& g = vs->vlanGroup;
  // A removal without a matching add stops here, so the count cannot wrap below zero.
  if (g.refs[vid] == 0) return;
  if (--g.refs[vid] == 0) {
    hxk_VLANBitmapClr(&g.bitmap, vid);
    g.count--;
  }
  if (g.times[vid].creationTime) g.times[vid].modificationTime = VSNowMicros();
}

// Overlapping ranges visit a shared VID once per range. Activation and deactivation both walk this
// way, so the counts match as long as the list is unchanged between them.
void ForRanges(VSwitch* vs, const VLANTrunkPolicy* tp, void (*fn)(VSwitch*, uint16_t)) {
  for (VLANRange* r = First(tp); !End(tp, r); r = r->next.load(std::memory_order_acquire))
    for (uint32_t v = r->minVID; v <= r->maxVID; ++v) fn(vs, static_cast<uint16_t>(v));
}

// Both chains share this callback, so the handle tells which slot to clear. A slot that holds
// another handle, or was already emptied by VLAN_DisablePort, is left alone.
void VLAN_VSIOChainRemoveCB(hxk_IOChainHandle self, hxk_PortID portID, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return;
  hxk_IOChainHandle expected = self;
  if (!port->vlanInIoc.compare_exchange_strong(expected, nullptr)) {
    // The failed exchange overwrote expected with the slot's value, so it has to be set again
    // before the second try.
    expected = self;
    port->vlanOutIoc.compare_exchange_strong(expected, nullptr);
  }
}

void VlanAction(hxk_Pkt* pkt, uint32_t kind, uint8_t prio, uint16_t vid) {
  // The VID is laid out low byte first: VID 0x123 with priority 5 gives the bytes 05 00 23 01.
  uint8_t data[4] = {prio, 0, static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8)};
  FC_AddFastPathAction(pkt, kind, data, 4, nullptr);
}

// Callers continue without moving the iterator, because removing the packet already leaves it at
// the next one; a further move would skip a frame.
void Drop(hxk_PktListIter* it, hxk_PktList* drops) {
  hxk_Pkt* p = nullptr;
  hxk_PktListIterRemovePkt(it, &p);
  hxk_PktListAppendPkt(drops, p);
}

void ReleaseDrops(hxk_IOChainHandle self, hxk_PktList* drops) {
  if (hxk_PktListIsEmpty(drops)) return;
  // The count must be read before the release, which empties the list.
  hxk_IOChainStatInc(self, HXK_IOCHAIN_STAT_DROPPED, hxk_PktListGetCount(drops));
  hxk_PktListReleaseAllPkts(drops);
}

// Gives frames from the port the switch's VID and priority. A frame that already has a tag keeps
// it as an inner tag where nesting is allowed; otherwise a nonzero guest VID gets the frame
// dropped. Dropped frames are gathered and released together after the walk.
HXK_ReturnStatus VLAN_InputProcessor(hxk_IOChainHandle self, hxk_PortID portID, hxk_PktList* list, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  const VLANTrunkPolicy& tp = port->vlanPolicy;
  hxk_PktList drops;
  hxk_PktListInit(&drops);
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    if (tp.flags & VS_VLAN_TP_FLAG_OVERWRITE_VID) {
      if (hxk_PktMustVlanTag(pkt)) {
        uint16_t guestVid = hxk_PktVlanIDGet(pkt);
        uint8_t guestPrio = hxk_PktPriorityGet(pkt);
        if (tp.flags & VS_VLAN_TP_FLAG_ALLOW_NESTEDTAG) {
          hxk_Pkt* out = nullptr;
          if (OZN_VLANPktInsertNestedTag(pkt, &out, guestVid, guestPrio) != HXK_OK) {
            Drop(&it, &drops);
            continue;
          }
          // The insertion may return a different packet, which must take the old one's place in
          // the list before the outer VID is set on it.
          if (out != pkt) hxk_PktListIterReplace(&it, out);
          pkt = out;
          hxk_PktPrioritySet(pkt, guestPrio);
        } else if (guestVid != 0) {
          if (hxk_PktCapIsEnabled()) hxk_PktCapPkt(pkt, HXK_PKTCAP_POINT_DROP, "VLAN_InputProcessor", VS_CAP_VLAN_DROP);
          FC_AddFastPathAction(pkt, FC_ACTION_DROP, nullptr, 0, nullptr);
          Drop(&it, &drops);
          continue;
        }
      }
      hxk_PktVlanIDSet(pkt, tp.defaultVID);
      VlanAction(pkt, FC_ACTION_VSWITCH_VLAN_INSERT, 0, tp.defaultVID);
    }
    if (tp.flags & VS_VLAN_TP_FLAG_OVERWRITE_PRIORITY) {
      hxk_PktPrioritySet(pkt, tp.priority);
      VlanAction(pkt, FC_ACTION_VSWITCH_PRIO_INSERT, tp.priority, 0);
    }
    hxk_PktListIterMove(&it);
  }
  ReleaseDrops(self, &drops);
  return HXK_OK;
}

// Undoes the switch's tagging before frames reach the port. With VID overwrite on, a frame without
// a VID is dropped unless it is a mirror copy; priority is then cleared whatever the flags say. A
// tag left in the frame bytes is stripped where nesting is in use and otherwise costs the frame.
HXK_ReturnStatus VLAN_OutputProcessor(hxk_IOChainHandle self, hxk_PortID portID, hxk_PktList* list, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  const VLANTrunkPolicy& tp = port->vlanPolicy;
  hxk_PktList drops;
  hxk_PktListInit(&drops);
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    // Whether the frame is a mirror copy is asked only where it decides:
    // most frames carry their VLAN beside the bytes and no tag in them.
    if (tp.flags & VS_VLAN_TP_FLAG_OVERWRITE_VID) {
      if (hxk_PktMustVlanTag(pkt)) {
        hxk_PktVlanIDClear(pkt);
        FC_AddFastPathAction(pkt, FC_ACTION_VSWITCH_VLAN_REMOVE, nullptr, 0, nullptr);
      } else if (!Mirror_PktIsMirrored(pkt)) {
        VLAN_LOG(2, "Failed to add VLAN ID in switch tagging mode defaultVID %d priority %d pkt VID %d\n",
                 tp.defaultVID, tp.priority, hxk_PktVlanIDGet(pkt));
        Drop(&it, &drops);
        continue;
      }
    }
    hxk_PktPriorityClear(pkt);
    FC_AddFastPathAction(pkt, FC_ACTION_VSWITCH_PRIO_REMOVE, nullptr, 0, nullptr);
    // The mapped length is tested first because the tag check has to look at the frame's bytes.
    if (hxk_PktFrameMappedLenGet(pkt) > 0 && OZN_VLANPktHasTag(pkt) && !Mirror_PktIsMirrored(pkt)) {
      if ((tp.flags & VS_VLAN_TP_FLAG_OVERWRITE_VID) && (tp.flags & VS_VLAN_TP_FLAG_ALLOW_NESTEDTAG)) {
        hxk_Pkt* out = nullptr;
        if (OZN_VLANPktStripNestedTag(pkt, &out) != HXK_OK) {
          Drop(&it, &drops);
          continue;
        }
        if (out != pkt) hxk_PktListIterReplace(&it, out);
      } else {
        Drop(&it, &drops);
        continue;
      }
    }
    hxk_PktListIterMove(&it);
  }
  ReleaseDrops(self, &drops);
  return HXK_OK;
}

void VLANFillPortFilter(hxk_SwitchPortID portID, void*, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return;
  const VLANTrunkPolicy& tp = port->vlanPolicy;
  // One VID cannot describe a private VLAN or a guest that tags its own frames, so those ports set
  // no VLAN receive filter here.
  if (tp.pvlanType != 0 || tp.defaultVID == VS_VLAN_GUEST) return;
  uint16_t vid = tp.defaultVID;
  hxk_PortRxFilter f{HXK_PORT_RX_FILTER_VLAN, &vid};
  hxk_PortSetRxFilter(portID, &f);
}

HXK_ReturnStatus InsertElement(VSwitchPortData* port, uint32_t chain, std::atomic<hxk_IOChainHandle>* slot) {
  // An occupied slot counts as success, so enabling a port again does not insert a second element.
  if (slot->load() != nullptr) return HXK_OK;
  hxk_IOChainInsertProps p{};
  p.moduleID = vswitchModID;
  p.portID = port->portID;
  p.name = chain == HXK_IOCHAIN_INPUT ? "vswith-vlan-in" : "vswith-vlan-out";
  p.chain = chain;
  p.flags = 11;
  p.rank = "PRE_FILTER";
  p.fn = chain == HXK_IOCHAIN_INPUT ? VLAN_InputProcessor : VLAN_OutputProcessor;
  p.preRemove = VLAN_VSIOChainRemoveCB;
  hxk_IOChainHandle h = nullptr;
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, &h);
  if (st == HXK_OK) slot->store(h);
  return st;
}

// A port whose flags cannot be read is taken as not being a virtual function.
bool IsVF(hxk_PortID portID) {
  uint32_t f = 0;
  return hxk_PortFlagsGet(portID, &f) == HXK_OK && (f & HXK_PORT_FLAG_SRIOV_VF);
}

}  // namespace

HXK_ReturnStatus VLAN_Init(const char* cls) {
  hxk_LogProps lp{};
  hxk_NameFormat(&lp.name, "VLAN.%s", cls);
  lp.moduleID = vswitchModID;
  lp.heapID = vswitchHeap;
  HXK_ReturnStatus st = hxk_LogRegister(&lp, &vlanLog);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "hxk_LogRegister failed: %s\n", hxk_StatusToString(st));
    vlanLog = nullptr;
    return st;
  }
  // If this registration fails, the log is taken down again, so a failed start leaves nothing
  // registered.
  if ((st = OZN_RCUDeferredCallRegister(vswitchModID, FreeRangeRCU, &vlanRangeRcuCallID)) != HXK_OK) {
    hxk_LogUnregister(vlanLog);
    vlanLog = nullptr;
    vlanRangeRcuCallID = OZN_RCU_CALL_NONE;
  }
  return st;
}

void VLAN_Cleanup() {
  if (vlanRangeRcuCallID != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(vlanRangeRcuCallID);
  vlanRangeRcuCallID = OZN_RCU_CALL_NONE;
  if (vlanLog) hxk_LogUnregister(vlanLog);
  vlanLog = nullptr;
}

// The range list starts as a ring of one, with the head pointing at itself. Because of these
// self-pointers a policy must not be copied or moved as plain bytes.
void VLAN_InitTP(VLANTrunkPolicy* tp) {
  tp->flags = VS_VLAN_TP_FLAG_FILTER_ON_VIDS;
  tp->defaultVID = tp->primaryVID = 0;
  tp->pvlanType = 0;
  tp->priority = 0;
  tp->vidRanges.next.store(&tp->vidRanges);
  tp->vidRanges.prev = &tp->vidRanges;
}

void VLAN_CleanupTP(VLANTrunkPolicy* tp) {
  if (tp->vidRanges.next.load() == nullptr) return;  // never initialised
  while (!End(tp, First(tp))) {
    VLANRange* r = First(tp);
    Unlink(r);
    FreeRange(r);
  }
}

// Both ends are inclusive and may be equal, so 5 to 5 admits one VID; 4094 is the highest
// accepted. Ranges go to the front and are neither sorted nor merged. The policy must have been
// through VLAN_InitTP, as linking follows the head's pointer.
HXK_ReturnStatus VLAN_AddFilterToPolicy(VLANTrunkPolicy* tp, uint16_t minVID, uint16_t maxVID) {
  auto* r = static_cast<VLANRange*>(VS_ALLOC(sizeof(VLANRange)));
  if (r == nullptr) return HXK_NO_MEMORY;
  if (minVID > maxVID || minVID > 4094 || maxVID > 4094) {
    VSFree(r);
    return HXK_BAD_PARAM;
  }
  r->minVID = minVID;
  r->maxVID = maxVID;
  LinkFront(tp, r);
  return HXK_OK;
}

// Index 0 is the range added last, since new ranges go to the front. An index past the end returns
// HXK_NOT_FOUND and changes nothing.
HXK_ReturnStatus VLAN_RemoveFilterFromPolicy(VLANTrunkPolicy* tp, uint32_t index) {
  VLANRange* r = First(tp);
  for (uint32_t i = 0; !End(tp, r) && i < index; ++i) r = r->next.load();
  if (End(tp, r)) return HXK_NOT_FOUND;
  Unlink(r);
  FreeRange(r);
  return HXK_OK;
}

// Turns a port's VLAN setting into one of three policies: guest tagging with ranges, private VLAN,
// or a single VID. The switch's group is not touched here, so an active policy has to be
// deactivated before the change and activated after it.
HXK_ReturnStatus VLAN_UpdateMARROWPort(VSwitchPortData* port, const VSPortVlanPolicy* value, uint32_t len) {
  VLANTrunkPolicy* tp = &port->vlanPolicy;
  // Each branch below rewrites the flags as a whole, so the nested tag permission is saved and
  // merged back in.
  const uint32_t nested = tp->flags & VS_VLAN_TP_FLAG_ALLOW_NESTEDTAG;
  if (len < 8) return HXK_BAD_PARAM;
  if (value->numRanges > 0) {
    // Ranges are accepted with guest tagging alone, and the length must match exactly: two ranges
    // need 8 + 4 * 2 = 16 bytes.
    if (!(value->flags & VSPORT_VLAN_GUEST_TAGGING) || len != 8u + 4u * value->numRanges) return HXK_BAD_PARAM;
  } else if (len != 8) {
    return HXK_BAD_PARAM;
  }
  if (value->flags & VSPORT_VLAN_GUEST_TAGGING) {
    // The new ranges are made aside and swapped in whole; readers on the
    // frame path see the old list or the new one.
    VLANTrunkPolicy fresh;
    VLAN_InitTP(&fresh);
    for (uint16_t i = 0; i < value->numRanges; ++i) {
      HXK_ReturnStatus st = VLAN_AddFilterToPolicy(&fresh, value->vidRanges[i].minVID, value->vidRanges[i].maxVID);
      if (st != HXK_OK) {
        while (!End(&fresh, First(&fresh))) {
          VLANRange* r = First(&fresh);
          Unlink(r);
          // No reader has seen the unpublished list, so its ranges can be freed without waiting
          // for a grace period.
          VSFree(r);
        }
        return st;
      }
    }
    VLANRange* oldFirst = First(tp);
    VLANRange* oldLast = tp->vidRanges.prev;
    VLANRange* newFirst = First(&fresh);
    VLANRange* newLast = fresh.vidRanges.prev;
    if (End(&fresh, newFirst)) {
      tp->vidRanges.next.store(&tp->vidRanges, std::memory_order_release);
      tp->vidRanges.prev = &tp->vidRanges;
    } else {
      // The last new range must lead back to the port's own head before the list is published.
      // Otherwise a reader would run on to the head of the local policy, which it does not
      // recognise as the end.
      newLast->next.store(&tp->vidRanges, std::memory_order_relaxed);
      newFirst->prev = &tp->vidRanges;
      tp->vidRanges.prev = newLast;
      tp->vidRanges.next.store(newFirst, std::memory_order_release);
    }
    if (oldFirst != &tp->vidRanges) {
      // The old chain still ends at the port's head, so readers inside it finish normally. The
      // next pointer and the end test are taken before FreeRange, which may release the range at
      // once.
      for (VLANRange* r = oldFirst;;) {
        VLANRange* next = r->next.load();
        bool last = r == oldLast;
        FreeRange(r);
        if (last) break;
        r = next;
      }
    }
    tp->defaultVID = VS_VLAN_GUEST;
    tp->primaryVID = 0;
    tp->pvlanType = 0;
    tp->flags = 0x13 | nested;
    return HXK_OK;
  }
  if (value->vlanID > 4094) {
    uint16_t vid = value->vlanID;
    hxk_Portset* ps = port->vswitch ? port->vswitch->ps : nullptr;
    if (ps) hxk_NetEventPortsetEventPost(ps, "vswitch.vlan.invalidid", &vid);
    return HXK_BAD_PARAM;
  }
  uint16_t primary = 0;
  // The lookup returns the private VLAN type, with 0 for none, and fills in the primary VID. A
  // port without a switch gets 0, so asking for a private VLAN there fails.
  const uint32_t pvlan =
      port->vswitch ? PVLAN_PortsetLookupVID(port->vswitch->ps, value->vlanID, &primary) : 0;
  if (value->flags & VSPORT_VLAN_PVLAN_ENABLED) {
    if (pvlan == 0) return HXK_FAILURE;
    tp->defaultVID = value->vlanID;
    tp->primaryVID = primary;
    tp->pvlanType = pvlan;
    tp->flags = 0x14u | nested;
    VLAN_CleanupTP(tp);
    return HXK_OK;
  }
  // A VID that belongs to a private VLAN cannot also be used as a plain one.
  if (pvlan != 0) return HXK_FAILURE;
  tp->defaultVID = value->vlanID;
  tp->primaryVID = 0;
  tp->pvlanType = 0;
  // VID 0 leaves out bit 0x04, which a nonzero VID sets.
  tp->flags = (value->vlanID ? 0x14u : 0x10u) | nested;
  uint16_t vid = value->vlanID;
  hxk_NetEventPortEventPost(port->portID, "port.vlanid.change", &vid);
  VLAN_CleanupTP(tp);
  return HXK_OK;
}

// Takes one reference on the VID for a user other than a port policy; VLAN_VSwitchDeactivateFilter
// gives it back. The message is posted on every call, even if the VID was already in the group.
void VLAN_VSwitchActivateFilter(hxk_Portset* ps, uint16_t vid) {
  VSwitch* vs = SwitchOf(ps);
  GroupAdd(vs, vid);
  PostGroupChange(ps, vs, 1, vid);
}

void VLAN_VSwitchDeactivateFilter(hxk_Portset* ps, uint16_t vid) {
  VSwitch* vs = SwitchOf(ps);
  GroupRemove(vs, vid);
  PostGroupChange(ps, vs, 0, vid);
}

// Counts the policy's VIDs into the switch's group. A VID that is both the default and inside a
// range gets two references: an unfiltered port with default VID 10 adds 2 to refs[10]. Group
// messages are posted here for the default VID, not for the VIDs of the ranges.
HXK_ReturnStatus VLAN_ActivateTP(VSwitchPortData* port, hxk_Portset* ps, bool skipTeamCheck) {
  VLANTrunkPolicy* tp = &port->vlanPolicy;
  VSwitch* vs = SwitchOf(ps);
  // A policy that does not filter gets a range over 1 to 4094, so the group shows every VID the
  // port may use. It sits at the front, where VLAN_DeactivateTP expects it.
  if (!(tp->flags & VS_VLAN_TP_FLAG_FILTER_ON_VIDS)) VLAN_AddFilterToPolicy(tp, 1, 4094);
  if (tp->pvlanType != 0) {
    if (HXK_ReturnStatus st = PVLAN_PolicyEnable(tp, ps); st != HXK_OK) {
      VLAN_LOG(2, "failed to enable PVLAN\n");
      return st;
    }
  } else if (tp->defaultVID <= 4094) {
    GroupAdd(vs, tp->defaultVID);
    PostGroupChange(ps, vs, 1, tp->defaultVID);
  } else if (tp->defaultVID > VS_VLAN_GUEST) {
    VLAN_LOG(2, "Invalid Vlan ID %d on %s\n", tp->defaultVID, vs->name);
    uint16_t vid = tp->defaultVID;
    hxk_NetEventPortsetEventPost(ps, "vswitch.vlan.invalidid", &vid);
  }
  ForRanges(vs, tp, GroupAdd);
  if (!skipTeamCheck) TeamVS_CheckPolicies(ps, vs);
  return HXK_OK;
}

// Gives back the references taken by VLAN_ActivateTP. The flags, default VID and ranges must be
// the ones it worked with.
void VLAN_DeactivateTP(VSwitchPortData* port, hxk_Portset* ps) {
  VLANTrunkPolicy* tp = &port->vlanPolicy;
  VSwitch* vs = SwitchOf(ps);
  if (tp->pvlanType != 0) {
    PVLAN_PolicyDisable(tp, ps);
  } else if (tp->defaultVID <= 4094) {
    GroupRemove(vs, tp->defaultVID);
    PostGroupChange(ps, vs, 0, tp->defaultVID);
  }
  ForRanges(vs, tp, GroupRemove);
  // The added range goes last, after its references were returned above. Index 0 is right as long
  // as no range was put in front of it since activation.
  if (!(tp->flags & VS_VLAN_TP_FLAG_FILTER_ON_VIDS)) VLAN_RemoveFilterFromPolicy(tp, 0);
}

HXK_ReturnStatus VLAN_EnablePort(hxk_Portset* ps, VSwitchPortData* port) {
  (void)ps;
  HXK_ReturnStatus st = hxk_NetEventPortEventSubscribe(port->portID, HXK_PORT_EVENT_FILL_VLAN_FILTER,
                                                       VLANFillPortFilter, nullptr, &port->vlanFillEvent);
  if (st != HXK_OK) {
    port->vlanFillEvent = nullptr;
    return st;
  }
  hxk_PortAdvertiseRxFilter(port->portID);
  const uint32_t f = port->vlanPolicy.flags;
  if (f & (VS_VLAN_TP_FLAG_OVERWRITE_VID | VS_VLAN_TP_FLAG_OVERWRITE_PRIORITY)) {
    if (InsertElement(port, HXK_IOCHAIN_INPUT, &port->vlanInIoc) != HXK_OK ||
        InsertElement(port, HXK_IOCHAIN_OUTPUT, &port->vlanOutIoc) != HXK_OK) {
      // A virtual function may run without the elements, so a failed insertion is tolerated there.
      // Other ports undo the subscription and report that VLANs are not supported.
      if (!IsVF(port->portID)) {
        hxk_NetEventPortEventUnsubscribe(port->vlanFillEvent);
        port->vlanFillEvent = nullptr;
        return HXK_NO_VLAN_SUPPORT;
      }
    }
    // The slot can still be empty on a virtual function. Four bytes is the size of one 802.1Q tag,
    // the room a nested tag needs.
    if ((f & VS_VLAN_TP_FLAG_OVERWRITE_VID) && (f & VS_VLAN_TP_FLAG_ALLOW_NESTEDTAG) && port->vlanInIoc.load())
      hxk_IOChainSetHeadroomLen(port->vlanInIoc.load(), 4);
  }
  return VLAN_PortUpdate(port, nullptr);
}

HXK_ReturnStatus VLAN_DisablePort(hxk_Portset* ps, VSwitchPortData* port) {
  (void)ps;
  // The flags must still be those the port was enabled with; if both overwrite bits were cleared
  // earlier, the elements would not be removed here.
  if (port->vlanPolicy.flags & (VS_VLAN_TP_FLAG_OVERWRITE_VID | VS_VLAN_TP_FLAG_OVERWRITE_PRIORITY)) {
    for (auto [slot, name] : {std::pair{&port->vlanInIoc, "vlanInIoc"}, std::pair{&port->vlanOutIoc, "vlanOutIoc"}}) {
      // The slot is emptied before the removal, so the callback finds nothing to clear. If the
      // removal fails, the handle is put back, and the port is still reported as disabled.
      hxk_IOChainHandle h = slot->exchange(nullptr);
      if (h == nullptr) continue;
      if (HXK_ReturnStatus st = hxk_IOChainRemove(h); st != HXK_OK) {
        slot->store(h);
        VS_LOG(1, "Failed to remove vswitch IOChain link %s on port %d : %s\n", name, port->portID,
               hxk_StatusToString(st));
      }
    }
  }
  hxk_PortRemoveRxFilter(port->portID);
  if (port->vlanFillEvent) hxk_NetEventPortEventUnsubscribe(port->vlanFillEvent);
  port->vlanFillEvent = nullptr;
  return HXK_OK;
}

// Announces the port's VLAN settings and, if given, stores the guest's VLAN bitmap. A null bitmap
// keeps the stored one and cannot fail for lack of memory.
HXK_ReturnStatus VLAN_PortUpdate(VSwitchPortData* port, const uint8_t* guestBitmap) {
  hxk_Portset* ps = port->vswitch ? port->vswitch->ps : nullptr;
  if (guestBitmap) {
    // 512 bytes hold 4096 bits, one for each VID. The block is allocated on first use and then
    // overwritten in place.
    if (port->guestVlanBlocks[0] == nullptr) port->guestVlanBlocks[0] = static_cast<uint8_t*>(VS_ALLOC(512));
    if (port->guestVlanBlocks[0] == nullptr) return HXK_NO_MEMORY;
    std::memcpy(port->guestVlanBlocks[0], guestBitmap, 512);
  }
  // No virtual functions here: the platform is told and the port message
  // posted.
  if (port->flags & VSP_ENABLED) {
    hxk_PortNotifyChange(port->portID, 2);
    uint16_t vid = port->vlanPolicy.defaultVID;
    hxk_NetEventPortEventPost(port->portID, "port.vlanid.change", &vid);
  }
  (void)Quillan_PortUpdateVLAN(port);
  if (ps) hxk_PortsetPostMessage(ps, port->portID, kVlanPortMessage, nullptr);
  return HXK_OK;
}

HXK_ReturnStatus VLAN_AllowNestedTag(VSwitchPortData* port) {
  port->vlanPolicy.flags |= VS_VLAN_TP_FLAG_ALLOW_NESTEDTAG;
  // Without an element the flag alone is enough, because VLAN_EnablePort sets the headroom when it
  // inserts one.
  if (hxk_IOChainHandle h = port->vlanInIoc.load()) return hxk_IOChainSetHeadroomLen(h, 4);
  return HXK_OK;
}

void VLAN_DisallowNestedTag(VSwitchPortData* port) {
  port->vlanPolicy.flags &= ~VS_VLAN_TP_FLAG_ALLOW_NESTEDTAG;
  if (hxk_IOChainHandle h = port->vlanInIoc.load()) hxk_IOChainSetHeadroomLen(h, 0);
}

// The order of tests matters: a private VLAN policy decides alone, then the default VID passes
// even outside the ranges. With filtering on, default VID 30 and one range 10 to 20, VIDs 15 and
// 30 pass and 25 does not. A null policy admits everything, even a VID above 4094.
bool VLAN_PortCheckVID(uint32_t portID, const VLANTrunkPolicy* tp, uint16_t vid, uint32_t asDestination) {
  if (tp == nullptr) return true;
  if (vid > 4094) return false;
  if (tp->pvlanType != 0) return PVLAN_PolicyCheckVID(portID, tp, vid, asDestination);
  if (vid == tp->defaultVID) return true;
  if (!(tp->flags & VS_VLAN_TP_FLAG_FILTER_ON_VIDS)) return true;
  for (VLANRange* r = First(tp); !End(tp, r); r = r->next.load(std::memory_order_acquire))
    if (vid >= r->minVID && vid <= r->maxVID) return true;
  return false;
}

namespace {
struct LookupVID {
  uint16_t vid;
  bool found;
};
// Matches the default VID of ports outside private VLANs; trunk ranges are not searched. The walk
// goes on after a match, which is harmless as found is never set back to false.
HXK_ReturnStatus LookupVIDCB(hxk_Portset*, hxk_PortID portID, void* data) {
  auto* l = static_cast<LookupVID*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port && (port->flags & VSP_MARROW) && port->vlanPolicy.pvlanType == 0 &&
      port->vlanPolicy.defaultVID == l->vid)
    l->found = true;
  return HXK_OK;
}
}  // namespace

bool VLAN_PortsetLookupVID(hxk_Portset* ps, uint16_t vid) {
  LookupVID l{vid, false};
  hxk_PortsetForAllPorts(ps, LookupVIDCB, &l);
  return l.found;
}

void VSwitch_InitVlanGrp(VSwitch* vs) {
  std::memset(&vs->vlanGroup, 0, sizeof vs->vlanGroup);
  uint64_t now = VSNowMicros();
  // VID 0 has times from the start but no reference, so an info query for it returns HXK_NOT_FOUND
  // until something uses it.
  vs->vlanGroup.times[0].creationTime = vs->vlanGroup.times[0].modificationTime = now;
}

void VLAN_VSwitchVlanGroupQuery(hxk_Portset* ps, uint32_t* out) {
  VSwitch* vs = SwitchOf(ps);
  // The caller's buffer must hold 512 bytes; it is left untouched if the portset has no switch.
  if (vs) std::memcpy(out, &vs->vlanGroup.bitmap, 512);
}

// The record carries the VID in bytes 0 and 1 on entry and receives the creation time at offset 8
// and the modification time at 16, so it needs at least 24 bytes. Copying by bytes avoids any
// alignment demand on it.
HXK_ReturnStatus VLAN_VSwitchVlanGroupInfoQuery(hxk_Portset* ps, uint8_t* record) {
  VSwitch* vs = SwitchOf(ps);
  uint16_t vid;
  std::memcpy(&vid, record, 2);
  if (vs == nullptr || vid > 4095 || !hxk_VLANBitmapGet(&vs->vlanGroup.bitmap, vid)) return HXK_NOT_FOUND;
  std::memcpy(record + 8, &vs->vlanGroup.times[vid].creationTime, 8);
  std::memcpy(record + 16, &vs->vlanGroup.times[vid].modificationTime, 8);
  return HXK_OK;
}

uint16_t VLAN_GetPortDefaultVID(const VSwitchPortData* port) { return port->vlanPolicy.defaultVID; }

HXK_ReturnStatus VLAN_PortGetVLANData(hxk_Portset* ps, uint32_t portID, uint8_t* record) {
  VSwitch* vs = SwitchOf(ps);
  hxk_Portset* owner = nullptr;
  // The port must be on this very portset; a valid port of another switch is turned away too.
  if (vs == nullptr || hxk_PortsetFindByPortID(portID, &owner) != HXK_OK || owner != ps) {
    VS_LOG(2, "PortID #%x does not belong to vswitch %s\n", portID, vs ? vs->name : "");
    VS_LOG(2, "Could not find given portID #%x\n", portID);
    return HXK_NOT_FOUND;
  }
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOG(2, "Could not find portData for given portID #%x\n", portID);
    VS_LOG(2, "Could not find given portID #%x\n", portID);
    return HXK_NOT_FOUND;
  }
  if (!(port->flags & VSP_MARROW)) {
    VS_LOG(2, "No vlan data for non marrow ports or ports without port group %#x\n", portID);
    return HXK_NOT_FOUND;
  }
  const VLANTrunkPolicy& tp = port->vlanPolicy;
  std::memcpy(record, &tp.flags, 4);
  std::memcpy(record + 4, &tp.defaultVID, 2);
  record[6] = tp.priority;
  // Bits are set but never cleared, so the caller must pass a zeroed record. The bitmap starts at
  // byte 8, which makes the record 8 + 512 = 520 bytes long.
  auto* bits = reinterpret_cast<hxk_VLANBitmap*>(record + 8);
  for (VLANRange* r = First(&tp); !End(&tp, r); r = r->next.load())
    for (uint32_t v = r->minVID; v <= r->maxVID; ++v) hxk_VLANBitmapSet(bits, static_cast<uint16_t>(v));
  return HXK_OK;
}
