/*
 * Lays out port-control Update messages and passes them to the owner's link. Each sender works out
 * a size within the message budget, takes a zeroed buffer from NewMessage, fills the 4-byte
 * header, the flags byte and one element, then hands the buffer to SendToDataplane and doesn't
 * touch it again. Property updates first go through SplitUpdate, which plans groups of records,
 * and SendUpdate writes one message per group. Switch-wide properties are copied into messages and
 * their own buffers freed here, whether the item was sent or refused.
 */
#include "agents/config/kcp/kcp_msg_convertor.h"

#include <cstdlib>
#include <cstring>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"

namespace CfgAgent {

namespace {

// Zeroing matters: SendEmptyUpdate and BuildCorvaneVifMsg never write the flags byte and rely on
// it being 0.
uint8_t* NewMessage(size_t len) {
  auto* m = static_cast<uint8_t*>(XMalloc(len));
  std::memset(m, 0, len);
  return m;
}

}  // namespace

GnsPropertyItem MakeGnsPropertyItem(const std::string& gnsId, uint16_t key, const void* value, size_t valueLength) {
  GnsPropertyItem item;
  item.gnsId = gnsId;
  // The length counts the 4-byte element header too: a 6-byte value gives 10, an empty one 4.
  item.length = static_cast<uint32_t>(valueLength + 4);
  item.buffer = static_cast<uint8_t*>(XMalloc(item.length));
  // The u16 length of a property larger than the format states is cut; the
  // sender slices such a property by its u32 length.
  KcpPutTlv(item.buffer, key, static_cast<uint16_t>(item.length > 0xffff ? 0xffff : item.length));
  // With a zero length the value pointer may be null, which memcpy doesn't allow even for no
  // bytes.
  if (valueLength > 0) std::memcpy(item.buffer + 4, value, valueLength);
  return item;
}

// free accepts the null buffer of an item that only names its switch; clearing the list leaves no
// pointer to freed memory behind.
void FreeGnsPropertyItems(std::list<GnsPropertyItem>& items) {
  for (GnsPropertyItem& item : items) std::free(item.buffer);
  items.clear();
}

void KCPMsgConvertor::SendToDataplane(uint8_t* msg) {
  CFGAGENT_LOG(LEVEL_DEBUG, "KCPMsgConvertor sends message to dataplane");
  // Logging reads the message, so it must come before the handover.
  LogKcpMessage(LEVEL_INFO, msg);
  owner_->SendToDataplane(msg);
}

// ---- property updates -----------------------------------------------------------------

std::vector<KCPMsgConvertor::Group> KCPMsgConvertor::SplitUpdate(const MarrowEntityUpdate& update) {
  const size_t H = update.targetKind == MarrowEntityUpdate::KIND_PORT ? KCP_PORT_RECORD_HEADER : KCP_HXKNIC_RECORD_HEADER;
  // The largest slice fills a message exactly: for a port, 10226 - 50 = 10176 value bytes, plus 4
  // of property header and 50 of record header, make RECORD_BUDGET.
  const size_t S = 10226 - H;
  // Records and slices hold pointers into update, so it must stay alive and unchanged while the
  // groups are in use.
  std::vector<Group> out;
  Group g;
  size_t room = RECORD_BUDGET;
  // Empty groups are skipped, so no message goes out without a record.
  auto close = [&] {
    if (!g.empty()) out.push_back(std::move(g));
    g.clear();
  };
  for (const auto& [id, properties] : update.ports) {
    size_t sum = 0;
    for (const PortPropertyValue& p : properties) sum += p.value.size() + 4;
    // A port that fits the remaining room stays one record. Otherwise its properties are placed
    // one by one below, starting in the room still left.
    if (sum <= 0xffff && H + sum <= room) {
      Record r{&id, {}, H + sum};
      for (const PortPropertyValue& p : properties) r.properties.push_back({p.key, p.value.data(), p.value.size()});
      g.push_back(std::move(r));
      room -= H + sum;
      continue;
    }
    // Room for a bare header is no use; the check also keeps the unsigned subtraction of H below
    // from wrapping.
    if (room <= H) {
      close();
      room = RECORD_BUDGET;
    }
    Record partial{&id, {}, H};
    room -= H;
    for (const PortPropertyValue& p : properties) {
      const size_t size = p.value.size() + 4;
      if (size <= room) {
        partial.properties.push_back({p.key, p.value.data(), p.value.size()});
        partial.length += size;
        room -= size;
        continue;
      }
      if (!partial.properties.empty()) g.push_back(partial);
      close();
      partial = Record{&id, {}, H};
      // Every slice travels alone; the module joins them again.
      size_t offset = 0;
      // Even a small property lands here when it misses the room left: with 3000 bytes free, a
      // 5000-byte value goes out as one slice alone. A port value of 25000 bytes becomes 10176,
      // 10176 and 4648. The body runs at least once, so an empty value still gets its record.
      do {
        const size_t n = std::min(S, p.value.size() - offset);
        g.push_back(Record{&id, {{p.key, p.value.data() + offset, n}}, H + 4 + n});
        close();
        offset += n;
      } while (offset < p.value.size());
      // The header of the fresh partial record is already charged here, so the port's next
      // properties can share a new message.
      room = RECORD_BUDGET - H;
    }
    if (!partial.properties.empty()) g.push_back(partial);
  }
  close();
  return out;
}

bool operator<(const PortPropertyValue& a, const PortPropertyValue& b) {
  if (a.key != b.key) return a.key < b.key;
  return a.value < b.value;
}

// Overwrites the operation in the caller's update, and the change outlasts the call.
bool KCPMsgConvertor::SendPortResync(MarrowEntityUpdate& update, const std::string& portId) {
  update.operation = KCP_OP_FULL_SYNC;
  if (!SendUpdate(update)) {
    CFGAGENT_LOG(LEVEL_WARN, "Failed to build dataplane port property update msg for port [%1]", portId);
    return false;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "OnResyncProperty Enqueue port reSync");
  return true;
}

void AddPortProperties(MarrowEntityUpdate& update, const std::string& portId,
                       const std::list<PortPropertyValue>& properties) {
  auto [it, added] = update.ports.try_emplace(portId, properties);
  if (added) return;
  std::list<PortPropertyValue>& list = it->second;
  auto next = properties.begin();
  // One forward pass; inserting before a list position leaves that iterator valid. With equal
  // values, keys 2, 5 merged with 1, 5, 3 give 1, 2, 5, 5, 3: 1 goes before 2, nothing orders
  // before 5, and the rest is appended unsorted.
  for (auto at = list.begin(); at != list.end() && next != properties.end(); ++at) {
    while (next != properties.end() && *next < *at) list.insert(at, *next++);
  }
  list.insert(list.end(), next, properties.end());
}

bool KCPMsgConvertor::SendUpdate(const MarrowEntityUpdate& update) {
  const bool ports = update.targetKind == MarrowEntityUpdate::KIND_PORT;
  const size_t idWidth = ports ? KCP_ID_LEN : KCP_HXKNIC_NAME_LEN;
  const uint8_t op = update.operation == 1 ? KCP_OP_UPDATE : update.operation == 2 ? KCP_OP_DELETE : KCP_OP_FULL_SYNC;
  // An update without ports gives no groups, so nothing is sent and the result is true.
  const std::vector<Group> groups = SplitUpdate(update);
  for (size_t i = 0; i < groups.size(); ++i) {
    size_t sum = 0;
    for (const Record& r : groups[i]) sum += r.length;
    if (sum > 65530) return false;
    uint8_t* m = NewMessage(sum + PROPERTY_OVERHEAD);
    KcpPutTlv(m, KCP_MSG_UPDATE, static_cast<uint16_t>(sum + PROPERTY_OVERHEAD));
    m[4] = i + 1 < groups.size() ? KCP_UPDATE_MORE : 0;
    // The element length covers its own 4-byte header, the op byte and the records, hence sum + 5.
    KcpPutTlv(m + 5, ports ? KCP_UPDATE_PORT_PROP : KCP_UPDATE_HXKNIC_PROP, static_cast<uint16_t>(sum + 5));
    m[9] = op;
    uint8_t* p = m + PROPERTY_OVERHEAD;
    for (const Record& r : groups[i]) {
      KcpPutText(p, idWidth, *r.id, false);
      KcpPut16(p + idWidth, static_cast<uint16_t>(r.length));
      uint8_t* q = p + idWidth + 2;
      for (const Slice& s : r.properties) {
        KcpPutTlv(q, s.key, static_cast<uint16_t>(s.length + 4));
        if (s.length > 0) std::memcpy(q + 4, s.data, s.length);
        q += s.length + 4;
      }
      // This step relies on SplitUpdate having counted the record header and 4 bytes per property
      // just as they are written here; a mismatch would misplace the next record.
      p += r.length;
    }
    SendToDataplane(m);
  }
  return true;
}

// ---- switch-wide properties --------------------------------------------------------------

bool KCPMsgConvertor::SendGnsPropertyUpdate(uint8_t operation, std::list<GnsPropertyItem>& items) {
  // A false result means at least one item was left out; the others are sent all the same.
  bool refused = false;
  std::list<GnsPropertyItem> work;
  for (GnsPropertyItem& item : items) {
    if (item.gnsId.size() > KCP_SWITCH_ID_LEN) {
      // Outside the format; left out before anything is sent, so the batch
      // the module sees stays whole.
      CFGAGENT_LOG(LEVEL_ERROR, "KCPMsgConvertor: switch id %1 is longer than 64 characters, property not sent",
                   item.gnsId)
          .tag("errorCode:LCP00502");
      std::free(item.buffer);
      refused = true;
      continue;
    }
    // 10164 plus 76 bytes of overhead is exactly 10240. The copied item carries the buffer
    // pointer, so work owns the buffer from here.
    if (item.buffer == nullptr || item.length <= GNS_SPLIT_THRESHOLD) {
      work.push_back(item);
      continue;
    }
    const size_t value = item.length - 4;
    // A 25000-byte value gives slices of 10160, 10160 and 4680, each a complete property under the
    // same key.
    for (size_t offset = 0; offset < value; offset += GNS_VALUE_SLICE) {
      const size_t n = std::min(GNS_VALUE_SLICE, value - offset);
      GnsPropertyItem slice;
      slice.gnsId = item.gnsId;
      slice.length = static_cast<uint32_t>(n + 4);
      slice.buffer = static_cast<uint8_t*>(XMalloc(slice.length));
      std::memcpy(slice.buffer, item.buffer, 2);  // the key as stored
      KcpPut16(slice.buffer + 2, static_cast<uint16_t>(n + 4));
      std::memcpy(slice.buffer + 4, item.buffer + 4 + offset, n);
      work.push_back(slice);
    }
    std::free(item.buffer);
  }
  // Nothing is freed here, because each buffer has either moved to work or been freed above.
  items.clear();
  size_t i = 0;
  for (GnsPropertyItem& item : work) {
    size_t t = 0;
    // The copy is bounded by both the length in the element and the item's own. An item without a
    // buffer gives t = 0 and a 76-byte message that only names the switch.
    if (item.buffer != nullptr && item.length >= 4) t = std::min<size_t>(KcpGet16(item.buffer + 2), item.length);
    uint8_t* m = NewMessage(76 + t);
    KcpPutTlv(m, KCP_MSG_UPDATE, static_cast<uint16_t>(76 + t));
    // Counted over work, not the original items, so slices belong to the same chain.
    m[4] = ++i < work.size() ? KCP_UPDATE_MORE : 0;
    // 71 is 4 of element header, 64 of switch id, 1 of operation and 2 of record length; the
    // record length below leaves out the element header, hence 67.
    KcpPutTlv(m + 5, KCP_UPDATE_GNS_PROP, static_cast<uint16_t>(71 + t));
    KcpPutText(m + 9, KCP_SWITCH_ID_LEN, item.gnsId, false);
    m[73] = operation;
    KcpPut16(m + 74, static_cast<uint16_t>(67 + t));
    if (t > 0) std::memcpy(m + 76, item.buffer, t);
    SendToDataplane(m);
  }
  FreeGnsPropertyItems(work);
  return !refused;
}

// ---- lists ------------------------------------------------------------------------------

bool KCPMsgConvertor::SendList(uint16_t elementType, const std::list<std::string>& entries, size_t width,
                               size_t perMsg) {
  // The iterator runs on across messages: 500 port ids go out as 213, 213 and 74, the last message
  // 9 + 74 x 48 = 3561 bytes long. An empty list sends nothing and returns true.
  auto it = entries.begin();
  size_t left = entries.size();
  while (left > 0) {
    const size_t k = std::min(left, perMsg);
    if (k * width > 65531) return false;
    const size_t len = 9 + k * width;
    uint8_t* m = NewMessage(len);
    KcpPutTlv(m, KCP_MSG_UPDATE, static_cast<uint16_t>(len));
    left -= k;
    m[4] = left > 0 ? KCP_UPDATE_MORE : 0;
    KcpPutTlv(m + 5, elementType, static_cast<uint16_t>(4 + k * width));
    for (size_t j = 0; j < k; ++j, ++it) KcpPutText(m + 9 + j * width, width, *it, true);
    SendToDataplane(m);
  }
  return true;
}

bool KCPMsgConvertor::SendGnsListFullSync(const std::list<std::string>& gnsIds) {
  return SendList(KCP_UPDATE_GNS_LIST, gnsIds, KCP_SWITCH_ID_LEN, GNS_IDS_PER_MSG);
}

bool KCPMsgConvertor::SendPortListFullSync(const std::list<std::string>& containerPortIds,
                                           const std::list<std::string>& portIds,
                                           const std::list<std::string>& hxknicNames) {
  // An empty container list still goes out as an element without entries, while empty port and
  // hxknic lists send nothing. Each list is a chain of its own, and a failure stops the lists
  // after it.
  bool ok = containerPortIds.empty()
                ? SendEmptyUpdate(KCP_UPDATE_CONTAINER_LIST)
                : SendList(KCP_UPDATE_CONTAINER_LIST, containerPortIds, KCP_ID_LEN, PORT_IDS_PER_MSG);
  ok = ok && SendList(KCP_UPDATE_PORT_LIST, portIds, KCP_ID_LEN, PORT_IDS_PER_MSG);
  return ok && SendList(KCP_UPDATE_HXKNIC_LIST, hxknicNames, KCP_HXKNIC_NAME_LEN, HXKNIC_NAMES_PER_MSG);
}

bool KCPMsgConvertor::SendEmptyUpdate(uint16_t elementType) {
  uint8_t* m = NewMessage(9);
  KcpPutTlv(m, KCP_MSG_UPDATE, 9);
  KcpPutTlv(m + 5, elementType, 4);
  SendToDataplane(m);
  return true;
}

bool KCPMsgConvertor::BuildCorvaneVifMsg(std::list<CorvaneVifEntry*>& entries) {
  while (!entries.empty()) {
    // 70 entries go out as 67 and 3. 67 x 152 + 9 is 10193 bytes; one more entry would pass 10240.
    const size_t k = std::min(entries.size(), CONTAINERS_PER_MSG);
    const size_t len = 9 + KCP_CONTAINER_ENTRY * k;
    uint8_t* m = NewMessage(len);
    KcpPutTlv(m, KCP_MSG_UPDATE, static_cast<uint16_t>(len));
    KcpPutTlv(m + 5, KCP_UPDATE_CONTAINER, static_cast<uint16_t>(len - 5));
    for (size_t j = 0; j < k; ++j) {
      const CorvaneVifEntry* e = entries.front();
      // Only the pointer is dropped; the entry stays the caller's and is still read below.
      entries.pop_front();
      uint8_t* c = m + 9 + j * KCP_CONTAINER_ENTRY;
      KcpPutText(c, KCP_ID_LEN, e->cifId, true);
      KcpPutText(c + 48, KCP_ID_LEN, e->containerPortId, true);
      KcpPutText(c + 96, KCP_ID_LEN, e->vmPortId, true);
      KcpPut16(c + 144, e->vlan);
      std::memcpy(c + 146, e->mac, 6);
    }
    SendToDataplane(m);  // the module applies container entries one by one
  }
  return true;
}

bool KCPMsgConvertor::BuildCifListMsg(std::list<std::string>& containerPortIds, const std::string& vifPortId) {
  // The body runs once even for an empty list, so a port without containers is still reported, in
  // a message of 9 + 48 = 57 bytes. The port id is repeated in each message of the chain.
  do {
    const size_t k = std::min(containerPortIds.size(), CIF_IDS_PER_MSG);
    const size_t len = 57 + KCP_ID_LEN * k;
    uint8_t* m = NewMessage(len);
    KcpPutTlv(m, KCP_MSG_UPDATE, static_cast<uint16_t>(len));
    KcpPutTlv(m + 5, KCP_UPDATE_PORT_CONTAINER_LIST, static_cast<uint16_t>(len - 5));
    KcpPutText(m + 9, KCP_ID_LEN, vifPortId, true);
    for (size_t j = 0; j < k; ++j) {
      KcpPutText(m + 57 + j * KCP_ID_LEN, KCP_ID_LEN, containerPortIds.front(), true);
      containerPortIds.pop_front();
    }
    // Set after the pops, since only then does an empty list mark the last message.
    m[4] = containerPortIds.empty() ? 0 : KCP_UPDATE_MORE;
    SendToDataplane(m);
  } while (!containerPortIds.empty());
  return true;
}

}  // namespace CfgAgent
