// Source lists of IGMPv3 and MLDv2 group entries. The frame path reads a
// list without a lock, so a change builds a new block and the old one goes
// after a grace period; only removed sources are cleared in place.
#include "vs_mcast.h"

#include "ozn_wire_ip.h"

namespace {

// Block: the deferred-free link and a pad, then the 16-byte slots.
constexpr uint32_t kHead = 16;
using Slot = uint8_t[16];

// Returns the address of the first slot, kHead bytes into the block, so whoever frees a list must
// step back by kHead first. A count of 0 still gives a block, and null means out of memory.
Slot* AllocList(uint32_t n) {
  auto* b = static_cast<uint8_t*>(VS_ALLOC(kHead + uint64_t(n) * 16));
  return b ? reinterpret_cast<Slot*>(b + kHead) : nullptr;
}

// A group record: its head, the group address, then the sources.
uint16_t RecordCount(const uint8_t* r) { return OZN_HdrAt<OZN_McastRecordHdr>(r)->numSources.Get(); }
const uint8_t* RecordGroup(const uint8_t* r) { return r + sizeof(OZN_McastRecordHdr); }
// Source i follows the 4-byte head and the group: for IGMPv3, source 2 starts at 4 + 4 + 2 * 4 =
// 16. Nothing is checked here; ProcessV3 has already made sure that the whole record is present.
const uint8_t* RecordSource(const uint8_t* r, bool v6, uint32_t i) {
  const uint32_t a = v6 ? 16 : 4;
  return RecordGroup(r) + a + i * a;
}

// IPv4 sources are compared on 4 bytes, the part of a slot they fill.
bool InRecord(const uint8_t* r, bool v6, uint32_t n, const uint8_t* addr) {
  for (uint32_t j = 0; j < n; ++j)
    if (std::memcmp(RecordSource(r, v6, j), addr, v6 ? 16 : 4) == 0) return true;
  return false;
}

// Takes ownership of `list`, which may be null with a count of 0. The callback gets the start of
// the old block, where the deferred-free link lies.
void Replace(VSwitchGroupEntry* g, Slot* list, uint32_t count) {
  Slot* old = g->srcList;
  g->srcList = list;
  g->srcCount = count;
  if (old) OZN_RCUCallAfterGracePeriod(mfSrcIPListRcuCallID, reinterpret_cast<hxk_uint64*>(
                                                                  reinterpret_cast<uint8_t*>(old) - kHead));
}

void LogAllocFail(bool v6, const uint8_t* group) {
  if (!v6) {
    MF_LOG(2, "Failed to alloc srcIPv%dList for %u.%u.%u.%u\n", 4, group[0], group[1], group[2], group[3]);
    return;
  }
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(group[2 * i] << 8 | group[2 * i + 1]);
  MF_LOG(2, "Failed to alloc srcIPv%dList for %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx\n", 6, w[0], w[1], w[2], w[3], w[4],
         w[5], w[6], w[7]);
}

}  // namespace

// Frees at once, so it is only for a list no reader can have seen; a list in a published entry
// goes through McastSrcListDrop.
void McastSrcListFree(Slot* list) {
  if (list) VSFree(reinterpret_cast<uint8_t*>(list) - kHead);
}

// Leaves filterMode alone. With no list, INCLUDE admits no source and EXCLUDE admits all, so the
// caller must see that the mode fits.
void McastSrcListDrop(VSwitchGroupEntry* g) { Replace(g, nullptr, 0); }

uint32_t McastMaxSources(VSwitch* vs, bool v6) {
  return VSRuntimeOption(vs, v6 ? VS_RT_OPT_MLD_V2_MAX_SRC_IP_NUM : VS_RT_OPT_IGMP_V3_MAX_SRC_IP_NUM);
}

