// The control plane's form of a LIF's policy-table references: groups of
// entries, of which only the used entries of type-1 groups are references.
//
//   group:  0      1            3
//           | type | count (BE) | count entries of 21 bytes ...
//   entry:  0               4      5              11            21
//           | table id (BE) | used | next-hop MAC | (not read)  |
#include <arpa/inet.h>

#include "gnr_int.h"

namespace {

struct __attribute__((packed)) GroupHead {
  uint8_t type;
  uint16_t countBe;
};
struct __attribute__((packed)) RefEntry {
  uint32_t tableIdBe;
  uint8_t used;
  uint8_t mac[6];
  uint8_t rest[10];
};
static_assert(sizeof(GroupHead) == 3 && sizeof(RefEntry) == 21);

constexpr uint8_t kRefGroup = 1, kUsed = 1;
constexpr uint32_t kRefKindPrefixList = 1;

}  // namespace

HXK_ReturnStatus GnrParsePrefixListRefs(const uint8_t* buf, uint32_t len, uint32_t groups, GnrPtRef* out,
                                        uint32_t max, uint32_t* n) {
  *n = 0;
  uint32_t at = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    GroupHead h;
    if (len - at < sizeof h) return HXK_BAD_PARAM;
    std::memcpy(&h, buf + at, sizeof h);
    at += sizeof h;
    const uint32_t count = ntohs(h.countBe);
    if ((len - at) / sizeof(RefEntry) < count) return HXK_BAD_PARAM;
    for (uint32_t i = 0; i < count; ++i, at += sizeof(RefEntry)) {
      RefEntry e;
      std::memcpy(&e, buf + at, sizeof e);
      if (h.type != kRefGroup || e.used != kUsed) continue;
      if (out != nullptr) {
        if (*n == max) return HXK_LIMIT_EXCEEDED;
        out[*n] = {};
        out[*n].tableId = ntohl(e.tableIdBe);
        std::memcpy(out[*n].mac, e.mac, 6);
        out[*n].kind = kRefKindPrefixList;
      }
      ++*n;
    }
  }
  return HXK_OK;
}
