// Rule records of older releases (versions 5, 6 and 500) as maps of byte
// ranges onto the current record, and the rulesets export that writes
// them.  Fields an older layout lacks read as zero.
#include <cerrno>
#include <cstring>

#include "pf_ioctl.h"
#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

namespace {

// One range: `len` bytes at `old` in the older record, at `cur` in the
// current one.
struct Span {
  uint16_t old, len, cur;
};

// Import maps.
const Span kV500[] = {
    {0, 144, 0},     {144, 16, 152},  {160, 38, 168},  {200, 2, 208},   {208, 45, 216},
    {254, 40, 262},  {296, 2, 304},   {304, 45, 312},  {350, 2, 358},   {512, 52, 608},
    {568, 8, 664},   {664, 104, 960}, {772, 108, 1068}, {912, 4, 1208}, {920, 4, 1216},
};
// Export from version 500 takes the counters and the fields after them as
// one run.
const Span kV500Out[] = {
    {0, 144, 0},    {144, 16, 152}, {160, 38, 168}, {200, 2, 208}, {208, 45, 216},  {254, 40, 262},
    {296, 2, 304},  {304, 45, 312}, {350, 2, 358},  {512, 52, 608}, {568, 8, 664},  {664, 216, 960},
    {912, 4, 1208}, {920, 4, 1216},
};
// Both directions use this table. The rows are not sorted by offset: old 592 comes before old 488.
// That is harmless because no two rows overlap on either side, and a new row must keep it so.
const Span kV6[] = {
    {0, 144, 0},   {144, 38, 168}, {182, 2, 208},  {184, 45, 216},  {230, 40, 262}, {270, 2, 304},
    {272, 45, 312}, {318, 2, 358}, {384, 52, 608}, {440, 8, 664},  {592, 40, 960}, {488, 16, 1000},
    {632, 28, 1016}, {740, 4, 1044}, {748, 16, 1048}, {768, 76, 1068},
};
// Matches the version 6 table up to old offset 448. The later ranges then sit 56 bytes lower (592
// becomes 536, 768 becomes 712), and no row fills current bytes 1000 to 1015, so an import leaves
// them zero.
const Span kV5[] = {
    {0, 144, 0},   {144, 38, 168}, {182, 2, 208},  {184, 45, 216},  {230, 40, 262}, {270, 2, 304},
    {272, 45, 312}, {318, 2, 358}, {384, 52, 608}, {440, 8, 664},  {536, 40, 960}, {576, 28, 1016},
    {684, 4, 1044}, {692, 16, 1048}, {712, 76, 1068},
};

struct Layout {
  const Span* in;
  size_t nin;
  const Span* out;
  size_t nout;
  // Size in bytes of one older record, and so the distance between records in an export.
  size_t record;
  size_t head;  // the ruleset header of the export
};

// The row counts come from the array types, so a row added to a table needs no count changed. The
// result keeps pointers to the tables, which must therefore have static lifetime.
template <size_t N, size_t M>
constexpr Layout Make(const Span (&in)[N], const Span (&out)[M], size_t record, size_t head) {
  return {in, N, out, M, record, head};
}

const Layout* LayoutOf(uint32_t version) {
  static const Layout v5 = Make(kV5, kV5, PF_RULE_V5_SIZE, 144);
  static const Layout v6 = Make(kV6, kV6, PF_RULE_V6_SIZE, 144);
  // Only version 500 has separate tables. The import skips old bytes 768 to 771, while the
  // export's 216-byte run from 664 fills them from current 1064 to 1067.
  static const Layout v500 = Make(kV500, kV500Out, PF_RULE_V500_SIZE, 152);
  switch (version) {
    case 5:
      return &v5;
    case 6:
      return &v6;
    case 500:
      return &v500;
    default:
      return nullptr;
  }
}

constexpr size_t kV500Pool = PF_RULE_V500_POOL;
constexpr size_t kConvertedMark = 144;

}  // namespace

// Zero means the version is unknown.
size_t pf_rule_record_size(uint32_t version) {
  const Layout* l = LayoutOf(version);
  return l ? l->record : 0;
}

