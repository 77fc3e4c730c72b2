// A filter's saved state: the MACs of its port's network table, handed by
// the framework to the filter that takes the port over (a VM's move, an
// upgrade), which learns them again and announces each with a RARP.
#include "gnr_bridge_filter.h"
#include "gnr_hxklink.h"
#include "hxk/portset_class.h"
#include "ozn_rarp.h"

// The three state callbacks work on one layout, a header with a magic and a count followed by that
// many records. The length call sizes the buffer, the save fills it and lowers the length to what
// it wrote, and the restore accepts only a length that fits the count exactly. The counter goes up
// with each state the restore refuses.
GnrCounter bridgeSavedStateRefused;

namespace {

HXK_ReturnStatus Refuse(const char* why) {
  GNR_LOG(1, "%s", why);
  bridgeSavedStateRefused++;
  return HXK_FAILURE;
}

uint32_t RecordVni(const BridgeSavedRecord& r) {
  // Lowest byte first: the bytes 89 13 00 in hex give 0x1389, which is 5001.
  return r.vni[0] | static_cast<uint32_t>(r.vni[1]) << 8 | static_cast<uint32_t>(r.vni[2]) << 16;
}

}  // namespace

HXK_ReturnStatus BridgeFilterGetSavedStateLen(void* data, uint32_t* len) {
  auto* port = static_cast<BridgePort*>(data);
  *len = kBridgeSavedStateFixed + static_cast<uint32_t>(sizeof(BridgeSavedRecord)) * BridgeCountFdbMacsByPort(port);
  return HXK_OK;
}

HXK_ReturnStatus BridgeFilterSaveState(void* data, void* buf, uint32_t* len) {
  auto* port = static_cast<BridgePort*>(data);
  // With nowhere to write, nothing is saved and that is no error.
  if (buf == nullptr || len == nullptr) return HXK_OK;
  if (*len < kBridgeSavedStateFixed) return HXK_LIMIT_EXCEEDED;
  auto* bytes = static_cast<uint8_t*>(buf);
  // The count starts as the room in the buffer, not the number of MACs: with a 16-byte fixed part
  // and 32-byte records, 100 bytes hold (100 - 16) / 32 = 2 records.
  BridgeSavedStateHdr hdr{kBridgeSavedStateMagic,
                          static_cast<uint32_t>((*len - kBridgeSavedStateFixed) / sizeof(BridgeSavedRecord))};
  std::memcpy(bytes, &hdr, sizeof hdr);
  uint32_t count = 0;
  HXK_ReturnStatus st = BridgeGetFdbMacsByPort(
      port, reinterpret_cast<BridgeSavedRecord*>(bytes + sizeof hdr), hdr.count, &count);
  if (st != HXK_OK) {
    GNR_LOGST(1, st, "Unable to save fdb MACs for port %d: %s", static_cast<int>(port->portId), St(st));
    return st;
  }
  // The header is written again with the number really saved, since the restore refuses a count
  // that disagrees with the length.
  hdr.count = count;
  std::memcpy(bytes, &hdr, sizeof hdr);
  *len = kBridgeSavedStateFixed + static_cast<uint32_t>(sizeof(BridgeSavedRecord)) * count;
  return HXK_OK;
}

HXK_ReturnStatus BridgeFilterRestoreState(void* data, const void* buf, uint32_t len) {
  auto* port = static_cast<BridgePort*>(data);
  // No buffer and no length means there is nothing to restore.
  if (buf == nullptr && len == 0) return HXK_OK;
  if (buf == nullptr || len < kBridgeSavedStateFixed) return Refuse("Unable to read saved state header: invalid length.");
  const auto* bytes = static_cast<const uint8_t*>(buf);
  BridgeSavedStateHdr hdr;
  std::memcpy(&hdr, bytes, sizeof hdr);
  if (hdr.magic != kBridgeSavedStateMagic) return Refuse("Unable to read saved state header: invalid magic.");
  // In 64 bits: 32 x 2^27 is 2^32, which 32 bits would take for 0 and
  // read that many records past a 16-byte state.
  const uint64_t expected = kBridgeSavedStateFixed + uint64_t{sizeof(BridgeSavedRecord)} * hdr.count;
  // Three records need 16 + 96 = 112 bytes; 111 and 113 are both refused. All the checks come
  // before the first record is learned, so a refused state leaves the table as it was.
  if (expected != len) return Refuse("Unable to restore saved state: len does not match expected length.");
  BridgeNetwork* net = port->network;
  if (net == nullptr) return Refuse("Unable to restore saved state: invalid bridgeNetwork.");
  for (uint32_t i = 0; i < hdr.count; ++i) {
    BridgeSavedRecord r;
    std::memcpy(&r, bytes + sizeof hdr + i * sizeof r, sizeof r);
    // The entry is learned on this port's ID, whatever port held the MAC when it was saved.
    BridgeLearnFdbEntry(net->inst, &net->fdb, r.mac, r.vlan, port->portId, RecordVni(r), r.flags);
    // The result is not looked at: a RARP that fails does not stop the remaining MACs from being
    // learned.
    BridgeFilterSendRARP(port->portId, r.mac, r.vlan);
  }
  return HXK_OK;
}

HXK_ReturnStatus BridgeFilterSendRARP(hxk_PortID port, const uint8_t mac[6], uint16_t vlan) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = OZNARP_CreateRARPPkt(mac, &pkt);
  if (st != HXK_OK) return st;
  // VLAN 0 means untagged, so no tag is set.
  if (vlan != 0) hxk_PktVlanIDSet(pkt, vlan);
  // The frame enters as if the port itself had sent it, so its source port has to be set before it
  // goes to the port's input.
  hxk_PktSrcPortIDSet(pkt, port);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  return hxk_PortInputDeferred(port, &list);
}
