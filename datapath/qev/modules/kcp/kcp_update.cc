// Update messages from the agent: the messages of one atomic update are
// kept until its last one arrives, then their elements are walked in order,
// grouped, applied by the handlers that own them, the list syncs run last and
// everything is freed. Runs only in the channel's transmit world.
#include "kcp_int.h"

namespace ozn::kcp {
namespace {

struct KeptMsg {
  KeptMsg* next;
  hxk_uint32 len;
  hxk_uint8 bytes[];
};

KCPSList<KeptMsg> kcpAtomicUpdateList;
hxk_uint16 lastPropKey = 0;

// A group of consecutive port (or hxknic) records of one name.
struct Group {
  KCPSList<KCPPortPropNode> nodes;
  char name[KCP_ID_LEN + 1] = {};
  hxk_uint8 raw[KCP_ID_LEN] = {};  // the id field as received
  bool active = false;
};

void FreeNodes(Group& g) {
  for (KCPPortPropNode *n = g.nodes.head, *next; n; n = next) {
    next = n->next;
    if (n->ownsValue) KCP_Free(n->entries);
    KCP_Free(n);
  }
  g.nodes = KCPSList<KCPPortPropNode>{};
  g.active = false;
}

void ApplyGroup(Group& g, bool hxknic) {
  if (!g.active) return;
  HXK_ReturnStatus st = hxknic ? KCP_ProcessHxknicPropertyList(g.name, g.nodes.head)
                               : KCP_ProcessPortPropertyList(g.name, g.nodes.head);
  if (st != HXK_OK) {
    if (hxknic) KCP_ERR(st, "Failed to process hxknic property list : %s", hxk_StatusToString(st));
    else KCP_ERR(st, "Failed to process port property list : %s", hxk_StatusToString(st));
    KCP_CPNotifyPropErr(g.name, hxknic ? 3 : 2);
  }
  FreeNodes(g);
}

// Walks the entries of one record from p up to end, turning keys and
// lengths into host order; the number that fit.
hxk_uint16 CollectEntries(hxk_uint8* p, const hxk_uint8* end, hxk_uint16* lastKey, hxk_uint32* bytes) {
  hxk_uint16 n = 0;
  hxk_uint8* start = p;
  while (p + 4 <= end) {
    hxk_uint16 key = Get16(p), len = Get16(p + 2);
    if (len < 4) {
      KCP_ERR(HXK_BAD_PARAM, "Invalid property length %u", len);
      break;
    }
    if (p + len > end) break;
    std::memcpy(p, &key, 2);
    std::memcpy(p + 2, &len, 2);
    *lastKey = key;
    ++n;
    p += len;
  }
  *bytes = static_cast<hxk_uint32>(p - start);
  return n;
}

// Joins the first entry of a continuation record to the group's last node.
bool JoinFragment(KCPPortPropNode* last, const hxk_uint8* entry, const hxk_uint8* end) {
  hxk_uint16 len = Get16(entry + 2);
  if (len < 4 || entry + len > end) return true;  // nothing to join
  hxk_uint16 oldLen;
  std::memcpy(&oldLen, last->entries + 2, 2);
  hxk_uint32 joined = static_cast<hxk_uint32>(oldLen) + len - 4;
  if (joined > 0xFFFF) {
    // Beyond what one entry can say: the value is dropped.
    KCP_ERR(HXK_LIMIT_EXCEEDED, "Port property fragments over %u bytes, set outOfSync : %s", 0xFFFFu,
            hxk_StatusToString(HXK_LIMIT_EXCEEDED));
    cpOutOfSync = 1;
    return false;
  }
  auto* buf = static_cast<hxk_uint8*>(KCP_Alloc(joined));
  if (buf == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to allocate port property array for fragment messages, set outOfSync");
    cpOutOfSync = 1;
    return false;
  }
  std::memcpy(buf, last->entries, oldLen);
  std::memcpy(buf + oldLen, entry + 4, len - 4u);
  hxk_uint16 j = static_cast<hxk_uint16>(joined);
  std::memcpy(buf + 2, &j, 2);
  if (last->ownsValue) KCP_Free(last->entries);
  last->entries = buf;
  last->ownsValue = 1;
  last->bytes = joined;
  return true;
}

// Port (idLen 48) or hxknic (16) records of one element into the groups.
void CollectRecords(hxk_uint8* e, hxk_uint16 elen, bool hxknic, Group& g) {
  size_t idLen = hxknic ? KCP_HXKNIC_NAME_LEN : KCP_ID_LEN;
  size_t hdr = idLen + 2;
  hxk_uint8* end = e + elen;
  hxk_uint32 payload = elen - 4u;
  if (payload < hdr + 1 || payload <= Get16(e + 5 + idLen)) return;
  hxk_uint8 op = e[4];
  for (hxk_uint8* r = e + 5; r + hdr <= end;) {
    hxk_uint16 rlen = Get16(r + idLen);
    if (rlen == 0) break;
    // A record that runs past its element is read only as far as it lies
    // inside it, and is the last.
    hxk_uint8* rend = r + rlen <= end ? r + rlen : end;
    if (g.active && std::memcmp(g.raw, r, idLen) != 0) {
      ApplyGroup(g, hxknic);
      lastPropKey = 0;
    }
    if (!g.active) {
      std::memcpy(g.raw, r, idLen);
      size_t n = strnlen(reinterpret_cast<char*>(r), idLen);
      std::memcpy(g.name, r, n);
      g.name[n] = '\0';
      g.active = true;
    }
    hxk_uint8* first = r + hdr;
    bool carries = rlen >= hdr + 1 && first + 4 <= rend && first + Get16(first + 2) <= rend;
    KCPPortPropNode* last = g.nodes.tail;
    if (!hxknic && carries && last != nullptr && last->count == 1 && Get16(first) == lastPropKey) {
      if (!JoinFragment(last, first, rend)) return;
    } else {
      auto* n = static_cast<KCPPortPropNode*>(KCP_Alloc(sizeof(KCPPortPropNode)));
      if (n == nullptr) {
        KCP_ERR(HXK_NO_MEMORY, "Failed to allocate port property update buffer, set outOfSync");
        cpOutOfSync = 1;
        return;
      }
      n->op = op;
      n->entries = first;
      if (carries) n->count = CollectEntries(first, rend, &lastPropKey, &n->bytes);
      g.nodes.Append(n);
    }
    if (rend == end) break;
    r = rend;
  }
}

bool AppendSync(KCPSyncList& list, hxk_uint16 count, const hxk_uint8* entries, const char* failLine) {
  list.seen = true;
  auto* n = static_cast<KCPSyncNode*>(KCP_Alloc(sizeof(KCPSyncNode)));
  if (n == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "%s", failLine);
    cpOutOfSync = 1;
    return false;
  }
  n->count = count;
  n->entries = entries;
  list.nodes.Append(n);
  return true;
}

void FreeSync(KCPSyncList& list) {
  for (KCPSyncNode *n = list.nodes.head, *next; n; n = next) {
    next = n->next;
    KCP_Free(n);
  }
  list = KCPSyncList{};
}

void KCPCPProcessGNSPropUpdate(const hxk_uint8* e, hxk_uint16 elen, KCPGnsPropSet* set) {
  set->op = e[68];
  hxk_uint32 block = Get16(e + 69);
  const hxk_uint8* end = e + elen;
  const hxk_uint8* bend = e + 4 + block;
  if (block < 71 || bend > end) return;
  if (e + 71 + 4 > bend || e + 71 + Get16(e + 73) > bend) return;
  for (const hxk_uint8* p = e + 71; p + 4 <= bend;) {
    hxk_uint16 key = Get16(p), len = Get16(p + 2);
    if (len < 4) {
      KCP_ERR(HXK_BAD_PARAM, "Invalid GNS property length %u", len);
      return;
    }
    if (p + len > bend) return;
    hxk_uint32 vlen = len - 4u;
    KCPGnsProp* last = set->count ? set->entries[set->count - 1] : nullptr;
    if (last != nullptr && last->key == key) {
      hxk_uint32 stored = last->storedLen + vlen;
      auto* j = static_cast<KCPGnsProp*>(KCP_Alloc(sizeof(KCPGnsProp) + stored - 6));
      if (j == nullptr) {
        KCP_ERR(HXK_NO_MEMORY, "Failed to allocate the new GNS property entity type %u, set outOfSync", key);
        cpOutOfSync = 1;
        KCPGNSPropsCleanup(set);
        return;
      }
      j->key = key;
      j->storedLen = stored;
      std::memcpy(j->value, last->value, last->storedLen - 6);
      std::memcpy(j->value + last->storedLen - 6, p + 4, vlen);
      KCP_Free(last);
      set->entries[set->count - 1] = j;
    } else {
      if (set->count == KCP_GNS_SET_MAX) {
        // No room for a 33rd key: the set would be applied short of it.
        KCP_ERR(HXK_LIMIT_EXCEEDED, "Refused GNS property type %u beyond %u entries, set outOfSync : %s", key,
                static_cast<unsigned>(KCP_GNS_SET_MAX), hxk_StatusToString(HXK_LIMIT_EXCEEDED));
        cpOutOfSync = 1;
        KCPGNSPropsCleanup(set);
        return;
      }
      auto* n = static_cast<KCPGnsProp*>(KCP_Alloc(sizeof(KCPGnsProp) + vlen));
      if (n == nullptr) {
        KCP_ERR(HXK_NO_MEMORY, "Failed to allocate the new GNS property array type %u, set outOfSync", key);
        cpOutOfSync = 1;
        KCPGNSPropsCleanup(set);
        return;
      }
      n->key = key;
      n->storedLen = vlen + 6;
      std::memcpy(n->value, p + 4, vlen);
      set->entries[set->count++] = n;
    }
    p += len;
  }
}

}  // namespace

