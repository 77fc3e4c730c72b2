// A filter's gateway bindings and expected ports as elements, so that
// control connections keep their decoders and announced connections stay
// admitted on the new host.  An expected port travels with its age, not
// its last use: the clocks of two hosts have nothing in common.
#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_export.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// Tags of the elements inside a record, which the writing and the reading side must number alike.
// kSixth and kSeventh change meaning with the block: in a binding they carry dir and proto_mask,
// in an expected port ipproto and dir.
enum : uint8_t {
  kAddr4 = 1, kAddr6 = 2, kAddrMac = 3, kDport = 4, kAf = 5, kSixth = 6, kSeventh = 7, kAlgType = 8,
  kCtrlPort = 9, kAge = 10, kSingleUse = 11, kAlg = 12, kCtrlFlow = 13,
};
constexpr uint8_t kMacLen = 6;

using Writer = pf_tlv_writer;

// The address element its family calls for; false for another family.
bool PutAddr(Writer& w, const pf_addr& a, uint8_t af) {
  // Only the bytes the family uses are written, taken from the start of the address. The false of
  // the last case makes ExportBlock give up the whole block.
  switch (af) {
    case PF_AF_INET:
      w.Put(kAddr4, &a, 4);
      return true;
    case PF_AF_INET6:
      w.Put(kAddr6, &a, 16);
      return true;
    case PF_AF_LINK:
      w.Put(kAddrMac, &a, kMacLen);
      return true;
    default:
      return false;
  }
}

// One record per entry of a table, under the gateway read lock.
template <class Entry, class Tree, class Fill>
int ExportBlock(pfi_kif* kif, pf_tlv_section_hdr* block, Tree* (*tree)(pf_alg_kif*), const char* fn,
                const char* what, Fill&& fill) {
  // The incoming len doubles as the mode. Zero asks only for a size: the walk runs without storing
  // records and leaves the needed byte count in len. Any other value is the capacity, block header
  // included.
  int size_only = block->len == 0;
  uint32_t capacity = block->len;
  auto* dst = reinterpret_cast<uint8_t*>(block);
  uint32_t used = sizeof *block, count = 0;
  bool ok = size_only || capacity >= used;
  rw_rlock(&kif->alg_lock);
  // A null table counts as an empty one: the loop does not run and the block ends up with no
  // records and a len of just its header.
  pf_alg_kif* t = pf_alg_tables(kif, false);
  for (Entry* e = t && ok ? tree(t)->min() : nullptr; e && ok; e = Tree::next(e)) {
    uint32_t at = used;
    // The sum is taken in 64 bits so that it cannot wrap and pass for a small value.
    if (!size_only && uint64_t(used) + sizeof(pf_tlv_record_hdr) > capacity) {
      ok = false;
      break;
    }
    // The record's byte count starts at the size of its own header, so it covers header and
    // elements together.
    uint32_t nelems = 0, bytes = sizeof(pf_tlv_record_hdr);
    uint32_t u = used + sizeof(pf_tlv_record_hdr);
    uint8_t* cursor = dst + u;
    Writer w{&cursor, capacity, &u, &nelems, &bytes, size_only};
    if (!fill(w, *e)) {
      printf("%s: Invalid af (%d)\n", fn, int(e->af));
      ok = false;
      break;
    }
    // Leaving before used moves on keeps a half-written record out of both count and len.
    if (!w.ok) {
      ok = false;
      break;
    }
    // The record header goes in last, at the offset kept in at, because its size and element count
    // are known only once fill has run.
    if (!size_only) {
      pf_tlv_record_hdr h{bytes, nelems};
      memcpy(dst + at, &h, sizeof h);
    }
    used = u;
    ++count;
  }
  rw_runlock(&kif->alg_lock);
  // Both fields are set on failure too, and then describe just the records that were completed.
  block->count = count;
  block->len = used;
  // ENOSPC stands for every failure here, an address family PutAddr does not know as well as a
  // lack of room. A table that grew between the sizing call and the real one also ends here, since
  // the lock is not held across the two.
  if (!ok) {
    printf("%s: Failed to export %s\n", fn, what);
    return ENOSPC;
  }
  return 0;
}

// Bindings and Ports tell ExportBlock which tree of the tables to walk; it calls them only with a
// table that is not null.
pf_alg_tree* Bindings(pf_alg_kif* t) { return &t->algs; }
pf_alg_port_tree* Ports(pf_alg_kif* t) { return &t->ports; }

