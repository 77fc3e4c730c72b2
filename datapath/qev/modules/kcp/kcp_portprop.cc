// Port and hxknic properties from the agent into the switch's port property
// store: update, delete and replace, and the clearing of a port's
// configuration.
#include <cstdio>

#include "kcp_int.h"

namespace ozn::kcp {
namespace {

// Turns lists of numbered property changes into writes to the switch's property store. The two
// entry points find the port by name, take its portset lock and pass the list to
// KCPProcessPortPropUpdate, which handles updates, deletes and full replaces in order. Keys become
// names through the tables below; single writes end in SetOne and single clears in
// KCPClearPortPropWithCheck, which hold the special cases for VNI, blocking and container ports. A
// delete without keys clears the whole port and, unless it is exempt, blocks it.
struct PropRow {
  hxk_uint16 key;
  const char* name;
};

// In this order: a replace clears the keys it does not name in table order.
const PropRow kcpPortProps[] = {
    {1, "com.talvor.net.vxlan.id"},
    {2, "com.talvor.net.vxlan.mcastip"},
    {3, "com.talvor.net.vxlan.traffic.marking"},
    {21, "com.talvor.common.port.pktfilaltgcxf"},
    {43, "com.talvor.vswitch.port.swsec.enabled"},
    {42, "com.talvor.vswitch.port.swsec.discovery"},
    {44, "com.talvor.vswitch.port.swsec.discovery.ipv6"},
    {45, "com.talvor.vswitch.port.swsec.discovery.ignorelist"},
    {41, "com.talvor.vswitch.port.swsec.security"},
    {61, "com.talvor.common.port.shaper.broadcast"},
    {62, "com.talvor.common.port.shaper.input"},
    {63, "com.talvor.common.port.shaper.output"},
    {81, "com.talvor.vswitch.port.mirrorSessions"},
    {101, "com.talvor.common.port.block"},
    {102, "com.talvor.vswitch.port.vlan"},
    {121, "com.talvor.net.ipfix.port"},
    {141, "com.talvor.vswitch.port.macManagement"},
    {161, "com.talvor.net.port.nat"},
    {181, "com.talvor.net.port.fc.enabled"},
    {201, "com.talvor.vswitch.port.teaming.policy"},
    {202, "com.talvor.vswitch.port.logicalswitch.teaming"},
    {221, "com.talvor.port.feature.container"},
    {241, "com.talvor.port.extraConfig.murla.management.ip"},
    {243, "com.talvor.port.extraConfig.murla.edge"},
    {242, "com.talvor.ozn.port.extraConfig.proxyarpRoutermode"},
    {244, "com.talvor.ozn.port.extraConfig.remoteRtr"},
    {261, "com.talvor.port.extraConfig.serviceInsertion.gvm"},
    {262, "com.talvor.port.extraConfig.serviceInsertion.svm"},
    {245, "com.talvor.port.extraConfig.policyRoute"},
    {281, "com.talvor.ozn.latency.param"},
    {321, "com.talvor.port.extraConfig.global.id"},
    {322, "com.talvor.port.extraConfig.vm.tagset"},
    {323, "com.talvor.port.extraConfig.vm.tagset1"},
    {324, "com.talvor.port.extraConfig.vm.tagset2"},
    {325, "com.talvor.port.extraConfig.vm.tagset3"},
    {326, "com.talvor.port.extraConfig.vm.tagset4"},
    {327, "com.talvor.port.extraConfig.vm.tagset5"},
    {328, "com.talvor.port.extraConfig.vm.tagset6"},
    {329, "com.talvor.port.extraConfig.vm.tagset7"},
    {330, "com.talvor.port.extraConfig.vm.tagset8"},
    {331, "com.talvor.port.extraConfig.vm.tagset9"},
    {4, "com.talvor.port.extraConfig.gnl2.udpPortsInHash"},
};
// Ties the count to the table, so that a key added or lost by mistake stops the build.
static_assert(sizeof kcpPortProps / sizeof kcpPortProps[0] == 42, "42 port keys");
const PropRow kcpHxknicProps[] = {{1, "com.talvor.ozn.vxlan.hxknic"}};

const char* const kVniProp = "com.talvor.net.vxlan.id";
const char* const kBlockProp = "com.talvor.common.port.block";
const char* const kAttachmentProp = "com.talvor.port.extraConfig.attachment.state";
const char* const kUnblockedVlanProp = "com.talvor.port.unblocked.vlan";
const char* const kUnblockEvent = "com.talvor.ozn.kcp.port.unblock";
constexpr hxk_uint32 kOpt8 = HXK_GNS_PROP_POLICY;
constexpr hxk_uint32 kBlockReason = 0x1000;

// Kind 1 is a switch port and kind 2 a hxknic. The key spaces are separate: key 1 names a
// different property in each. For another kind the count is 0, so loops over the null table do not
// run.
const PropRow* Table(int kind, size_t* n) {
  if (kind == 1) {
    *n = sizeof kcpPortProps / sizeof kcpPortProps[0];
    return kcpPortProps;
  }
  if (kind == 2) {
    *n = 1;
    return kcpHxknicProps;
  }
  *n = 0;
  return nullptr;
}

// A value that is the text `word` (with or without its terminator).
bool ValueIs(const void* v, hxk_uint32 len, const char* word) {
  size_t n = std::strlen(word);
  // The length is tested first, so memcmp does not read past a short value. For "true", 4 bytes
  // match, as do 5 with a terminator; "tru" and "true1" do not.
  if (len < n || std::memcmp(v, word, n) != 0) return false;
  return len == n || static_cast<const char*>(v)[n] == '\0';
}

// A failed lookup of whatever cause counts as not having the property, and v and len are then left
// untouched.
bool PortHasProp(hxk_uint32 port, const char* name, const void** v = nullptr, hxk_uint32* len = nullptr) {
  const void* value = nullptr;
  hxk_uint32 l = 0;
  if (hxk_GNSPortDataGet(port, name, &value, &l) != HXK_OK) return false;
  if (v) *v = value;
  if (len) *len = l;
  return true;
}

// The type means something only when st is HXK_OK. Callers compare the type first and st second,
// which works because && runs the call before it reads st.
hxk_uint32 ClientType(hxk_uint32 port, HXK_ReturnStatus* st) {
  hxk_uint32 t = 0;
  *st = hxk_PortGetClientType(port, &t);
  return t;
}

// Clears one property, with exceptions. A property that is not there counts as cleared, so the
// same delete can be applied twice. Callers stop at the first error returned here, which is why a
// skipped key also reports HXK_OK.
HXK_ReturnStatus KCPClearPortPropWithCheck(hxk_uint32 port, const char* name) {
  HXK_ReturnStatus st;
  // The VNI is overwritten with zero before it is cleared; if that write fails, the clear is not
  // attempted.
  if (std::strcmp(name, kVniProp) == 0) {
    const hxk_uint8 zero[4] = {};
    st = hxk_GNSPortDataSet(port, name, zero, 4, kOpt8);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to set port %u property %s : %s", port, name, hxk_StatusToString(st));
      return st;
    }
  }
  // The mere presence of the attachment property, whatever its value, keeps the tags and the
  // global id. The first 37 characters end at "tagset", so the compare covers tagset and tagset1
  // to tagset9 alike.
  if (PortHasProp(port, kAttachmentProp) &&
      (std::strncmp(name, "com.talvor.port.extraConfig.vm.tagset", 37) == 0 ||
       std::strcmp(name, "com.talvor.port.extraConfig.global.id") == 0)) {
    KCP_LOG(3, "Skip clearing %s for port %u", name, port);
    return HXK_OK;
  }
  HXK_ReturnStatus tst;
  // On a container port blocking is done with the custom block, not the stored property, so
  // clearing it means lifting that block.
  if (std::strcmp(name, kBlockProp) == 0 && ClientType(port, &tst) == HXK_PORT_CLIENT_CONTAINER && tst == HXK_OK)
    st = KCP_SetBlockProperty(port, "false");
  else
    st = hxk_GNSPortDataClear(port, name);
  if (st == HXK_NOT_FOUND) return HXK_OK;
  if (st != HXK_OK) KCP_ERR(st, "Failed to clear port %u property %s : %s", port, name, hxk_StatusToString(st));
  return st;
}

// Writes one non-empty value. Key 221 is stored with the opaque flag, 101 is the block state and 1
// the VNI; the rest are plain writes.
HXK_ReturnStatus SetOne(hxk_uint32 port, hxk_uint16 key, const char* name, const hxk_uint8* value, hxk_uint32 vlen) {
  HXK_ReturnStatus st;
  if (key == 221) {
    st = hxk_GNSPortDataSet(port, name, value, vlen, HXK_GNS_PROP_OPAQUE);
  } else if (key == 101) {
    // Listeners hear of the unblock before it takes effect. A failed post is logged and does not
    // stop the unblock.
    if (ValueIs(value, vlen, "false")) {
      hxk_Portset* ps = nullptr;
      hxk_PortsetFindByPortID(port, &ps);
      hxk_uint32 data = port;  // handlers run before the post returns
      HXK_ReturnStatus pst = hxk_NetEventPortsetEventPost(ps, kUnblockEvent, &data);
      if (pst != HXK_OK) KCP_ERR(pst, "Failed to post event %s for port %u : %s", kUnblockEvent, port, hxk_StatusToString(pst));
    }
    HXK_ReturnStatus tst;
    // A container port has just two states here: "true" blocks it and another value unblocks it.
    // Other ports store the value as it came.
    if (ClientType(port, &tst) == HXK_PORT_CLIENT_CONTAINER && tst == HXK_OK)
      st = KCP_SetBlockProperty(port, ValueIs(value, vlen, "true") ? "true" : "false");
    else
      st = hxk_GNSPortDataSet(port, name, value, vlen, kOpt8);
    KCP_LOG(10, "Set Port [%u] Block Property [%.*s] done", port, static_cast<int>(vlen), value);
  } else if (key == 1) {
    const void* cur = nullptr;
    hxk_uint32 clen = 0;
    st = hxk_GNSPortDataGet(port, name, &cur, &clen);
    if (st == HXK_NOT_FOUND) {
      st = hxk_GNSPortDataSet(port, name, value, vlen, kOpt8);
    } else if (st == HXK_OK && clen != 4) {
      KCP_ERR(HXK_BAD_PARAM, "Incorrect data length for port property[%s] : %s", name, hxk_StatusToString(HXK_BAD_PARAM));
      // A stored VNI that is not 4 bytes long cannot be compared, so the update ends here and the
      // old value stays.
      return HXK_BAD_PARAM;
    } else if (st == HXK_OK && vlen == 4 && std::memcmp(cur, value, 4) == 0) {
      // An unchanged VNI is left alone, which spares the port the pass through zero and a clear
      // that a change involves.
      return HXK_OK;
    } else if (st == HXK_OK) {
      // A change from VNI 5001 to 5002 writes 0, clears the property and then sets 5002. If the
      // clear fails, the new value is not written.
      if ((st = KCPClearPortPropWithCheck(port, name)) != HXK_OK) {
        KCP_ERR(st, "Failed to clear port %u VNI property %s : %s", port, name, hxk_StatusToString(st));
        return st;
      }
      if ((st = hxk_GNSPortDataSet(port, name, value, vlen, kOpt8)) != HXK_OK) {
        KCP_ERR(st, "Failed to set port %u VNI property %s : %s", port, name, hxk_StatusToString(st));
        return st;
      }
    }
  } else {
    st = hxk_GNSPortDataSet(port, name, value, vlen, kOpt8);
  }
  // A property that the switch does not support is passed over, so that the remaining entries are
  // still applied.
  if (st == HXK_NOT_SUPPORTED) return HXK_OK;
  if (st != HXK_OK) KCP_ERR(st, "Failed to set port %u property %s : %s", port, name, hxk_StatusToString(st));
  return st;
}

// Entries: {u16 key, u16 length incl. head, value} in host order.
HXK_ReturnStatus KCPSetPortProp(hxk_uint16 count, const hxk_uint8* entries, hxk_uint32 port, int kind) {
  const hxk_uint8* p = entries;
  for (hxk_uint16 i = 0; i < count; ++i) {
    hxk_uint16 key, len;
    // Copied bytewise, since an entry may start at an odd address after a value of odd length.
    std::memcpy(&key, p, 2);
    std::memcpy(&len, p + 2, 2);
    const char* name = KCP_PortPropName(kind, key);
    if (name == nullptr) {
      KCP_ERR(HXK_NOT_FOUND, "Failed to get property type %u for port[%u]", key, port);
    } else {
      // The length includes the 4-byte head. An entry of length 4 has no value and clears the
      // property; key 101 with length 8 carries a 4-byte value such as "true".
      HXK_ReturnStatus st = len == 4 ? KCPClearPortPropWithCheck(port, name) : SetOne(port, key, name, p + 4, len - 4u);
      if (st != HXK_OK) return st;
    }
    p += len;
  }
  return HXK_OK;
}

// Searches the nodes from first up to, but not including, end; a null end means the rest of the
// list.
bool NamesKey(const KCPPortPropNode* first, const KCPPortPropNode* end, hxk_uint16 key) {
  for (const KCPPortPropNode* n = first; n != end; n = n->next) {
    const hxk_uint8* p = n->entries;
    for (hxk_uint16 i = 0; i < n->count; ++i) {
      hxk_uint16 k, len;
      std::memcpy(&k, p, 2);
      std::memcpy(&len, p + 2, 2);
      if (k == key) return true;
      p += len;
    }
  }
  return false;
}

// The nodes of one port in order. A run of consecutive replace nodes is one
// replace wherever it stands: the keys it does not name are cleared, then
// its nodes are applied.
HXK_ReturnStatus KCPProcessPortPropUpdate(KCPPortPropNode* list, hxk_uint32 port, int kind) {
  for (KCPPortPropNode* n = list; n; n = n->next) {
    if (n->processed) continue;
    if (n->op == KCP_OP_UPDATE) {
      HXK_ReturnStatus st = KCPSetPortProp(n->count, n->entries, port, kind);
      if (st != HXK_OK) return st;
    } else if (n->op == KCP_OP_DELETE) {
      // A delete without keys means the port as a whole. It goes ahead only if the container check
      // agrees, and its outcome does not stop the nodes that follow.
      if (n->count == 0) {
        if (KCP_CheckDeleteContainerPort(port, false, false) == HXK_OK) KCP_DeletePort(port, kind);
        continue;
      }
      HXK_ReturnStatus st;
      hxk_uint32 type = ClientType(port, &st);
      if (st != HXK_OK) return st;
      const hxk_uint8* p = n->entries;
      for (hxk_uint16 i = 0; i < n->count; ++i) {
        hxk_uint16 key, len;
        std::memcpy(&key, p, 2);
        std::memcpy(&len, p + 2, 2);
        // Advanced before the tests below, because they leave the iteration early.
        p += len;
        // Client type 1 keeps its VNI, multicast address and VLAN even when the agent names them;
        // KCP_DeletePort spares the same three keys for it.
        if (type == 1 && (key == 1 || key == 2 || key == 102)) continue;
        const char* name = KCP_PortPropName(kind, key);
        if (name == nullptr) {
          KCP_ERR(HXK_NOT_FOUND, "Failed to get property type %u for port[%u]", key, port);
          continue;
        }
        if ((st = KCPClearPortPropWithCheck(port, name)) != HXK_OK) return st;
      }
    } else if (n->op == KCP_OP_FULL_SYNC) {
      // Finds the end of the run. In update, replace, replace, update the two middle nodes form
      // one replace.
      KCPPortPropNode* end = n;
      while (end && end->op == KCP_OP_FULL_SYNC && !end->processed) end = end->next;
      size_t rows;
      const PropRow* table = Table(kind, &rows);
      HXK_ReturnStatus st = HXK_OK;
      // Keys named in the run are not cleared first but overwritten in place, so a property that
      // stays does not vanish for a moment. A failed clear ends the loop, and the new values are
      // then not applied.
      for (size_t r = 0; r < rows && st == HXK_OK; ++r)
        if (!NamesKey(n, end, table[r].key)) st = KCPClearPortPropWithCheck(port, table[r].name);
      if (st == HXK_OK) {
        for (KCPPortPropNode* m = n; m != end; m = m->next) {
          if (KCPSetPortProp(m->count, m->entries, port, kind) != HXK_OK) {
            st = HXK_FAILURE;
            break;
          }
        }
      }
      // Marks the whole run, also after a failure. Without this the walk would take the second
      // node as a replace of its own and clear the keys named only in the first: with key 21 in
      // one node and key 61 in the next, 21 would be lost.
      for (KCPPortPropNode* m = n; m != end; m = m->next) m->processed = 1;
      if (st != HXK_OK) return st;
    }
  }
  return HXK_OK;
}

}  // namespace

