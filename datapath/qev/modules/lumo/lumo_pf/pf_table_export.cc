// Saving and restoring a filter's address tables: fixed-layout images
// (versions 5 and 6 with 20-byte addresses, 500 with 140-byte ones) and the
// element form used for live upgrade, which carries attribute values too.
//
// Fixed layout: u32 count | u32 table size (108) | u32 address size |
//   u32 total size (in: room for chunks; out: bytes needed), then chunks:
//   anchor[64] | name[38] | 2 zero | u32 flags | u32 n | n addresses.
// Element form: u32 table count | u32 size (in: room, 0 measures; out:
//   bytes used with this head), then per table: u32 record length | u32 5 |
//   u32 addresses | elements 1 anchor, 2 name, 3 flags, 28 content type,
//   29 content size | per address: u32 elements, the address (4 IPv4,
//   5 IPv6, 6 MAC; 30-33 an attribute value), 17 af, 18 net, 19 not.
//   Images of older versions may carry, with af 40, a table attribute in
//   tags 8 kind, 9 selector, 10 word, 11 application id, 12 SID (13 to 16
//   are read and dropped); it is imported as the attribute values it
//   stands for.
//
// Exports never write a partial chunk; imports stop at the first failure
// and keep what they imported before it.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "pf_table.h"

