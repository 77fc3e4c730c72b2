// Per-filter setting commands of the configuration dispatcher: flood
// protection state and SYN-cache statistics, the spoofguard in its two
// forms, the export version, connection-rate figures, the identity map and
// the element-form images of tables and identities.  The dispatcher holds
// the filter's rules lock exclusively around each of them.
#include <cerrno>
#include <cstring>

#include "pf_attr.h"
#include "pf_ioctl.h"

namespace lumo {

namespace {

// The engine's seven spoofguard counters, in the order both record forms
// carry them.
void SpoofguardCounters(const pfi_kif* kif, uint64_t* out) {
  // Slots 0 and 1 take the two scalar drop counts and slots 2 to 6 the five ARP counters, so a
  // caller must supply room for seven values.
  out[0] = kif->spoofguard_drops;
  out[1] = kif->l2_spoofguard_drops;
  for (int i = 0; i < 5; ++i) out[2 + i] = kif->arp_counters[i];
}

bool ZeroMac(const uint8_t* mac) {
  static const uint8_t kZero[6] = {};
  return memcmp(mac, kZero, 6) == 0;
}

}  // namespace

// Resets the four per-gauge drop counts, the two SYN-cache tallies and the cache's own counters.
// Limits and current gauge counts stay as they are. The relaxed stores give no order between
// counters, so a concurrent reader may see some already zero and others not.
void pf_clear_flood_counters(pfi_kif* kif) {
  for (auto& d : kif->flood_drops) __atomic_store_n(&d, 0, __ATOMIC_RELAXED);
  kif->syncache_spoofed = kif->syncache_reported = 0;
  pf_syncache_clear_counters(kif);
}

// ---- flood protection ----------------------------------------------------------------

int pf_ioctl_get_floodstat(pfi_kif* kif, pfioc_floodstat* fs) {
  for (int g = 0; g < 4; ++g) {
    fs->gauge[g].limit = kif->flood_limit[g];
    fs->gauge[g].count = atomic_load(&kif->flood_count[g]);
  }
  fs->syncache = kif->syncache_on;
  fs->dim[0] = kif->syncache_cfg[0];
  fs->dim[1] = kif->syncache_cfg[1];
  fs->ack_spoof = kif->syncache_synack_on;
  fs->rst_spoof = kif->syncache_report;
  pf_syncache_get_totals(kif, &fs->sc_inuse, &fs->sc_purge, &fs->sc_notfound);
  for (int g = 0; g < 4; ++g) fs->counters[g] = __atomic_load_n(&kif->flood_drops[g], __ATOMIC_RELAXED);
  fs->counters[4] = kif->syncache_spoofed;
  fs->counters[5] = kif->syncache_reported;
  // The bucket count works both ways: on entry it is the room the caller has, on return the number
  // pf_syncache_get_stat reported. Zero on entry skips the listing altogether. A caller built with
  // another record size gets zero buckets but still receives the figures above, since the call
  // does not fail.
  if (fs->nbuckets) {
    if (fs->esize != sizeof(pf_syncache_stat)) {
      printf("syncache stat size mismatch, %d != %ld\n", int(fs->esize), long(sizeof(pf_syncache_stat)));
      fs->nbuckets = 0;
    } else {
      // One request asks for 512 buckets at most: room for 2000 is cut to 512, room for 100 stays
      // 100.
      uint32_t max = fs->nbuckets < 512 ? fs->nbuckets : 512;
      fs->nbuckets = uint32_t(pf_syncache_get_stat(kif, int(max), fs->buckets));
    }
  }
  // Clearing comes last, so the caller receives the values as they stood before the reset.
  if (fs->clear) pf_clear_flood_counters(kif);
  return 0;
}

// Takes the same record that the get call fills, so saved limits, drop counts and cache settings
// can be put back. The current gauge counts and the bucket list in the record are ignored.
int pf_ioctl_set_floodstat(pfi_kif* kif, const pfioc_floodstat* fs) {
  for (int g = 0; g < 4; ++g) kif->flood_limit[g] = fs->gauge[g].limit;
  for (int g = 0; g < 4; ++g) __atomic_store_n(&kif->flood_drops[g], fs->counters[g], __ATOMIC_RELAXED);
  kif->syncache_spoofed = fs->counters[4];
  kif->syncache_reported = fs->counters[5];
  kif->syncache_synack_on = fs->ack_spoof ? 1 : 0;
  kif->syncache_report = fs->rst_spoof ? 1 : 0;
  kif->syncache_cfg[0] = fs->dim[0];
  kif->syncache_cfg[1] = fs->dim[1];
  // A running cache is rebuilt to the restored geometry, or ends with the
  // setting that turned it off.
  pf_syncache_uninit(kif);
  kif->syncache_on = 0;
  // The cache starts only when it is asked for and both dimensions are nonzero. The on flag is set
  // after the init succeeds; if it fails, the cache stays off while the limits, counters and
  // settings written above remain.
  if (fs->syncache && fs->dim[0] && fs->dim[1]) {
    if (int rc = pf_syncache_init(kif, fs->dim[0], fs->dim[1])) return rc;
    kif->syncache_on = 1;
  }
  return 0;
}

// ---- spoofguard ------------------------------------------------------------------------

int pfi_set_spoofguard(pfi_kif* kif, const pfi_spoofguard_cfg* cfg) {
  // Bit 0 of the flags must be set, the MAC must not be all zeros and the kind must be 1 (IPv4), 2
  // (IPv6) or 3 (a table's name). Anything else is refused before any state is touched.
  if (!(cfg->flags & 1) || ZeroMac(cfg->mac) || cfg->kind < 1 || cfg->kind > 3) return ENODEV;
  pfr_addr one{};
  pfr_addr* addrs = &one;
  int n = 1;
  if (cfg->kind == 1) {
    one.pfra_af = PF_AF_INET;
    one.pfra_net = 32;
    memcpy(one.pfra_u.raw, cfg->addr, 4);
  } else if (cfg->kind == 2) {
    one.pfra_af = PF_AF_INET6;
    one.pfra_net = 128;
    memcpy(one.pfra_u.raw, cfg->addr, 16);
  } else {
    pfr_table tbl{};
    // For kind 3 the address bytes hold a table name instead. At most 38 bytes are taken, less if
    // the name field is smaller, and the last byte of the field is forced to a terminator.
    memcpy(tbl.pfrt_name, cfg->addr, sizeof tbl.pfrt_name < 38 ? sizeof tbl.pfrt_name : 38);
    tbl.pfrt_name[sizeof tbl.pfrt_name - 1] = '\0';
    int size = 0;
    // The table is read twice: this call, without a buffer, obtains the size for the allocation,
    // and the second one fetches the entries.
    if (int e = pfr_get_addrs(kif, &tbl, nullptr, &size, PFR_FLAG_KERNEL)) return e;
    // An empty table still allocates one entry, so a null result can only mean that memory ran
    // out. M_NOWAIT is needed because the rules lock is held here.
    addrs = static_cast<pfr_addr*>(malloc(sizeof(pfr_addr) * size_t(size > 0 ? size : 1), M_TEMP, M_NOWAIT | M_ZERO));
    if (!addrs) return ENOMEM;
    n = size;
    if (int e = pfr_get_addrs(kif, &tbl, addrs, &n, PFR_FLAG_KERNEL)) {
      free(addrs, M_TEMP);
      return e;
    }
    // Only address entries guard sources; attribute entries of the table
    // have no part in it.
    int k = 0;
    // Packs the kept entries in place. The write index never passes the read index, so no unread
    // entry is overwritten: IPv4, attribute, IPv6 leaves the two addresses in front and a count of
    // 2.
    for (int i = 0; i < n; ++i) {
      if (addrs[i].pfra_af == PF_AF_INET || addrs[i].pfra_af == PF_AF_INET6) addrs[k++] = addrs[i];
    }
    n = k;
  }
  // The addresses are installed before the configuration is recorded, so on an error this function
  // leaves the stored configuration and the on flag alone.
  int err = pfr_set_spoofguard_addrs(kif, cfg->mac, addrs, n);
  // A single address lives on the stack; only the table's array came from the allocator.
  if (addrs != &one) free(addrs, M_TEMP);
  if (err) return err;
  // The tail of the record is stored as zeros, not as the caller sent it, because the check
  // command lays the live counters over that area.
  memcpy(&kif->spoofguard_cfg, cfg, offsetof(pfi_spoofguard_cfg, rest));
  memset(kif->spoofguard_cfg.rest, 0, sizeof kif->spoofguard_cfg.rest);
  kif->spoofguard_on = 1;
  return 0;
}

void pfi_clear_spoofguard(pfi_kif* kif) {
  kif->spoofguard_on = 0;
  memset(&kif->spoofguard_cfg, 0, sizeof kif->spoofguard_cfg);
  memset(kif->spoofguard_mac, 0, sizeof kif->spoofguard_mac);
  pfr_destroy_spoofguard_table(kif);
}

int pf_ioctl_spoofguard(pfi_kif* kif, uint32_t cmd, void* addr) {
  switch (cmd) {
    case DIOCSETSPOOFGUARD:
      return pfi_set_spoofguard(kif, static_cast<const pfi_spoofguard_cfg*>(addr));
    case DIOCCLRSPOOFGUARD:
      pfi_clear_spoofguard(kif);
      return 0;
    // Returns the stored configuration with the seven current counters written over the start of
    // its tail, 56 bytes in all. The stored copy is not changed.
    case DIOCCHKSPOOFGUARD: {
      auto* out = static_cast<pfi_spoofguard_cfg*>(addr);
      *out = kif->spoofguard_cfg;
      uint64_t c[7];
      SpoofguardCounters(kif, c);
      memcpy(out->rest, c, sizeof c);
      return 0;
    }
    // Switches enforcement and optionally replaces the MAC without rebuilding the address table.
    // The on flag and bit 0 of the stored flags must change together, since the two read commands
    // report one each.
    case DIOCSETSPOOFGUARDCTL: {
      auto* ctl = static_cast<const pfioc_sg_ctl*>(addr);
      if (ctl->enable > 1) return EINVAL;
      kif->spoofguard_on = ctl->enable;
      if (ctl->enable) {
        kif->spoofguard_cfg.flags |= 1;
      } else {
        kif->spoofguard_cfg.flags &= uint8_t(~1);
      }
      // An all-zero MAC means keep the present one. A new one goes to both copies, which must
      // agree.
      if (!ZeroMac(ctl->mac)) {
        memcpy(kif->spoofguard_cfg.mac, ctl->mac, 6);
        memcpy(kif->spoofguard_mac, ctl->mac, 6);
      }
      return 0;
    }
    case DIOCGETSPOOFGUARDCTL: {
      auto* ctl = static_cast<pfioc_sg_ctl*>(addr);
      memset(ctl, 0, sizeof *ctl);
      ctl->enable = kif->spoofguard_on;
      memcpy(ctl->mac, kif->spoofguard_cfg.mac, 6);
      SpoofguardCounters(kif, ctl->counters);
      return 0;
    }
    default:
      return ENODEV;
  }
}

// ---- export version -----------------------------------------------------------------------

int pf_ioctl_export_version(pfi_kif* kif, uint32_t cmd, uint32_t* v) {
  const char* fn = "pfioctl";
  if (cmd == DIOCGETEXPORTVER) {
    *v = kif->export_version;
    return 0;
  }
  uint32_t want = *v;
  // Only these five versions are accepted, and the current one stays in force when a request is
  // refused.
  if (want != 5 && want != 6 && want != 500 && want != 1000 && want != 1100) {
    printf("%s: failed to set export version of %s to %d\n", fn, kif->pfik_name, int(want));
    return EINVAL;
  }
  // Versions compare as plain numbers. With a minimum of 500, a request for 6 fails; with 1000 in
  // force, a request for 500 passes and is merely logged as a lowering.
  if (want < kif->export_min_version) {
    printf("%s: failed to lower export version of %s to %d, minimum: %d\n", fn, kif->pfik_name, int(want),
           int(kif->export_min_version));
    return EINVAL;
  }
  if (want < kif->export_version) printf("%s: lowering export version of %s to %d\n", fn, kif->pfik_name, int(want));
  kif->export_version = want;
  if (kif->debug > 4) printf("%s: set export version of %s to %d\n", fn, kif->pfik_name, int(want));
  return 0;
}

// ---- identity map ------------------------------------------------------------------------

int pf_ioctl_uid2sid(pfi_kif* kif, uint32_t cmd, pfioc_uid2sid* io) {
  const char* fn = "pfioctl";
  bool trace = pf_dbg(kif, PF_DBG_FLOW, 5);
  uint8_t* data = reinterpret_cast<uint8_t*>(io) + sizeof *io;
  // Results of the map operations travel in the record's status while the call itself returns 0,
  // so a caller must look at both. Without a map the status is 12.
  if (!kif->uid2sid) {
    io->status = 12;
    return 0;
  }
  switch (cmd) {
    case DIOCADDUID2SIDMAP:
      if (trace) printf("%s : add uid2sid mapping, %u sids\n", fn, io->count);
      io->status = uint32_t(pfa_uid2sid_set_mapping(kif, io->uid, io->value, data, io->count));
      return 0;
    case DIOCDELUID2SIDMAP:
      if (trace) printf("%s : delete uid2sid mapping\n", fn);
      pfa_uid2sid_cache_del_kif(kif, io->uid);
      io->status = 0;
      return 0;
    case DIOCDUMPUID2SIDMAP: {
      // A dump takes two calls. A value of 0 asks for the size needed, which comes back in the
      // same field with the entry count; a nonzero value is the room that follows the record.
      if (io->value == 0) {
        uint64_t size;
        pfa_uid2sid_cache_dump_size(kif, &size, &io->count);
        // The field has 32 bits, so a larger size is reported as the maximum instead of wrapping
        // to a small number.
        io->value = size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
        io->status = 0;
        return 0;
      }
      uint32_t count = 0;
      io->status = uint32_t(pfa_uid2sid_cache_dump(kif, data, io->value, &count));
      // The count is replaced only when the dump succeeded; after a failure it keeps what the
      // caller put there.
      if (io->status == 0) io->count = count;
      return 0;
    }
    default:
      return ENODEV;
  }
}

// A request without a size of its own is read up to this far.
constexpr size_t kTrustedRequestMax = size_t(1) << 30;

// ---- element-form images ---------------------------------------------------------------------

int pf_ioctl_tlv(pfi_kif* kif, uint32_t cmd, uint8_t* buf) {
  switch (cmd) {
    case DIOCEXPORTTLVTABLES:
      return pfr_export_tlv_tables(kif, buf, nullptr);
    case DIOCIMPORTTLVTABLES: {
      // The head's size says how much of the caller's buffer the image is.
      uint32_t size;
      memcpy(&size, buf + 4, 4);
      return pfr_import_tlv_tables(kif, buf, size);
    }
    case DIOCEXPORTTLVSIDCACHE:
      return kif->uid2sid ? pfa_uid2sid_tlv_export(kif, buf, nullptr) : ENOMEM;
    case DIOCIMPORTTLVSIDCACHE:
      return kif->uid2sid ? pfa_uid2sid_tlv_import(kif, buf) : ENOMEM;
    case DIOCEXPORTTLVATTRS:
      // The image is written for the version chosen through pf_ioctl_export_version, so that must
      // be set before the export.
      return pfr_export_tlv_attr_set(kif, buf, kif->export_version);
    case DIOCIMPORTTLVATTRS:
      return pfr_import_tlv_attr_set(kif, buf);
    case DIOCIMPORTTLVATTRSOLD:
      // The request has no size of its own: its records are whole, as a
      // holder of the buffer proved with the length check.
      return pf_add_attributes(kif, buf, kTrustedRequestMax);
    default:
      return ENODEV;
  }
}

}  // namespace lumo
