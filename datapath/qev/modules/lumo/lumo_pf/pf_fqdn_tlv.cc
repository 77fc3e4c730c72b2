// A VM's resolved addresses and TTL profile as elements, for a filter that
// moves to another host or a module replaced in place.  Imports read no
// element past the block's length or its node's.
#include <cerrno>
#include <cstring>

#include "pf_attr.h"
#include "pf_fqdn.h"
#include "pf_kern.h"
#include "pf_table.h"

namespace lumo {

namespace {

// Exports walk a VM's address tree and flatten each address, with its domain records, into a
// counted run of tagged elements; imports replay such runs through a small phase machine and
// insert what they find into the VM already known for the filter. A zero capacity turns an export
// into a measuring run that only reports the size needed. The property pair carries the TTL mode
// and value the same way, but with its own tags and with length and count swapped in the header.
// Tag values travel in the image, so both sides must agree on them.
enum : uint8_t {
  kTagEntry = 1,
  kTagV4 = 2,
  kTagV6 = 3,
  kTagFamily = 4,
  kTagTtl = 5,
  kTagDomains = 6,
  kTagDomainList = 7,
  kTagDomain = 8,
  kTagRecordLen = 9,
  kTagRecord = 10,
  kTagDomainEnd = 11,
};
// These travel as the values of the marker elements. Import acts on two of them: a domain that
// follows kPhaseList inserts the address, and a domain end is accepted only in kPhaseDomain.
enum : uint32_t { kPhaseEntry = 1, kPhaseList = 2, kPhaseDomain = 3, kPhaseDomainEnd = 4 };
enum : uint8_t { kPropBegin = 0, kPropEnd = 1, kPropMode = 2, kPropTtl = 3 };
// Two 32-bit words open each block, and the length stored there counts them too.
constexpr uint32_t kHead = 8;
// Bounds the allocation that an image's claimed record length can cause.
constexpr uint32_t kRecordMax = 4096;

bool Debug(const pfi_kif* kif) { return pf_dbg(kif, PF_DBG_CONFIG, 5); }

// The form must take two strings, the function name and then the UUID; 37 bytes hold a UUID's 36
// characters and the terminator.
void LookupFailed(const pfi_kif* kif, const char* fn, const char* form) {
  char text[37];
  pf_fqdn_uuid_text(kif->vm_uuid, text);
  printf(form, fn, text);
}

// Copied bytewise because elements of odd length can leave a word unaligned; the value is in host
// byte order.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Writes one element; false when it does not fit.
struct Writer {
  uint8_t* buf;
  uint32_t cap;
  // Set when the caller gave capacity 0: lengths are added up and the block's contents are not
  // written.
  int size_only;
  // Counted from the start of the buffer, header included, so it begins at kHead.
  uint32_t used;
  uint8_t* cursor;
  bool Add(uint8_t tag, uint32_t len, const void* value, uint32_t* count) {
    return pf_export_tlv_add(&cursor, cap, &used, tag, len, value, count, nullptr, size_only) == 0;
  }
  bool Add32(uint8_t tag, uint32_t v, uint32_t* count) { return Add(tag, 4, &v, count); }
};

// The && chain stops at the first element that does not fit. Family, address and TTL must precede
// the domains, because import inserts the address from what it has gathered when the first domain
// arrives.
bool WriteEntry(Writer& w, const pf_fqdn_ip* ip, uint32_t* n) {
  bool ok = w.Add32(kTagEntry, kPhaseEntry, n) && w.Add(kTagFamily, 1, &ip->af, n) &&
            (ip->af == PF_AF_INET ? w.Add(kTagV4, 4, &ip->addr, n) : w.Add(kTagV6, 16, &ip->addr, n)) &&
            w.Add32(kTagTtl, ip->ttl, n) && w.Add32(kTagDomains, ip->ndomains, n) &&
            w.Add32(kTagDomainList, kPhaseList, n);
  for (pf_fqdn_domain* d = ip->domains.first; ok && d; d = pf_fqdn_domain_list::next(d)) {
    // A domain without a value is left out, so the kTagDomains count can exceed the records sent;
    // import recounts for itself.
    if (!d->value) continue;
    uint32_t len = pfa_value_len(d->value);
    // The length goes ahead of the record because import sizes its allocation from it.
    ok = w.Add32(kTagDomain, kPhaseDomain, n) && w.Add32(kTagRecordLen, len, n) &&
         w.Add(kTagRecord, len, d->value, n) && w.Add32(kTagDomainEnd, kPhaseDomainEnd, n);
  }
  return ok;
}

// What one node of an import builds up.
struct Scratch {
  // Gathered here first, then used both to create the entry and as the key that finds it again for
  // each domain.
  pf_fqdn_ip ip;
  uint32_t phase;
  // The length announced by the last kTagRecordLen, which the next kTagRecord is checked against.
  uint32_t record_len;
  uint8_t* record;  // read, not yet attached
};

void DropRecord(Scratch& s) {
  pfa_free_value(s.record);
  // Cleared so that a later call cannot free the same record twice.
  s.record = nullptr;
}

// A domain record as a value the cache can read: its own length is the
// record's and it names a UUID.
uint8_t* ReadRecord(const uint8_t* value, uint32_t len, uint32_t want) {
  // Below the header size, the length and kind checked further down could not be read.
  if (want < PFA_VALUE_HDR || want > kRecordMax) return nullptr;
  uint8_t* rec = pfa_alloc_value(want);
  if (!rec) return nullptr;
  memset(rec, 0, want);
  // The element may be shorter or longer than announced: with want 40 and len 24, 24 bytes are
  // copied and the last 16 stay zero.
  memcpy(rec, value, len < want ? len : want);
  // Export later copies pfa_value_len bytes out of the record, so a length other than the
  // allocated one would read past it.
  if (pfa_value_len(rec) != want || pfa_value_kind(rec) != PFA_VALUE_UUID) {
    pfa_free_value(rec);
    return nullptr;
  }
  return rec;
}

// Reads up to ntlv elements between c and end, stopping at the first error. Only the bounded read
// limits the walk, since ntlv is merely what the image claims.
int ImportNode(pfi_kif* kif, pf_fqdn_vm_uuid* vm, const uint8_t* c, const uint8_t* end, uint32_t ntlv) {
  static const char* const fn = "pf_import_tlv_fqdns";
  Scratch s;
  memset(&s, 0, sizeof s);
  // Stays null when the address was already known, so a failure does not remove an entry this
  // import did not create.
  pf_fqdn_ip* made = nullptr;
  int rc = 0;
  if (Debug(kif)) printf("%s: number of tlv elem %d\n", fn, int(ntlv));
  for (uint32_t k = 0; k < ntlv && rc == 0; ++k) {
    uint8_t tag;
    uint32_t len;
    const uint8_t* v;
    if (pf_export_tlv_get_bounded(&c, end, &tag, &len, &v) != 0) {
      rc = EINVAL;
      break;
    }
    if (Debug(kif)) printf("%s: tag %u\n", fn, unsigned(tag));
    switch (tag) {
      case kTagV4:
        memcpy(&s.ip.addr, v, len < 4 ? len : 4);
        break;
      case kTagV6:
        memcpy(&s.ip.addr, v, len < 16 ? len : 16);
        break;
      case kTagFamily:
        if (len) s.ip.af = v[0];
        break;
      case kTagTtl:
        memcpy(&s.ip.ttl, v, len < 4 ? len : 4);
        break;
      case kTagDomains:
        memcpy(&s.ip.ndomains, v, len < 4 ? len : 4);
        break;
      case kTagDomain:
        // Inserts once per list. With two domains the phase runs 1, 2, 3, 4, 3, 4, and only the
        // step from 2 to 3 comes through here.
        if (s.phase == kPhaseList) rc = pf_import_tlv_insert_fqdn_ip(kif, vm, &s.ip, &made);
        s.phase = kPhaseDomain;
        break;
      case kTagEntry:
      case kTagDomainList:
        // Zeroed first, as a value shorter than 4 bytes would otherwise mix with the previous
        // phase.
        s.phase = 0;
        memcpy(&s.phase, v, len < 4 ? len : 4);
        break;
      case kTagRecordLen:
        s.record_len = 0;
        memcpy(&s.record_len, v, len < 4 ? len : 4);
        break;
      case kTagRecord:
        // A second record before the domain's end replaces the first, which would otherwise leak.
        DropRecord(s);
        s.record = ReadRecord(v, len, s.record_len);
        if (!s.record) rc = EINVAL;
        break;
      case kTagDomainEnd:
        if (s.phase != kPhaseDomain) {
          rc = EINVAL;
          break;
        }
        // A domain that closes without a record adds nothing and is no error.
        if (s.record) {
          rc = pf_import_tlv_insert_fqdn_domain(kif, &s.ip, vm, s.record);
          s.record = nullptr;  // owned by the entry now, or freed
        }
        s.phase = kPhaseDomainEnd;
        break;
      default:
        // An unknown tag is logged and passed over; rc stays 0 and the walk goes on.
        printf("%s: unknown tag %u\n", fn, unsigned(tag));
    }
  }
  // Frees a record read but never handed over, as when the loop stops before its domain end.
  DropRecord(s);
  if (rc) {
    printf("%s: error detected\n", fn);
    // A node refused is not half taken: the entry it made goes again.
    if (made) pf_fqdn_ip_remove(vm, made);
  }
  return rc;
}

}  // namespace

// Refreshes the address if the VM has it, else creates it. Sets *made only for a new entry, which
// is how ImportNode knows what to undo.
int pf_import_tlv_insert_fqdn_ip(pfi_kif* kif, pf_fqdn_vm_uuid* vm, pf_fqdn_ip* scratch, pf_fqdn_ip** made) {
  static const char* const fn = "pf_import_tlv_insert_fqdn_ip";
  bool debug = Debug(kif);
  if (debug) printf("%s:\n", fn);
  uint64_t now = uint64_t(pf_time_uptime());
  // Imported entries are what the rules matched on the other side: they
  // are looked up at once, as announced ones are.
  if (pf_fqdn_ip* ip = pf_find_fqdn_ip(kif, vm, scratch)) {
    if (debug) printf("%s: Fqdn ip element already present\n", fn);
    pf_fqdn_set_timers(kif, ip, vm, now, scratch->ttl);
    ip->active = 1;
    return 0;
  }
  if (debug) printf("%s: NEW fqdn ip elementi with %d uuid\n", fn, int(scratch->ndomains));
  pf_fqdn_ip* ip = pf_fqdn_ip_alloc(&scratch->addr, scratch->af);
  if (!ip) {
    printf("%s: fail to allocate fqdn node\n", fn);
    printf("%s: error detected\n", fn);
    return EINVAL;
  }
  ip->ttl = scratch->ttl;
  // Counted as its values arrive: the image's own count is only a claim,
  // and callers size their replies from this one.
  ip->ndomains = 0;
  ip->active = 1;
  pf_fqdn_set_timers(kif, ip, vm, now, scratch->ttl);
  if (pf_insert_fqdn_ip(kif, vm, ip) != 0) {
    printf("%s: failed to insert fqdn node\n", fn);
    // Until the insert succeeds the entry belongs to this function alone.
    pf_fqdn_ip_free(ip);
    printf("%s: error detected\n", fn);
    return EINVAL;
  }
  vm->naddr++;
  if (made) *made = ip;
  if (debug) printf("%s: fqdn node insertion succesfull\n", fn);
  return 0;
}

// Takes ownership of value on every path: it is attached to the address, or freed on a duplicate
// or an error. The caller must not touch it afterwards.
int pf_import_tlv_insert_fqdn_domain(pfi_kif* kif, const pf_fqdn_ip* scratch, pf_fqdn_vm_uuid* vm,
                                     uint8_t* value) {
  static const char* const fn = "pf_import_tlv_insert_fqdn_domain";
  bool debug = Debug(kif);
  if (debug) printf("%s: \n", fn);
  pf_fqdn_ip* ip = pf_find_fqdn_ip(kif, vm, scratch);
  if (!ip) {
    printf("%s: ERROR, ip node not present\n", fn);
    printf("%s: error detected\n", fn);
    pfa_free_value(value);
    return EINVAL;
  }
  if (pf_fqdn_find_domain(ip, value)) {
    if (debug) printf("%s: IP address and UUID already present\n", fn);
    pfa_free_value(value);
    return 0;
  }
  auto* d = static_cast<pf_fqdn_domain*>(malloc(sizeof(pf_fqdn_domain), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!d) {
    printf("%s: failed to allocate fqdn_tlv link list element\n", fn);
    printf("%s: error detected\n", fn);
    pfa_free_value(value);
    return EINVAL;
  }
  d->value = value;
  ip->domains.insert_tail(d);
  // Counts domains over all the VM's addresses, while ip->ndomains below is this address's own.
  vm->ndom++;
  uint32_t held = 0;
  for (pf_fqdn_domain* e = ip->domains.first; e; e = pf_fqdn_domain_list::next(e)) ++held;
  ip->ndomains = held;
  if (debug) printf("%s: new UUID inserted\n", fn);
  return 0;
}

// The second word of buf is the capacity on entry and the length used on return; the first returns
// the node count.
int pf_export_tlv_fqdns(pfi_kif* kif, uint8_t* buf) {
  static const char* const fn = "pf_export_tlv_fqdns";
  bool debug = Debug(kif);
  uint32_t cap = U32(buf + 4);
  Writer w{buf, cap, cap == 0, kHead, buf + kHead};
  if (debug) printf("%s:\n%s: get_size_only %d \n", fn, fn, w.size_only);
  uint32_t nodes = 0;
  // Written before the lookup, so an unknown VM yields a valid empty block of 0 nodes and length
  // 8. The capacity must be read before this overwrites it.
  memcpy(buf, &nodes, 4);
  memcpy(buf + 4, &w.used, 4);
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid);
  if (!vm) {
    LookupFailed(kif, fn, "%s: VM lookup faild, vm_uuid %s\n");
    return 0;
  }
  int rc = 0;
  for (pf_fqdn_ip* ip = vm->ips.min(); ip; ip = pf_fqdn_ip_tree::next(ip)) {
    uint32_t start = w.used;
    // Widened to 64 bits so that a start near the 32-bit limit cannot wrap and pass.
    if (!w.size_only && uint64_t(start) + 8 > cap) {
      rc = ENOSPC;
      break;
    }
    // Leaves room for the node's length and element count, known only once its elements are
    // written.
    w.used += 8;
    w.cursor = buf + w.used;
    uint32_t ntlv = 0;
    if (!WriteEntry(w, ip, &ntlv)) {
      // Takes back the partial node, so the header written below covers whole nodes only.
      w.used = start;
      rc = ENOSPC;
      break;
    }
    // Includes the node's own 8 bytes: 60 bytes of elements give 68, the step import takes to the
    // next node.
    uint32_t node_len = w.used - start;
    if (!w.size_only) {
      memcpy(buf + start, &node_len, 4);
      memcpy(buf + start + 4, &ntlv, 4);
    }
    if (debug) printf("%s: Number of tlvcnt %d, len %d\n", fn, int(ntlv), int(node_len));
    ++nodes;
  }
  memcpy(buf, &nodes, 4);
  memcpy(buf + 4, &w.used, 4);
  if (rc) {
    printf("%s: Failed to export fqdn\n", fn);
    return rc;
  }
  if (debug) printf("%s: Number of nodes %d, total len %d \n", fn, int(nodes), int(w.used));
  return 0;
}

int pf_import_tlv_fqdns(pfi_kif* kif, uint8_t* buf) {
  static const char* const fn = "pf_import_tlv_fqdns";
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid);
  if (!vm) {
    LookupFailed(kif, fn, "%s: VM lookup faild, vm_uuid %s\n");
    printf("%s: error detected\n", fn);
    return EINVAL;
  }
  uint32_t nodes = U32(buf), length = U32(buf + 4);
  if (Debug(kif)) printf("%s: number of fqdn entries %d\n", fn, int(nodes));
  // A shorter length would put end before p. With no nodes the length is not looked at.
  if (nodes && length < kHead) return EINVAL;
  const uint8_t* p = buf + kHead;
  const uint8_t* end = buf + length;
  for (uint32_t i = 0; i < nodes; ++i) {
    if (end - p < 8) return EINVAL;
    uint32_t node_len = U32(p), ntlv = U32(p + 4);
    // Less than 8 would place the node's end before its elements; more than what is left would
    // read past the block. With length 100, the first node may claim at most 92.
    if (node_len < 8 || node_len > uint64_t(end - p)) return EINVAL;
    // Stops at the first refused node; nodes imported before it stay.
    if (int rc = ImportNode(kif, vm, p + 8, p + node_len, ntlv)) return rc;
    p += node_len;
  }
  return 0;
}