int pf_rule_from_version(uint32_t version, const uint8_t* old, pfioc_rule* cur) {
  const Layout* l = LayoutOf(version);
  if (!l) return EINVAL;
  auto* to = reinterpret_cast<uint8_t*>(cur);
  // Cleared before the copy, since the ranges leave gaps that must read as zero.
  memset(to, 0, sizeof *cur);
  // For version 6, the row {144, 38, 168} moves old bytes 144 to 181 to current 168 to 205.
  for (size_t i = 0; i < l->nin; ++i) memcpy(to + l->in[i].cur, old + l->in[i].old, l->in[i].len);
  // No import range reaches current byte 144, so the mark overwrites no rule data. For versions 5
  // and 6 it stays zero.
  if (version == 500) to[kConvertedMark] = 1;
  return 0;
}

// The caller provides room for a whole older record at `old`; all of it is written, gaps as zero.
int pf_rule_to_version(uint32_t version, const pfioc_rule* cur, uint8_t* old) {
  const Layout* l = LayoutOf(version);
  if (!l) return EINVAL;
  auto* from = reinterpret_cast<const uint8_t*>(cur);
  memset(old, 0, l->record);
  for (size_t i = 0; i < l->nout; ++i) memcpy(old + l->out[i].old, from + l->out[i].cur, l->out[i].len);
  // The request part's mark is the importer's, not the rule's.
  if (version == 500) old[kConvertedMark] = 0;
  return 0;
}

namespace {

struct HeadV500 {
  uint32_t counts[5];
  uint32_t size;
  char anchor[64];
  uint8_t pad[64];
};
// The size must equal the header length given to Make for version 500, because the first record
// starts right there: 20 + 4 + 64 + 64 = 152.
static_assert(sizeof(HeadV500) == 152);
struct HeadV5 {
  uint32_t scrub, filter, size;
  char anchor[64];
  uint8_t pad[68];
};
static_assert(sizeof(HeadV5) == 144);

int ExportRule(pfi_kif* kif, pf_ruleset* rs, pf_rule* r, uint32_t version, uint8_t* out) {
  pfioc_rule pr;
  memset(&pr, 0, sizeof pr);
  // EIO from the copy-out reaches the caller as EBUSY; other errors pass unchanged.
  if (int err = pf_rule_copyout(kif, rs, r, &pr)) return err == EIO ? EBUSY : err;
  if (rs->anchor) hxk_Strlcpy(pr.anchor, rs->anchor->path, sizeof pr.anchor);
  pf_rule_to_version(version, &pr, out);
  if (version == 500) {
    pf_pooladdr* pa = pf_pool_list(&r->rpool)->first;
    if (pa) {
      // Works on a copy, so clearing the pointers and rewriting the address leave the live rule's
      // pool alone.
      pf_pooladdr copy = *pa;
      copy.entries.next = copy.entries.prev = nullptr;
      copy.kif = nullptr;
      pf_tbladdr_copyout(&copy.addr);
      pf_rtlabel_copyout(&copy.addr);
      // Must follow pf_rule_to_version, which clears the whole record first.
      memcpy(out + kV500Pool, &copy, sizeof copy);
    }
  }
  return 0;
}

}  // namespace

// Writes one header and then the scrub and filter rules. On an error `*used` is not set to a
// length, though records may already be in `dst`.
int pf_export_one_ruleset(pfi_kif* kif, pf_ruleset* rs, uint32_t version, uint8_t* dst, size_t room, size_t* used) {
  const Layout* l = LayoutOf(version);
  if (!l) return EINVAL;
  *used = 0;
  // Also establishes at <= room, without which the unsigned `room - at` below would wrap.
  if (room < l->head) return ENOSPC;
  uint32_t counts[2] = {0, 0};
  size_t at = l->head;
  for (int n : {PF_RULESET_SCRUB, PF_RULESET_FILTER}) {
    for (pf_rule* r = rs->rules[n].active.ptr->first; r; r = pf_rulequeue::next(r)) {
      if (room - at < l->record) return ENOSPC;
      if (int err = ExportRule(kif, rs, r, version, dst + at)) return err;
      // The ruleset constant is the index, so both constants must be below 2; the headers take
      // index 0 as scrub and 1 as filter.
      counts[n]++;
      at += l->record;
    }
  }
  const char* path = rs->anchor ? rs->anchor->path : "";
  if (version == 500) {
    HeadV500 h{};
    h.counts[0] = counts[0];
    h.counts[1] = counts[1];
    // Counts the header too: three rules give 152 + 3 * record. The header is written last because
    // its totals are known only after the walk.
    h.size = uint32_t(at);
    hxk_Strlcpy(h.anchor, path, sizeof h.anchor);
    memcpy(dst, &h, sizeof h);
  } else {
    HeadV5 h{};
    h.scrub = counts[0];
    h.filter = counts[1];
    h.size = uint32_t(at);
    hxk_Strlcpy(h.anchor, path, sizeof h.anchor);
    memcpy(dst, &h, sizeof h);
  }
  if (pf_dbg(kif, PF_DBG_CONFIG, 4)) {
    printf("%s: exported ruleset: %s, rules: %d, %d\n", "pf_export_one_ruleset", path, int(counts[0]),
           int(counts[1]));
  }
  *used = at;
  return 0;
}

