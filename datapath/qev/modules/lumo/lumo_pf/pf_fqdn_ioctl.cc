// The commands that fill, walk and flush a VM's resolved addresses and set
// how long they live.  The dispatcher runs them under the task lock held
// for writing.
#include <cerrno>
#include <cstring>

#include "pf_fqdn.h"
#include "pf_ioctl.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// Runs each command under the cache's exclusive lock: pf_ioctl_fqdn takes it, Dispatch picks the
// handler, and the handler works on the interface's machine. An announcement passes from
// AddMappings, which obtains the domain record, through AddToVm, which checks it, to MapAddress,
// once per address. Query commands write their answers into the request's own buffer. A new TTL
// profile also re-times the entries already there.
constexpr uint32_t kDomainTextLenAt = 26, kDomainTextAt = 28;
constexpr uint32_t kValueMax = 4096;

pf_fqdn_vm_uuid* VmOf(pfi_kif* kif, const char* what) {
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid);
  if (!vm && what) {
    char text[37];
    pf_fqdn_uuid_text(kif->vm_uuid, text);
    printf("%s: %s VM lookup faild, vm_uuid %s\n", "pf_ioctl_fqdn", what, text);
  }
  return vm;
}

// One address of the request: refreshed when known, made when not; its
// domain value added once.  Announced entries are active.
int MapAddress(pfi_kif* kif, pf_fqdn_vm_uuid* vm, const pfioc_domain_addr& e, const uint8_t* value, uint32_t len) {
  static const char* const fn = "pf_ioctl_fqdn";
  bool trace = pf_dbg(kif, PF_DBG_CONFIG, 5);
  if (trace) printf("%s: ttl : %u\n%s: AF family %s\n", fn, e.ttl, fn, e.af == PF_AF_INET ? "INET" : "INET6");
  uint64_t now = uint64_t(pf_time_uptime());
  pf_fqdn_ip key;
  memset(&key, 0, sizeof key);
  key.af = e.af;
  memcpy(&key.addr, &e.addr, e.af == PF_AF_INET ? 4 : sizeof key.addr);
  if (pf_fqdn_ip* ip = pf_find_fqdn_ip(kif, vm, &key)) {
    if (trace) printf("%s: IP address already present\n", fn);
    // Known entries are refreshed before the domain is looked at, so a repeated announcement still
    // renews the timers and revives an entry that a purge had deactivated.
    pf_fqdn_set_timers(kif, ip, vm, now, e.ttl);
    ip->active = 1;
    if (pf_fqdn_find_domain(ip, value)) {
      if (trace) printf("%s: IP address and UUID already present\n", fn);
      return 0;
    }
    if (pf_fqdn_add_domain(vm, ip, value, len) != 0) {
      printf("%s: IP address already present failed to allocate fqdn pfr value\n", fn);
      return EINVAL;
    }
    ip->ndomains++;
    if (trace) printf("%s: new UUID inserted\n", fn);
    return 0;
  }
  pf_fqdn_ip* ip = pf_fqdn_ip_alloc(&key.addr, e.af);
  if (!ip) {
    printf("%s: fail to allocate fqdn node\n", fn);
    return EINVAL;
  }
  ip->active = 1;
  pf_fqdn_set_timers(kif, ip, vm, now, e.ttl);
  if (pf_insert_fqdn_ip(kif, vm, ip) != 0) {
    printf("%s: failed to insert fqdn node\n", fn);
    pf_fqdn_ip_free(ip);
    return EINVAL;
  }
  // Counted before the domain is added, because the failure path below calls pf_fqdn_ip_remove,
  // which lowers the count again.
  vm->naddr++;
  if (trace) printf("%s: fqdn node insertion succesfull\n", fn);
  if (pf_fqdn_add_domain(vm, ip, value, len) != 0) {
    printf("%s: failed to allocate fqdn pfr value\n", fn);
    pf_fqdn_ip_remove(vm, ip);
    return EINVAL;
  }
  ip->ndomains++;
  return 0;
}