void ReadAddr(pf_addr* a, uint8_t tag, const uint8_t* v, uint32_t len) {
  // The width follows from the tag and not from the record's family, so the address may come
  // before or after the kAf element. Callers pass only the three address tags, which leaves the
  // last width to kAddrMac.
  size_t width = tag == kAddr4 ? 4 : tag == kAddr6 ? 16 : kMacLen;
  pf_tlv_copy(a, width, v, len);
}

// Reads a block's records into `fn(record)` in turn; -1 when one runs
// past the block.
template <class Record, class Read, class Fn>
int WalkBlock(const pf_tlv_section_hdr* block, size_t buflen, Read&& read, Fn&& fn) {
  pf_tlv_section_hdr h;
  if (buflen < sizeof h) return -1;
  // The headers are copied out rather than read in place, so the buffer needs no particular
  // alignment.
  memcpy(&h, block, sizeof h);
  // The block's own len may be smaller than the buffer but not larger, and it sets the end for
  // everything read below.
  if (h.len < sizeof h || h.len > buflen) return -1;
  const uint8_t* c = reinterpret_cast<const uint8_t*>(block) + sizeof h;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(block) + h.len;
  for (uint32_t r = 0; r < h.count; ++r) {
    pf_tlv_record_hdr rh;
    if (size_t(end - c) < sizeof rh) return -1;
    memcpy(&rh, c, sizeof rh);
    c += sizeof rh;
    Record rec;
    // An element the record lacks leaves its field zero, and nothing carries over from the record
    // before.
    memset(&rec, 0, sizeof rec);
    // The element count alone decides where a record ends; the byte count in its header is not
    // consulted.
    for (uint32_t i = 0; i < rh.nelems; ++i) {
      uint8_t tag;
      uint32_t len;
      const uint8_t* v;
      if (pf_export_tlv_get_bounded(&c, end, &tag, &len, &v)) return -1;
      read(&rec, tag, v, len);
    }
    // A nonzero result from fn ends the walk and is handed to the caller as it is, apart from the
    // -1 of a malformed block.
    if (int rc = fn(rec)) return rc;
  }
  return 0;
}

// An unknown tag is logged and skipped, so a block with additional elements can still be imported.
void ReadBinding(pf_alg_binding* b, uint8_t tag, const uint8_t* v, uint32_t len) {
  switch (tag) {
    case kAddr4:
    case kAddr6:
    case kAddrMac:
      ReadAddr(&b->addr, tag, v, len);
      break;
    case kDport:
      pf_tlv_copy(&b->dport, 2, v, len);
      break;
    case kAf:
      pf_tlv_copy(&b->af, 1, v, len);
      break;
    case kSixth:
      pf_tlv_copy(&b->dir, 1, v, len);
      break;
    case kSeventh:
      pf_tlv_copy(&b->proto_mask, 1, v, len);
      break;
    case kAlgType:
      pf_tlv_copy(&b->alg, 4, v, len);
      break;
    default:
      printf("%s: unknown tag %u\n", "pf_import_tlv_algs", unsigned(tag));
  }
}

// An expected port as it travels.
struct PortRecord {
  pf_addr addr;
  uint16_t dport, ctrl_port;
  uint8_t af, ipproto, dir, single_use;
  uint32_t age, alg;
  uint64_t ctrl_flowid;
};

// The numbering differs from ReadBinding's: here kSixth is the protocol and kSeventh the
// direction.
void ReadPort(PortRecord* p, uint8_t tag, const uint8_t* v, uint32_t len) {
  switch (tag) {
    case kAddr4:
    case kAddr6:
    case kAddrMac:
      ReadAddr(&p->addr, tag, v, len);
      break;
    case kDport:
      pf_tlv_copy(&p->dport, 2, v, len);
      break;
    case kAf:
      pf_tlv_copy(&p->af, 1, v, len);
      break;
    case kSixth:
      pf_tlv_copy(&p->ipproto, 1, v, len);
      break;
    case kSeventh:
      pf_tlv_copy(&p->dir, 1, v, len);
      break;
    case kCtrlPort:
      pf_tlv_copy(&p->ctrl_port, 2, v, len);
      break;
    case kAge:
      pf_tlv_copy(&p->age, 4, v, len);
      break;
    case kSingleUse:
      pf_tlv_copy(&p->single_use, 1, v, len);
      break;
    case kAlg:
      pf_tlv_copy(&p->alg, 4, v, len);
      break;
    case kCtrlFlow:
      pf_tlv_copy(&p->ctrl_flowid, 8, v, len);
      break;
    default:
      printf("%s: unknown tag %u\n", "pf_import_tlv_algports", unsigned(tag));
  }
}