namespace lumo {

namespace {

// pfr_mutate_table puts the '#' there when a rule's table is rebound between local and global. The
// exporters skip such a table because a new one may already stand under the plain name.
bool Moved(const pfr_ktable* kt) { return kt->t.pfrt_name[0] == '#'; }

bool Dbg(pfi_kif* kif) { return pf_dbg(kif, PF_DBG_TABLE, 5); }

// Every table a selective export writes, once.
template <class F>
void SelectiveRoots(pfi_kif* kif, F&& f) {
  // f returns true once it has written the root, and the mark is set just then, so a root that
  // several rules name goes out once while a failed one is offered again at its next use. The
  // marks live in the shared tables and outlast a call, which is why they are cleared first.
  if (!pfi_all) return;
  for (pfr_ktable* g = pfi_all->tables.min(); g; g = pfr_ktablehead::next(g)) g->exported = 0;
  auto visit = [&](pf_ruleset* rs) {
    for (auto& k : rs->rules) {
      for (pf_rule* r = k.active.ptr->first; r; r = pf_rulequeue::next(r)) {
        for (pf_rule_addr* ep : {&r->src, &r->dst}) {
          if (ep->addr.type != PF_ADDR_TABLE || !ep->addr.p.tbl) continue;
          pfr_ktable* root = ep->addr.p.tbl->root;
          if (!root || !root->is_global || root->exported) continue;
          if (f(root)) root->exported = 1;
        }
      }
    }
  };
  visit(&kif->main_ruleset);
  for (pf_anchor* a = kif->anchors.min(); a; a = pf_anchor_global::next(a)) visit(&a->ruleset);
}

// ---- fixed layout -----------------------------------------------------------------------

struct FixedState {
  pfr_tables_buf* buf;
  uint8_t* chunks;
  uint32_t offset;
  uint64_t needed;
  uint32_t version;
  uint32_t asize;
};

// Appends one chunk, or just adds its size to needed when there is no room. owner is the instance
// the table is looked up in, while kif supplies the debug setting. count and offset move last, so
// a chunk abandoned halfway is overwritten by the next one.
void WriteChunk(pfi_kif* kif, FixedState* st, pfi_kif* owner, pfr_ktable* kt, const char* fn) {
  uint32_t n = uint32_t(kt->cnt < 0 ? 0 : kt->cnt);
  // 112 is the chunk head: 64 + 38 + 2 + 4 + 4. Three addresses take 112 + 60 = 172 bytes at 20
  // each and 532 at 140 each.
  uint64_t need = 112 + uint64_t(n) * st->asize;
  st->needed += need;
  if (Dbg(kif)) printf("%s: table %s - %d addrs, need %d\n", fn, kt->t.pfrt_name, int(n), int(need));
  // With room for 300 and two chunks of 172, the first is written and the second, which would end
  // at 344, is not; needed still reaches 344. A smaller table later in the walk may yet fit.
  if (st->offset + need > st->buf->total_size) return;
  uint8_t* c = st->chunks + st->offset;
  memset(c, 0, 112);
  memcpy(c, kt->t.pfrt_anchor, 64);
  memcpy(c + 64, kt->t.pfrt_name, 38);
  memcpy(c + 108, &n, 4);
  pfr_table rec = kt->t;
  rec.pfrt_flags = 0;
  int size = int(n);
  int err = st->asize == 20 ? pfr_get_addrs_v1(owner, &rec, reinterpret_cast<pfr_addr_v1*>(c + 112), &size, PFR_FLAG_KERNEL)
                            : pfr_get_addrs_v2(owner, &rec, reinterpret_cast<pfr_addr_v2*>(c + 112), &size, PFR_FLAG_KERNEL);
  // n already stands in the chunk head, so a different number of addresses would make the chunk
  // disagree with itself; it is dropped.
  if (err || uint32_t(size) != n) {
    if (Dbg(kif)) printf("%s: table %s - pfr_get_addrs failed: %d\n", fn, kt->t.pfrt_name, err);
    return;
  }
  uint32_t flags = kt->t.pfrt_flags & PFR_TFLAG_USRMASK;
  memcpy(c + 104, &flags, 4);
  st->buf->count++;
  st->offset += uint32_t(need);
}

// The spoofguard table is private to the instance and not in kif->tables, so the table walk cannot
// find it. Its chunk carries an empty anchor and a fixed name, and goes last.
void WriteSpoofguard(pfi_kif* kif, FixedState* st) {
  pfr_ktable* kt = kif->spoofguard_tbl;
  if (!kt) return;
  if (Dbg(kif)) printf("%s: exporting internal spoofguard table\n", "pfr_export_spoofguard_table");
  uint32_t n = uint32_t(kt->cnt);
  uint64_t need = 112 + uint64_t(n) * st->asize;
  st->needed += need;
  if (Dbg(kif)) printf("%s: spoofguard table: %d addrs, need %d\n", "pfr_export_spoofguard_table", int(n), int(need));
  if (st->offset + need > st->buf->total_size) return;
  uint8_t* c = st->chunks + st->offset;
  memset(c, 0, 112);
  memcpy(c + 64, "ip-spoofguard-sfw", 17);
  memcpy(c + 108, &n, 4);
  uint8_t mac[6];
  int size = int(n);
  int err = pfr_get_spoofguard_addrs(kif, mac, c + 112, &size, st->version);
  if (err || uint32_t(size) != n) {
    if (Dbg(kif)) printf("%s: spoofguard table get addrs failed: %d\n", "pfr_export_spoofguard_table", err);
    return;
  }
  uint32_t flags = PFR_TFLAG_PERSIST;
  memcpy(c + 104, &flags, 4);
  st->buf->count++;
  st->offset += uint32_t(need);
}

}  // namespace

// Returns 0, or 28 when the room was too small. In that case the chunks that fitted are still
// there and counted, and total_size tells the caller how much room to bring next time.
int pfr_export_tables_v3(pfi_kif* kif, pfr_tables_buf* buf, uint32_t version) {
  const char* fn = "pfr_export_tables_v3";
  FixedState st{buf, reinterpret_cast<uint8_t*>(buf + 1), 0, 0, version, version < 500 ? 20u : 140u};
  buf->count = 0;
  if (Dbg(kif)) printf("%s: tbls->total_size: %d\n", fn, int(buf->total_size));
  int i = 0;
  for (pfr_ktable* kt = kif->tables.min(); kt; kt = pfr_ktablehead::next(kt), ++i) {
    if (Dbg(kif)) printf("%s: table %d: %s\n", fn, i, kt->t.pfrt_name);
    if (Moved(kt)) {
      if (Dbg(kif)) printf("%s: skip mutated table: %s\n", fn, kt->t.pfrt_name);
      continue;
    }
    WriteChunk(kif, &st, kif, kt, fn);
  }
  // The shared instance's own tables were written by the loop above, so it must not come here for
  // them a second time.
  if ((kif->flags & PF_KIF_FLAG_GLOBAL_TABLES) && pfi_all && pfi_all != kif) {
    if (kif->flags & PF_KIF_FLAG_EXPORT_SELECTIVE) {
      SelectiveRoots(kif, [&](pfr_ktable* g) {
        if (Dbg(kif)) printf("%s: exporting global table %s/%s\n", fn, g->t.pfrt_anchor, g->t.pfrt_name);
        // WriteChunk returns nothing; a grown count is the sign that the root was written and may
        // be marked.
        uint32_t before = buf->count;
        WriteChunk(kif, &st, pfi_all, g, fn);
        return buf->count != before;
      });
    } else {
      for (pfr_ktable* g = pfi_all->tables.min(); g; g = pfr_ktablehead::next(g)) {
        if (!Moved(g)) WriteChunk(kif, &st, pfi_all, g, fn);
      }
    }
  }
  WriteSpoofguard(kif, &st);
  buf->table_size = 108;
  buf->address_size = st.asize;
  bool short_room = st.needed > buf->total_size;
  buf->total_size = uint32_t(st.needed);
  if (Dbg(kif)) printf("%s: total %d\n", fn, int(st.needed));
  return short_room ? 28 : 0;
}

// This layout has a 36-byte name and no padding, so flags sit at 100, n at 104 and addresses start
// at 108; three of them make 168 bytes. Shadow tables are skipped, and neither global tables nor
// the spoofguard table are written.
int pfr_export_tables_v1(pfi_kif* kif, pfr_tables_buf* buf) {
  uint8_t* chunks = reinterpret_cast<uint8_t*>(buf + 1);
  uint32_t offset = 0;
  uint64_t needed = 0;
  buf->count = 0;
  for (pfr_ktable* kt = kif->tables.min(); kt; kt = pfr_ktablehead::next(kt)) {
    if (kt->shadow || Moved(kt)) continue;
    uint32_t n = uint32_t(kt->cnt < 0 ? 0 : kt->cnt);
    uint64_t need = 108 + uint64_t(n) * 20;
    needed += need;
    if (offset + need > buf->total_size) continue;
    uint8_t* c = chunks + offset;
    memset(c, 0, 108);
    memcpy(c, kt->t.pfrt_anchor, 64);
    memcpy(c + 64, kt->t.pfrt_name, 36);
    memcpy(c + 104, &n, 4);
    pfr_table rec = kt->t;
    rec.pfrt_flags = 0;
    int size = int(n);
    if (pfr_get_addrs_v1(kif, &rec, reinterpret_cast<pfr_addr_v1*>(c + 108), &size, PFR_FLAG_KERNEL) ||
        uint32_t(size) != n) {
      continue;
    }
    uint32_t flags = kt->t.pfrt_flags & PFR_TFLAG_USRMASK;
    memcpy(c + 100, &flags, 4);
    buf->count++;
    offset += uint32_t(need);
  }
  buf->table_size = 104;
  buf->address_size = 20;
  bool short_room = needed > buf->total_size;
  buf->total_size = uint32_t(needed);
  return short_room ? 28 : 0;
}

namespace {

// A const table refuses entry changes: it takes its entries first and
// becomes const after them.
uint32_t HoldConst(pfr_table* rec) {
  // Returns the bit it took off, or 0 for a table that is not const. The caller keeps it and hands
  // it to ApplyConst once the entries are in.
  uint32_t c = rec->pfrt_flags & PFR_TFLAG_CONST;
  rec->pfrt_flags &= ~c;
  return c;
}

int ApplyConst(pfi_kif* kif, const pfr_table* rec, uint32_t c) {
  if (!c) return 0;
  pfr_table t = *rec;
  t.pfrt_flags = 0;
  int nchange = 0, ndel = 0;
  return pfr_set_tflags(kif, &t, 1, c, 0, &nchange, &ndel, PFR_FLAG_KERNEL);
}

// Works through count chunks and checks each twice: the head first, because n is read from it,
// then head and addresses together. No buffer length is passed in, so total_size must already be
// no more than the memory behind the head.
int ImportFixed(pfi_kif* kif, pfr_tables_buf* buf, uint32_t asize, const char* fn) {
  uint8_t* chunks = reinterpret_cast<uint8_t*>(buf + 1);
  uint64_t used = 0;
  for (uint32_t i = 0; i < buf->count; ++i) {
    if (used + 112 > buf->total_size) {
      printf("%s: table #%d not enough data for tbl, used: %d, total_size: %d\n", fn, int(i), int(used),
             int(buf->total_size));
      return EINVAL;
    }
    uint8_t* c = chunks + used;
    uint32_t n;
    memcpy(&n, c + 108, 4);
    // n comes from the image, so the product is taken in 64 bits: 268435456 addresses of 20 bytes
    // are 5368709120, which would wrap to 1073741824 in 32 bits and understate the need.
    uint64_t need = 112 + uint64_t(n) * asize;
    if (used + need > buf->total_size) {
      printf("%s: table #%d not enough data for tbl w/ addresses, used: %d, need: %d, total_size: %d\n", fn, int(i),
             int(used), int(need), int(buf->total_size));
      return EINVAL;
    }
    // Ends both strings inside the caller's buffer, before they are copied and printed; bytes 101
    // and 63 of the chunk are the last of name and anchor.
    c[64 + 37] = 0;
    c[63] = 0;
    pfr_table rec;
    memset(&rec, 0, sizeof rec);
    memcpy(&rec, c, 108);
    if (Dbg(kif)) {
      printf("%s: would import table #%d, name %s/%s, with %d addresses\n", fn, int(i), rec.pfrt_anchor,
             rec.pfrt_name, int(n));
      printf("%s: name %s: \n", fn, rec.pfrt_name);
      printf("%s: flags %d: \n", fn, int(rec.pfrt_flags));
    }
    int nadd = 0;
    uint32_t held = HoldConst(&rec);
    if (int err = pfr_add_tables(kif, &rec, 108, 1, &nadd, PFR_FLAG_KERNEL)) {
      if (Dbg(kif)) printf("%s: failed: %d\n", fn, err);
      return err;
    }
    rec.pfrt_flags = 0;
    int err = asize == 20 ? pfr_add_addrs_v1(kif, &rec, reinterpret_cast<pfr_addr_v1*>(c + 112), int(n), &nadd, PFR_FLAG_KERNEL)
                          : pfr_add_addrs_v2(kif, &rec, reinterpret_cast<pfr_addr_v2*>(c + 112), int(n), &nadd, PFR_FLAG_KERNEL);
    if (!err) err = ApplyConst(kif, &rec, held);
    if (err) {
      if (Dbg(kif)) printf("%s: failed: %d\n", fn, err);
      return err;
    }
    used += need;
  }
  return 0;
}

}  // namespace

int pfr_import_tables_v2(pfi_kif* kif, pfr_tables_buf* buf) { return ImportFixed(kif, buf, 20, "pfr_import_tables_v2"); }
int pfr_import_tables_v3(pfi_kif* kif, pfr_tables_buf* buf) { return ImportFixed(kif, buf, 140, "pfr_import_tables_v3"); }

// ---- the element form -----------------------------------------------------------------------

namespace {

struct TlvState {
  uint8_t* buf;
  // Room behind the 8-byte head, not the whole buffer.
  uint32_t capacity;
  // Starts at 8, so it counts the head.
  uint32_t used;
  int dry;
};

void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

// Writes one table record, or measures it when dry is set. The three counts at its front are known
// at the end and are filled in then. *used and *size are set on success alone, so after -1 the
// caller's position still points at the start of the record.
int pfr_export_tlv_create_tbl(uint8_t* record, const pfr_table* tbl, const pfr_addr* addrs, int n, uint32_t capacity,
                              uint32_t* used, uint32_t* size, int dry) {
  uint8_t* c = record;
  uint32_t u = *used;
  uint32_t total = 0, elems = 0;
  if (!dry && uint64_t(u) + 12 > capacity) return -1;
  c += 12;
  u += 12;
  total += 12;
  uint32_t flags = tbl->pfrt_flags & PFR_TFLAG_USRMASK;
  if (pf_export_tlv_add(&c, capacity, &u, 1, uint32_t(strnlen(tbl->pfrt_anchor, 64)), tbl->pfrt_anchor, &elems, &total,
                        dry) ||
      pf_export_tlv_add(&c, capacity, &u, 2, uint32_t(strnlen(tbl->pfrt_name, PFR_TABLE_NAME_SIZE)), tbl->pfrt_name,
                        &elems, &total, dry) ||
      pf_export_tlv_add(&c, capacity, &u, 3, 4, &flags, &elems, &total, dry) ||
      pf_export_tlv_add(&c, capacity, &u, 28, 4, &tbl->pfrt_content_type, &elems, &total, dry) ||
      pf_export_tlv_add(&c, capacity, &u, 29, 4, &tbl->pfrt_content_size, &elems, &total, dry)) {
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    const pfr_addr& a = addrs[i];
    if (!dry && uint64_t(u) + 4 > capacity) return -1;
    // Room kept for this address's element count: 4 for an IPv4 entry (address, af, net, not), 7
    // for an attribute value, whose own part takes four elements.
    uint8_t* count_at = c;
    c += 4;
    u += 4;
    total += 4;
    uint32_t ae = 0;
    int bad = 0;
    switch (a.pfra_af) {
      case PF_AF_INET:
        bad = pf_export_tlv_add(&c, capacity, &u, 4, 4, a.pfra_u.raw, &ae, &total, dry);
        break;
      case PF_AF_INET6:
        bad = pf_export_tlv_add(&c, capacity, &u, 5, 16, a.pfra_u.raw, &ae, &total, dry);
        break;
      case PF_AF_LINK:
        bad = pf_export_tlv_add(&c, capacity, &u, 6, 6, a.pfra_u.raw, &ae, &total, dry);
        break;
      case PF_AF_TLV:
        bad = pf_export_tlv_add(&c, capacity, &u, 30, 2, &a.pfra_u.tlv.field, &ae, &total, dry) ||
              pf_export_tlv_add(&c, capacity, &u, 31, 2, &a.pfra_u.tlv.type, &ae, &total, dry) ||
              pf_export_tlv_add(&c, capacity, &u, 32, 4, &a.pfra_u.tlv.len, &ae, &total, dry) ||
              pf_export_tlv_add(&c, capacity, &u, 33, a.pfra_u.tlv.len, a.pfra_u.tlv.value, &ae, &total, dry);
        break;
    }
    bad = bad || pf_export_tlv_add(&c, capacity, &u, 17, 1, &a.pfra_af, &ae, &total, dry) ||
          pf_export_tlv_add(&c, capacity, &u, 18, 1, &a.pfra_net, &ae, &total, dry) ||
          pf_export_tlv_add(&c, capacity, &u, 19, 1, &a.pfra_not, &ae, &total, dry);
    if (bad) return -1;
    if (!dry) Put32(count_at, ae);
  }
  if (!dry) {
    Put32(record, total);
    Put32(record + 4, elems);
    Put32(record + 8, uint32_t(n));
  }
  *used = u;
  *size = total;
  return 0;
}

namespace {

// Copies the table's addresses out, then turns them into a record. Lack of memory or room stops
// the whole export, but a failed fetch returns 0 without counting the table, so the export goes on
// without it.
int ExportTlvTable(pfi_kif* kif, TlvState* st, pfi_kif* owner, pfr_ktable* kt, uint32_t* count) {
  const char* fn = "pfr_export_tlv_tables";
  int n = kt->cnt < 0 ? 0 : kt->cnt;
  // The extra byte keeps the request above zero for an empty table, which still gets a record.
  auto* addrs = static_cast<pfr_addr*>(malloc(size_t(n) * sizeof(pfr_addr) + 1, M_TEMP, M_NOWAIT | M_ZERO));
  if (!addrs) {
    printf("%s, failed to allocate addr memory\n", fn);
    return ENOMEM;
  }
  pfr_table rec = kt->t;
  rec.pfrt_flags = 0;
  int size = n;
  int err = pfr_get_addrs(owner, &rec, addrs, &size, PFR_FLAG_KERNEL);
  if (err || size != n) {
    if (Dbg(kif)) printf("%s: table %s - pfr_get_addrs failed: %d\n", fn, kt->t.pfrt_name, err);
    free(addrs, M_TEMP);
    return 0;
  }
  pfr_table out = kt->t;
  uint32_t rsize = 0;
  // capacity leaves out the head while used includes it, so 8 is added back: 100 bytes given make
  // a capacity of 92 and a bound of 100 again.
  int rc = pfr_export_tlv_create_tbl(st->buf + st->used, &out, addrs, n, st->capacity + 8, &st->used, &rsize, st->dry);
  free(addrs, M_TEMP);
  if (rc) {
    printf("Create tbl failed: %d\n", rc);
    return rc;
  }
  ++*count;
  return 0;
}

}  // namespace

// buf needs its 8-byte head even for measuring, since the size is read from it and written back to
// it. A record that does not fit ends the export with -1, and the head is then left as it was.
int pfr_export_tlv_tables(pfi_kif* kif, uint8_t* buf, void*) {
  const char* fn = "pfr_export_tlv_tables";
  uint32_t given;
  memcpy(&given, buf + 4, 4);
  TlvState st{buf, given >= 8 ? given - 8 : 0, 8, given == 0};
  uint32_t count = 0;
  int rc = 0;
  for (pfr_ktable* kt = kif->tables.min(); kt && !rc; kt = pfr_ktablehead::next(kt)) {
    // A table under an anchor is not saved here; pfr_attach_table makes it when a rule of that
    // anchor is bound.
    if (kt->t.pfrt_anchor[0]) {
      if (Dbg(kif)) printf("%s: skip anchor table: %s\n", fn, kt->t.pfrt_name);
      continue;
    }
    if (Moved(kt)) continue;
    rc = ExportTlvTable(kif, &st, kif, kt, &count);
  }
  if (rc) printf("export kif tables failed, rc = %d\n", rc);
  if (!rc && (kif->flags & PF_KIF_FLAG_GLOBAL_TABLES) && pfi_all && pfi_all != kif) {
    if (kif->flags & PF_KIF_FLAG_EXPORT_SELECTIVE) {
      SelectiveRoots(kif, [&](pfr_ktable* g) {
        if (rc) return false;
        if (Dbg(kif)) printf("%s: exporting global table %s/%s, addrs = %d\n", fn, g->t.pfrt_anchor, g->t.pfrt_name, int(g->cnt));
        uint32_t before = count;
        rc = ExportTlvTable(kif, &st, pfi_all, g, &count);
        return count != before;
      });
      if (Dbg(kif)) printf("%s: total: %d, avail %d\n", fn, int(st.used), int(given));
    } else {
      for (pfr_ktable* g = pfi_all->tables.min(); g && !rc; g = pfr_ktablehead::next(g)) {
        if (!Moved(g) && !g->t.pfrt_anchor[0]) rc = ExportTlvTable(kif, &st, pfi_all, g, &count);
      }
    }
    if (rc) printf("export global kif tables failed, rc = %d\n", rc);
  }
  if (Dbg(kif)) {
    printf("%s: total %d, avail %d\n", fn, int(st.used), int(given));
    printf("%s: num_tables: %d\n", fn, int(count));
  }
  if (rc) return rc;
  if (!st.dry) Put32(buf, count);
  Put32(buf + 4, st.used);
  // Records are held to the given size while written, so used can exceed it just when fewer than 8
  // bytes were given and there was no table to write.
  return !st.dry && st.used > given ? 28 : 0;
}

namespace {

// A short value is widened with zeros and a long one cut: on a little-endian machine a single byte
// 7 read into a 4-byte field gives 7.
template <class T>
void Copy(T* out, const uint8_t* v, uint32_t len) {
  memset(out, 0, sizeof *out);
  memcpy(out, v, len < sizeof *out ? len : sizeof *out);
}

// An attribute table's content size counts this head besides its values.
constexpr uint32_t kAttrTableHead = 106;

// The value pointer is kept beside the address, not just in it, because pfra_u is shared by the
// families: the slot's value can be freed whatever af turns out to be.
struct ParsedAddr {
  pfr_addr a;
  uint8_t* value;  // our copy of an attribute value
  pfa_table_attr old;  // the address, when af is PF_AF_ATTR
};

void FreeValues(ParsedAddr* slots, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) pfa_free_value(slots[i].value);
}

// Fields of an older table attribute, each cut to its width; false for
// another tag.
bool OldAttrField(pfa_table_attr* old, uint8_t tag, const uint8_t* v, uint32_t len) {
  struct Field {
    uint8_t tag;
    size_t at;
    uint32_t width;
  };
  static constexpr Field kFields[] = {
      {8, offsetof(pfa_table_attr, kind), 1},   {9, offsetof(pfa_table_attr, selector), 1},
      {10, offsetof(pfa_table_attr, word), 4},  {11, offsetof(pfa_table_attr, u), 8},
      {12, offsetof(pfa_table_attr, u), PFA_SID_BYTES},
  };
  // Tags 11 and 12 both write to u, an 8-byte id or a SID, so when an address carries both, the
  // later one overwrites the earlier over its own width.
  for (const Field& f : kFields) {
    if (f.tag != tag) continue;
    uint8_t* p = reinterpret_cast<uint8_t*>(old) + f.at;
    memset(p, 0, f.width);
    memcpy(p, v, len < f.width ? len : f.width);
    return true;
  }
  return tag >= 13 && tag <= 16;
}

// The table entries the parsed addresses become: older table attributes
// expanded into their values, which `owned` (one flag per entry) marks as
// ours to free.
struct Entries {
  pfr_addr* addrs = nullptr;
  uint8_t* owned = nullptr;
  uint32_t n = 0;
  uint32_t converted_size = 0;
  bool converted = false;
};

void FreeEntries(Entries* e) {
  // Entries taken over from the parsed slots share their value pointer and are skipped, or
  // FreeValues would free it a second time. If an allocation failed, n is still 0 and the arrays
  // are not read.
  for (uint32_t i = 0; i < e->n; ++i) {
    if (e->owned[i]) pfa_free_value(e->addrs[i].pfra_u.tlv.value);
  }
  free(e->addrs, M_TEMP);
  free(e->owned, M_TEMP);
  *e = Entries{};
}

// The table entries the parsed addresses need: one each, or what an older
// table attribute expands to.
uint64_t pfr_tlv_clac_addrs(pfi_kif* kif, const ParsedAddr* slots, uint32_t naddr) {
  // Three addresses of which one is an older attribute worth four values need 1 + 4 + 1 = 6
  // entries.
  uint64_t need = 0;
  for (uint32_t i = 0; i < naddr; ++i)
    need += slots[i].a.pfra_af == PF_AF_ATTR ? pfa_attr2num_pf_tlv(kif, &slots[i].old) : 1;
  return need;
}

// 0 or the conversion's error; nothing is left allocated then.
int BuildEntries(pfi_kif* kif, const ParsedAddr* slots, uint32_t naddr, Entries* out) {
  const char* fn = "pfr_import_tlv_tables";
  uint64_t need = pfr_tlv_clac_addrs(kif, slots, naddr);
  if (need == 0) return 0;
  out->addrs = static_cast<pfr_addr*>(malloc(need * sizeof(pfr_addr), M_TEMP, M_NOWAIT | M_ZERO));
  out->owned = static_cast<uint8_t*>(malloc(need, M_TEMP, M_NOWAIT | M_ZERO));
  if (!out->addrs || !out->owned) {
    printf("failed to allocate memory for addrs\n");
    FreeEntries(out);
    return ENOMEM;
  }
  for (uint32_t i = 0; i < naddr; ++i) {
    if (slots[i].a.pfra_af != PF_AF_ATTR) {
      out->addrs[out->n++] = slots[i].a;
      continue;
    }
    uint32_t used = 0;
    // The conversion is told how many entries are still free and reports how many it filled; the
    // ownership marks go on those before n moves past them.
    int rc = pfa_convert_attr2tlv_addr(kif, out->addrs + out->n, uint32_t(need - out->n), &slots[i].old, &used,
                                       &out->converted_size);
    if (rc) {
      printf("%s : unsupported pfr_attr value\n", fn);
      FreeEntries(out);
      return rc;
    }
    memset(out->owned + out->n, 1, used);
    out->n += used;
    out->converted = true;
    if (Dbg(kif)) {
      printf("%s : convert AF_ATTR value to AF_TLV num_addr_used : %u, cont_size : %u\n", fn, out->n,
             out->converted_size);
    }
  }
  return 0;
}

}  // namespace

// Lengths are checked from the outside in: size against buflen, a record against size, an element
// against its record. For each record the table is created first, then filled, then made const if
// it was.
int pfr_import_tlv_tables(pfi_kif* kif, uint8_t* buf, size_t buflen) {
  const char* fn = "pfr_import_tlv_tables";
  if (buflen < 8) return EINVAL;
  uint32_t count, size;
  memcpy(&count, buf, 4);
  memcpy(&size, buf + 4, 4);
  if (size > buflen || size < 8) return EINVAL;
  const uint8_t* p = buf + 8;
  const uint8_t* end = buf + size;
  int rc = 0;
  for (uint32_t t = 0; t < count && !rc; ++t) {
    if (end - p < 12) return EINVAL;
    uint32_t rlen, nelem, naddr;
    memcpy(&rlen, p, 4);
    memcpy(&nelem, p + 4, 4);
    memcpy(&naddr, p + 8, 4);
    if (rlen < 12 || rlen > size_t(end - p)) return EINVAL;
    // Bounds the elements of this record, so a wrong element count cannot read into the next one.
    // The cursor later jumps here, past bytes that were not read.
    const uint8_t* rend = p + rlen;
    const uint8_t* c = p + 12;
    pfr_table tbl;
    memset(&tbl, 0, sizeof tbl);
    // Tells an image without a content type from one that says 0; the type is then derived from
    // the entries.
    bool have_type = false;
    for (uint32_t e = 0; e < nelem; ++e) {
      uint8_t tag;
      uint32_t len;
      const uint8_t* v;
      if (pf_export_tlv_get_bounded(&c, rend, &tag, &len, &v)) return EINVAL;
      switch (tag) {
        case 1:
          memcpy(tbl.pfrt_anchor, v, len < 63 ? len : 63);
          break;
        case 2:
          memcpy(tbl.pfrt_name, v, len < PFR_NAME_MAX ? len : PFR_NAME_MAX);
          break;
        case 3:
          Copy(&tbl.pfrt_flags, v, len);
          break;
        case 28:
          Copy(&tbl.pfrt_content_type, v, len);
          have_type = true;
          break;
        case 29:
          Copy(&tbl.pfrt_content_size, v, len);
          break;
        default:
          if (Dbg(kif)) printf("%s: unknown tag %u\n", fn, unsigned(tag));
      }
    }
    if (Dbg(kif)) {
      printf("%s: would import table #%d, name %s/%s, flags %x, with %d addresses\n", fn, int(t), tbl.pfrt_anchor,
             tbl.pfrt_name, tbl.pfrt_flags, int(naddr));
    }
    // Each address takes at least one element (3 bytes) and its count.
    if (naddr > rlen / 7) return EINVAL;
    ParsedAddr* slots = nullptr;
    uint32_t used = 0;
    if (naddr) {
      // The check above bounds this request by the record's size: a 700-byte record can ask for
      // 100 slots at most.
      slots = static_cast<ParsedAddr*>(malloc(naddr * sizeof(ParsedAddr), M_TEMP, M_NOWAIT | M_ZERO));
      if (!slots) {
        printf("failed to allocate memory for addrs\n");
        return ENOMEM;
      }
    }
    bool bad = false;
    for (uint32_t i = 0; i < naddr && !bad; ++i) {
      if (rend - c < 4) {
        bad = true;
        break;
      }
      uint32_t ae;
      memcpy(&ae, c, 4);
      c += 4;
      ParsedAddr& s = slots[i];
      for (uint32_t k = 0; k < ae && !bad; ++k) {
        uint8_t tag;
        uint32_t len;
        const uint8_t* v;
        if (pf_export_tlv_get_bounded(&c, rend, &tag, &len, &v)) {
          bad = true;
          break;
        }
        if (OldAttrField(&s.old, tag, v, len)) continue;
        switch (tag) {
          case 4:
            memcpy(s.a.pfra_u.raw, v, len < 4 ? len : 4);
            break;
          case 5:
            memcpy(s.a.pfra_u.raw, v, len < 16 ? len : 16);
            break;
          case 6:
            memcpy(s.a.pfra_u.raw, v, len < 6 ? len : 6);
            break;
          case 17:
            Copy(&s.a.pfra_af, v, len);
            break;
          case 18:
            Copy(&s.a.pfra_net, v, len);
            break;
          case 19:
            Copy(&s.a.pfra_not, v, len);
            break;
          case 30:
            Copy(&s.a.pfra_u.tlv.field, v, len);
            break;
          case 31:
            Copy(&s.a.pfra_u.tlv.type, v, len);
            break;
          case 32:
            Copy(&s.a.pfra_u.tlv.len, v, len);
            break;
          case 33:
            // A repeated value element replaces the earlier copy, which would leak otherwise.
            pfa_free_value(s.value);
            s.value = pfa_alloc_value(len);
            if (!s.value) {
              printf("%s : failed to allocate pfa_value\n", fn);
              bad = true;
              break;
            }
            memcpy(s.value, v, len);
            s.a.pfra_u.tlv.len = len;
            break;
          default:
            break;
        }
      }
      // Set after the last element because the pointer shares storage with the raw address bytes,
      // and af says which of them is meant.
      if (s.a.pfra_af == PF_AF_TLV) s.a.pfra_u.tlv.value = s.value;
      // Counts the slot that failed halfway too, so a value it already holds is freed.
      used = i + 1;
    }
    Entries entries;
    int crc = bad ? EINVAL : BuildEntries(kif, slots, naddr, &entries);
    if (crc) {
      printf("%s : failed to parse tlv address\n", fn);
      FreeValues(slots, used);
      free(slots, M_TEMP);
      return crc;
    }
    // For an image without a type, values converted from older attributes make type 2, with the
    // head of 106 added to their size, so 40 becomes 146. Otherwise the type is 1 and the size is
    // the number of entries times the size of pfr_addr.
    if (!have_type && entries.converted) {
      tbl.pfrt_content_type = 2;
      tbl.pfrt_content_size = entries.converted_size + kAttrTableHead;
    } else if (!have_type) {
      tbl.pfrt_content_type = 1;
      tbl.pfrt_content_size = entries.n * uint32_t(sizeof(pfr_addr));
    }
    int nadd = 0;
    uint32_t held = HoldConst(&tbl);
    rc = pfr_add_tables(kif, &tbl, sizeof tbl, 1, &nadd, PFR_FLAG_KERNEL);
    if (rc) {
      if (Dbg(kif)) printf("%s: failed: %d\n", fn, rc);
    } else if (entries.n) {
      pfr_table rec = tbl;
      rec.pfrt_flags = 0;
      rc = pfr_add_addrs(kif, &rec, entries.addrs, int(entries.n), &nadd, PFR_FLAG_KERNEL);
      if (rc) printf("%s: failed: %d\n", fn, rc);
    }
    if (!rc) rc = ApplyConst(kif, &tbl, held);
    FreeEntries(&entries);
    FreeValues(slots, used);
    free(slots, M_TEMP);
    if (rc) return rc;
    // pfr_add_tables hands back no table pointer here, so the table is looked up again to set its
    // discovery flags; an absent one is reported but does not fail the import.
    pfr_ktable* kt = pfr_lookup_table(kif, &tbl);
    if (!kt) {
      printf("%s : failed to find ktable\n", fn);
    } else if (tbl.pfrt_content_type == 2) {
      pfr_evaluate_discovery_flags(kif, kt);
    } else {
      kt->discovery_flags = 0;
    }
    p = rend;
  }
  return rc;
}

}  // namespace lumo