// The first word is the capacity on entry and the length on return, the second the element count,
// the reverse of pf_export_tlv_fqdns. An unknown VM returns 0 with no elements.
int pf_export_tlv_fqdn_node_props(pfi_kif* kif, uint8_t* buf) {
  static const char* const fn = "pf_export_tlv_fqdn_node_props";
  uint32_t cap = U32(buf);
  Writer w{buf, cap, cap == 0, kHead, buf + kHead};
  if (Debug(kif)) printf("%s:\n%s: get_size_only %d \n", fn, fn, w.size_only);
  uint32_t n = 0;
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid);
  int rc = 0;
  if (!vm) {
    LookupFailed(kif, fn, "%s: VM lookup failed, vm_uuid %s\n");
  } else if (!(w.Add32(kPropBegin, 0, &n) && w.Add(kPropMode, 1, &vm->ttl_mode, &n) &&
               w.Add32(kPropTtl, vm->ttl, &n) && w.Add32(kPropEnd, 1, &n))) {
    printf("%s: Failed to export fqdn vm props\n", fn);
    rc = ENOSPC;
  }
  memcpy(buf, &w.used, 4);
  memcpy(buf + 4, &n, 4);
  if (Debug(kif)) printf("%s : total_len : %u, num_tlvs : %u\n", fn, w.used, n);
  return rc;
}