// The domain value a process names is its own address: copied in (the
// copy is `*owned`, the caller's to free).
const uint8_t* TakeValue(const pfioc_domain_map* io, uint8_t** owned) {
  *owned = nullptr;
  // The length is checked before it sizes an allocation and a copy: it must cover the record
  // header and stay within kValueMax.
  if (!io->value || io->value_len < PFA_VALUE_HDR || io->value_len > kValueMax) return nullptr;
  if (pf_ioctl_kernel_addrs()) return reinterpret_cast<const uint8_t*>(io->value);
  *owned = static_cast<uint8_t*>(malloc(io->value_len, M_TEMP, M_NOWAIT));
  // If the copy fails, the caller's pointer still names the buffer and AddMappings frees it.
  if (*owned && copyin(io->value, *owned, io->value_len) == 0) return *owned;
  return nullptr;
}

int AddToVm(pfi_kif* kif, pfioc_domain_map* io, const uint8_t* value) {
  static const char* const fn = "pf_ioctl_fqdn";
  uint32_t own;
  memcpy(&own, value + 4, 4);
  // The record's own length must equal the length given in the request, because DomainText later
  // goes by the one inside: a record claiming 100 bytes in a request of 64 is refused.
  if (pfa_value_kind(value) != PFA_VALUE_UUID || own != io->value_len) {
    printf("%s: tlv is not of type UUID, value is %d\n", fn, int(pfa_value_kind(value)));
    return EINVAL;
  }
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: number of ips %d\n", fn, int(io->count));
  if (io->count == 0) return 0;
  // Entries start right after the 20-byte header, so entry 2 lies at 20 + 2 * 64 = 148.
  auto* entries = reinterpret_cast<const pfioc_domain_addr*>(io + 1);
  int rc = 0;
  pf_fqdn_vm_uuid* vm = VmOf(kif, "DIOCADDDOMAIN2IPMAP");
  for (uint32_t i = 0; vm && i < io->count; ++i) {
    // A failed address does not stop the rest: the others stay mapped and the command still
    // returns EINVAL.
    if (MapAddress(kif, vm, entries[i], value, io->value_len) != 0) rc = EINVAL;
  }
  return vm ? rc : EINVAL;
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
  pf_fqdn_vm_uuid* vm = VmOf(kif, "DIOCGETFQDNENTRY");
  pf_fqdn_ip* ip = nullptr;
  if (vm && io->af == PF_AF_UNSPEC) {
    ip = vm->ips.min();
  } else if (vm) {
    pf_fqdn_ip key;
    memset(&key, 0, sizeof key);
    key.af = io->af;
    key.addr = io->addr;
    ip = vm->ips.nfind(&key);
    // The walk keeps no state between calls; the last address returned is the key. With entries A
    // < B < C and key B, nfind gives B and the walk steps to C. Had B been purged meanwhile, nfind
    // gives C at once, which must not be skipped.
    if (ip && pf_fqdn_compare_ip(ip, &key) == 0) ip = pf_fqdn_ip_tree::next(ip);
  }
  if (!ip) {
    io->domains = 0;
    return 0;
  }
  io->addr = ip->addr;
  io->af = ip->af;
  io->domains = ip->ndomains;
  io->updated = ip->updated;
  io->expire = ip->expire;
  io->ttl = ip->ttl;
  io->sticky = ip->sticky;
  io->active = ip->active;
  io->refs = __atomic_load_n(&ip->link_refs, __ATOMIC_RELAXED);
  return 0;
}

// A domain value's text: the name after its UUID, as long as it says and
// never past the value or the slot.
void DomainText(const uint8_t* value, uint8_t* out) {
  uint32_t len;
  memcpy(&len, value + 4, 4);
  uint16_t text = 0;
  if (len >= kDomainTextAt) memcpy(&text, value + kDomainTextLenAt, 2);
  // The name gets the smaller of what the record has room for and what it states: a 40-byte record
  // has room for 12, so a stated 20 gives 12 and a stated 5 gives 5. A record shorter than 28
  // bytes gives an empty string.
  uint32_t n = len >= kDomainTextAt ? len - kDomainTextAt : 0;
  if (text < n) n = text;
  // Leaves a byte for the terminator. The text then ends before byte 1107 (17 + 1090), clear of
  // the slot count at 1108.
  if (n > PF_FQDN_SLOT_TEXT_LEN - 1) n = PF_FQDN_SLOT_TEXT_LEN - 1;
  memcpy(out, value + kDomainTextAt, n);
  out[n] = '\0';
}