// Null means that the key is not in the table for this kind; callers log such an entry and go on.
const char* KCP_PortPropName(int kind, hxk_uint16 key) {
  size_t n;
  const PropRow* t = Table(kind, &n);
  for (size_t i = 0; i < n; ++i)
    if (t[i].key == key) return t[i].name;
  return nullptr;
}

// Only the exact text "true" blocks; any other text unblocks, and null is refused. Both calls use
// the same reason, so the unblock takes back the block set here.
HXK_ReturnStatus KCP_SetBlockProperty(hxk_uint32 port, const char* value) {
  if (value == nullptr) return HXK_BAD_PARAM;
  if (std::strcmp(value, "true") == 0) {
    KCP_LOG(3, "Set custom block on port %u", port);
    return hxk_PortCustomBlock(port, kBlockReason, 0);
  }
  KCP_LOG(3, "Set custom unblock on port %u", port);
  return hxk_PortCustomUnblock(port, kBlockReason, 0);
}

// Clears the properties in table order up to the first failure. keepOverlayKeys spares keys 1, 2
// and 102: VNI, multicast address and VLAN.
HXK_ReturnStatus KCPClearPort(hxk_uint32 port, int kind, bool keepOverlayKeys) {
  size_t n;
  const PropRow* t = Table(kind, &n);
  for (size_t i = 0; i < n; ++i) {
    if (keepOverlayKeys && (t[i].key == 1 || t[i].key == 2 || t[i].key == 102)) continue;
    HXK_ReturnStatus st = KCPClearPortPropWithCheck(port, t[i].name);
    if (st != HXK_OK) return st;
  }
  return HXK_OK;
}

