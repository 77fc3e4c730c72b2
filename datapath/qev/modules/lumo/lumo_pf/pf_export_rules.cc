// Rulesets and rules as elements: each rule field travels at its full
// width under the element number of its byte range in the request record.
#include <cerrno>
#include <cstring>

#include "pf_export.h"

namespace lumo {

namespace {

// Where an element lives.
enum class Place : uint8_t { kRule, kOldAddr, kKind };

// A row with three values describes a rule field, because place falls back to kRule; the
// kOlderFields rows are the ones that name another place.
struct Field {
  uint8_t type;
  uint16_t off;  // in pf_tlv_rule_buf, the older address or the kind word
  uint16_t width;
  Place place = Place::kRule;
};

// The writer's order; the pool address (108..112) goes between 107 and 129.
constexpr Field kRuleFields[] = {
    {8, 0, 4},      {9, 16, 64},    {10, 80, 64},   {11, 152, 8},   {12, 160, 8},
    // source address
    {13, 168, 40},  {14, 208, 1},   {15, 209, 1},   {16, 216, 8},   {17, 224, 32},
    {18, 256, 2},   {19, 258, 1},   {20, 259, 1},   {21, 260, 1},   {113, 262, 2},
    // destination address
    {22, 264, 40},  {23, 304, 1},   {24, 305, 1},   {25, 312, 8},   {26, 320, 32},
    {27, 352, 2},   {28, 354, 1},   {29, 355, 1},   {30, 356, 1},   {114, 358, 2},
    // profiles 2, 1 and 3
    {116, 416, 38}, {117, 464, 1},  {118, 465, 1},  {119, 360, 38}, {120, 408, 1},
    {121, 409, 1},  {122, 472, 38}, {123, 520, 1},  {124, 521, 1},
    // skip steps, names, ids, flags, gateway, pool
    {40, 544, 64},  {41, 608, 16},  {42, 624, 32},  {43, 656, 4},   {44, 664, 8},
    {45, 688, 16},  {46, 712, 16},  {47, 728, 16},  {48, 744, 4},   {49, 748, 2},
    {50, 750, 2},   {51, 752, 1},   {52, 753, 1},   {53, 754, 2},
    // counters
    {54, 960, 8},   {55, 968, 8},   {56, 976, 8},   {57, 984, 8},   {58, 992, 8},
    {59, 1040, 4},  {60, 1048, 4},  {61, 1056, 4},  {62, 1060, 4},  {63, 1068, 4},
    {64, 1072, 8},  {65, 1080, 4},  {66, 1084, 4},  {67, 1088, 4},  {68, 1092, 4},
    {69, 1096, 4},  {70, 1100, 4},  {71, 1104, 4},
    {72, 1108, 2},  {73, 1110, 2},  {74, 1112, 2},  {75, 1114, 2},  {76, 1116, 2},
    {77, 1118, 2},  {78, 1120, 1},  {79, 1121, 1},
    {80, 1122, 1},  {81, 1123, 1},  {82, 1124, 1},  {83, 1125, 1},  {84, 1126, 1},
    {85, 1127, 1},  {86, 1128, 1},  {87, 1129, 1},
    {88, 1130, 1},  {89, 1131, 1},  {90, 1132, 1},  {91, 1133, 1},  {92, 1134, 1},
    {93, 1135, 1},  {94, 1136, 1},  {95, 1137, 1},  {96, 1138, 1},  {97, 1139, 1},
    {98, 1140, 1},  {99, 1141, 1},  {100, 1142, 1}, {101, 1143, 1},
    {102, 1000, 8}, {103, 1008, 8}, {104, 1144, 32}, {105, 1208, 4}, {125, 1212, 4},
    {126, 1221, 1}, {107, 1216, 4},
};
// Kept apart from kRuleFields because these go out only when the rule has a pool address.
constexpr Field kPoolFields[] = {
    {108, 1344, 40}, {109, 1384, 1}, {110, 1385, 1}, {111, 1392, 8}, {112, 1416, 16},
};
constexpr Field kTailFields[] = {{129, 1336, 1}, {127, 528, 8}, {128, 536, 8}};
// Read only: a third address of older exporters, laid out as a rule
// address, and the profile kind they sent with it.
constexpr Field kOlderFields[] = {
    {31, 0, 40, Place::kOldAddr},  {32, 40, 1, Place::kOldAddr}, {33, 41, 1, Place::kOldAddr},
    {34, 48, 8, Place::kOldAddr},  {35, 56, 32, Place::kOldAddr}, {36, 88, 2, Place::kOldAddr},
    {37, 90, 1, Place::kOldAddr},  {38, 91, 1, Place::kOldAddr}, {39, 92, 1, Place::kOldAddr},
    {115, 94, 2, Place::kOldAddr}, {106, 0, 4, Place::kKind},
};
// Must cover the furthest kOldAddr row: element 115 is 2 bytes at offset 94, so it ends exactly at
// 96.
constexpr size_t kOldAddrSize = 96;

// Lookup for the import side. Numbers without a row stay null, which the importer takes as an
// unknown tag, and 256 slots cover each value a uint8_t tag can hold. A number listed in two
// tables would resolve to the table read last.
struct FieldIndex {
  const Field* by_type[256] = {};
  FieldIndex() {
    for (const Field& f : kRuleFields) by_type[f.type] = &f;
    for (const Field& f : kPoolFields) by_type[f.type] = &f;
    for (const Field& f : kTailFields) by_type[f.type] = &f;
    for (const Field& f : kOlderFields) by_type[f.type] = &f;
  }
};
// Built on the first call and shared by later imports, so the tables are not walked again for each
// rule.
const FieldIndex& Index() {
  static const FieldIndex index;
  return index;
}

// Offsets of the request record the older-stream conversion touches.
constexpr size_t kProfile1 = 360, kProfile2 = 416, kProfileSlot = 56, kProfileName = 38, kProfileType = 48;
// Must match the rows of elements 125 and 107 in kRuleFields. The profile offsets are tied to the
// table in the same way: 360 + 48 = 408 is element 120 and 416 + 48 = 464 is element 117.
constexpr size_t kFeatureWord = 1212, kProfileSelect = 1216;
constexpr uint8_t kFeatureTag = 125;
constexpr uint32_t kFeatureIdentity = 0x4, kFeatureApp = 0x8, kFeatureImported = 0x1;
constexpr uint8_t kProfileTable = 3;
constexpr uint32_t kKindProfile = 1, kKindSkip = 2;

using Writer = pf_tlv_writer;

// A header reserved at *used, written later unless sizing.
bool Reserve(uint32_t capacity, uint32_t* used, uint32_t size, int size_only) {
  // The sum is taken in 64 bits because it could wrap in 32: 0xFFFFFFFE + 4 would become 2 and
  // seem to fit. When sizing, capacity is ignored and only *used grows.
  if (!size_only && uint64_t(*used) + size > capacity) return false;
  *used += size;
  return true;
}

// A ruleset's rule as the export carries it.
int BuildRule(pfi_kif* kif, pf_ruleset* rs, pf_rule* r, pf_tlv_rule_buf* out, bool* with_pool) {
  // Fields go out at full width, so bytes that nothing below fills must be zero rather than old
  // stack contents.
  memset(out, 0, sizeof *out);
  if (int err = pf_rule_copyout(kif, rs, r, &out->pr)) return err == EIO ? EBUSY : err;
  if (rs->anchor) hxk_Strlcpy(out->pr.anchor, rs->anchor->path, sizeof out->pr.anchor);
  // Only the first address of the pool is carried; an empty pool leaves with_pool false and the
  // pool elements out.
  pf_pooladdr* pa = pf_pool_list(&r->rpool)->first;
  *with_pool = pa != nullptr;
  if (pa) {
    pf_pooladdr copy = *pa;
    // The links and the kif pointer mean something only inside this kernel's memory. They are
    // cleared in a local copy so that the live pool entry stays linked.
    copy.entries.next = copy.entries.prev = nullptr;
    copy.kif = nullptr;
    pf_tbladdr_copyout(&copy.addr);
    pf_rtlabel_copyout(&copy.addr);
    memcpy(out->pool, &copy, sizeof copy);
  }
  return 0;
}

// Walks the active list. The result is written ahead of the rules and later compared with what
// ExportList really wrote.
uint32_t CountRules(pf_ruleset* rs, int list) {
  uint32_t n = 0;
  for (pf_rule* r = rs->rules[list].active.ptr->first; r; r = pf_rulequeue::next(r)) ++n;
  return n;
}

// Uses memcpy because the offset need not be a multiple of four.
void Store32(uint8_t* dst, uint32_t at, uint32_t v) { memcpy(dst + at, &v, sizeof v); }

// The rules of one list, each behind its element count.
int ExportList(pfi_kif* kif, pf_ruleset* rs, int list, uint8_t* dst, uint32_t capacity, uint32_t* used,
               uint32_t* bytes, int size_only, uint32_t* found) {
  for (pf_rule* r = rs->rules[list].active.ptr->first; r; r = pf_rulequeue::next(r)) {
    // The count word comes before the elements but is known only after them, since a pool address
    // adds some. Its offset is kept here and the word is filled in below.
    uint32_t at = *used;
    if (!Reserve(capacity, used, 4, size_only)) return PF_TLV_NOSPACE;
    *bytes += 4;
    pf_tlv_rule_buf buf;
    bool with_pool = false;
    if (int err = BuildRule(kif, rs, r, &buf, &with_pool)) return err;
    uint8_t* cursor = dst + *used;
    uint32_t nelems = 0;
    // Advances *used and *bytes past this rule's elements, so the next turn reserves its count
    // word right behind them.
    if (pf_export_tlv_convert_from_rule(&buf, with_pool, &cursor, capacity, used, &nelems, bytes, size_only)) {
      return PF_TLV_NOSPACE;
    }
    if (!size_only) Store32(dst, at, nelems);
    ++*found;
  }
  return 0;
}

// Reads `n` elements of a record, bounded by `end`; -1 when one passes it.
template <class F>
int Walk(const uint8_t** c, const uint8_t* end, uint32_t n, uint32_t* bytes, F&& f) {
  // The count comes from the record itself; one that is too large ends at the first element that
  // does not fit before `end`.
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t tag;
    uint32_t len;
    const uint8_t* v;
    if (pf_export_tlv_get_bounded(c, end, &tag, &len, &v)) return -1;
    *bytes += pf_export_tlv_size(len);
    // Runs as each element is read, so those ahead of a bad one have already been stored. Callers
    // therefore clear their output when the walk fails.
    f(tag, v, len);
  }
  return 0;
}

// Rules of older exporters name their profile through a third address
// and carry no feature word; a rule of this module's own keeps its word,
// 0 included, so that it comes back as it went.
void ConvertOlderProfile(pf_tlv_rule_buf* out, const uint8_t* old_addr, uint32_t kind, bool* skip) {
  // Offsets here count from pr, while the importer counts from the start of the buffer; the two
  // agree only while pr is the first member.
  auto* rec = reinterpret_cast<uint8_t*>(&out->pr);
  uint32_t select, feature;
  memcpy(&select, rec + kProfileSelect, 4);
  // The rule is reported through *skip and its record is left as read, with no feature word set.
  if (kind == kKindSkip) {
    *skip = true;
    return;
  }
  // Example: kind 1 with select 1 clears bytes 416 to 471, copies the 38-byte name to 416, sets
  // byte 464 to 3 and stores 0x8 in the feature word. Select 0 does the same from 360 with 0x4.
  if (kind == kKindProfile && (select == 0 || select == 1)) {
    size_t slot = select == 0 ? kProfile1 : kProfile2;
    memset(rec + slot, 0, kProfileSlot);
    memcpy(rec + slot, old_addr, kProfileName);
    rec[slot + kProfileType] = kProfileTable;
    feature = select == 0 ? kFeatureIdentity : kFeatureApp;
  } else {
    // Reached when no kind element came, when the kind is some other value, or when select is
    // above 1; the profile slots stay as read.
    feature = kFeatureImported;
  }
  memcpy(rec + kFeatureWord, &feature, 4);
}

}  // namespace

