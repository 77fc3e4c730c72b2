// Interface settings of the configuration dispatcher: the status block and
// its debug levels, flags and fail policy, timeouts, memory limits, the
// counters in every layout migration reads, the fast-path flag and the
// intrusion-detection mode.  Refusals leave the settings as they were.
#include <cerrno>
#include <cstring>

#include "pf_ioctl.h"
#include "pfvar.h"

namespace lumo {

namespace {

constexpr uint32_t kBadFlagBits = 0xfffe0000;  // bits 17 to 31
constexpr uint8_t kAllComponents = 255;
constexpr uint32_t kMaxDebug = 5;
// Added to the requested level before it is stored, so the accepted 0 to 5 land in kif->debug as 4
// to 9. The status block reports the stored value, not the requested one.
constexpr uint32_t kDebugBias = 4;

// Interface counters: eight sub-blocks of 24 cells, packets then bytes.
constexpr size_t kSubBlocks = 8;
constexpr size_t kSubBlockBytes = PF_ACTION_CELLS * sizeof(uint64_t);
constexpr size_t kStatusHead = sizeof(uint64_t) * PFRES_MAX;
// The counter records are built from these two sizes: 8 * 192 + 304 = 1840 bytes, the 0x730
// carried in the number of DIOCGETKIFCOUNTERS. A change to either array would shift the record, so
// it stops the build here.
static_assert(kSubBlockBytes == 192 && kStatusHead == 304);

void FillStatus(const pfi_kif* kif, pf_status* st) {
  // Cleared first so that whatever is not assigned below reaches the caller as zero. The array
  // copies are sized by the destination, so the interface's arrays must be at least as large.
  memset(st, 0, sizeof *st);
  memcpy(st->counters, kif->counters, sizeof st->counters);
  memcpy(st->lcounters, kif->lcounters, sizeof st->lcounters);
  memcpy(st->fcounters, kif->fcounters, sizeof st->fcounters);
  memcpy(st->scounters, kif->scounters, sizeof st->scounters);
  st->states = __atomic_load_n(&kif->states, __ATOMIC_RELAXED);
  st->src_nodes = kif->src_nodes;
  st->since = kif->since;
  st->debug = kif->debug;
  st->hostid = kif->hostid;
  memcpy(st->debug_levels, kif->debug_levels, sizeof st->debug_levels);
}

// Blocks 0 to 3 lie in the packet counters and 4 to 7 in the byte counters: block 5 starts 192
// bytes into bcounters.
uint8_t* SubBlock(pfi_kif* kif, size_t i) {
  auto* cells = i < 4 ? &kif->pcounters[0][0][0] : &kif->bcounters[0][0][0];
  return reinterpret_cast<uint8_t*>(cells) + (i % 4) * kSubBlockBytes;
}

// Counter images: `head` bytes of each sub-block, then `status` bytes of
// the reason counters.  Older layouts are shorter; the version 6 layout
// carries the counter at 168 in its word at 136.
struct CounterLayout {
  size_t head;
  size_t status;
  bool moved_word;
};
// Byte offsets into the reason counters, words 17 and 21. The version 6 image holds just 144 bytes
// of them, so the counter at 168 would be lost without this move.
constexpr size_t kMovedTo = 136, kMovedFrom = 168;

// The get and set of a layout share a case, so that a set reads back what its get wrote. The
// records come to 8 * 152 + 136 = 1352 bytes for version 5, 1360 for version 6 and 1464 for
// version 500.
CounterLayout LayoutOf(uint32_t cmd) {
  switch (cmd) {
    case DIOCGETKIFCOUNTERSV5:
    case DIOCSETKIFCOUNTERSV5:
      return {152, 136, false};
    case DIOCGETKIFCOUNTERSV6:
    case DIOCSETKIFCOUNTERSV6:
      return {152, 144, true};
    case DIOCGETKIFCOUNTERSV500:
    case DIOCSETKIFCOUNTERSV500:
      return {152, 248, false};
    default:
      return {kSubBlockBytes, kStatusHead, false};
  }
}

bool IsCounterGet(uint32_t cmd) {
  return cmd == DIOCGETKIFCOUNTERS || cmd == DIOCGETKIFCOUNTERSV5 || cmd == DIOCGETKIFCOUNTERSV6 ||
         cmd == DIOCGETKIFCOUNTERSV500;
}

// rec must hold 8 * head + status bytes; nothing is checked here. A set replaces the counters
// instead of adding to them, and cells beyond the layout's lengths keep their values.
void Counters(pfi_kif* kif, uint32_t cmd, uint8_t* rec) {
  CounterLayout l = LayoutOf(cmd);
  auto* status = reinterpret_cast<uint8_t*>(kif->counters);
  uint8_t* tail = rec + kSubBlocks * l.head;
  if (IsCounterGet(cmd)) {
    for (size_t i = 0; i < kSubBlocks; ++i) memcpy(rec + i * l.head, SubBlock(kif, i), l.head);
    memcpy(tail, status, l.status);
    // Has to follow the bulk copy, whose word at 136 it replaces. The interface's own counter at
    // 136 is not carried by this layout.
    if (l.moved_word) memcpy(tail + kMovedTo, status + kMovedFrom, sizeof(uint64_t));
    return;
  }
  for (size_t i = 0; i < kSubBlocks; ++i) memcpy(SubBlock(kif, i), rec + i * l.head, l.head);
  memcpy(status, tail, l.status);
  // The bulk copy has just put the moved counter at 136. It goes to 168, and 136 is cleared
  // because the image holds no value for it.
  if (l.moved_word) {
    memcpy(status + kMovedFrom, tail + kMovedTo, sizeof(uint64_t));
    memset(status + kMovedTo, 0, sizeof(uint64_t));
  }
}

// How many timeouts the records of an export version hold.
int TimeoutCount(uint32_t version) {
  // The plural timeout commands allow 0x5C = 92 bytes: 20 timeouts fill 80 of them and 22 fill 88.
  // What lies beyond the count stays untouched, in the record on a get and in the table on a set.
  if (version == 5 || version == 6) return 20;
  if (version == 500) return 22;
  // A negative count makes Timeouts refuse the command. Versions not named here, 0 included, get
  // the full table.
  if (version >= 1 && version <= 4) return -1;
  return PFTM_MAX;
}

// A set is a swap: the previous value goes back in tm->seconds, so the caller can restore it
// later.
int Timeout(pfi_kif* kif, uint32_t cmd, pfioc_tm* tm) {
  if (tm->timeout >= PFTM_MAX) return EINVAL;
  uint32_t* slot = &kif->default_rule.timeout[tm->timeout];
  if (cmd == DIOCGETTIMEOUT) {
    tm->seconds = int32_t(*slot);
    return 0;
  }
  if (tm->seconds < 0) return EINVAL;
  uint32_t old = *slot;
  // The purge divides by its interval.
  *slot = tm->timeout == PFTM_INTERVAL && tm->seconds == 0 ? 1 : uint32_t(tm->seconds);
  tm->seconds = int32_t(old);
  return 0;
}

// The count follows the interface's export version and not the record, so the version has to be
// right before timeouts are moved.
int Timeouts(pfi_kif* kif, uint32_t cmd, uint32_t* rec) {
  int n = TimeoutCount(kif->export_version);
  if (n < 0) return EINVAL;
  if (cmd == DIOCGETTIMEOUTS) {
    memcpy(rec, kif->default_rule.timeout, size_t(n) * sizeof *rec);
  } else {
    memcpy(kif->default_rule.timeout, rec, size_t(n) * sizeof *rec);
  }
  return 0;
}

int Limit(uint32_t cmd, pfioc_limit* pl) {
  if (pl->index >= PF_LIMIT_MAX) return EINVAL;
  pf_pool_limit& row = pf_pool_limits[pl->index];
  if (cmd == DIOCGETLIMIT) {
    pl->limit = row.limit;
    return 0;
  }
  // Just the set needs a zone; a get still reports the limit of a row without one.
  if (!row.zone) return EINVAL;
  // Lowering the maximum frees nothing: the zone refuses new items until enough old ones are gone.
  // The row changes with it because a get reads the row alone.
  uma_zone_set_max(row.zone, pl->limit);
  uint32_t old = row.limit;
  row.limit = pl->limit;
  pl->limit = old;
  return 0;
}

int KifFlags(pfi_kif* kif, uint32_t cmd, pfioc_kifflags* f) {
  if (f->mask & kBadFlagBits) return EINVAL;
  if (cmd == DIOCGETKIFFLAGS) {
    f->flags = kif->flags & f->mask;
    return 0;
  }
  // Only masked bits change: flags 0101 with mask 0011 and value 0010 become 0110. The rule below
  // tests the result, so clearing the global tables while selective export stays on is refused
  // too.
  uint32_t next = (kif->flags & ~f->mask) | (f->flags & f->mask);
  // Shared address sets are exported selectively, never the other way.
  if ((next & PF_KIF_FLAG_EXPORT_SELECTIVE) && !(next & PF_KIF_FLAG_GLOBAL_TABLES)) return EINVAL;
  kif->flags = next;
  return 0;
}

int DebugComponent(pfi_kif* kif, const pfioc_debug_component* d) {
  // Tested before the range check, which would refuse 255.
  if (d->component == kAllComponents) {
    memset(kif->debug_levels, d->level, sizeof kif->debug_levels);
    return 0;
  }
  // The levels are an array of 22: anything past it is no component.
  if (d->component >= PF_DBG_COMPONENTS) return EINVAL;
  kif->debug_levels[d->component] = d->level;
  return 0;
}

int DebugStatus(pfi_kif* kif, pfioc_debug_status* d) {
  // The caller fills in the count, so one built for another number of components is turned away
  // before any level is copied.
  if (d->count != PF_DBG_COMPONENTS) {
    printf("%s: mismatch on debug component number: expected %u, set %u\n", kif->pfik_name,
           unsigned(PF_DBG_COMPONENTS), unsigned(d->count));
    return EINVAL;
  }
  memcpy(d->levels, kif->debug_levels, sizeof d->levels);
  return 0;
}

// Bit 0 of the byte is the mode. A set ignores the other bits and a get hands them back as the
// caller had them.
int IdsMode(pfi_kif* kif, uint32_t cmd, uint8_t* mode) {
  bool trace = pf_dbg(kif, PF_DBG_CONFIG, 5);
  bool global = kif == pfi_all;
  if (cmd == DIOCSETIDSMODE) {
    const char* word = (*mode & 1) ? "enable" : "disable";
    if (trace && global) printf("%s : setting global ids mode to %s\n", "pfioctl", word);
    if (trace && !global) printf("%s : setting ids mode to %s for kif %p\n", "pfioctl", word, (void*)kif);
    pfi_kif_set_ids_mode(kif, *mode & 1);
    return 0;
  }
  if (trace && global) printf("%s : getting global ids mode\n", "pfioctl");
  if (trace && !global) printf("%s : getting ids mode for kif %p\n", "pfioctl", (void*)kif);
  *mode = uint8_t((*mode & ~1u) | (kif->ids_mode & 1));
  return 0;
}

int FastPathFlag(pfi_kif* kif, pfioc_fpflag* f) {
  if (f->get) {
    f->value = 1;
    printf("%s: Received a get kif FP flag and value is %d\n", kif->pfik_name, int(f->value));
  } else {
    printf("%s: Received a set kif FP flag and value is %d\n", kif->pfik_name, int(f->value));
  }
  return 0;
}

}  // namespace

// Returns 0 or an errno value, with ENODEV for a command that is not handled here. The buffer's
// size is not known at this point, so the caller must have checked it against the command first.
int pf_ioctl_status(pfi_kif* kif, uint32_t cmd, void* addr) {
  if (!addr) return EINVAL;
  switch (cmd) {
    case DIOCGETSTATUS:
      FillStatus(kif, static_cast<pf_status*>(addr));
      return 0;
    case DIOCSETSTATUSIF:
      // Only clearing the status interface is offered.
      return static_cast<const char*>(addr)[0] ? EINVAL : 0;
    case DIOCSETDEBUG: {
      uint32_t level;
      memcpy(&level, addr, sizeof level);
      if (level > kMaxDebug) return EINVAL;
      kif->debug = level + kDebugBias;
      return 0;
    }
    case DIOCDEBUGCOMPONENT:
      return DebugComponent(kif, static_cast<const pfioc_debug_component*>(addr));
    case DIOCDEBUGSTATUS:
      return DebugStatus(kif, static_cast<pfioc_debug_status*>(addr));
    case DIOCGETKIFFLAGS:
    case DIOCSETKIFFLAGS:
      return KifFlags(kif, cmd, static_cast<pfioc_kifflags*>(addr));
    case DIOCCLRIFFLAG: {
      auto* io = static_cast<pfioc_iface*>(addr);
      // Ended in place, so that a name filling the whole field is not read past its end.
      io->name[sizeof io->name - 1] = '\0';
      return pfi_clear_flags(io->name, io->flags);
    }
    case DIOCSETFAILPOLICY: {
      uint32_t policy;
      memcpy(&policy, addr, sizeof policy);
      // The policy runs opposite to the flag: 0 sets it and any other value clears it. After a set
      // of 7, a get therefore reports 1.
      kif->flags = policy == 0 ? kif->flags | PF_KIF_FLAG_L7_FAIL_ACTION_PASS
                               : kif->flags & ~PF_KIF_FLAG_L7_FAIL_ACTION_PASS;
      return 0;
    }
    case DIOCGETFAILPOLICY: {
      uint32_t policy = (kif->flags & PF_KIF_FLAG_L7_FAIL_ACTION_PASS) ? 0 : 1;
      memcpy(addr, &policy, sizeof policy);
      return 0;
    }
    case DIOCGETTIMEOUT:
    case DIOCSETTIMEOUT:
      return Timeout(kif, cmd, static_cast<pfioc_tm*>(addr));
    case DIOCGETTIMEOUTS:
    case DIOCSETTIMEOUTS:
      return Timeouts(kif, cmd, static_cast<uint32_t*>(addr));
    case DIOCGETLIMIT:
    case DIOCSETLIMIT:
      return Limit(cmd, static_cast<pfioc_limit*>(addr));
    case DIOCGETKIFCOUNTERS:
    case DIOCSETKIFCOUNTERS:
    case DIOCGETKIFCOUNTERSV5:
    case DIOCSETKIFCOUNTERSV5:
    case DIOCGETKIFCOUNTERSV6:
    case DIOCSETKIFCOUNTERSV6:
    case DIOCGETKIFCOUNTERSV500:
    case DIOCSETKIFCOUNTERSV500:
      Counters(kif, cmd, static_cast<uint8_t*>(addr));
      return 0;
    case DIOCSETIDSMODE:
    case DIOCGETIDSMODE:
      return IdsMode(kif, cmd, static_cast<uint8_t*>(addr));
    case DIOCKIFFPFLAG:
      return FastPathFlag(kif, static_cast<pfioc_fpflag*>(addr));
    default:
      return ENODEV;
  }
}

}  // namespace lumo