// Keeps the first `max` sources when the record has more: with 5 sources and a limit of 3, the
// first three. Callers that must not lose sources compare the count themselves beforehand. `count`
// is written only on success.
Slot* McastFilter_AllocAndCopySrcList(VSwitch* vs, const uint8_t* record, bool v6, uint32_t* count) {
  const uint32_t n = RecordCount(record), max = McastMaxSources(vs, v6);
  const uint32_t k = n < max ? n : max;
  Slot* list = AllocList(k);
  const uint8_t* group = RecordGroup(record);
  if (list == nullptr) {
    if (!v6) {
      MF_LOG(2, "out-of-memory when alloc srcIPv%dList,source IPs of groupIP is%u.%u.%u.%u\n", 4, group[0], group[1],
             group[2], group[3]);
    } else {
      uint16_t w[8];
      for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(group[2 * i] << 8 | group[2 * i + 1]);
      MF_LOG(2, "out-of-memory when alloc srcIPv%dList,source IPs of groupIP is%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx\n", 6,
             w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    }
    return nullptr;
  }
  for (uint32_t i = 0; i < k; ++i) std::memcpy(list[i], RecordSource(record, v6, i), v6 ? 16 : 4);
  if (count) *count = k;
  return list;
}

// Op 0 removes the record's sources, 1 merges them, 2 replaces the list. When the result exceeds
// the limit, `exclude` has it cut, otherwise the list is dropped and HXK_NO_RESOURCES returned.
// `changed` is set but not cleared, so the caller must initialise it.
HXK_ReturnStatus McastFilter_UpdateSrcList(VSwitch* vs, VSwitchGroupEntry* g, const uint8_t* record, uint32_t op,
                                           bool exclude, bool* changed, bool v6) {
  g->reportTime = VSNowSeconds();
  const uint32_t n = RecordCount(record), max = McastMaxSources(vs, v6), c = g->srcList ? g->srcCount : 0;
  const uint32_t alen = v6 ? 16 : 4;
  const uint8_t* group = RecordGroup(record);
  // Searches the list the entry holds now, so it is of use only before Replace.
  auto listed = [&](const uint8_t* a, uint32_t upto) {
    for (uint32_t i = 0; i < upto; ++i)
      if (std::memcmp(g->srcList[i], a, alen) == 0) return true;
    return false;
  };

  if (op == 0) {  // remove
    if (c == 0 || n == 0) return HXK_OK;
    uint64_t cleared = 0;  // lists never hold more than 32
    uint32_t r = 0;
    for (uint32_t i = 0; i < c && i < 64; ++i) {
      if (!InRecord(record, v6, n, g->srcList[i])) continue;
      // Clearing in place stops readers from matching the source at once, even if the shorter
      // block below cannot be allocated.
      std::memset(g->srcList[i], 0, 16);
      cleared |= uint64_t(1) << i;
      r++;
    }
    // With nothing removed, a list can still exceed the limit, which is a runtime option, and then
    // goes on to be shortened.
    if (r == 0 && c <= max) return HXK_OK;
    *changed = true;
    if (c - r == 0) {
      McastSrcListDrop(g);
      return HXK_OK;
    }
    if (c - r > max && !exclude) {
      McastSrcListDrop(g);
      return HXK_NO_RESOURCES;
    }
    const uint32_t m = c - r < max ? c - r : max;
    Slot* list = AllocList(m);
    if (list == nullptr) {
      LogAllocFail(v6, group);
      return HXK_NO_MEMORY;
    }
    uint32_t k = 0;
    // Copies the slots that were not cleared, in their old order. From {A, B, C, D} with B and D
    // removed, `cleared` is binary 1010, r is 2, and the new list is {A, C}.
    for (uint32_t i = 0; i < c && k < m; ++i)
      if (!(i < 64 && (cleared >> i) & 1)) std::memcpy(list[k++], g->srcList[i], 16);
    Replace(g, list, k);
    return HXK_OK;
  }

  if (op == 1) {  // merge
    if (n == 0) return HXK_OK;
    if (c == 0) {
      if (n > max && !exclude) {
        McastSrcListDrop(g);
        return HXK_NO_RESOURCES;
      }
      uint32_t k = 0;
      Slot* list = McastFilter_AllocAndCopySrcList(vs, record, v6, &k);
      if (list == nullptr) return HXK_NO_MEMORY;
      *changed = true;
      Replace(g, list, k);
      return HXK_OK;
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < c; ++i)
      if (InRecord(record, v6, n, g->srcList[i])) k++;
    // Each source in the record is already held, so the list stays as it is.
    if (k == n && c <= max) return HXK_OK;
    // The size of the union: {A, B, C} merged with {C, D} gives 3 + 2 - 1 = 4. A source repeated
    // in the record can make this too high, which is why the final count is `filled`.
    const uint32_t u = c + n - k;
    if (u > max && !exclude) {
      *changed = true;
      McastSrcListDrop(g);
      return HXK_NO_RESOURCES;
    }
    const uint32_t m = u < max ? u : max;
    *changed = true;
    Slot* list = AllocList(m);
    if (list == nullptr) {
      LogAllocFail(v6, group);
      return HXK_NO_MEMORY;
    }
    // The held sources go in first, so if the list is cut, the new ones are lost before the old.
    uint32_t filled = c < m ? c : m;
    for (uint32_t i = 0; i < filled; ++i) std::memcpy(list[i], g->srcList[i], 16);
    // A source the record names twice takes one slot: the count stays the
    // number of addresses really held.
    for (uint32_t j = 0; j < n && filled < m; ++j) {
      const uint8_t* s = RecordSource(record, v6, j);
      if (listed(s, c)) continue;
      bool dup = false;
      // Looks only at the slots added from this record; `listed` has already covered the held
      // ones.
      for (uint32_t i = c < m ? c : m; i < filled && !dup; ++i) dup = std::memcmp(list[i], s, alen) == 0;
      if (!dup) std::memcpy(list[filled++], s, alen);
    }
    Replace(g, list, filled);
    return HXK_OK;
  }

  if (op == 2) {  // replace
    if (n > max && !exclude) {
      if (g->srcList) {
        McastSrcListDrop(g);
        *changed = true;
      }
      return HXK_NO_RESOURCES;
    }
    const uint32_t m = n < max ? n : max;
    if (m == 0) {
      if (g->srcList) {
        McastSrcListDrop(g);
        *changed = true;
      }
      return HXK_OK;
    }
    if (c > 0) {
      uint32_t k = 0;
      for (uint32_t i = 0; i < c; ++i)
        if (InRecord(record, v6, m, g->srcList[i])) k++;
      if (k == m) return HXK_OK;
    }
    *changed = true;
    // Dropped before the copy, so running out of memory leaves no list at all. UpdateEntry counts
    // on this when it falls back to EXCLUDE.
    McastSrcListDrop(g);
    uint32_t count = 0;
    Slot* list = McastFilter_AllocAndCopySrcList(vs, record, v6, &count);
    if (list == nullptr) return HXK_NO_MEMORY;
    Replace(g, list, count);
    return HXK_OK;
  }
  return HXK_OK;
}