int pf_export_tlv_convert_from_ruleset_info(const pf_tlv_ruleset_info* info, uint8_t** cursor, uint32_t capacity,
                                            uint32_t* used, uint32_t* count, uint32_t* bytes, int size_only) {
  Writer w{cursor, capacity, used, count, bytes, size_only};
  for (int list = PF_RULESET_SCRUB; list <= PF_RULESET_RDR; ++list) {
    // The element number is the list index plus one, and the importer undoes this with tag - 1.
    // The two lists written after the loop have numbers of their own, 130 and 131.
    w.Put(uint8_t(1 + list), &info->counts[list], 4);
  }
  w.Put(130, &info->counts[PF_RULESET_IDP], 4);
  w.Put(131, &info->counts[PF_RULESET_PRE_FILTER], 4);
  w.Put(6, info->anchor, sizeof info->anchor);
  // pf_export_tlv_one_ruleset leaves the name zeroed, and the importer accepts element 7 without
  // storing it.
  w.Put(7, info->name, sizeof info->name);
  return w.ok ? 0 : PF_TLV_NOSPACE;
}

int pf_export_tlv_convert_from_rule(const pf_tlv_rule_buf* rule, bool with_pool, uint8_t** cursor, uint32_t capacity,
                                    uint32_t* used, uint32_t* count, uint32_t* bytes, int size_only) {
  Writer w{cursor, capacity, used, count, bytes, size_only};
  auto* base = reinterpret_cast<const uint8_t*>(rule);
  w.PutAll(kRuleFields, base);
  if (with_pool) w.PutAll(kPoolFields, base);
  w.PutAll(kTailFields, base);
  return w.ok ? 0 : PF_TLV_NOSPACE;
}