int AddBinding(pfi_kif* kif, pf_alg_binding& b) {
  // A gateway type outside the known range is passed over with success, so that the remaining
  // bindings are still imported.
  if (b.alg < PF_ALG_FTP || b.alg > PF_ALG_TFTP) return 0;
  pf_alg_binding found;
  // A binding that already exists ends the import with EBUSY; those added before it stay in place.
  if (pf_find_alg(kif, &b, &found)) return EBUSY;
  return pf_add_alg(kif, &b) ? 0 : ENOMEM;
}

}  // namespace

int pf_export_tlv_algs(pfi_kif* kif, pf_tlv_section_hdr* block) {
  return ExportBlock<pf_alg_binding>(kif, block, Bindings, "pf_export_tlv_algs", "algs",
                                     [](Writer& w, const pf_alg_binding& b) {
                                       w.Put(kAf, &b.af, 1);
                                       if (!PutAddr(w, b.addr, b.af)) return false;
                                       w.Put(kDport, &b.dport, 2);
                                       w.Put(kSixth, &b.dir, 1);
                                       w.Put(kSeventh, &b.proto_mask, 1);
                                       w.Put(kAlgType, &b.alg, 4);
                                       return true;
                                     });
}

int pf_export_tlv_algports(pfi_kif* kif, pf_tlv_section_hdr* block) {
  // The clock is read once for the whole block. With a reading of 1030, an entry last used at 1000
  // travels with an age of 30.
  uint32_t now = uint32_t(pf_time_second());
  return ExportBlock<pf_alg_port>(kif, block, Ports, "pf_export_tlv_algports", "algports",
                                  [now](Writer& w, const pf_alg_port& p) {
                                    w.Put(kAf, &p.af, 1);
                                    if (!PutAddr(w, p.addr, p.af)) return false;
                                    w.Put(kDport, &p.dport, 2);
                                    w.Put(kSeventh, &p.dir, 1);
                                    w.Put(kSixth, &p.ipproto, 1);
                                    w.Put(kCtrlPort, &p.ctrl_port, 2);
                                    w.Put(kSingleUse, &p.single_use, 1);
                                    w.Put(kAlg, &p.alg, 4);
                                    w.Put(kCtrlFlow, &p.ctrl_flowid, 8);
                                    uint32_t age = now - __atomic_load_n(&p.last_use, __ATOMIC_RELAXED);
                                    w.Put(kAge, &age, 4);
                                    return true;
                                  });
}

int pf_import_tlv_algs(pfi_kif* kif, const pf_tlv_section_hdr* block, size_t buflen) {
  // The first pass only checks that the block is well formed, so a truncated one is refused before
  // any binding has been added. The second pass reads the same bytes again and does the adding.
  auto none = [](pf_alg_binding&) { return 0; };
  if (WalkBlock<pf_alg_binding>(block, buflen, ReadBinding, none)) return EINVAL;
  return WalkBlock<pf_alg_binding>(block, buflen, ReadBinding, [kif](pf_alg_binding& b) { return AddBinding(kif, b); });
}

int pf_import_tlv_algports(pfi_kif* kif, const pf_tlv_section_hdr* block, size_t buflen) {
  auto none = [](PortRecord&) { return 0; };
  if (WalkBlock<PortRecord>(block, buflen, ReadPort, none)) return EINVAL;
  // The result can be dropped: the first pass has already accepted the layout, and the function
  // given here returns 0 for every record.
  WalkBlock<PortRecord>(block, buflen, ReadPort, [kif](PortRecord& p) {
    // A duplicate or a failed allocation drops only that entry.
    pf_alg_port_add(kif, &p.addr, p.dport, p.af, p.ipproto, p.dir, p.ctrl_port, p.single_use, p.age, p.alg,
                    p.ctrl_flowid);
    return 0;
  });
  return 0;
}

}  // namespace lumo