int pf_import_tlv_fqdn_node_props(pfi_kif* kif, uint8_t* buf) {
  static const char* const fn = "pf_import_tlv_fqdn_node_props";
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid);
  if (!vm) {
    LookupFailed(kif, fn, "%s: VM lookup faild, vm_uuid %s\n");
    printf("%s : failed to import fqdn vm props\n", fn);
    return ENOSPC;
  }
  uint32_t length = U32(buf), ntlv = U32(buf + 4);
  if (ntlv && length < kHead) return EINVAL;
  const uint8_t* c = buf + kHead;
  const uint8_t* end = buf + length;
  for (uint32_t k = 0; k < ntlv; ++k) {
    uint8_t tag;
    uint32_t len;
    const uint8_t* v;
    if (pf_export_tlv_get_bounded(&c, end, &tag, &len, &v) != 0) return EINVAL;
    switch (tag) {
      case kPropMode:
        // An empty element leaves the current mode unchanged.
        if (len) vm->ttl_mode = v[0];
        break;
      case kPropTtl:
        // Cleared so that a short value does not keep high bytes of the old TTL. Settings apply as
        // they are read, before later elements are checked.
        vm->ttl = 0;
        memcpy(&vm->ttl, v, len < 4 ? len : 4);
        break;
      case kPropBegin:
      case kPropEnd:
        break;
      default:
        printf("%s: unknown tag %u\n", fn, unsigned(tag));
    }
  }
  return 0;
}

}  // namespace lumo
