// Address-set queries: removal, size and information of one set, the list
// of sets with their statistics, and the per-set switches of statistics
// and load-balancing validity.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_query.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Turns address-set messages into table requests for the pf engine and writes the answers back
// into the same message body. A converter that names a set first checks its id, then fills a
// pfioc_table, hands it to pfioctl_buf, and maps an engine error to a message status through Fail.
// Size and count queries send no room for elements, so the engine only reports how many it holds.
// The two list commands share ListSets, which a SetListKind steers. The switch command works on
// one table, on one address in it, or on the whole interface when the id is empty.
constexpr uint32_t kConfigMode = 2;
// On and off are two separate table flags, so a table can carry neither and then follows the
// interface's setting.
constexpr uint32_t kStatsOn = uint32_t(PFR_TFLAG_COUNTERS), kStatsOff = uint32_t(PFR_TFLAG_NOSTATS);

// One table named in the request's elements, as flag and delete requests
// want; the engine is told the request's own length, not the padded size.
struct OneTableRequest {
  // The elements start right behind the header, where the engine looks for them, so table must
  // stay directly after io.
  pfioc_table io;
  pfr_table table;
};
// Sums the two parts instead of using sizeof(OneTableRequest), which may include tail padding.
constexpr size_t kOneTableLen = sizeof(pfioc_table) + sizeof(pfr_table);

struct OneAddrRequest {
  pfioc_table io;
  pfr_addr addr;
};
// SetAddrValid passes sizeof this struct as the request length, so a change in either part must
// not alter the layout unnoticed.
static_assert(sizeof(OneAddrRequest) == 200);

// Copies at most kLumoAddrSetIdLen bytes including the terminator. Callers that take an id from a
// message run CheckSetId first, so the name is not cut short into that of another set.
void NameTable(pfr_table* t, const char* id) { hxk_Strlcpy(t->pfrt_name, id, kLumoAddrSetIdLen); }

// Callers test the result as a boolean, which relies on HXK_OK being zero. The status is written
// only when the id is rejected.
uint32_t CheckSetId(const char* fn, const char* id, uint32_t* status) {
  if (LumoIdFits(id, kLumoAddrSetIdLen)) return HXK_OK;
  printf("%s: addrset id %.38s is too long", fn, id);
  *status = kCmdBadMessage;
  return HXK_FAILURE;
}

// Logs the engine's error and returns HXK_FAILURE, so a caller can return the call directly. The
// value in other is handed to LumoEngineStatus along with the error, which lets each command
// choose its own status.
uint32_t Fail(const char* fn, const char* what, int err, uint32_t other, uint32_t* status) {
  printf("%s: %s: %d\n", fn, what, err);
  *status = LumoEngineStatus(err, other);
  return HXK_FAILURE;
}

}  // namespace

// Sets only the address, family, prefix length and negation of the entry, so the caller must pass
// a zeroed one. It has no status argument: on failure the caller sets the status itself. A null
// kif is allowed and just turns tracing off.
uint32_t LUMOConvertAddrSetAddress(pfi_kif* kif, const LumoAddress* addr, pfr_addr* entry) {
  static const char* const fn = "LUMOConvertAddrSetAddress";
  const uint8_t* v = addr->u.raw;
  switch (addr->kind) {
    // Kind 0 leaves address, family and prefix at the caller's zeros but still takes the negation
    // bit below.
    case 0:
      break;
    case 1:
      memcpy(entry->pfra_u.raw, v, 4);
      entry->pfra_af = PF_AF_INET;
      entry->pfra_net = 32;
      break;
    case 2:
      memcpy(entry->pfra_u.raw, v, 16);
      entry->pfra_af = PF_AF_INET6;
      entry->pfra_net = 128;
      break;
    case 5:
      memcpy(entry->pfra_u.raw, v, 4);
      entry->pfra_af = PF_AF_INET;
      entry->pfra_net = v[4];
      break;
    case 6:
      memcpy(entry->pfra_u.raw, v, 16);
      entry->pfra_af = PF_AF_INET6;
      entry->pfra_net = v[16];
      if (kif && LumoConversionTrace(kif)) {
        uint16_t w[8];
        // Joins two network-order bytes into one group for printing, so 0x20 and 0x01 give 0x2001
        // on a host of either byte order.
        for (int i = 0; i < 8; ++i) w[i] = uint16_t(v[2 * i] << 8 | v[2 * i + 1]);
        printf("    ipv6/cidr : %04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x/%d\n", w[0], w[1], w[2], w[3], w[4], w[5],
               w[6], w[7], int(v[16]));
      }
      break;
    case 7:
      memcpy(entry->pfra_u.raw, v, 6);
      entry->pfra_af = PF_AF_LINK;
      // A link-layer address is matched whole: 6 bytes are 48 bits.
      entry->pfra_net = 48;
      break;
    default:
      printf("%s: unsupported address type: %d\n", fn, int(addr->kind));
      return HXK_FAILURE;
  }
  // Bit 0 of the message flags excludes the address from the set instead of adding it.
  entry->pfra_not = addr->flags & 1;
  if (kif && LumoConversionTrace(kif)) printf("%s: addr_type = %d\n", fn, int(addr->kind));
  return HXK_OK;
}

