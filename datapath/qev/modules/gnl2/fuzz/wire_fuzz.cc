// Channel messages into the receive check; a message that passes is walked
// the way the dispatcher reads it, every entry and group member touched.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gnl2_wire.h"

namespace {
volatile uint32_t sink;

void Touch(const uint8_t* p, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s += p[i];
  sink = s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  // An exact copy, so that a read past the message is past the allocation.
  std::vector<uint8_t> msg(data, data + size);
  const uint8_t* m = msg.data();
  uint32_t len = static_cast<uint32_t>(size);
  if (gnl2wire::ValidateMessage(m, len) != nullptr) return 0;
  uint16_t type = gnl2wire::Be16(m);
  if (type != GNL2_MSG_UPDATE && type != GNL2_MSG_CONFIGURE && type != GNL2_MSG_STATE_QUERY) {
    Touch(m, len);
    return 0;
  }
  gnl2wire::TlvWalk w = gnl2wire::TlvsOf(m, len);
  const uint8_t* tlv;
  uint16_t t, l;
  while (gnl2wire::NextTlv(&w, &tlv, &t, &l)) {
    Touch(tlv, l);
    if (type != GNL2_MSG_UPDATE) continue;
    gnl2wire::EntryCounts c;
    if (gnl2wire::UpdateEntryCounts(t, tlv, l, &c)) Touch(tlv + c.head, (c.numDel + c.numAdd) * c.entryLen);
    gnl2wire::VgRecordWalk vg;
    if ((t == GNL2_TLV_VTEP_GROUPS || t == GNL2_TLV_VTEP_GROUP_SYNC) && gnl2wire::VgRecords(t, tlv, l, &vg)) {
      const uint8_t* rec;
      uint32_t members;
      while (gnl2wire::NextVgRecord(&vg, &rec, &members)) Touch(rec, GNL2_VG_HEAD_LEN + members * GNL2_VG_MEMBER_LEN);
    }
    // The lists read by their own counts: routing-domain IDs, group references.
    if (t == GNL2_TLV_RD_LIST) Touch(tlv + 9, (l - 9u) / 16u * 16u);
    if (t == GNL2_TLV_VTEP_GROUP_REFS) {
      uint32_t unref = gnl2wire::Be16(tlv + 12);
      Touch(tlv + 14, 4 * unref + (l - 14u - 4 * unref) / 4 * 4);
    }
  }
  return 0;
}