// Writes a header, the ruleset's info elements, then the rules list by list. With size_only set it
// takes the same path and only moves *used, so both passes must reserve the same things in the
// same order.
int pf_export_tlv_one_ruleset(pfi_kif* kif, pf_ruleset* rs, uint8_t* dst, uint32_t capacity, uint32_t* used,
                              int size_only) {
  uint32_t start = *used;
  if (!Reserve(capacity, used, sizeof(pf_tlv_ruleset_hdr), size_only)) return PF_TLV_NOSPACE;
  pf_tlv_ruleset_info info;
  memset(&info, 0, sizeof info);
  // Counted before any rule is written because the counts travel in the info elements ahead of the
  // rules.
  for (int list = 0; list < PF_RULESET_MAX; ++list) info.counts[list] = CountRules(rs, list);
  if (rs->anchor) hxk_Strlcpy(info.anchor, rs->anchor->path, sizeof info.anchor);
  // nelems covers the info elements alone, as each rule has its own count, while bytes covers the
  // header, the info and all rules.
  uint32_t nelems = 0, bytes = sizeof(pf_tlv_ruleset_hdr);
  uint8_t* cursor = dst + *used;
  if (pf_export_tlv_convert_from_ruleset_info(&info, &cursor, capacity, used, &nelems, &bytes, size_only)) {
    return PF_TLV_NOSPACE;
  }
  uint32_t total = 0;
  for (int list = 0; list < PF_RULESET_MAX; ++list) {
    uint32_t found = 0;
    if (int err = ExportList(kif, rs, list, dst, capacity, used, &bytes, size_only, &found)) return err;
    // The list was walked twice; a different count means the info elements already written do not
    // match the rules that follow them.
    if (found != info.counts[list]) {
      printf("Error in rule_cnt (%d != %d)\n", int(info.counts[list]), int(found));
      return PF_TLV_NOSPACE;
    }
    total += found;
  }
  if (!size_only) {
    // Filled in last, at the offset reserved on entry, because the length and rule total are known
    // only now.
    pf_tlv_ruleset_hdr h{bytes, nelems, total};
    memcpy(dst + start, &h, sizeof h);
  }
  return 0;
}

