// A filter's saved state in the element format (export versions 1000 and
// 1100): a blob header, then one typed entry per section, each section the
// request record of the engine command that wrote it.  Every section is
// made and applied through the engine's own commands in kernel mode, with
// the buffer's length, so that no command reads past its section.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hxk/status.h"
#include "pf_export.h"
#include "pf_fqdn.h"
#include "pf_ioctl.h"

namespace lumo {

namespace {

constexpr int kKernel = 2;
constexpr uint32_t kSlack = 51200;
constexpr uint32_t kKifFlagsMask = PF_MISC_KIF_FLAGS_KNOWN;
constexpr uint32_t kSidCacheFrom = 1100;

enum : uint32_t {
  kTables = 1, kRulesets = 2, kStates = 3, kAttrsOld = 4, kAlgs = 5, kAlgPorts = 6, kMiscs = 7, kFqdns = 8,
  kAttrs = 9, kSidCache = 10, kNodeProps = 11, kSourceHost = 12, kSipPersist = 13, kLastEntry = 13,
};

// One section: its entry type, the commands that write and read it, the
// head it starts with, and where that head keeps its length.
struct Section {
  uint32_t type;
  uint32_t export_cmd;
  uint32_t import_cmd;
  const char* name;
  uint32_t head;
  uint32_t len_at;
  const char* import_text;  // what a failed import of the section logs
};

// In the order they are written.
constexpr Section kSections[] = {
    {kSourceHost, DIOCEXPORTTLVSOURCEHOST, DIOCIMPORTTLVSOURCEHOST, "source host", 12, 4, "IMPORTTLVSOURCEHOST"},
    {kTables, DIOCEXPORTTLVTABLES, DIOCIMPORTTLVTABLES, "tables", 8, 4, "IMPORTTLVTABLES"},
    {kRulesets, DIOCEXPORTTLVRULES, 0, "rules", 8, 4, "IMPORTTLVRULES"},
    {kAlgs, DIOCEXPORTTLVALGS, DIOCIMPORTTLVALGS, "algs", 8, 4, "IMPORTTLVALGS"},
    {kAlgPorts, DIOCEXPORTTLVALGPORTS, DIOCIMPORTTLVALGPORTS, "algports", 8, 4, "IMPORTTLVALGPORTS"},
    {kSipPersist, PF_CMD_SIP_PERSIST_EXPORT, PF_CMD_SIP_PERSIST_IMPORT, "src ip persistence table", 8, 4, "IMPORTTLVSIPPERSIST"},
    {kStates, DIOCEXPORTTLVSTATES, DIOCADDSTATES, "states", 8, 4, "IMPORTTLVSTATES"},
    {kSidCache, DIOCEXPORTTLVSIDCACHE, DIOCIMPORTTLVSIDCACHE, "sid cache", 8, 4, "IMPORTTLVSIDCACHE"},
    {kAttrs, DIOCEXPORTTLVATTRS, DIOCIMPORTTLVATTRS, "attrs", 8, 4, "IMPORTTLVATTRS"},
    {kNodeProps, DIOCEXPORTFQDNVMNODEPROP, DIOCIMPORTFQDNVMNODEPROP, "fqdn vm node prop", 8, 0, "IMPORTFQDNVMNODEPROP"},
    {kFqdns, DIOCEXPORTFQDNS, DIOCIMPORTTLVFQDNS, "fqdn", 8, 4, "IMPORTTLVFQDNS"},
};
// Read only: the older attribute request starts 8 bytes into its section.
constexpr Section kAttrsOldSection = {kAttrsOld, 0, DIOCIMPORTTLVATTRSOLD, "attrsold", 56, 4, "IMPORTTLVATTRSOLD"};
constexpr uint32_t kAttrsOldSkip = 8;
constexpr Section kMiscSection = {kMiscs, 0, 0, "miscs", sizeof(pf_tlv_misc_hdr), 4, "ImportMisc"};

// A command's name as the failure texts give it, without its "DIOC".
const char* CmdText(uint32_t cmd) {
  const char* n = pf_cmd_name(cmd);
  return strncmp(n, "DIOC", 4) == 0 ? n + 4 : n;
}

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void PutU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

bool Written(const Section& s, uint32_t version) { return s.type != kSidCache || version >= kSidCacheFrom; }

const Section* FindSection(uint32_t type) {
  for (const Section& s : kSections) {
    if (s.type == type) return &s;
  }
  if (type == kAttrsOld) return &kAttrsOldSection;
  if (type == kMiscs) return &kMiscSection;
  return nullptr;
}

// A command on a record of its own, at least as large as its fixed part.
int RunOnCopy(pfi_kif* kif, uint32_t cmd, const uint8_t* rec, size_t len) {
  size_t room = len > pf_cmd_record_size(cmd) ? len : pf_cmd_record_size(cmd);
  auto* copy = static_cast<uint8_t*>(malloc(room, M_TEMP, M_NOWAIT | M_ZERO));
  if (!copy) return ENOMEM;
  memcpy(copy, rec, len);
  int err = pfioctl_buf(kif, cmd, copy, room, kKernel);
  free(copy, M_TEMP);
  return err;
}

// ---- the engine-wide settings --------------------------------------------------------------

// What the misc groups are made from, read with the engine's commands.
struct MiscValues {
  uint32_t action[2];
  uint32_t timeouts[PFTM_MAX];
  pfioc_kifflags flags;
  uint8_t counters[PF_KIF_COUNTERS_SIZE];
  pfioc_floodstat flood;
};

int ReadMisc(pfi_kif* kif, MiscValues* m) {
  memset(m, 0, sizeof *m);
  struct {
    uint32_t cmd;
    void* rec;
    size_t len;
    const char* what;
  } reads[] = {
      {DIOCGETDEFAULTSTATEACTION, m->action, sizeof m->action, "GETDEFAULTSTATEACTION"},
      {DIOCGETTIMEOUTS, m->timeouts, sizeof m->timeouts, "GETTIMEOUTS"},
      {DIOCGETKIFFLAGS, &m->flags, sizeof m->flags, "GETKIFFLAGS"},
      {DIOCGETKIFCOUNTERS, m->counters, sizeof m->counters, "GETKIFCOUNTERS"},
      {DIOCGETFLOODSTAT, &m->flood, sizeof m->flood, "GETFLOODSTAT"},
  };
  m->flags.mask = kKifFlagsMask;
  for (auto& r : reads) {
    if (int err = pfioctl_buf(kif, r.cmd, r.rec, r.len, kKernel)) {
      printf("%s failed: %d\n", r.what, err);
      return err;
    }
  }
  return 0;
}

// The misc groups behind their head at blob offset *used; 0, or the
// name of the group that did not fit.
const char* WriteMisc(const MiscValues* m, uint8_t* blob, uint32_t cap, uint32_t* used, pf_tlv_misc_hdr* h,
                      int size_only) {
  using Conv = int (*)(const MiscValues*, uint8_t*, uint32_t, uint32_t*, uint32_t*, uint32_t*, int);
  static const struct {
    Conv conv;
    const char* name;
  } groups[] = {
      {[](const MiscValues* v, uint8_t* b, uint32_t c, uint32_t* u, uint32_t* n, uint32_t* s, int o) {
         return pf_convert_tlv_from_misc_action(v->action, b, c, u, n, s, o);
       },
       "action"},
      {[](const MiscValues* v, uint8_t* b, uint32_t c, uint32_t* u, uint32_t* n, uint32_t* s, int o) {
         return pf_convert_tlv_from_misc_timeouts(v->timeouts, b, c, u, n, s, o);
       },
       "timeouts"},
      {[](const MiscValues* v, uint8_t* b, uint32_t c, uint32_t* u, uint32_t* n, uint32_t* s, int o) {
         return pf_convert_tlv_from_misc_kif_flags(&v->flags, b, c, u, n, s, o);
       },
       "kif_flags"},
      {[](const MiscValues* v, uint8_t* b, uint32_t c, uint32_t* u, uint32_t* n, uint32_t* s, int o) {
         return pf_convert_tlv_from_misc_kif_counters(v->counters, b, c, u, n, s, o);
       },
       "kif_counters"},
      {[](const MiscValues* v, uint8_t* b, uint32_t c, uint32_t* u, uint32_t* n, uint32_t* s, int o) {
         return pf_convert_tlv_from_misc_flood(&v->flood, b, c, u, n, s, o);
       },
       "flood"},
  };
  for (auto& g : groups) {
    uint32_t count = 0, bytes = 0;
    if (g.conv(m, blob, cap, used, &count, &bytes, size_only)) return g.name;
    h->groups++;
    h->count += count;
    h->bytes += bytes;
  }
  return nullptr;
}

// ---- length query --------------------------------------------------------------------------

int SizeOf(pfi_kif* kif, const Section& s, uint32_t* out) {
  uint8_t rec[64] = {};
  int err = pfioctl_buf(kif, s.export_cmd, rec, sizeof rec, kKernel);
  // An empty request counts; some exporters say so with ENOSPC.
  if (err && !(err == ENOSPC && s.type == kTables)) {
    printf("%s failed %d\n", CmdText(s.export_cmd), err);
    return err;
  }
  *out = U32(rec + s.len_at);
  return 0;
}

HXK_ReturnStatus LenTlv(pfi_kif* kif, uint32_t* len) {
  uint64_t total = sizeof(pf_saved_hdr);
  for (const Section& s : kSections) {
    if (!Written(s, kif->export_version)) continue;
    uint32_t n = 0;
    if (SizeOf(kif, s, &n)) return HXK_FAILURE;
    total += sizeof(pf_saved_entry) + n;
  }
  auto* m = static_cast<MiscValues*>(malloc(sizeof(MiscValues), M_TEMP, M_NOWAIT | M_ZERO));
  if (!m) return HXK_NO_MEMORY;
  int err = ReadMisc(kif, m);
  uint32_t used = sizeof(pf_tlv_misc_hdr);
  pf_tlv_misc_hdr h{};
  uint8_t none[1];
  if (!err) WriteMisc(m, none, 0, &used, &h, 1);
  free(m, M_TEMP);
  if (err) return HXK_FAILURE;
  total += sizeof(pf_saved_entry) + used + kSlack;
  *len = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
  return HXK_OK;
}

// ---- export --------------------------------------------------------------------------------

// Sections fall at any byte of the blob; the commands want their records
// aligned.  A section is written in the blob itself from the next aligned
// byte and moved down into place, so that no second blob-sized buffer is
// made and zeroed; only when the few bytes of room that costs are missing
// does it go through a scratch of the room left, copied into place after.
struct Blob {
  uint8_t* base;
  uint32_t cap;
  uint32_t used;
  uint32_t entries;
  uint8_t* scratch;  // made on first need
};

constexpr uintptr_t kSectionAlign = alignof(std::max_align_t);

// The section's length once its command has written it at `sec`, or the
// command's error.
int WriteSection(pfi_kif* kif, const Section& s, uint8_t* sec, uint32_t room, uint32_t* sec_len) {
  memset(sec, 0, s.head);
  PutU32(sec + s.len_at, room);
  int err = pfioctl_buf(kif, s.export_cmd, sec, room, kKernel);
  *sec_len = U32(sec + s.len_at);
  return err;
}

// *no_scratch when the scratch could not be made.
int WriteSectionAt(pfi_kif* kif, Blob* b, const Section& s, uint8_t* at, uint32_t left, uint32_t* sec_len,
                   bool* no_scratch) {
  const uint32_t shift = uint32_t((kSectionAlign - reinterpret_cast<uintptr_t>(at) % kSectionAlign) % kSectionAlign);
  if (shift == 0) return WriteSection(kif, s, at, left, sec_len);
  if (left - s.head >= shift) {
    if (WriteSection(kif, s, at + shift, left - shift, sec_len) == 0) {
      memmove(at, at + shift, *sec_len);
      memset(at + *sec_len, 0, shift);  // the blob past its sections stays zero
      return 0;
    }
    memset(at + shift, 0, left - shift);  // what the short try left behind
  }
  if (!b->scratch) b->scratch = static_cast<uint8_t*>(malloc(b->cap, M_TEMP, M_NOWAIT | M_ZERO));
  if (!b->scratch) {
    *no_scratch = true;
    return ENOMEM;
  }
  int err = WriteSection(kif, s, b->scratch, left, sec_len);
  if (err == 0) memcpy(at, b->scratch, *sec_len);
  return err;
}

HXK_ReturnStatus ExportSection(pfi_kif* kif, Blob* b, const Section& s) {
  if (b->cap - b->used < sizeof(pf_saved_entry)) {
    printf("Not enough space for %s entry header. Total = %ld, used = %ld, avail = %ld, need = %ld\n", s.name,
           long(b->cap), long(b->used), long(b->cap - b->used), long(sizeof(pf_saved_entry)));
    return HXK_LIMIT_EXCEEDED;
  }
  uint8_t* entry = b->base + b->used;
  uint32_t left = b->cap - b->used - uint32_t(sizeof(pf_saved_entry));
  if (left < s.head) {
    printf("Not enough space for %s.  Total = %ld, used = %ld, avail = %ld, need = %ld\n", s.name, long(b->cap),
           long(b->used), long(left), long(s.head));
    return HXK_LIMIT_EXCEEDED;
  }
  uint32_t sec_len = 0;
  bool no_scratch = false;
  if (int err = WriteSectionAt(kif, b, s, entry + sizeof(pf_saved_entry), left, &sec_len, &no_scratch)) {
    if (no_scratch) return HXK_NO_MEMORY;
    printf("%s failed %d\n", CmdText(s.export_cmd), err);
    printf("Unable to add %s. Total = %ld, used = %ld, avail = %ld, need = %d\n", s.name, long(b->cap),
           long(b->used), long(left), int(sec_len));
    return HXK_FAILURE;
  }
  const uint8_t* sec = entry + sizeof(pf_saved_entry);
  pf_saved_entry e{s.type, uint32_t(sizeof e) + sec_len, U32(sec + (s.len_at == 0 ? 4 : 0)), 0};
  memcpy(entry, &e, sizeof e);
  b->used += e.len;
  b->entries++;
  return HXK_OK;
}

HXK_ReturnStatus ExportMisc(pfi_kif* kif, Blob* b) {
  constexpr uint32_t kNeed = sizeof(pf_saved_entry) + sizeof(pf_tlv_misc_hdr);
  if (b->cap - b->used < kNeed) {
    printf("Not enough space for miscs entry header. Total = %ld, used = %ld, avail = %ld, need = %ld\n",
           long(b->cap), long(b->used), long(b->cap - b->used), long(kNeed));
    return HXK_LIMIT_EXCEEDED;
  }
  auto* m = static_cast<MiscValues*>(malloc(sizeof(MiscValues), M_TEMP, M_NOWAIT | M_ZERO));
  if (!m) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = HXK_OK;
  uint32_t start = b->used;
  uint32_t used = start + kNeed;
  pf_tlv_misc_hdr h{};
  if (ReadMisc(kif, m)) {
    st = HXK_FAILURE;
  } else if (const char* group = WriteMisc(m, b->base, b->cap, &used, &h, 0)) {
    printf("Not enough space for misc %s info\n", group);
    st = HXK_LIMIT_EXCEEDED;
  }
  free(m, M_TEMP);
  if (st != HXK_OK) return st;
  h.len = used - start - uint32_t(sizeof(pf_saved_entry));
  pf_saved_entry e{kMiscs, used - start, h.groups, 0};
  memcpy(b->base + start, &e, sizeof e);
  memcpy(b->base + start + sizeof e, &h, sizeof h);
  b->used = used;
  b->entries++;
  return HXK_OK;
}

HXK_ReturnStatus ExportTlv(pfi_kif* kif, uint8_t* buf, uint32_t* len) {
  if (*len < sizeof(pf_saved_hdr)) return HXK_LIMIT_EXCEEDED;
  memset(buf, 0, *len);
  Blob b{buf, *len, uint32_t(sizeof(pf_saved_hdr)), 0, nullptr};
  HXK_ReturnStatus st = HXK_OK;
  for (const Section& s : kSections) {
    if (Written(s, kif->export_version) && (st = ExportSection(kif, &b, s)) != HXK_OK) break;
  }
  if (b.scratch) free(b.scratch, M_TEMP);
  if (st == HXK_OK) st = ExportMisc(kif, &b);
  if (st != HXK_OK) return st;
  pf_saved_hdr h{kif->export_version, b.entries, b.used, 0};
  memcpy(buf, &h, sizeof h);
  *len = b.used;
  printf("ExportStateTLV total: %ld, entries: %d\n", long(b.used), int(b.entries));
  return HXK_OK;
}

// ---- import --------------------------------------------------------------------------------

int ImportSection(pfi_kif* kif, const Section& s, const uint8_t* sec, uint32_t len) {
  switch (s.type) {
    case kRulesets:
      return int(PFImportRulesTLV(kif, sec, len));
    case kMiscs:
      return pf_import_tlv_misc(kif, sec, len);
    case kAttrsOld:
      return RunOnCopy(kif, s.import_cmd, sec + kAttrsOldSkip, len - kAttrsOldSkip);
    default:
      return RunOnCopy(kif, s.import_cmd, sec, len);
  }
}

HXK_ReturnStatus ImportEntry(pfi_kif* kif, const pf_saved_entry& e, const uint8_t* sec) {
  const Section* s = FindSection(e.type);
  uint32_t len = e.len - uint32_t(sizeof e);
  if (len < s->head) {
    printf("ImportStateTLV %s incomplete.  len = %ld, used = %d\n", s->name, long(len), int(s->head));
    return HXK_FAILURE;
  }
  uint32_t own = U32(sec + s->len_at);
  if (own != len) {
    printf("ImportStateTLV inconsistent %s entry.  ptrlen = %d, entrylen = %d\n", s->name, int(own), int(e.len));
    return HXK_FAILURE;
  }
  if (int err = ImportSection(kif, *s, sec, len)) {
    printf("%s failed: %d\n", s->import_text, err);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

HXK_ReturnStatus ImportTlv(pfi_kif* kif, const uint8_t* blob, uint32_t len) {
  if (len < sizeof(pf_saved_hdr)) return HXK_FAILURE;
  pf_saved_hdr h;
  memcpy(&h, blob, sizeof h);
  if (h.entries == 0) return HXK_OK;
  uint32_t used = sizeof h;
  for (uint32_t i = 0; i < h.entries; ++i) {
    if (len - used < sizeof(pf_saved_entry)) {
      printf("ImportStateTLV unable to process entry.  len = %ld, used = %d\n", long(len), int(used));
      return HXK_FAILURE;
    }
    pf_saved_entry e;
    memcpy(&e, blob + used, sizeof e);
    // An entry shorter than its own header would never move the walk on.
    if (e.len < sizeof e || e.len > len - used) {
      printf("ImportStateTLV entry incomplete.  type = %d, len = %ld, used = %d, entry_len = %d\n", int(e.type),
             long(len), int(used), int(e.len));
      return HXK_FAILURE;
    }
    printf("ImportStateTLV entry type %d, len %d, cnt %d\n", int(e.type), int(e.len), int(e.count));
    if (e.type == 0 || e.type > kLastEntry) {
      printf("ImportStateTLV unrecognized entry %d\n", int(e.type));
    } else if (HXK_ReturnStatus st = ImportEntry(kif, e, blob + used + sizeof e)) {
      return st;
    }
    used += e.len;
  }
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus pf_saved_state_len_tlv(pfi_kif* kif, uint32_t* len) { return LenTlv(kif, len); }
HXK_ReturnStatus pf_export_state_tlv(pfi_kif* kif, uint8_t* buf, uint32_t* len) { return ExportTlv(kif, buf, len); }
HXK_ReturnStatus pf_import_state_tlv(pfi_kif* kif, const uint8_t* blob, uint32_t len) {
  return ImportTlv(kif, blob, len);
}

}  // namespace lumo