// Deletes one table by name. The engine's count of deleted tables goes back in removed and is not
// compared with 1, so the caller must look at it to learn whether a table went away.
uint32_t LUMOConversionDestroyAddrSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionDestroyAddrSet";
  auto* b = static_cast<LumoAddrSetDestroyBody*>(body);
  if (CheckSetId(fn, b->id, status)) return HXK_FAILURE;
  bool trace = LumoConversionTrace(kif);
  if (trace) printf("%s: addrset %s\n", fn, b->id);
  OneTableRequest rq{};
  rq.io.pfrio_esize = sizeof(pfr_table);
  rq.io.pfrio_size = 1;
  NameTable(&rq.table, b->id);
  if (int err = pfioctl_buf(kif, DIOCRDELTABLES, &rq, kOneTableLen, kConfigMode)) {
    return Fail(fn, "  unable to destroy pf table", err, kCmdBadState, status);
  }
  b->removed = uint32_t(rq.io.pfrio_ndel);
  if (trace) printf("%s:   destroy %d pf table\n%s: rc = %d\n", fn, rq.io.pfrio_ndel, fn, 0);
  return HXK_OK;
}

namespace {

// Commands 15 and 16 read one set's size without its addresses.
uint32_t ReadSetSize(pfi_kif* kif, const char* fn, const char* id, const char* what, pfioc_table* io,
                     uint32_t* status) {
  if (CheckSetId(fn, id, status)) return HXK_FAILURE;
  if (LumoConversionTrace(kif)) printf("%s:  for addrset %s\n", fn, id);
  // Clearing the request leaves pfrio_size at 0, which offers no room for addresses; the engine
  // answers with the number it holds. The other answers stay in io for the caller to pick from.
  memset(io, 0, sizeof *io);
  NameTable(&io->pfrio_table, id);
  io->pfrio_esize = sizeof(pfr_addr);
  if (int err = pfioctl_buf(kif, DIOCRGETADDRS, io, sizeof *io, 0)) return Fail(fn, what, err, kCmdBadMessage, status);
  if (LumoConversionTrace(kif)) printf("%s:  get %d addresses\n", fn, io->pfrio_size);
  return HXK_OK;
}

}  // namespace

// Takes the content type and size from the table record that the engine filled in inside the same
// request that returned the count.
uint32_t LUMOConversionGetAddrSetTypeAndSize(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetAddrSetTypeAndSize";
  auto* b = static_cast<LumoAddrSetSizeBody*>(body);
  pfioc_table io;
  if (ReadSetSize(kif, fn, b->id, "failed to get addrset size", &io, status)) return HXK_FAILURE;
  b->count = uint32_t(io.pfrio_size);
  b->type = io.pfrio_table.pfrt_content_type;
  b->size = io.pfrio_table.pfrt_content_size;
  if (LumoConversionTrace(kif)) {
    printf("%s:  get msg type %d\n%s:  get msg size %d\n%s:  rc = %d\n", fn, int(b->type), fn, int(b->size), fn, 0);
  }
  return HXK_OK;
}

// Uses the same request as the type and size query but reads the two info words instead, so one
// engine call supplies count, realized and gen together.
uint32_t LUMOConversionGetAddrSetInfo(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetAddrSetInfo";
  auto* b = static_cast<LumoAddrSetInfoBody*>(body);
  pfioc_table io;
  if (ReadSetSize(kif, fn, b->id, "failed to get addrset info", &io, status)) return HXK_FAILURE;
  b->count = uint32_t(io.pfrio_size);
  b->realized = io.pfrio_info1;
  b->gen = io.pfrio_info2;
  if (LumoConversionTrace(kif)) printf("%s:  rc = %d\n", fn, 0);
  return HXK_OK;
}