// A len of 0 asks for the size: nothing but the section header is written, and len comes back as
// the bytes needed. Otherwise len is the buffer's capacity on entry and the bytes used on return.
// On an error the header keeps its old values.
int pf_rulesets_export_tlv(pfi_kif* kif, pf_tlv_section_hdr* sec) {
  int size_only = sec->len == 0;
  uint32_t capacity = sec->len;
  if (!size_only && capacity < sizeof *sec) return EINVAL;
  auto* dst = reinterpret_cast<uint8_t*>(sec);
  // Offsets count from the section header, so len includes it.
  uint32_t used = sizeof *sec, count = 0;
  if (int err = pf_export_tlv_one_ruleset(kif, &kif->main_ruleset, dst, capacity, &used, size_only)) return err;
  ++count;
  // The main ruleset goes first, then the anchors in tree order.
  for (pf_anchor* a = kif->anchors.min(); a; a = pf_anchor_global::next(a)) {
    if (int err = pf_export_tlv_one_ruleset(kif, &a->ruleset, dst, capacity, &used, size_only)) return err;
    ++count;
  }
  sec->count = count;
  sec->len = used;
  return 0;
}

// On success *used is the header plus the info elements, which is the offset of the first rule's
// count word, not the length of the whole ruleset.
int pf_ruleset_import_tlv_ruleset_info(const uint8_t* rec, const uint8_t* end, pf_tlv_ruleset_info* out,
                                       uint32_t* used) {
  memset(out, 0, sizeof *out);
  pf_tlv_ruleset_hdr h;
  if (end < rec || size_t(end - rec) < sizeof h) return EINVAL;
  memcpy(&h, rec, sizeof h);
  // The length must cover its own header and stay inside the input; it then becomes the limit of
  // the walk, tighter than `end`.
  if (h.len < sizeof h || h.len > size_t(end - rec)) return EINVAL;
  const uint8_t* c = rec + sizeof h;
  uint32_t bytes = sizeof h;
  int rc = Walk(&c, rec + h.len, h.nelems, &bytes, [&](uint8_t tag, const uint8_t* v, uint32_t len) {
    if (tag >= 1 && tag <= 5) {
      pf_tlv_copy(&out->counts[tag - 1], 4, v, len);
    } else if (tag == 131) {
      pf_tlv_copy(&out->counts[PF_RULESET_PRE_FILTER], 4, v, len);
    } else if (tag == 130) {
      pf_tlv_copy(&out->counts[PF_RULESET_IDP], 4, v, len);
    } else if (tag == 6) {
      // One byte less than the buffer, so the zero left by the memset still ends the string.
      pf_tlv_copy(out->anchor, sizeof out->anchor - 1, v, len);
    } else if (tag != 7) {
      printf("%s: unknown tag %u\n", "pf_ruleset_import_tlv_ruleset_info", unsigned(tag));
    }
  });
  if (rc) {
    memset(out, 0, sizeof *out);
    return EINVAL;
  }
  *used = bytes;
  return 0;
}