namespace {

// Must walk the same lists as pf_export_one_ruleset, or the size reported to the caller would not
// fit the export.
uint32_t RulesOf(pf_ruleset* rs) {
  uint32_t n = 0;
  for (int k : {PF_RULESET_SCRUB, PF_RULESET_FILTER}) {
    for (pf_rule* r = rs->rules[k].active.ptr->first; r; r = pf_rulequeue::next(r)) ++n;
  }
  return n;
}

}  // namespace

// Meant to be called twice: with size 0 it reports the ticket, ruleset count and bytes needed;
// with a buffer and that ticket it writes the export.
int pf_ioctl_rulesets_export(pfi_kif* kif, pfioc_rulesets_export* io) {
  const Layout* l = LayoutOf(kif->export_version);
  if (!l) return EINVAL;
  io->rule_size = uint32_t(l->record);
  uint32_t ticket = kif->main_ruleset.rules[PF_RULESET_FILTER].active.ticket;
  if (io->size == 0) {
    // Summed in 64 bits so that many rules cannot wrap the total before it is capped below.
    uint64_t need = sizeof *io + l->head + uint64_t(RulesOf(&kif->main_ruleset)) * l->record;
    uint32_t count = 1;
    if (pf_dbg(kif, PF_DBG_CONFIG, 4)) {
      printf("ruleset_export: %d rules for main ruleset, %d\n", int(RulesOf(&kif->main_ruleset)), int(need));
    }
    for (pf_anchor* a = kif->anchors.min(); a; a = pf_anchor_global::next(a)) {
      need += l->head + uint64_t(RulesOf(&a->ruleset)) * l->record;
      ++count;
      if (pf_dbg(kif, PF_DBG_CONFIG, 4)) {
        printf("ruleset_export: %d rules for anchor %s, %d\n", int(RulesOf(&a->ruleset)), a->path, int(need));
      }
    }
    io->ticket = ticket;
    io->count = count;
    io->size = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
    return 0;
  }
  if (io->size < sizeof *io) return EINVAL;
  // A different ticket means the active main filter rules are no longer those that were measured.
  if (io->ticket != ticket) return EBUSY;
  // The export starts directly behind the request structure, in the same buffer, so `room`
  // excludes that structure.
  uint8_t* data = reinterpret_cast<uint8_t*>(io + 1);
  size_t room = io->size - sizeof *io, at = 0;
  uint32_t written = 0;
  auto one = [&](pf_ruleset* rs) -> int {
    if (room - at < l->head) return ENOSPC;
    size_t used = 0;
    if (int err = pf_export_one_ruleset(kif, rs, kif->export_version, data + at, room - at, &used)) return err;
    // `used` never exceeds `room - at`, so the subtraction stays valid for the next ruleset.
    at += used;
    ++written;
    return 0;
  };
  if (int err = one(&kif->main_ruleset)) return err;
  for (pf_anchor* a = kif->anchors.min(); a; a = pf_anchor_global::next(a)) {
    if (int err = one(&a->ruleset)) return err;
  }
  // Replaces the buffer size with the bytes really used, request included. After a failed export,
  // size and count keep the caller's values.
  io->size = uint32_t(at + sizeof *io);
  io->count = written;
  return 0;
}

}  // namespace lumo