// Clears a port and then blocks it. Client type 1 and ports whose unblocked.vlan property is
// "true" keep their VNI, multicast address and VLAN and are not blocked; for kind 2 there is no
// blocking at all.
HXK_ReturnStatus KCP_DeletePort(hxk_uint32 port, int kind) {
  const void* v = nullptr;
  hxk_uint32 vlen = 0;
  bool exempt = PortHasProp(port, kUnblockedVlanProp, &v, &vlen) && ValueIs(v, vlen, "true");
  if (exempt) KCP_LOG(3, "Port %u is skipped blocking due to unblocked.vlan property", port);
  HXK_ReturnStatus st;
  hxk_uint32 type = ClientType(port, &st);
  if (st != HXK_OK) return st;
  if (type == 1) {
    KCPClearPort(port, kind, true);
    if (kind == 1) KCP_LOG(3, "Skip blocking port %u", port);
    return HXK_OK;
  }
  // Must come before the block below: the block property, key 101, is in the port table, so
  // clearing afterwards would open the port again.
  KCPClearPort(port, kind, exempt);
  if (kind != 1) return HXK_OK;
  if (exempt) {
    KCP_LOG(3, "Skip blocking port %u", port);
    return HXK_OK;
  }
  if (type == HXK_PORT_CLIENT_CONTAINER) st = KCP_SetBlockProperty(port, "true");
  else st = hxk_GNSPortDataSet(port, kBlockProp, "true", 5, kOpt8);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to block the port %u : %s", port, hxk_StatusToString(st));
    return st;
  }
  KCP_LOG(3, "Port %u is cleared and blocked", port);
  return HXK_OK;
}

