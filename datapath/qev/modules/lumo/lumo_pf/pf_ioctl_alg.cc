// The gateway commands: bindings and expected ports added, removed and
// read, entries inline behind an 8-byte head {count, failing index or
// total}.  The entry layouts follow the interface's export version.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_ioctl_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// The two offsets count from the entry's start: the mask is the byte right after the 20-byte key,
// the type sits at byte 56.
constexpr size_t kAlgEntry = 72;
constexpr size_t kPortEntryShort = 72, kPortEntryLong = 80;
constexpr size_t kKeyBytes = 20;  // address, port, family, direction
constexpr size_t kMaskAt = 20, kTypeAt = 56;
constexpr uint32_t kLongPortsFrom = 500;

struct AlgHead {
  uint32_t count;
  uint32_t second;  // failing index (add, delete) or total (get)
};

// Wire layout of an expected port. It is packed so the offsets hold without compiler padding; a
// short entry is the first 72 bytes of this same struct and so ends just before ctrl_flowid.
struct __attribute__((packed)) PortEntry {
  pf_addr addr;
  uint16_t dport;
  uint8_t af;
  uint8_t ipproto;
  uint8_t dir;
  uint8_t pad[39];
  uint32_t age;
  uint16_t ctrl_port;
  uint8_t single_use;
  uint8_t active;
  uint32_t alg;       // 80-byte entries only
  uint64_t ctrl_flowid;
};
static_assert(offsetof(PortEntry, age) == 60 && offsetof(PortEntry, alg) == 68 && sizeof(PortEntry) == 80);

bool OldVersion(const pfi_kif* kif) { return kif->export_version == 5 || kif->export_version == 6; }

uint8_t* Entries(void* addr) { return static_cast<uint8_t*>(addr) + sizeof(AlgHead); }

// The binding an entry names; the older versions carry only key and type.
pf_alg_binding EntryBinding(const pfi_kif* kif, const uint8_t* e) {
  pf_alg_binding b{};
  memcpy(&b.addr, e, sizeof b.addr);
  memcpy(&b.dport, e + 16, sizeof b.dport);
  b.af = e[18];
  b.dir = e[19];
  b.proto_mask = OldVersion(kif) ? 0 : e[kMaskAt];
  memcpy(&b.alg, e + kTypeAt, sizeof b.alg);
  static_assert(kKeyBytes == 20);
  return b;
}

// Works in two passes so that a bad type or a taken key is refused before anything is added. A
// failure of pf_add_alg in the second pass returns with the earlier entries still bound, and
// second tells where it stopped.
int AddAlgs(pfi_kif* kif, AlgHead* h, uint8_t* e) {
  if (h->count == 0) return 0;
  for (uint32_t i = 0; i < h->count; ++i) {
    pf_alg_binding b = EntryBinding(kif, e + i * kAlgEntry), found;
    if (b.alg < PF_ALG_FTP || b.alg > PF_ALG_TFTP) {
      h->second = i;
      return EINVAL;
    }
    // A binding that is already there is refused even when its type is the same.
    if (pf_find_alg(kif, &b, &found)) {
      h->second = i;
      return EBUSY;
    }
  }
  for (uint32_t i = 0; i < h->count; ++i) {
    pf_alg_binding b = EntryBinding(kif, e + i * kAlgEntry);
    if (!pf_add_alg(kif, &b)) {
      h->second = i;
      return ENOMEM;
    }
  }
  return 0;
}

// The first pass looks up each entry before the second removes any, so an EINVAL leaves every
// binding in place.
int DelAlgs(pfi_kif* kif, AlgHead* h, uint8_t* e) {
  for (uint32_t i = 0; i < h->count; ++i) {
    pf_alg_binding b = EntryBinding(kif, e + i * kAlgEntry), found;
    b.proto_mask = 0;
    // The type must match as well as the key: naming an existing FTP binding with the TFTP type
    // fails here.
    if (!pf_find_alg(kif, &b, &found) || found.alg != b.alg) {
      h->second = i;
      return EINVAL;
    }
  }
  for (uint32_t i = 0; i < h->count; ++i) {
    pf_alg_binding b = EntryBinding(kif, e + i * kAlgEntry);
    pf_del_alg(kif, &b);
  }
  h->second = 0;
  return 0;
}

// The stride follows the export version, so entry 2 starts at byte 144 in the short form and at
// byte 160 in the long one. A port that can't be added is at most logged; the rest are still tried
// and the command returns 0.
int AddPorts(pfi_kif* kif, AlgHead* h, uint8_t* e) {
  bool long_form = kif->export_version >= kLongPortsFrom;
  size_t stride = long_form ? kPortEntryLong : kPortEntryShort;
  for (uint32_t i = 0; i < h->count; ++i) {
    PortEntry p{};
    memcpy(&p, e + i * stride, stride);
    if (!long_form) {
      // A 72-byte copy also fills bytes 68 to 71, where alg lies, though only long entries define
      // it, so whatever came in there is dropped.
      p.alg = 0;
      p.ctrl_flowid = 0;
    }
    // An aligned copy, since a pointer into the packed struct could be misaligned.
    pf_addr a = p.addr;
    int err = pf_alg_port_add(kif, &a, p.dport, p.af, p.ipproto, p.dir, p.ctrl_port, p.single_use, p.age, p.alg,
                              p.ctrl_flowid);
    if (err && pf_dbg(kif, PF_DBG_CONFIG, 4)) printf("%s: pf_alg_port_add failed: %d\n", "pfioctl", err);
  }
  return 0;
}

}  // namespace

bool pf_ioctl_is_alg_cmd(uint32_t cmd) {
  switch (cmd) {
    case DIOCADDALGS:
    case DIOCGETALGS:
    case DIOCDELALGS:
    case DIOCADDALGPORTS:
    case DIOCGETALGPORTS:
      return true;
    default:
      return false;
  }
}

uint64_t pf_ioctl_alg_inline_bytes(uint32_t cmd, const void* rec) {
  uint32_t count;
  memcpy(&count, rec, sizeof count);
  // Expected-port entries are bounded by the longer layout whatever the
  // interface's version.
  size_t entry = (cmd == DIOCADDALGPORTS || cmd == DIOCGETALGPORTS) ? kPortEntryLong : kAlgEntry;
  // Widened before multiplying: 60,000,000 entries of 80 bytes make 4,800,000,000, which would
  // wrap in 32 bits.
  return uint64_t(count) * entry;
}

int pf_ioctl_alg(pfi_kif* kif, uint32_t cmd, void* addr) {
  auto* h = static_cast<AlgHead*>(addr);
  uint8_t* e = Entries(addr);
  switch (cmd) {
    case DIOCGETALGS:
      // Only version 5 takes the older reader here, while the port list below uses its older
      // reader for version 6 too.
      if (kif->export_version == 5) {
        pf_get_algs_v1(kif, e, &h->count, &h->second);
      } else {
        pf_get_algs(kif, e, &h->count, &h->second);
      }
      return 0;
    case DIOCGETALGPORTS:
      if (OldVersion(kif)) {
        pf_get_alg_ports_v1(kif, e, &h->count, &h->second);
      } else {
        pf_get_alg_ports(kif, e, &h->count, &h->second);
      }
      return 0;
    case DIOCADDALGS:
      return AddAlgs(kif, h, e);
    case DIOCDELALGS:
      return DelAlgs(kif, h, e);
    case DIOCADDALGPORTS:
      return AddPorts(kif, h, e);
    default:
      return ENODEV;
  }
}

}  // namespace lumo