int UuidEntries(pfi_kif* kif, uint8_t* slots) {
  uint32_t want;
  // Slot 0 carries both the request and the first answer, so the count and the key are read before
  // any text is written.
  memcpy(&want, slots + PF_FQDN_SLOT_COUNT, 4);
  pf_fqdn_ip key;
  memset(&key, 0, sizeof key);
  memcpy(&key.addr, slots, sizeof key.addr);
  key.af = slots[16];
  pf_fqdn_vm_uuid* vm = VmOf(kif, "DIOCGETUUIDENTRY");
  pf_fqdn_ip* ip = vm ? pf_find_fqdn_ip(kif, vm, &key) : nullptr;
  uint32_t n = 0;
  for (pf_fqdn_domain* d = ip ? ip->domains.first : nullptr; d && n < want; d = pf_fqdn_domain_list::next(d)) {
    // The slot number moves on only for a domain with a value, so the answers have no gaps; the
    // third text goes to 2 * 1112 + 17 = 2241.
    if (d->value) DomainText(d->value, slots + size_t(n++) * PF_FQDN_SLOT + PF_FQDN_SLOT_TEXT);
  }
  memcpy(slots + PF_FQDN_SLOT_COUNT, &n, 4);
  return 0;
}

int Flush(pfi_kif* kif, uint32_t* out) {
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: Delete the FQDN tree\n", "pf_ioctl_fqdn");
  if (pf_fqdn_vm_uuid* vm = VmOf(kif, "DIOCDELETEFQDNTREE")) {
    // Entries connections still hold stay, inactive and counted, until a
    // purge finds them free: counts zeroed here would drift below the tree
    // once those go.
    pf_purge_fqdn_ip_entries(vm, PF_FQDN_PURGE_FLUSH);
  }
  *out = 0;
  return 0;
}

int Counts(pfi_kif* kif, uint32_t* out) {
  pf_fqdn_vm_uuid* vm = VmOf(kif, "DIOCGETTOTALFQDN");
  out[0] = vm ? vm->naddr : 0;
  out[1] = vm ? vm->ndom : 0;
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) {
    printf("%s: DIOCGETTOTALFQDN Num of ip %d, Num of uuid %d\n", "pf_ioctl_fqdn", int(out[0]), int(out[1]));
  }
  return 0;
}

}  // namespace

// Must name the same commands as Dispatch: one listed only here would end in ENODEV there.
bool pf_ioctl_is_fqdn_cmd(uint32_t cmd) {
  switch (cmd) {
    case DIOCADDDOMAIN2IPMAP:
    case DIOCGETTOTALFQDN:
    case DIOCGETFQDNENTRY:
    case DIOCGETUUIDENTRY:
    case DIOCDELETEFQDNTREE:
    case DIOCSETDNSPROFILE:
    case DIOCGETDNSPROFILE:
    case DIOCEXPORTFQDNS:
    case DIOCIMPORTTLVFQDNS:
    case DIOCEXPORTFQDNVMNODEPROP:
    case DIOCIMPORTFQDNVMNODEPROP:
      return true;
    default:
      return false;
  }
}