// A port that is not found, or whose portset cannot be acquired, is logged and reported as HXK_OK.
// Other errors come from the updates themselves.
HXK_ReturnStatus KCP_ProcessPortPropertyList(const char* zvPortId, KCPPortPropNode* list) {
  if (list == nullptr) return HXK_OK;
  hxk_uint32 port = KCP_QueryVIFPortIDByZVPortID(zvPortId);
  if (port == 0) {
    KCP_LOG(3, "Failed to find port[%s]", zvPortId);
    return HXK_OK;
  }
  hxk_Portset* ps = nullptr;
  // Held across the whole list, so the nodes are applied as one unit with respect to others who
  // take the portset. There is a single way out after this point, through the release.
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 1, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to acquire portset lock for port %u : %s", port, hxk_StatusToString(st));
    return HXK_OK;
  }
  st = KCPProcessPortPropUpdate(list, port, 1);
  hxk_PortsetRelease(ps);
  return st;
}

// Works like the port variant, but a missing hxknic or a failed acquire is returned to the caller
// as an error.
HXK_ReturnStatus KCP_ProcessHxknicPropertyList(const char* name, KCPPortPropNode* list) {
  if (list == nullptr) return HXK_OK;
  hxk_uint32 port = KCP_QueryHxknicPortIDByClientName(name);
  if (port == 0) {
    KCP_LOG(3, "Failed to find hxknic[%s]", name);
    return HXK_NOT_FOUND;
  }
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 1, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to acquire portset lock for port %u : %s", port, hxk_StatusToString(st));
    return st;
  }
  st = KCPProcessPortPropUpdate(list, port, 2);
  hxk_PortsetRelease(ps);
  return st;
}

}  // namespace ozn::kcp