uint32_t LUMOConversionGetAddrSetCount(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetAddrSetCount";
  auto* b = static_cast<LumoAddrSetCountBody*>(body);
  // A zeroed request names no table and offers no room, so the engine only reports how many tables
  // there are. A caller can use this count as wanted for the list commands.
  pfioc_table io{};
  io.pfrio_esize = sizeof(pfr_table);
  if (int err = pfioctl_buf(kif, DIOCRGETTABLES, &io, sizeof io, 0)) {
    return Fail(fn, "failed to get addrsets", err, kCmdBadState, status);
  }
  b->count = uint32_t(io.pfrio_size);
  if (LumoConversionTrace(kif)) printf("%s:  got %d addrsets\n", fn, int(b->count));
  return HXK_OK;
}

namespace {

// What differs between the two list commands. The messages are printf formats: zero_msg takes the
// function name, more_msg the function name, the number asked for and the number held, in that
// order.
struct SetListKind {
  const char* fn;
  // Also decides in ListSets whether elements are treated as statistics or as plain names.
  uint32_t cmd;
  uint32_t body_elem;
  uint32_t engine_elem;
  const char* zero_msg;
  const char* fail_msg;
  const char* more_msg;
};

// Each element in the body is a bare, fixed-width set id, while the engine returns a whole
// pfr_table for it.
constexpr SetListKind kSetList = {"LUMOConversionGetAddrSetList",
                                  DIOCRGETTABLES,
                                  kLumoAddrSetIdLen,
                                  sizeof(pfr_table),
                                  "%s: number of addrset to return cannot be zero!\n",
                                  "failed to get addrsets",
                                  "%s: There are more than %d addrsets (%d). Please try again.\n"};
constexpr SetListKind kSetStats = {"LUMOConversionGetAddrSetStatList",
                                   DIOCRGETTSTATS,
                                   sizeof(LumoAddrSetStat),
                                   sizeof(pfr_tstats),
                                   "%s: number of addrset stats to return cannot be zero!\n",
                                   "failed to get addrset stats",
                                   "%s: there are more then %d addrsets (%d); try again.\n"};

// Clears the record first so that bytes no field assignment reaches do not carry stack contents
// into the message.
void FillStat(const pfr_tstats& e, LumoAddrSetStat* out) {
  memset(out, 0, sizeof *out);
  hxk_Strlcpy(out->id, e.pfrts_t.pfrt_name, sizeof out->id);
  out->matches = e.pfrts_match;
  out->nomatches = e.pfrts_nomatch;
  // Turns the engine's clear time into an age in seconds: cleared at 400 and read at 1000 gives
  // 600.
  out->since_clear = uint64_t(pf_time_second()) - e.pfrts_tzero;
  out->refs = uint32_t(e.pfrts_refcnt[1]);
}

// Both lists answer all or nothing: when the engine holds more sets than
// asked for, the caller counts again and asks with more room.
uint32_t ListSets(pfi_kif* kif, const SetListKind& k, LumoAddrSetListBody* b, uint32_t len, uint32_t* status) {
  const char* fn = k.fn;
  // Set before any check, so a request that fails later reports no elements.
  b->returned = 0;
  // The copy loop writes behind the header without checking the length again, so this check must
  // come before it and use the body's element size, not the engine's.
  if (LUMOCheckObjArraySize(len, sizeof *b, k.body_elem, b->wanted, status)) return HXK_FAILURE;
  bool stats = k.cmd == DIOCRGETTSTATS;
  // The field has two meanings: a start position for the name list, where only 0 is accepted, and
  // a request to clear the counters for the statistics list.
  if (!stats && b->position_or_clear != 0) {
    printf("%s: getting addrset by position is not supported!\n", fn);
    *status = kCmdKernelUnsupported;
    return HXK_FAILURE;
  }
  uint32_t n = b->wanted;
  if (n == 0) {
    printf(k.zero_msg, fn);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  // Computed in 64 bits so the product cannot wrap before the comparison. The bound also keeps n
  // within the signed pfrio_size, as an engine element is far larger than two bytes.
  if (uint64_t(n) * k.engine_elem + sizeof(pfioc_table) > UINT32_MAX) {
    printf("%s: number of addrset is too large: %u!\n", fn, n);
    *status = kCmdIntegerTooLarge;
    return HXK_FAILURE;
  }
  size_t size = sizeof(pfioc_table) + size_t(n) * k.engine_elem;
  // M_NOWAIT can return null even for a valid request; that path returns HXK_NO_MEMORY and leaves
  // status untouched.
  auto* io = static_cast<pfioc_table*>(malloc(size, M_TEMP, M_NOWAIT | M_ZERO));
  if (!io) {
    printf("%s: out of memory\n", fn);
    return HXK_NO_MEMORY;
  }
  io->pfrio_esize = int32_t(k.engine_elem);
  // Goes in as the room offered, in elements, and comes back as the number of sets the engine
  // holds.
  io->pfrio_size = int32_t(n);
  if (stats && b->position_or_clear) io->pfrio_flags = PFR_FLAG_CLSTATS;
  uint32_t rc = HXK_OK;
  if (int err = pfioctl_buf(kif, k.cmd, io, size, 0)) {
    rc = Fail(fn, k.fail_msg, err, kCmdNoAddrset, status);
  } else if (uint32_t(io->pfrio_size) > n) {
    // With room for 4 and 6 sets held, nothing is copied and returned stays 0, so the caller never
    // takes a partial list for a full one.
    printf(k.more_msg, fn, int(n), io->pfrio_size);
    *status = kCmdBufferTooSmall;
    rc = HXK_FAILURE;
  } else {
    // Source and destination advance by different strides, since an engine element and a body
    // element differ in size.
    uint8_t* out = reinterpret_cast<uint8_t*>(b + 1);
    const uint8_t* in = static_cast<const uint8_t*>(pfioc_table_elements(io));
    for (int32_t i = 0; i < io->pfrio_size; ++i, out += k.body_elem, in += k.engine_elem) {
      if (stats) {
        // Elements go through local copies because neither buffer is sure to be aligned for the
        // structs.
        pfr_tstats e;
        memcpy(&e, in, sizeof e);
        LumoAddrSetStat s;
        FillStat(e, &s);
        memcpy(out, &s, sizeof s);
      } else {
        pfr_table t;
        memcpy(&t, in, sizeof t);
        // Zeroes the whole slot first, since the string copy need not fill the bytes after the
        // terminator.
        memset(out, 0, kLumoAddrSetIdLen);
        hxk_Strlcpy(reinterpret_cast<char*>(out), t.pfrt_name, kLumoAddrSetIdLen);
        if (LumoConversionTrace(kif)) printf("%s: Find addrset #%d : %s\n", fn, int(i), t.pfrt_name);
      }
      ++b->returned;
    }
  }
  // Every path after the allocation ends here, so a new branch above should set rc rather than
  // return.
  free(io, M_TEMP);
  return rc;
}

}  // namespace

uint32_t LUMOConversionGetAddrSetList(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  return ListSets(kif, kSetList, static_cast<LumoAddrSetListBody*>(body), len, status);
}

uint32_t LUMOConversionGetAddrSetStatList(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  return ListSets(kif, kSetStats, static_cast<LumoAddrSetListBody*>(body), len, status);
}

// ---- command 46 ---------------------------------------------------------------------

namespace {

constexpr const char* kCfgFn = "LUMOConversionSetAddrSetCfg";

// The engine reads the flags to set from pfrio_size2 and the flags to clear from pfrio_nadd.
// Switching statistics on must also clear the off flag, and the reverse, or a table would carry
// both.
uint32_t SetTableFlags(pfi_kif* kif, const char* id, uint32_t set, uint32_t clear, uint32_t* status) {
  OneTableRequest rq{};
  rq.io.pfrio_esize = sizeof(pfr_table);
  rq.io.pfrio_size = 1;
  rq.io.pfrio_size2 = int32_t(set);
  rq.io.pfrio_nadd = int32_t(clear);
  NameTable(&rq.table, id);
  if (int err = pfioctl_buf(kif, DIOCRSETTFLAGS, &rq, kOneTableLen, kConfigMode)) {
    return Fail(kCfgFn, "unable to set table flag", err, kCmdBadState, status);
  }
  return HXK_OK;
}

uint32_t ReadTableStatsMode(pfi_kif* kif, const char* id, uint32_t* mode, uint32_t* status) {
  OneTableRequest rq{};
  rq.io.pfrio_esize = sizeof(pfr_table);
  rq.io.pfrio_size = 1;
  NameTable(&rq.table, id);
  if (int err = pfioctl_buf(kif, DIOCRGETTFLAGS, &rq, kOneTableLen, 0)) {
    return Fail(kCfgFn, "unable to get table flags", err, kCmdBadState, status);
  }
  if (LumoConversionTrace(kif)) printf("%s: table flags are 0x%x\n", kCfgFn, rq.table.pfrt_flags);
  // 0 follows the interface, 1 on, 2 off.
  *mode = (rq.table.pfrt_flags & (kStatsOn | kStatsOff)) >> 6;
  return HXK_OK;
}

// Reads or writes the interface-wide switch. The first word selects the flag and the second holds
// its value, so switching off sends the same first word with a zero value. A null flag means the
// caller does not want the value back.
uint32_t KifStatsFlag(pfi_kif* kif, bool set, bool on, uint32_t* flag, uint32_t* status) {
  pfioc_kifflags f{PF_KIF_FLAG_ADDRSET_STATS_ENABLE, on ? uint32_t(PF_KIF_FLAG_ADDRSET_STATS_ENABLE) : 0};
  int err = set ? pfioctl_buf(kif, DIOCSETKIFFLAGS, &f, sizeof f, kConfigMode)
                : pfioctl_buf(kif, DIOCGETKIFFLAGS, &f, sizeof f, 0);
  if (err) return Fail(kCfgFn, "failed to set stats flag", err, kCmdBadState, status);
  if (flag) *flag = f.flags;
  if (LumoConversionTrace(kif)) printf("%s: kif stats flag is 0x%x\n", kCfgFn, f.flags);
  return HXK_OK;
}

uint32_t SetAddrValid(pfi_kif* kif, LumoAddrSetCfgBody* b, bool valid, uint32_t* status) {
  OneAddrRequest rq{};
  rq.io.pfrio_esize = sizeof(pfr_addr);
  rq.io.pfrio_size = 1;
  // On the way in this carries the wanted validity; after the call the same field is read as an
  // answer.
  rq.io.pfrio_size2 = valid ? 1 : 0;
  NameTable(&rq.io.pfrio_table, b->id);
  LumoAddress addr;
  // Copies the address out of the message body so that the converter gets an aligned object.
  memcpy(&addr, &b->addr, sizeof addr);
  if (LUMOConvertAddrSetAddress(kif, &addr, &rq.addr)) {
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  if (int err = pfioctl_buf(kif, DIOCRSETADDRVALID, &rq, sizeof rq, kConfigMode)) {
    return Fail(kCfgFn, "failed to set addrset entry flag", err, kCmdBadState, status);
  }
  // The call can succeed without touching the entry, so exactly one change is required before the
  // results are reported.
  if (rq.io.pfrio_nchange != 1) {
    printf("%s: failed to set addrset entry flag, nchange = %d\n", kCfgFn, rq.io.pfrio_nchange);
    *status = kCmdBadState;
    return HXK_FAILURE;
  }
  b->result_a = uint32_t(rq.io.pfrio_nadd);
  b->result_b = uint32_t(rq.io.pfrio_size2);
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionSetAddrSetCfg(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  auto* b = static_cast<LumoAddrSetCfgBody*>(body);
  if (CheckSetId(kCfgFn, b->id, status)) return HXK_FAILURE;
  // An empty id is a valid request here and selects the interface instead of a set.
  bool set = b->id[0] != '\0';
  switch (b->op) {
    case 1:
    case 2: {
      bool on = b->op == 1;
      if (!set) return KifStatsFlag(kif, true, on, nullptr, status);
      return SetTableFlags(kif, b->id, on ? kStatsOn : kStatsOff, on ? kStatsOff : kStatsOn, status);
    }
    case 3:
      // Clearing both flags makes the set follow the interface again. Without a set there is
      // nothing to reset, so the request succeeds at once.
      return set ? SetTableFlags(kif, b->id, 0, kStatsOn | kStatsOff, status) : uint32_t(HXK_OK);
    case 4: {
      uint32_t mode = 0, flag = 0;
      if (set && ReadTableStatsMode(kif, b->id, &mode, status)) return HXK_FAILURE;
      // Written only for a named set; without one, result_b keeps what the message held and only
      // the interface flag in result_a is an answer.
      if (set) b->result_b = mode;
      if (KifStatsFlag(kif, false, false, &flag, status)) return HXK_FAILURE;
      b->result_a = flag;
      return HXK_OK;
    }
    case 5:
    case 6:
      if (set) return SetAddrValid(kif, b, b->op == 5, status);
      // Needs a set: breaking out of the switch reaches the shared kCmdNotSupported ending, as an
      // unknown op does.
      break;
    case 7:
      // Accepted for a named set without any engine call.
      if (set) return HXK_OK;
      break;
    default:
      printf("%s:  cmd %d is not supported.\n", kCfgFn, int(b->op));
  }
  *status = kCmdNotSupported;
  return HXK_FAILURE;
}

}  // namespace lumo
