// A saved portset runtime record or per-port record, as another instance
// of the module reads it: every section, subsection, endpoint and receiver
// record walked; nothing may be read past the input.
#include <cstddef>
#include <cstdint>

#include "gnl2_staterec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const auto len = static_cast<uint32_t>(size);
  volatile uint32_t sink = 0;
  GNL2_StateCursor c{data, len};
  GNL2_StateSection s;
  while (GNL2_StateNextSection(&c, &s)) {
    sink = sink + s.type + s.key[15];
    GNL2_StateCursor p = s.payload;
    GNL2_StateSub sub;
    while (GNL2_StateNextSub(&p, &sub)) {
      if (sub.subtype == GNL2_SUB_VTEPS) {
        for (uint32_t off = 0; sub.len - off >= GNL2_SAVED_VTEP_LEN; off += GNL2_SAVED_VTEP_LEN) {
          GNL2_SavedVTEP v;
          GNL2_StateReadVTEP(sub.data + off, &v);
          sink = sink + v.ip + v.bfd[5];
        }
      } else if (sub.subtype == GNL2_SUB_MCAST_RCVRS) {
        GNL2_StateCursor rc{sub.data, sub.len};
        GNL2_StateRcvrs r;
        while (GNL2_StateNextRcvrs(&rc, &r)) {
          for (uint32_t i = 0; i < r.count; ++i) {
            GNL2_SavedVTEP v;
            GNL2_StateReadVTEP(r.vteps + i * GNL2_SAVED_VTEP_LEN, &v);
            sink = sink + v.label;
          }
        }
      } else if (sub.len > 0) {
        sink = sink + sub.data[sub.len - 1];
      }
    }
  }
  uint32_t id = 0, count = 0;
  if (GNL2_StatePortRecordFits(data, len, &id, &count) && count > 0)
    sink = sink + data[GNL2_PORT_RECORD_HDR + GNL2_BTE_LEN * count - 1];
  return 0;
}