void KCPGNSPropsCleanup(KCPGnsPropSet* set) {
  for (hxk_uint16 i = 0; i < set->count; ++i) KCP_Free(set->entries[i]);
  set->count = 0;
}

void KCP_CPDropAtomicUpdate() {
  for (KeptMsg *m = kcpAtomicUpdateList.head, *next; m; m = next) {
    next = m->next;
    KCP_Free(m);
  }
  kcpAtomicUpdateList = KCPSList<KeptMsg>{};
}

void KCP_CPProcessUpdateMsg(const hxk_uint8* msg, hxk_uint32 len) {
  auto* kept = static_cast<KeptMsg*>(KCP_Alloc(sizeof(KeptMsg) + len));
  if (kept == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to allocate the atomic update message buffer, set outOfSync");
    cpOutOfSync = 1;
    KCP_CPDropAtomicUpdate();
    return;
  }
  kept->len = len;
  std::memcpy(kept->bytes, msg, len);
  kcpAtomicUpdateList.Append(kept);
  if (len >= KCP_UPDATE_HDR_LEN && (msg[4] & KCP_UPDATE_FLAG_MORE)) return;

  Group ports, hxknics;
  KCPSyncList portList, hxknicList, containerList, portContainerList, gnsList;
  KCPGnsPropSet* sets = nullptr;

  for (KeptMsg* m = kcpAtomicUpdateList.head; m; m = m->next) {
    hxk_uint8* b = m->bytes;
    hxk_uint32 mlen = m->len;
    if (mlen < 9 || hxk_uint32(KCP_UPDATE_HDR_LEN + Get16(b + 7)) > mlen) continue;
    for (hxk_uint32 off = KCP_UPDATE_HDR_LEN; off + 4 <= mlen;) {
      hxk_uint8* e = b + off;
      hxk_uint16 type = Get16(e), elen = Get16(e + 2);
      if (elen < 4 || off + elen > mlen) break;
      switch (type) {
        case KCP_UPDATE_PORT_PROP:
          CollectRecords(e, elen, false, ports);
          break;
        case KCP_UPDATE_HXKNIC_PROP:
          CollectRecords(e, elen, true, hxknics);
          break;
        case KCP_UPDATE_PORT_LIST:
          AppendSync(portList, static_cast<hxk_uint16>((elen - 4) / KCP_ID_LEN), e + 4,
                     "Failed to allocate port list full sync buffer, set outOfSync");
          break;
        case KCP_UPDATE_HXKNIC_LIST:
          AppendSync(hxknicList, static_cast<hxk_uint16>((elen - 4) / KCP_HXKNIC_NAME_LEN), e + 4,
                     "Failed to allocate hxknic list full sync buffer, set outOfSync");
          break;
        case KCP_UPDATE_CONTAINER_LIST:
          AppendSync(containerList, static_cast<hxk_uint16>((elen - 4) / KCP_ID_LEN), e + 4,
                     "Failed to allocate port list full sync buffer, set outOfSync");
          break;
        case KCP_UPDATE_PORT_CONTAINER_LIST:
          if (elen < 4 + KCP_ID_LEN) break;  // no VM port named: not a list
          if (AppendSync(portContainerList, static_cast<hxk_uint16>((elen - 4 - KCP_ID_LEN) / KCP_ID_LEN),
                         e + 4 + KCP_ID_LEN, "Failed to allocate port container list full sync buffer, set outOfSync"))
            portContainerList.vmPortId = e + 4;
          break;
        case KCP_UPDATE_GNS_LIST:
          AppendSync(gnsList, static_cast<hxk_uint16>((elen - 4) / KCP_GNS_ID_LEN), e + 4,
                     "Failed to allocate GNS list fullsync buffer, set outOfSync");
          break;
        case KCP_UPDATE_GNS_PROP: {
          if (elen < 71) break;
          KCPGnsPropSet* set = nullptr;
          for (KCPGnsPropSet* s = sets; s; s = s->next)
            if (std::memcmp(s->gnsId, e + 4, KCP_GNS_ID_LEN) == 0) set = s;
          if (set == nullptr) {
            set = static_cast<KCPGnsPropSet*>(KCP_Alloc(sizeof(KCPGnsPropSet)));
            if (set == nullptr) {
              KCP_ERR(HXK_NO_MEMORY, "Failed to allocate the new GNS property Link, set outOfSync");
              cpOutOfSync = 1;
              break;
            }
            std::memcpy(set->gnsId, e + 4, KCP_GNS_ID_LEN);
            set->next = sets;
            sets = set;
          }
          KCPCPProcessGNSPropUpdate(e, elen, set);
          break;
        }
        case KCP_UPDATE_CONTAINER: {
          hxk_uint32 n = (elen - 4u) / KCP_CONTAINER_RECORD_LEN;
          for (hxk_uint32 i = 0; i < n; ++i) {
            const hxk_uint8* r = e + 4 + i * KCP_CONTAINER_RECORD_LEN;
            char cif[KCP_ID_LEN], zv[KCP_ID_LEN], vm[KCP_ID_LEN];
            CopyText(cif, r, KCP_ID_LEN);
            CopyText(zv, r + 48, KCP_ID_LEN);
            CopyText(vm, r + 96, KCP_ID_LEN);
            HXK_ReturnStatus st = KCP_ProcessContainerUpdate(cif, zv, vm, Get16(r + 144), r + 146);
            if (st != HXK_OK && st != HXK_NOT_FOUND) KCP_CPNotifyPropErr(zv, 2);
          }
          break;
        }
        default:
          break;  // the module's own elements and unknown ones
      }
      off += elen;
    }
  }

  ApplyGroup(ports, false);
  ApplyGroup(hxknics, true);
  if (portList.seen && KCP_ProcessPortListSyncList(&portList) != HXK_OK) {
    KCP_ERR(HXK_FAILURE, "Failed to process portlist sync, set outOfSync");
    cpOutOfSync = 1;
  }
  if (hxknicList.seen && KCP_ProcessHxknicListSyncList(&hxknicList) != HXK_OK) {
    KCP_ERR(HXK_FAILURE, "Failed to process hxkniclist sync, set outOfSync");
    cpOutOfSync = 1;
  }
  if (containerList.seen && KCP_ProcessContainerPortListSyncList(&containerList) != HXK_OK) {
    KCP_ERR(HXK_FAILURE, "Failed to process containerlist sync, set outOfSync");
    cpOutOfSync = 1;
  }
  if (portContainerList.seen && KCP_ProcessPortContainerPortListSyncList(&portContainerList) != HXK_OK) {
    KCP_ERR(HXK_FAILURE, "Failed to process port containerlist sync, set outOfSync");
    cpOutOfSync = 1;
  }
  if (gnsList.seen && KCP_ProcessGNSListSyncList(&gnsList) != HXK_OK) {
    KCP_ERR(HXK_FAILURE, "Failed to process gns list sync, set outOfSync");
    cpOutOfSync = 1;
  }
  KCP_ProcessGNSPropertyList(sets);

  FreeNodes(ports);
  FreeNodes(hxknics);
  FreeSync(portList);
  FreeSync(hxknicList);
  FreeSync(containerList);
  FreeSync(portContainerList);
  FreeSync(gnsList);
  for (KCPGnsPropSet *s = sets, *next; s; s = next) {
    next = s->next;
    KCPGNSPropsCleanup(s);
    KCP_Free(s);
  }
  KCP_CPDropAtomicUpdate();
}

}  // namespace ozn::kcp
