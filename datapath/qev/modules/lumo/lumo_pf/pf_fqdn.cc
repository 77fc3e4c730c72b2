// The per-VM cache of resolved addresses and the commands that fill, walk
// and flush it.  VMs are kept in a list; a VM's addresses in a list in the
// order the walk returns them (family, then the address's 32-bit words, the
// last word first), so a walk step is "the first entry above the cursor".
#include "pf_fqdn.h"

#include <cerrno>
#include <cstring>

#include "pf_ioctl.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr uint8_t kTtlSticky = 1, kTtlGiven = 2;
constexpr uint32_t kTtlSlack = 60;
constexpr uint16_t kDomainKind = PFA_VALUE_UUID;
constexpr uint32_t kDomainTextLenAt = 26, kDomainTextAt = 28;
constexpr uint32_t kValueMax = 4096;

struct FqdnIp {
  FqdnIp* next;
  pf_addr addr;
  uint8_t af;
  uint8_t sticky;
  uint8_t active;
  pfa_value_list domains;
  uint32_t ttl;
  uint64_t updated;
  uint64_t expire;
};

struct FqdnVm {
  FqdnVm* next;
  uint8_t uuid[16];
  FqdnIp* ips;
  uint32_t naddr;
  uint32_t ndom;
  uint8_t ttl_mode;
  uint32_t ttl;
};

FqdnVm* g_vms = nullptr;

uint32_t Word(const pf_addr& a, int i) {
  uint32_t w;
  memcpy(&w, reinterpret_cast<const uint8_t*>(&a) + 4 * i, 4);
  return w;
}