namespace {

int Dispatch(pfi_kif* kif, uint32_t cmd, void* addr) {
  switch (cmd) {
    case DIOCADDDOMAIN2IPMAP:
      return AddMappings(kif, static_cast<pfioc_domain_map*>(addr));
    case DIOCGETTOTALFQDN:
      return Counts(kif, static_cast<uint32_t*>(addr));
    case DIOCGETFQDNENTRY:
      return NextEntry(kif, static_cast<pfioc_fqdn_entry*>(addr));
    case DIOCGETUUIDENTRY:
      return UuidEntries(kif, static_cast<uint8_t*>(addr));
    case DIOCDELETEFQDNTREE:
      return Flush(kif, static_cast<uint32_t*>(addr));
    case DIOCSETDNSPROFILE:
      return pfioc_fqdn_set_dns_profile(kif, static_cast<pfioc_dns_profile*>(addr));
    case DIOCGETDNSPROFILE:
      return pfioc_fqdn_get_dns_profile(kif, static_cast<pfioc_dns_profile*>(addr));
    case DIOCEXPORTFQDNS:
      return pf_export_tlv_fqdns(kif, static_cast<uint8_t*>(addr));
    case DIOCIMPORTTLVFQDNS:
      return pf_import_tlv_fqdns(kif, static_cast<uint8_t*>(addr));
    case DIOCEXPORTFQDNVMNODEPROP:
      return pf_export_tlv_fqdn_node_props(kif, static_cast<uint8_t*>(addr));
    case DIOCIMPORTFQDNVMNODEPROP:
      return pf_import_tlv_fqdn_node_props(kif, static_cast<uint8_t*>(addr));
    default:
      return ENODEV;
  }
}

}  // namespace

// The packet path's lookups hold only the cache's lock.
int pf_ioctl_fqdn(pfi_kif* kif, uint32_t cmd, void* addr) {
  if (!addr) return EINVAL;
  auto* t = static_cast<pf_fqdn_vm_uuid_tree*>(kif->fqdn_tree);
  // Handlers run with this lock held and must not take it again, so Flush calls
  // pf_purge_fqdn_ip_entries, which does no locking. Without a tree there is nothing to lock, and
  // the machine search finds none.
  if (t) rw_wlock(&t->lock);
  int rc = Dispatch(kif, cmd, addr);
  if (t) rw_wunlock(&t->lock);
  return rc;
}

int pfioc_fqdn_set_dns_profile(pfi_kif* kif, pfioc_dns_profile* io) {
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid);
  if (!vm) {
    printf("%s : failed to find vm_uuid\n", "pfioc_fqdn_set_dns_profile");
    io->status = EINVAL;
    return EINVAL;
  }
  // Both fields are set before the update, which reads them for each entry. A mode other than 1 or
  // 2 is accepted and means the fixed TTL.
  vm->ttl_mode = io->mode;
  vm->ttl = io->ttl;
  pfioc_fqdn_update_ttl_value(kif, vm);
  io->status = 0;
  return 0;
}

int pfioc_fqdn_get_dns_profile(pfi_kif* kif, pfioc_dns_profile* io) {
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid);
  if (!vm) {
    printf("%s : failed to find vm_uuid\n", "pfioc_fqdn_get_dns_profile");
    io->status = EINVAL;
    return EINVAL;
  }
  io->mode = vm->ttl_mode;
  io->ttl = vm->ttl;
  io->status = 0;
  return 0;
}

void pfioc_fqdn_update_ttl_value(pfi_kif* kif, pf_fqdn_vm_uuid* vm) {
  for (pf_fqdn_ip* ip = vm->ips.min(); ip; ip = pf_fqdn_ip_tree::next(ip)) {
    // Counts from the entry's last update, not from now: after a switch to a fixed TTL of 120, an
    // entry updated at 1000 expires at 1120, even if that has already passed. Timers are no part
    // of the tree's order, so the walk can go on.
    pf_fqdn_set_timers(kif, ip, vm, ip->updated, ip->ttl);
  }
}

void pf_fqdn_show_vm_uuid_entries(pfi_kif* kif, int detail) {
  static const char* const fn = "pf_fqdn_show_vm_uuid_entries";
  auto* t = static_cast<pf_fqdn_vm_uuid_tree*>(kif->fqdn_tree);
  if (!t || !pf_dbg(kif, PF_DBG_FLOW, 5)) return;
  printf("%s: Total vm  %d\n", fn, int(t->count));
  if (!detail) return;
  for (pf_fqdn_vm_uuid* vm = t->root.min(); vm; vm = pf_fqdn_vm_tree::next(vm)) {
    char text[37];
    pf_fqdn_uuid_text(vm->uuid, text);
    printf("%s: VM UUID %s with Total %d filters\n", fn, text, int(vm->filters));
  }
}

}  // namespace lumo