// Reads one rule block, a 4-byte count and its elements, and returns in *used how far to move to
// the next. Unknown tags are logged and passed over, so they do not fail the import.
int pf_ruleset_import_tlv_rule(const uint8_t* block, const uint8_t* end, pf_tlv_rule_buf* out, uint32_t* used,
                               bool* skip) {
  memset(out, 0, sizeof *out);
  *skip = false;
  uint32_t nelems;
  if (end < block || size_t(end - block) < sizeof nelems) return EINVAL;
  memcpy(&nelems, block, sizeof nelems);
  uint8_t old_addr[kOldAddrSize] = {};
  uint32_t kind = 0, bytes = sizeof nelems;
  // A zero feature word that was sent and one that was never sent look alike in the zeroed record,
  // so presence is tracked apart.
  bool seen_feature = false;
  auto* rec = reinterpret_cast<uint8_t*>(out);
  const uint8_t* c = block + sizeof nelems;
  const FieldIndex& index = Index();
  int rc = Walk(&c, end, nelems, &bytes, [&](uint8_t tag, const uint8_t* v, uint32_t len) {
    const Field* f = index.by_type[tag];
    if (!f) {
      printf("%s: unknown tag %u\n", "pf_ruleset_import_tlv_rule", unsigned(tag));
      return;
    }
    if (tag == kFeatureTag) seen_feature = true;
    uint8_t* to = f->place == Place::kRule ? rec : f->place == Place::kOldAddr ? old_addr
                                                                               : reinterpret_cast<uint8_t*>(&kind);
    pf_tlv_copy(to + f->off, f->width, v, len);
  });
  if (rc) {
    memset(out, 0, sizeof *out);
    return EINVAL;
  }
  // Done after the walk because it combines the older address, the kind and the select field,
  // which may arrive in any order.
  if (!seen_feature) ConvertOlderProfile(out, old_addr, kind, skip);
  *used = bytes;
  return 0;
}

}  // namespace lumo