int Compare(const pf_addr& a, uint8_t af_a, const pf_addr& b, uint8_t af_b) {
  if (af_a != af_b) return af_a < af_b ? -1 : 1;
  int words = af_a == PF_AF_INET ? 1 : af_a == PF_AF_INET6 ? 4 : 0;
  for (int i = words - 1; i >= 0; --i) {
    uint32_t x = Word(a, i), y = Word(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

FqdnVm* FindVm(const pfi_kif* kif) {
  for (FqdnVm* v = g_vms; v; v = v->next) {
    if (memcmp(v->uuid, kif->vm_uuid, sizeof v->uuid) == 0) return v;
  }
  return nullptr;
}

FqdnVm* MakeVm(const pfi_kif* kif) {
  auto* v = static_cast<FqdnVm*>(malloc(sizeof(FqdnVm), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!v) return nullptr;
  memcpy(v->uuid, kif->vm_uuid, sizeof v->uuid);
  v->ttl_mode = kTtlGiven;
  v->next = g_vms;
  g_vms = v;
  return v;
}

void FreeIp(FqdnVm* vm, FqdnIp* ip) {
  vm->ndom -= ip->domains.count < vm->ndom ? ip->domains.count : vm->ndom;
  if (vm->naddr) vm->naddr--;
  pfa_value_list_free(&ip->domains);
  free(ip, M_IFMADDR);
}

void PurgeVm(FqdnVm* vm) {
  while (FqdnIp* ip = vm->ips) {
    vm->ips = ip->next;
    FreeIp(vm, ip);
  }
  vm->naddr = vm->ndom = 0;
}

void SetTimers(const FqdnVm* vm, FqdnIp* ip, uint64_t now, uint32_t ttl) {
  ip->updated = now;
  if (vm->ttl_mode == kTtlSticky) {
    ip->ttl = ttl;
    ip->sticky = 1;
    ip->expire = now + ttl + kTtlSlack;
  } else if (vm->ttl_mode == kTtlGiven) {
    ip->ttl = ttl + kTtlSlack;
    ip->sticky = 0;
    ip->expire = now + ttl + kTtlSlack;
  } else {
    ip->ttl = vm->ttl;
    ip->sticky = 0;
    ip->expire = now + vm->ttl;
  }
}

// The entry of an address, or where a new one goes (`*before`: the entry
// it follows, none for the head).
FqdnIp* FindIp(FqdnVm* vm, const pf_addr& addr, uint8_t af, FqdnIp** before) {
  *before = nullptr;
  for (FqdnIp* ip = vm->ips; ip; ip = ip->next) {
    int c = Compare(ip->addr, ip->af, addr, af);
    if (c == 0) return ip;
    if (c > 0) break;
    *before = ip;
  }
  return nullptr;
}

bool HasValue(const FqdnIp* ip, const uint8_t* value, uint32_t len) {
  for (uint32_t i = 0; i < ip->domains.count; ++i) {
    uint32_t held;
    memcpy(&held, ip->domains.values[i] + 4, 4);
    if (held == len && memcmp(ip->domains.values[i], value, len) == 0) return true;
  }
  return false;
}

int AddValue(FqdnVm* vm, FqdnIp* ip, const uint8_t* value, uint32_t len) {
  if (pfa_value_list_append(&ip->domains, value, len) != 0) return EINVAL;
  vm->ndom++;
  return 0;
}

// One address of the request: refreshed when known, made when not; its
// domain value added once.
int MapAddress(pfi_kif* kif, FqdnVm* vm, const pfioc_domain_addr& e, const uint8_t* value, uint32_t len) {
  static const char* const fn = "pf_ioctl_fqdn";
  bool trace = pf_dbg(kif, PF_DBG_CONFIG, 5);
  if (trace) printf("%s: ttl : %u\n%s: AF family %s\n", fn, e.ttl, fn, e.af == PF_AF_INET ? "INET" : "INET6");
  uint64_t now = uint64_t(pf_time_uptime());
  FqdnIp* before;
  FqdnIp* ip = FindIp(vm, e.addr, e.af, &before);
  if (ip) {
    if (trace) printf("%s: IP address already present\n", fn);
    SetTimers(vm, ip, now, e.ttl);
    ip->active = 1;
    if (HasValue(ip, value, len)) return 0;
    return AddValue(vm, ip, value, len);
  }
  ip = static_cast<FqdnIp*>(malloc(sizeof(FqdnIp), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!ip) {
    printf("%s: fail to allocate fqdn node\n", fn);
    return EINVAL;
  }
  ip->af = e.af;
  memcpy(&ip->addr, &e.addr, e.af == PF_AF_INET ? 4 : sizeof ip->addr);
  ip->active = 1;
  SetTimers(vm, ip, now, e.ttl);
  if (AddValue(vm, ip, value, len) != 0) {
    printf("%s: failed to allocate fqdn pfr value\n", fn);
    free(ip, M_IFMADDR);
    return EINVAL;
  }
  ip->next = before ? before->next : vm->ips;
  (before ? before->next : vm->ips) = ip;
  vm->naddr++;
  return 0;
}

// The domain value a process names is its own address: copied in (the
// copy is `*owned`, the caller's to free).
const uint8_t* TakeValue(const pfioc_domain_map* io, uint8_t** owned) {
  *owned = nullptr;
  if (!io->value || io->value_len < PFA_VALUE_HDR || io->value_len > kValueMax) return nullptr;
  if (pf_ioctl_kernel_addrs()) return reinterpret_cast<const uint8_t*>(io->value);
  *owned = static_cast<uint8_t*>(malloc(io->value_len, M_TEMP, M_NOWAIT));
  if (*owned && copyin(io->value, *owned, io->value_len) == 0) return *owned;
  return nullptr;
}

int AddToVm(pfi_kif* kif, pfioc_domain_map* io, const uint8_t* value) {
  static const char* const fn = "pf_ioctl_fqdn";
  uint32_t own;
  memcpy(&own, value + 4, 4);
  if (pfa_value_kind(value) != kDomainKind || own != io->value_len) {
    printf("%s: tlv is not of type UUID, value is %d\n", fn, int(pfa_value_kind(value)));
    return EINVAL;
  }
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: number of ips %d\n", fn, int(io->count));
  if (io->count == 0) return 0;
  FqdnVm* vm = FindVm(kif);
  if (!vm && !(vm = MakeVm(kif))) {
    printf("%s: DIOCADDDOMAIN2IPMAP VM lookup faild\n", fn);
    return EINVAL;
  }
  auto* entries = reinterpret_cast<const pfioc_domain_addr*>(io + 1);
  int rc = 0;
  for (uint32_t i = 0; i < io->count; ++i) {
    if (MapAddress(kif, vm, entries[i], value, io->value_len) != 0) rc = EINVAL;
  }
  return rc;
}

int AddMappings(pfi_kif* kif, pfioc_domain_map* io) {
  uint8_t* owned;
  const uint8_t* value = TakeValue(io, &owned);
  int rc = EINVAL;
  if (!value) {
    printf("%s: tlv is null\n", "pf_ioctl_fqdn");
  } else {
    rc = AddToVm(kif, io, value);
  }
  free(owned, M_TEMP);
  return rc;
}

int NextEntry(pfi_kif* kif, pfioc_fqdn_entry* io) {
  FqdnVm* vm = FindVm(kif);
  FqdnIp* ip = vm ? vm->ips : nullptr;
  if (io->af != PF_AF_UNSPEC) {
    while (ip && Compare(ip->addr, ip->af, io->addr, io->af) <= 0) ip = ip->next;
  }
  if (!ip) {
    io->domains = 0;
    return 0;
  }
  io->addr = ip->addr;
  io->af = ip->af;
  io->domains = ip->domains.count;
  io->updated = ip->updated;
  io->expire = ip->expire;
  io->ttl = ip->ttl;
  io->sticky = ip->sticky;
  io->active = ip->active;
  io->refs = 0;
  return 0;
}

// A domain value's text: the name after its UUID, as long as it says and
// never past the value or the slot.
void DomainText(const uint8_t* value, uint8_t* out) {
  uint32_t len;
  memcpy(&len, value + 4, 4);
  uint16_t text = 0;
  if (len >= kDomainTextAt) memcpy(&text, value + kDomainTextLenAt, 2);
  uint32_t n = len >= kDomainTextAt ? len - kDomainTextAt : 0;
  if (text < n) n = text;
  if (n > PF_FQDN_SLOT_TEXT_LEN - 1) n = PF_FQDN_SLOT_TEXT_LEN - 1;
  memcpy(out, value + kDomainTextAt, n);
  out[n] = '\0';
}

int UuidEntries(pfi_kif* kif, uint8_t* slots) {
  uint32_t want;
  memcpy(&want, slots + PF_FQDN_SLOT_COUNT, 4);
  pf_addr addr;
  memcpy(&addr, slots, sizeof addr);
  FqdnVm* vm = FindVm(kif);
  FqdnIp* before;
  FqdnIp* ip = vm ? FindIp(vm, addr, slots[16], &before) : nullptr;
  uint32_t n = ip ? (ip->domains.count < want ? ip->domains.count : want) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    DomainText(ip->domains.values[i], slots + size_t(i) * PF_FQDN_SLOT + PF_FQDN_SLOT_TEXT);
  }
  memcpy(slots + PF_FQDN_SLOT_COUNT, &n, 4);
  return 0;
}

}  // namespace

bool pf_ioctl_is_fqdn_cmd(uint32_t cmd) {
  return cmd == DIOCADDDOMAIN2IPMAP || cmd == DIOCGETTOTALFQDN || cmd == DIOCGETFQDNENTRY ||
         cmd == DIOCGETUUIDENTRY || cmd == DIOCDELETEFQDNTREE;
}

int pf_ioctl_fqdn(pfi_kif* kif, uint32_t cmd, void* addr) {
  if (!addr) return EINVAL;
  switch (cmd) {
    case DIOCADDDOMAIN2IPMAP:
      return AddMappings(kif, static_cast<pfioc_domain_map*>(addr));
    case DIOCGETTOTALFQDN: {
      FqdnVm* vm = FindVm(kif);
      uint32_t counts[2] = {vm ? vm->naddr : 0, vm ? vm->ndom : 0};
      memcpy(addr, counts, sizeof counts);
      return 0;
    }
    case DIOCGETFQDNENTRY:
      return NextEntry(kif, static_cast<pfioc_fqdn_entry*>(addr));
    case DIOCGETUUIDENTRY:
      return UuidEntries(kif, static_cast<uint8_t*>(addr));
    case DIOCDELETEFQDNTREE:
      if (FqdnVm* vm = FindVm(kif)) PurgeVm(vm);
      memset(addr, 0, sizeof(uint32_t));
      return 0;
    default:
      return ENODEV;
  }
}

void pf_fqdn_release(pfi_kif* kif, bool last) {
  for (FqdnVm** p = &g_vms; *p;) {
    FqdnVm* vm = *p;
    if (kif == pfi_all || (last && memcmp(vm->uuid, kif->vm_uuid, sizeof vm->uuid) == 0)) {
      *p = vm->next;
      PurgeVm(vm);
      free(vm, M_IFMADDR);
    } else {
      p = &vm->next;
    }
  }
}

}  // namespace lumo
