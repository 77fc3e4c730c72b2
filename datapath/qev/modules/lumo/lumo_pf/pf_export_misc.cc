// The engine-wide settings and the exporting host's build identity as
// elements.  The settings are read whole before any is applied, so a
// section that runs short changes nothing.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hxk/util.h"
#include "pf_export.h"

namespace lumo {

namespace {

// These numbers travel between hosts, so an existing one has to keep its meaning. The 23rd timeout
// sits apart at 55 because 35 onwards is taken by the kif and flood elements.
enum : uint8_t {
  kAction = 12,
  kTimeoutFirst = 13,  // 13..34 the first 22 timeouts
  kTimeoutLast = 34,
  kTimeoutTail = 55,  // the 23rd
  kKifMask = 35,
  kKifFlags = 36,
  kCounters0 = 37,  // slots 0..3
  kCounters1 = 38,  // slots 4..7
  kCountersTail = 39,
  kFloodWordFirst = 40,  // 40..48
  kFloodWordLast = 48,
  kFloodCounterFirst = 49,  // 49..54
  kFloodCounterLast = 54,
};
// 34 - 13 + 1 tags in the row plus the separate tail make 23, so a new timeout stops the build
// here until it gets a tag.
static_assert(kTimeoutLast - kTimeoutFirst + 2 == PFTM_MAX);
// The flood record's 32-bit words that travel, in element order.
constexpr uint8_t kFloodWords[] = {0, 2, 4, 6, 8, 9, 10, 11, 12};
// Nine table entries for tags 40..48; ReadFlood indexes the table by tag, so a shorter table would
// be read past its end.
static_assert(sizeof kFloodWords == kFloodWordLast - kFloodWordFirst + 1);
constexpr size_t kFloodCounters = 6;
constexpr size_t kSlotsPerElement = PF_KIF_COUNTER_SLOTS / 2;

using Writer = pf_tlv_writer;

// The writer is handed the address of the cursor, so the cursor variable has to belong to the
// caller and outlive this call.
Writer At(uint8_t* base, uint32_t capacity, uint32_t* used, uint32_t* count, uint32_t* bytes, int size_only,
          uint8_t** cursor) {
  *cursor = base + *used;
  return Writer{cursor, capacity, used, count, bytes, size_only};
}

// Everything a misc section may carry, read before anything is applied.
struct MiscImage {
  uint32_t action[2];
  uint32_t timeouts[PFTM_MAX];
  pfioc_kifflags kif_flags;
  uint8_t counters[PF_KIF_COUNTERS_SIZE];
  pfioc_floodstat flood;
  // Set while reading, so that ApplyMisc leaves alone the settings the section did not carry.
  bool seen_action, seen_timeouts, seen_kif_flags, seen_counters;
};

// Elements 37 and 38 hold four slots each, at a quarter of their length
// apiece, so an exporter with shorter slots is still read right.
void ReadSlots(MiscImage* m, size_t first, const uint8_t* v, uint32_t len) {
  // The source step is the sender's quarter while the target step stays 192. A length of 512 gives
  // quarters of 128, and the last 64 bytes of each slot stay zero; with 1024, 192 of every 256
  // bytes are taken.
  uint32_t quarter = len / kSlotsPerElement;
  uint32_t take = quarter < PF_KIF_COUNTER_SLOT ? quarter : uint32_t(PF_KIF_COUNTER_SLOT);
  for (size_t i = 0; i < kSlotsPerElement; ++i) {
    memcpy(m->counters + (first + i) * PF_KIF_COUNTER_SLOT, v + i * quarter, take);
  }
}

void ReadFlood(MiscImage* m, uint8_t tag, const uint8_t* v, uint32_t len) {
  auto* rec = reinterpret_cast<uint8_t*>(&m->flood);
  if (tag <= kFloodWordLast) {
    // Tag 44 is table entry 4, which is word 8, so the value lands at byte 32 of the flood record.
    pf_tlv_copy(rec + 4 * kFloodWords[tag - kFloodWordFirst], 4, v, len);
  } else {
    pf_tlv_copy(&m->flood.counters[tag - kFloodCounterFirst], 8, v, len);
  }
}

void ReadElement(MiscImage* m, uint8_t tag, const uint8_t* v, uint32_t len) {
  if (tag == kAction) {
    pf_tlv_copy(&m->action[0], 4, v, len);
    m->seen_action = true;
  } else if (tag >= kTimeoutFirst && tag <= kTimeoutLast) {
    pf_tlv_copy(&m->timeouts[tag - kTimeoutFirst], 4, v, len);
    // Only the second timeout says that the exporter sent them all.
    if (tag == kTimeoutFirst + 2) m->seen_timeouts = true;
  } else if (tag == kTimeoutTail) {
    pf_tlv_copy(&m->timeouts[PFTM_MAX - 1], 4, v, len);
  } else if (tag == kKifMask) {
    pf_tlv_copy(&m->kif_flags.mask, 4, v, len);
  } else if (tag == kKifFlags) {
    pf_tlv_copy(&m->kif_flags.flags, 4, v, len);
    // The flags element alone decides that the command is issued; a section with just the mask
    // changes no flags.
    m->seen_kif_flags = true;
  } else if (tag == kCounters0 || tag == kCounters1) {
    ReadSlots(m, tag == kCounters0 ? 0 : kSlotsPerElement, v, len);
    // Slots 4..7 or the tail without slots 0..3 are read but not applied.
    if (tag == kCounters0) m->seen_counters = true;
  } else if (tag == kCountersTail) {
    pf_tlv_copy(m->counters + PF_KIF_COUNTER_SLOTS * PF_KIF_COUNTER_SLOT, PF_KIF_COUNTER_TAIL, v, len);
  } else if (tag >= kFloodWordFirst && tag <= kFloodCounterLast) {
    ReadFlood(m, tag, v, len);
  } else {
    printf("Unknown misc tag, %u\n", unsigned(tag));
  }
}

int Apply(pfi_kif* kif, uint32_t cmd, void* rec, const char* what) {
  int err = pfioctl(kif, nullptr, cmd, rec, 2, nullptr);
  if (err) printf("%s failed: %d\n", what, err);
  return err;
}

// Issues the commands in a fixed order and stops at the first failure, without undoing those
// before it. Whatever error the command gave, the caller sees PF_TLV_NOSPACE; the original code is
// only in the log.
int ApplyMisc(pfi_kif* kif, MiscImage* m) {
  if (m->seen_action && Apply(kif, DIOCSETDEFAULTSTATEACTION, m->action, "SETDEFAULTSTATEACTION")) {
    return PF_TLV_NOSPACE;
  }
  if (m->seen_timeouts && Apply(kif, DIOCSETTIMEOUTS, m->timeouts, "SETTIMEOUTS")) return PF_TLV_NOSPACE;
  if (m->seen_kif_flags) {
    pfioc_kifflags& f = m->kif_flags;
    // The check looks at the mask alone. A mask of 0x210c1 is above 0x1ffff, so it is logged and
    // cut to 0x10c1.
    if (f.mask > PF_MISC_KIF_FLAGS_KNOWN) {
      printf("%s: got unknown kif flags, ignoring extras, ALL:%x, got:%x\n", "pf_import_tlv_misc",
             PF_MISC_KIF_FLAGS_KNOWN, f.mask);
      f.mask &= PF_MISC_KIF_FLAGS_KNOWN;
      f.flags &= PF_MISC_KIF_FLAGS_KNOWN;
    }
    // Known flags outside the applied set are dropped silently, from mask and value alike: mask
    // 0x1ffff with flags 0x3 becomes mask 0x10c1 with flags 0x1.
    f.mask &= PF_MISC_KIF_FLAGS_APPLIED;
    f.flags &= PF_MISC_KIF_FLAGS_APPLIED;
    if (Apply(kif, DIOCSETKIFFLAGS, &f, "SETKIFFLAGS")) return PF_TLV_NOSPACE;
  }
  if (m->seen_counters && Apply(kif, DIOCSETKIFCOUNTERS, m->counters, "SETKIFCOUNTERS")) return PF_TLV_NOSPACE;
  if (Apply(kif, DIOCSETFLOODSTAT, &m->flood, "IMPORTFLOODSTAT")) return PF_TLV_NOSPACE;
  return 0;
}

}  // namespace

int pf_convert_tlv_from_misc_action(const uint32_t* action, uint8_t* base, uint32_t capacity, uint32_t* used,
                                    uint32_t* count, uint32_t* bytes, int size_only) {
  uint8_t* c;
  Writer w = At(base, capacity, used, count, bytes, size_only, &c);
  w.Put(kAction, action, 4);
  return w.Status();
}

int pf_convert_tlv_from_misc_timeouts(const uint32_t* timeouts, uint8_t* base, uint32_t capacity, uint32_t* used,
                                      uint32_t* count, uint32_t* bytes, int size_only) {
  uint8_t* c;
  Writer w = At(base, capacity, used, count, bytes, size_only, &c);
  // The tag is the array index plus 13, the same mapping ReadElement reverses: timeouts[2] goes
  // out as tag 15.
  for (uint8_t t = kTimeoutFirst; t <= kTimeoutLast; ++t) w.Put(t, &timeouts[t - kTimeoutFirst], 4);
  w.Put(kTimeoutTail, &timeouts[PFTM_MAX - 1], 4);
  return w.Status();
}

int pf_convert_tlv_from_misc_kif_flags(const pfioc_kifflags* flags, uint8_t* base, uint32_t capacity, uint32_t* used,
                                       uint32_t* count, uint32_t* bytes, int size_only) {
  uint8_t* c;
  Writer w = At(base, capacity, used, count, bytes, size_only, &c);
  w.Put(kKifMask, &flags->mask, 4);
  w.Put(kKifFlags, &flags->flags, 4);
  return w.Status();
}

int pf_convert_tlv_from_misc_kif_counters(const uint8_t* counters, uint8_t* base, uint32_t capacity, uint32_t* used,
                                          uint32_t* count, uint32_t* bytes, int size_only) {
  uint8_t* c;
  Writer w = At(base, capacity, used, count, bytes, size_only, &c);
  // Four slots of 192 bytes make 768, so the second element starts at 768 and the tail at 1536.
  // These offsets have to match where ReadElement puts the three parts back.
  constexpr uint32_t kHalf = PF_KIF_COUNTER_SLOT * kSlotsPerElement;
  w.Put(kCounters0, counters, kHalf);
  w.Put(kCounters1, counters + kHalf, kHalf);
  w.Put(kCountersTail, counters + 2 * kHalf, PF_KIF_COUNTER_TAIL);
  return w.Status();
}

int pf_convert_tlv_from_misc_flood(const pfioc_floodstat* fs, uint8_t* base, uint32_t capacity, uint32_t* used,
                                   uint32_t* count, uint32_t* bytes, int size_only) {
  uint8_t* c;
  Writer w = At(base, capacity, used, count, bytes, size_only, &c);
  auto* rec = reinterpret_cast<const uint8_t*>(fs);
  // The table's entries are single bytes, so its sizeof is also its element count.
  for (size_t i = 0; i < sizeof kFloodWords; ++i) w.Put(uint8_t(kFloodWordFirst + i), rec + 4 * kFloodWords[i], 4);
  for (size_t i = 0; i < kFloodCounters; ++i) w.Put(uint8_t(kFloodCounterFirst + i), &fs->counters[i], 8);
  return w.Status();
}

int pf_import_tlv_misc(pfi_kif* kif, const uint8_t* sec, size_t len) {
  pf_tlv_misc_hdr h;
  if (len < sizeof h) return EINVAL;
  memcpy(&h, sec, sizeof h);
  // The section's own length may be smaller than the readable bytes, but neither smaller than its
  // head nor larger than what is readable.
  if (h.len < sizeof h || h.len > len) return EINVAL;
  // Zeroed memory matters here: the seen flags start false, and fields with a missing or short
  // element read as zero. The allocation does not wait, so it can fail.
  auto* m = static_cast<MiscImage*>(malloc(sizeof(MiscImage), M_TEMP, M_NOWAIT | M_ZERO));
  if (!m) return ENOMEM;
  const uint8_t* c = sec + sizeof h;
  // Bounded by the section's stated length rather than by `len`, so bytes after the section are
  // not taken for elements.
  const uint8_t* end = sec + h.len;
  int rc = 0;
  // The count comes from the sender and is only trusted as far as the elements reach: one that is
  // too large runs into `end` and refuses the section.
  for (uint32_t i = 0; i < h.count && !rc; ++i) {
    uint8_t tag;
    uint32_t vlen;
    const uint8_t* v;
    if (pf_export_tlv_get_bounded(&c, end, &tag, &vlen, &v)) {
      rc = EINVAL;
      break;
    }
    ReadElement(m, tag, v, vlen);
  }
  // Reached with rc still 0 only when every counted element was read, which is what keeps a short
  // section from changing anything.
  if (!rc) rc = ApplyMisc(kif, m);
  free(m, M_TEMP);
  return rc;
}

void pf_source_host_id(char out[PF_SOURCE_HOST_ID_LEN]) {
  char id[128] = {};
  char version[64] = "0";
  // Skips the first word of the ID string and takes the second as the version. If the query fails
  // or there is no second word, the version stays "0".
  if (hxk_SystemGetIDString(id, sizeof id) == HXK_OK) sscanf(id, "%*s %63s", version);
  memset(out, 0, PF_SOURCE_HOST_ID_LEN);
  // Cuts the text to 21 characters and a NUL. Build type "RELEASE" with version "12345" gives
  // "RELEASEbuild-12345", 18 characters; the memset keeps the unused rest zero, as all 22 bytes
  // are exported.
  snprintf(out, PF_SOURCE_HOST_ID_LEN, "%sbuild-%s", hxk_SystemGetBuildType(), version);
}

int pf_export_tlv_source_host(pfi_kif* kif, pf_tlv_source_host_hdr* req) {
  (void)kif;
  // The request's length is read as room here and overwritten with the result at the end, so it
  // has to be saved first.
  int size_only = req->len == 0;
  uint32_t capacity = req->len;
  // Starts at 12, since both the room and the reported length include the head.
  uint32_t used = sizeof *req, nelems = 0;
  if (!size_only && capacity < used) {
    printf("%s: Failed to export source host info\n", "pf_export_tlv_source_host");
    return ENOSPC;
  }
  char id[PF_SOURCE_HOST_ID_LEN];
  pf_source_host_id(id);
  uint8_t* cursor = reinterpret_cast<uint8_t*>(req) + used;
  if (pf_export_tlv_add(&cursor, capacity, &used, 1, sizeof id, id, &nelems, nullptr, size_only)) {
    printf("%s: Failed to export source host info\n", "pf_export_tlv_source_host");
    return ENOSPC;
  }
  // The head is filled in only once the element has fitted; on ENOSPC its fields are not updated
  // here. When only counting, `len` now tells the caller the room to provide.
  req->count = 1;
  req->len = used;
  req->nelems = nelems;
  return 0;
}

int pf_import_tlv_source_host(pfi_kif* kif, const pf_tlv_source_host_hdr* req, size_t len) {
  (void)kif;
  const uint8_t *id = nullptr, *date = nullptr;
  uint32_t id_len = 0, date_len = 0;
  if (len >= sizeof *req) {
    pf_tlv_source_host_hdr h;
    memcpy(&h, req, sizeof h);
    const uint8_t* c = reinterpret_cast<const uint8_t*>(req) + sizeof h;
    // The smaller of the stated and the readable length bounds the elements.
    const uint8_t* end = reinterpret_cast<const uint8_t*>(req) + (h.len < len ? h.len : len);
    for (uint32_t i = 0; i < h.nelems; ++i) {
      uint8_t tag;
      uint32_t vlen;
      const uint8_t* v;
      // A broken element ends the reading without an error; whatever was found before it is still
      // logged.
      if (pf_export_tlv_get_bounded(&c, end, &tag, &vlen, &v)) break;
      if (tag == 1) {
        // Points into the section instead of copying, so the length has to be kept with it for the
        // print below.
        id = v, id_len = vlen;
      } else if (tag == 2) {
        date = v, date_len = vlen;
      } else {
        printf("%s: unknown tag %u\n", "pf_import_tlv_source_host", unsigned(tag));
      }
    }
  }
  const char* text = id ? reinterpret_cast<const char*>(id) : "UNKNOWN";
  // The sender's text need not end in a NUL, so the scan stops at the element's length, and the
  // result serves as the precision of %.*s.
  int n = int(strnlen(text, id ? id_len : strlen(text)));
  if (date) {
    printf("Importing from source version %.*s, built on %.*s\n", n, text,
           int(strnlen(reinterpret_cast<const char*>(date), date_len)), reinterpret_cast<const char*>(date));
  } else {
    printf("Importing from source version %.*s\n", n, text);
  }
  return 0;
}

}  // namespace lumo
