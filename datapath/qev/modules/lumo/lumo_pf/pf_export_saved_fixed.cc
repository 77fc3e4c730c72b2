// A filter's saved state in the fixed-record layouts of export versions 5,
// 6 and 500, for peers of those releases: a 48-byte header of section and
// record sizes, then the sections back to back, each the record stream of
// the engine command that reads or writes it in that version.
#include <cerrno>
#include <cstring>

#include "hxk/status.h"
#include "pf_export.h"
#include "pf_ioctl.h"
#include "pf_ioctl_alg.h"

namespace lumo {

namespace {

// Converts between a filter's live state and one contiguous blob, with a Layout supplying the
// offsets, record sizes and counter commands that differ by version. Export builds the sections in
// Sec order through a scratch buffer and fills in the header once they have all succeeded. Import
// checks the whole header first, then feeds tables, rules, algs, algports, states and misc to the
// engine. A failure in tables or rules ends the import, while a refused command for algs, ports,
// states or misc is logged and the import goes on. Nothing here undoes sections already applied.
constexpr int kKernel = 2;
// Added to the length estimate so that state which grows between the length query and the export
// can still fit.
constexpr uint32_t kSlack = 51200;
constexpr size_t kHeader = 48;

// Version 500 header: u32 version | u32 sizes of tables, rules, states,
//   attributes (0), algs, algports, misc | 32 u16 record sizes of tables,
//   rules, states, algs, algports, misc | 44 reserved.
// Versions 5 and 6: u32 version | u32 sizes of tables, rules, states,
//   algs, algports, misc | 28 u16 record sizes likewise | data from 48.
enum Sec { kTables, kRules, kStates, kAlgs, kAlgPorts, kMisc, kSecCount };

struct Layout {
  uint32_t size_at[kSecCount];
  uint32_t rec_at;
  uint16_t rec[kSecCount];
  // Also serves as the version test: states_head == kHeader (48) is read as version 500
  // throughout, so the older layouts must keep a different value.
  uint32_t states_head;  // where the state records start in their section
  uint32_t kif_flags_at;  // in the misc record
  uint32_t counters_cmd_get, counters_cmd_set;
  const char* counters_name;
};

// Versions 5 and 6 differ only in the rule record, 792 bytes against 848.
constexpr Layout kV5 = {{4, 8, 12, 16, 20, 24}, 28, {108, 792, 376, 72, 72, 1560}, 32, 192,
                        DIOCGETKIFCOUNTERSV6, DIOCSETKIFCOUNTERSV6, "V6"};
constexpr Layout kV6 = {{4, 8, 12, 16, 20, 24}, 28, {108, 848, 376, 72, 72, 1560}, 32, 192,
                        DIOCGETKIFCOUNTERSV6, DIOCSETKIFCOUNTERSV6, "V6"};
// The attributes size at 16 moves the last three section sizes and the record sizes four bytes
// further on than in versions 5 and 6.
constexpr Layout kV500 = {{4, 8, 12, 20, 24, 28}, 32, {108, 1024, 472, 72, 80, 1672}, 48, 200,
                          DIOCGETKIFCOUNTERSV500, DIOCSETKIFCOUNTERSV500, "V500"};
constexpr uint32_t kV500AttrsAt = 16;
// The misc record: the spoofguard setting (its on flag at 46), the default
// state action at 104, the timeouts from 112, the two kif-flag words,
// then the kif counters of the version.
constexpr uint32_t kSpoofguardLen = 104, kSpoofguardOn = 46, kActionAt = 104, kTimeoutsAt = 112;
constexpr uint32_t kAlgsHead = 8, kPortEntryLong = 80;

const Layout* LayoutOf(uint32_t v) { return v == 5 ? &kV5 : v == 6 ? &kV6 : v == 500 ? &kV500 : nullptr; }

// Going through memcpy allows reads at any offset, as sections follow each other without padding.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
void PutU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// A command on its own copy of `len` bytes in a zeroed record of `room`.
int RunCopy(pfi_kif* kif, uint32_t cmd, const uint8_t* rec, size_t len, size_t room) {
  if (room < len) room = len;
  if (room < pf_cmd_record_size(cmd)) room = pf_cmd_record_size(cmd);
  auto* copy = static_cast<uint8_t*>(malloc(room ? room : 1, M_TEMP, M_NOWAIT | M_ZERO));
  if (!copy) return ENOMEM;
  if (len) memcpy(copy, rec, len);
  int err = pfioctl_buf(kif, cmd, copy, room, kKernel);
  free(copy, M_TEMP);
  return err;
}

int Get(pfi_kif* kif, uint32_t cmd, void* rec, size_t len, const char* what) {
  int err = pfioctl_buf(kif, cmd, rec, len, kKernel);
  if (err) printf("%s failed: %d\n", what, err);
  return err;
}

// ---- export --------------------------------------------------------------------------------

// Sections are made in an aligned scratch of the room left, then copied
// to their place in the blob.
struct Out {
  uint8_t* base;
  uint32_t cap;
  uint32_t used;
  uint32_t size[kSecCount];
  uint8_t* scratch;
  uint8_t* At() { return scratch; }
  // No bounds check is made here: n must not exceed cap - used.
  void Take(Sec s, uint32_t n) {
    memcpy(base + used, scratch, n);
    size[s] = n;
    used += n;
  }
};

HXK_ReturnStatus Short(const Out& o, const char* what, uint64_t need) {
  printf("Insufficient space for %s. Total = %ld, used = %ld, avail = %ld, need = %d\n", what, long(o.cap),
         long(o.used), long(o.cap - o.used), int(need));
  printf("Used: %ld, hdr: %ld, tables: %d, rules: %d\n", long(o.used), long(kHeader), int(o.size[kTables]),
         int(o.size[kRules]));
  return HXK_LIMIT_EXCEEDED;
}

HXK_ReturnStatus ExportTables(pfi_kif* kif, Out* o) {
  auto* t = reinterpret_cast<pfr_tables_buf*>(o->At());
  // ExportFixed has already checked that the header and this struct fit, so the subtraction cannot
  // wrap.
  t->total_size = o->cap - o->used - uint32_t(sizeof *t);
  int err = pfioctl_buf(kif, DIOCTABLESEXPORT, t, o->cap - o->used, kKernel);
  // On ENOSPC total_size holds the size needed rather than the size written, which is why this
  // call does not go through Get.
  if (err == ENOSPC) return Short(*o, "tables", sizeof *t + uint64_t(t->total_size));
  if (err) {
    printf("TABLESEXPORT failed: %d\n", err);
    return HXK_FAILURE;
  }
  o->Take(kTables, uint32_t(sizeof *t) + t->total_size);
  return HXK_OK;
}

HXK_ReturnStatus ExportRules(pfi_kif* kif, Out* o) {
  pfioc_rulesets_export q{};
  // The first call passes just the struct and learns the full size; the second, given a buffer of
  // that size, writes the rulesets.
  if (Get(kif, DIOCRULESETSEXPORT, &q, sizeof q, "RULESETSEXPORT")) return HXK_FAILURE;
  if (q.size > o->cap - o->used) return Short(*o, "rules", q.size);
  auto* io = reinterpret_cast<pfioc_rulesets_export*>(o->At());
  *io = q;
  if (Get(kif, DIOCRULESETSEXPORT, io, q.size, "2nd RULESETSEXPORT")) return HXK_FAILURE;
  o->Take(kRules, io->size);
  return HXK_OK;
}

HXK_ReturnStatus ExportStates(pfi_kif* kif, const Layout& l, Out* o) {
  if (o->cap - o->used < kHeader) return Short(*o, "states", kHeader);
  auto* io = reinterpret_cast<pfioc_flows*>(o->At());
  memset(io, 0, sizeof *io);
  // The length check counts the room from the whole head.
  io->len = o->cap - o->used - uint32_t(kHeader);
  if (Get(kif, DIOCEXPORTSTATES, io, o->cap - o->used, "EXPORTSTATES")) return HXK_FAILURE;
  uint32_t bytes = io->len;
  // A version-500 reader takes a count where the export leaves bytes.
  if (l.states_head == kHeader) PutU32(reinterpret_cast<uint8_t*>(io), bytes / l.rec[kStates]);
  o->Take(kStates, l.states_head + bytes);
  return HXK_OK;
}

// The section is two words and then the entries. Going in, the first word is the capacity; coming
// out, the words are the entries returned and the entries that exist. A partial list is refused,
// not exported.
HXK_ReturnStatus ExportAlgs(pfi_kif* kif, uint32_t cmd, uint32_t entry, Sec sec, const char* what, Out* o) {
  uint8_t* h = o->At();
  uint32_t room = o->cap - o->used;
  if (room < kAlgsHead) return Short(*o, what, kAlgsHead);
  // Ports are counted at 80 bytes each even where the layout's record is 72, so a room of 1000
  // bytes asks for (1000 - 8) / 80 = 12 entries, which fit at either size.
  uint32_t fits = (room - kAlgsHead) / (cmd == DIOCGETALGPORTS ? kPortEntryLong : entry);
  PutU32(h, fits);
  PutU32(h + 4, 0);
  if (Get(kif, cmd, h, room, cmd == DIOCGETALGS ? "GETALGS" : "GETALGPORTS")) return HXK_FAILURE;
  uint32_t got = U32(h), total = U32(h + 4);
  if (got < total) {
    printf("Insufficient space for all %s: only got %d of %d\n", what, int(got), int(total));
    return HXK_LIMIT_EXCEEDED;
  }
  // In the blob the second word holds the entries' length in bytes: 3 algs of 72 give 216, and a
  // section of 224.
  PutU32(h + 4, got * entry);
  o->Take(sec, kAlgsHead + got * entry);
  return HXK_OK;
}

HXK_ReturnStatus ExportMisc(pfi_kif* kif, const Layout& l, Out* o) {
  uint32_t n = l.rec[kMisc];
  if (o->cap - o->used < n) return Short(*o, "misc", n);
  uint8_t* m = o->At();
  memset(m, 0, n);
  // The command's record is 112 bytes, but only the first 104 are kept, since the state action
  // begins at 104.
  uint8_t sg[112] = {};
  uint32_t action[2] = {};
  uint32_t timeouts[PFTM_MAX] = {};
  pfioc_kifflags flags{PF_MISC_KIF_FLAGS_KNOWN, 0};
  if (Get(kif, DIOCCHKSPOOFGUARD, sg, sizeof sg, "CHKSPOOFGUARD") ||
      Get(kif, DIOCGETDEFAULTSTATEACTION, action, sizeof action, "GETDEFAULTSTATEACTION") ||
      Get(kif, DIOCGETTIMEOUTS, timeouts, sizeof timeouts, "GETTIMEOUTS") ||
      Get(kif, DIOCGETKIFFLAGS, &flags, sizeof flags, "GETKIFFLAGS")) {
    return HXK_FAILURE;
  }
  memcpy(m, sg, kSpoofguardLen);
  PutU32(m + kActionAt, action[0]);
  // The layout decides how many timeouts are carried: (192 - 112) / 4 = 20 words in versions 5 and
  // 6, (200 - 112) / 4 = 22 in version 500. PFTM_MAX must not drop below that.
  memcpy(m + kTimeoutsAt, timeouts, l.kif_flags_at - kTimeoutsAt);
  memcpy(m + l.kif_flags_at, &flags, sizeof flags);
  uint8_t* counters = m + l.kif_flags_at + sizeof flags;
  // The counters take whatever remains of the misc record after the flags.
  if (Get(kif, l.counters_cmd_get, counters, n - l.kif_flags_at - sizeof flags,
          l.states_head == kHeader ? "GETKIFCOUNTERS500" : "GETKIFCOUNTERSV6")) {
    return HXK_FAILURE;
  }
  o->Take(kMisc, n);
  return HXK_OK;
}

// On entry *len is the buffer's capacity, and on success it becomes the bytes used; a failure
// leaves it as it was.
HXK_ReturnStatus ExportFixed(pfi_kif* kif, const Layout& l, uint8_t* buf, uint32_t* len) {
  Out o{buf, *len, uint32_t(kHeader), {}, nullptr};
  if (o.cap < kHeader + sizeof(pfr_tables_buf)) {
    printf("Insufficient space for tables hdr. Total = %ld, used = %ld, avail = %ld, need = %ld\n", long(o.cap),
           long(kHeader), long(o.cap > kHeader ? o.cap - kHeader : 0), long(sizeof(pfr_tables_buf)));
    return HXK_LIMIT_EXCEEDED;
  }
  // Clearing the buffer gives the reserved header bytes and version 500's attributes size their
  // zeros. If a section then fails, the header stays zero, and its version 0 is one that import
  // refuses.
  memset(buf, 0, o.cap);
  o.scratch = static_cast<uint8_t*>(malloc(o.cap, M_TEMP, M_NOWAIT | M_ZERO));
  if (!o.scratch) return HXK_NO_MEMORY;
  uint32_t v = kif->export_version;
  // HXK_OK is zero, so the first failure skips the remaining sections and still reaches the free
  // of the scratch.
  HXK_ReturnStatus st = ExportTables(kif, &o);
  if (!st) st = ExportRules(kif, &o);
  if (!st) st = ExportStates(kif, l, &o);
  if (!st) st = ExportAlgs(kif, DIOCGETALGS, l.rec[kAlgs], kAlgs, "algs", &o);
  if (!st) st = ExportAlgs(kif, DIOCGETALGPORTS, l.rec[kAlgPorts], kAlgPorts, "alg_ports", &o);
  if (!st) st = ExportMisc(kif, l, &o);
  free(o.scratch, M_TEMP);
  if (st) return st;
  PutU32(buf, v);
  for (int s = 0; s < kSecCount; ++s) {
    PutU32(buf + l.size_at[s], o.size[s]);
    memcpy(buf + l.rec_at + 2 * s, &l.rec[s], 2);
  }
  *len = o.used;
  printf("total: %ld, tables: %d/%d, rules: %d/%d, states: %d/%d, algs: %d/%d, algports: %d/%d, misc: %d/%d\n",
         long(o.used), int(o.size[kTables]), int(l.rec[kTables]), int(o.size[kRules]), int(l.rec[kRules]),
         int(o.size[kStates]), int(l.rec[kStates]), int(o.size[kAlgs]), int(l.rec[kAlgs]), int(o.size[kAlgPorts]),
         int(l.rec[kAlgPorts]), int(o.size[kMisc]), int(l.rec[kMisc]));
  return HXK_OK;
}

// Each command gets only its header and reports how much there is. ENOSPC from the tables command
// is the expected answer when tables exist, so it is not treated as a failure.
HXK_ReturnStatus LenFixed(pfi_kif* kif, const Layout& l, uint32_t* len) {
  pfr_tables_buf t{};
  int terr = pfioctl_buf(kif, DIOCTABLESEXPORT, &t, sizeof t, kKernel);
  pfioc_rulesets_export r{};
  pfioc_flows s{};
  uint8_t algs[kAlgsHead] = {}, ports[kAlgsHead] = {};
  if ((terr && terr != ENOSPC) || pfioctl_buf(kif, DIOCRULESETSEXPORT, &r, sizeof r, kKernel) ||
      pfioctl_buf(kif, DIOCEXPORTSTATES, &s, sizeof s, kKernel) ||
      pfioctl_buf(kif, DIOCGETALGS, algs, sizeof algs, kKernel) ||
      pfioctl_buf(kif, DIOCGETALGPORTS, ports, sizeof ports, kKernel)) {
    return HXK_FAILURE;
  }
  // An upper estimate, summed in 64 bits and clamped to UINT32_MAX. The second kHeader stands for
  // the states head, 48 bytes even where the layout uses 32, and ports count at 80 bytes each.
  uint64_t total = kHeader + sizeof t + t.total_size + r.size + kHeader + s.len + kAlgsHead +
                   uint64_t(U32(algs + 4)) * l.rec[kAlgs] + kAlgsHead + uint64_t(U32(ports + 4)) * kPortEntryLong +
                   l.rec[kMisc] + kSlack;
  *len = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
  return HXK_OK;
}

// ---- import --------------------------------------------------------------------------------

struct In {
  const uint8_t* sec[kSecCount];
  uint32_t size[kSecCount];
};

// The caller must have made sure of kHeader bytes, since the header fields are read before len is
// compared.
HXK_ReturnStatus CheckHeader(const Layout& l, const uint8_t* blob, uint32_t len, In* in) {
  static const char* const kNames[kSecCount] = {"table", "rule", "state", "alg", "algport", "misc"};
  uint64_t total = kHeader;
  for (int s = 0; s < kSecCount; ++s) {
    uint16_t rec = U16(blob + l.rec_at + 2 * s);
    // Record sizes must match exactly because later steps walk the sections with the layout's
    // sizes, not the blob's.
    if (rec != l.rec[s]) {
      printf("%s size incorrect (rcv = %d, exp = %ld)\n", kNames[s], int(rec), long(l.rec[s]));
      return HXK_LIMIT_EXCEEDED;
    }
    in->size[s] = U32(blob + l.size_at[s]);
    total += in->size[s];
  }
  // Version 500 names an attributes section that is passed over.
  uint32_t attrs = l.states_head == kHeader ? U32(blob + kV500AttrsAt) : 0;
  total += attrs;
  // The 64-bit total cannot wrap when 32-bit sizes are added, so each section set up below lies
  // within len. Bytes left over after the last section are accepted and ignored.
  if (total > len) {
    printf("sizes don't add up (%d > %ld)\n", int(total > UINT32_MAX ? UINT32_MAX : total), long(len));
    return HXK_LIMIT_EXCEEDED;
  }
  const uint8_t* p = blob + kHeader;
  for (int s = 0; s < kSecCount; ++s) {
    in->sec[s] = p;
    p += in->size[s];
    // The attributes lie between states and algs: with 992 bytes of states and 100 of attributes,
    // algs start 1092 bytes after the states do.
    if (s == kStates) p += attrs;
  }
  return HXK_OK;
}

HXK_ReturnStatus ImportAlgs(pfi_kif* kif, uint32_t cmd, const uint8_t* sec, uint32_t size, uint32_t entry,
                            const char* what) {
  if (size < kAlgsHead) {
    printf("%sSize is too small: %d\n", what, int(size));
    return HXK_FAILURE;
  }
  uint32_t count = U32(sec);
  // The size test above keeps size - kAlgsHead from wrapping, and the 64-bit product does the same
  // for a huge count. A section of 152 bytes holds at most (152 - 8) / 72 = 2 algs.
  if (uint64_t(count) * entry > size - kAlgsHead) {
    printf("%sSize (%d) is too small for %d entries\n", what, int(size), int(count));
    return HXK_FAILURE;
  }
  // Two 72-byte ports copy 152 bytes into a buffer of 168, the space the command would need for
  // 80-byte entries.
  size_t room = kAlgsHead + size_t(count) * (cmd == DIOCADDALGPORTS ? kPortEntryLong : entry);
  // A refusal by the engine is only logged; just a malformed section makes this function fail.
  if (int err = RunCopy(kif, cmd, sec, kAlgsHead + size_t(count) * entry, room)) {
    printf("%s failed: %d\n", cmd == DIOCADDALGS ? "ADDALGS" : "ADDALGPORTS", err);
  }
  return HXK_OK;
}

// Kif flags an older peer may carry, cut to those this engine takes.
pfioc_kifflags KifFlags(const Layout& l, const uint8_t* at) {
  pfioc_kifflags f;
  memcpy(&f, at, sizeof f);
  if (l.states_head == kHeader) {
    if (f.mask > PF_MISC_KIF_FLAGS_KNOWN) {
      printf("%s: got unknown kif flags, ignoring extras, ALL:%x, got:%x\n", "PFImportStateV500",
             unsigned(PF_MISC_KIF_FLAGS_KNOWN), unsigned(f.mask));
    }
    // Version 500 shares this engine's bit positions, so masking is enough.
    f.mask &= PF_MISC_KIF_FLAGS_KNOWN & PF_MISC_KIF_FLAGS_APPLIED;
    f.flags &= PF_MISC_KIF_FLAGS_KNOWN & PF_MISC_KIF_FLAGS_APPLIED;
    return f;
  }
  // In versions 5 and 6 the flag at bit 8 belongs at bit 7 here. Flags of 0x101 become 0x81, and
  // the cut to 0xc1 leaves that unchanged. The move has to come before the cut, which would drop
  // bit 8.
  constexpr uint32_t kOld = 0x1ff, kOldBit = 1u << 8, kNewBit = 1u << 7, kApplied = 0xc1;
  f.mask &= kOld;
  f.flags &= kOld;
  if (f.flags & kOldBit) f.flags = (f.flags & ~kOldBit) | kNewBit;
  f.mask &= kApplied;
  f.flags &= kApplied;
  return f;
}

// Each setting is applied on its own: an error is logged and the next one still runs, and the
// caller is told nothing. The caller must have checked that m holds a full misc record.
void ImportMisc(pfi_kif* kif, const Layout& l, const uint8_t* m) {
  auto log = [](const char* what, int err) {
    if (err) printf("%s failed: %d\n", what, err);
  };
  // A zero flag means the setting is cleared by a separate command that takes no record.
  if (m[kSpoofguardOn]) {
    log("SETSPOOFGUARD", RunCopy(kif, DIOCSETSPOOFGUARD, m, kSpoofguardLen, 0));
  } else {
    log("SETSPOOFGUARD", pfioctl(kif, nullptr, DIOCCLRSPOOFGUARD, nullptr, kKernel, nullptr));
  }
  uint32_t action[2] = {U32(m + kActionAt), 0};
  log("SETDEFAULTSTATEACTION", pfioctl_buf(kif, DIOCSETDEFAULTSTATEACTION, action, sizeof action, kKernel));
  // If the command's record is longer than the timeouts carried, RunCopy supplies zeros for the
  // rest.
  log("SETTIMEOUTS", RunCopy(kif, DIOCSETTIMEOUTS, m + kTimeoutsAt, l.kif_flags_at - kTimeoutsAt, 0));
  pfioc_kifflags f = KifFlags(l, m + l.kif_flags_at);
  log("SETKIFFLAGS", pfioctl_buf(kif, DIOCSETKIFFLAGS, &f, sizeof f, kKernel));
  uint32_t at = l.kif_flags_at + uint32_t(sizeof f);
  log(l.states_head == kHeader ? "SETKIFCOUNTERSV500" : "SETKIFCOUNTERSV6",
      RunCopy(kif, l.counters_cmd_set, m + at, l.rec[kMisc] - at, 0));
}

HXK_ReturnStatus ImportFixed(pfi_kif* kif, const Layout& l, const uint8_t* blob, uint32_t len) {
  if (len < kHeader) {
    printf("len(%lu) too small for header size\n", (unsigned long)len);
    return HXK_LIMIT_EXCEEDED;
  }
  In in{};
  if (HXK_ReturnStatus st = CheckHeader(l, blob, len, &in)) return st;
  if (int err = RunCopy(kif, DIOCTABLESIMPORT, in.sec[kTables], in.size[kTables], 0)) {
    printf("TABLESIMPORT failed: %d\n", err);
    return HXK_FAILURE;
  }
  if (HXK_ReturnStatus st = pf_import_rules_fixed(kif, in.sec[kRules], in.size[kRules])) {
    printf("failed to import rules: %s\n", hxk_StatusToString(st));
    return st;
  }
  // The states command is given the section as it stands, so its head must at least be present;
  // this is tested before algs are added.
  if (in.size[kStates] < l.states_head) {
    printf("statesSize is too small: %d\n", int(in.size[kStates]));
    return HXK_FAILURE;
  }
  if (HXK_ReturnStatus st = ImportAlgs(kif, DIOCADDALGS, in.sec[kAlgs], in.size[kAlgs], l.rec[kAlgs], "algs")) {
    return st;
  }
  if (HXK_ReturnStatus st =
          ImportAlgs(kif, DIOCADDALGPORTS, in.sec[kAlgPorts], in.size[kAlgPorts], l.rec[kAlgPorts], "algports")) {
    return st;
  }
  // States follow algs and ports here although they precede them in the blob.
  if (int err = RunCopy(kif, DIOCADDSTATES, in.sec[kStates], in.size[kStates], 0)) {
    printf("ADDSTATES failed: %d\n", err);
  }
  // A longer misc section is accepted, and only the layout's record is read from it.
  if (in.size[kMisc] < l.rec[kMisc]) {
    printf("miscsSize is too small: %d\n", int(in.size[kMisc]));
    return HXK_FAILURE;
  }
  ImportMisc(kif, l, in.sec[kMisc]);
  return HXK_OK;
}

}  // namespace

// A version without a layout gives HXK_OK and leaves *len alone, whereas export and import answer
// it with HXK_LIMIT_EXCEEDED.
HXK_ReturnStatus pf_saved_state_len_fixed(pfi_kif* kif, uint32_t* len) {
  const Layout* l = LayoutOf(kif->export_version);
  return l ? LenFixed(kif, *l, len) : HXK_ReturnStatus(HXK_OK);
}

HXK_ReturnStatus pf_export_state_fixed(pfi_kif* kif, uint8_t* buf, uint32_t* len) {
  const Layout* l = LayoutOf(kif->export_version);
  return l ? ExportFixed(kif, *l, buf, len) : HXK_ReturnStatus(HXK_LIMIT_EXCEEDED);
}

// The blob's own version word is not read here, so kif->export_version must already have been set
// to match it, as PFImportState does.
HXK_ReturnStatus pf_import_state_fixed(pfi_kif* kif, const uint8_t* blob, uint32_t len) {
  const Layout* l = LayoutOf(kif->export_version);
  return l ? ImportFixed(kif, *l, blob, len) : HXK_ReturnStatus(HXK_LIMIT_EXCEEDED);
}

}  // namespace lumo
