// Which element carries which field of each record of the configuration
// blob; the writer and the reader walk the same lists.
#include <cerrno>

#include "pf_lb_export_fields.h"

namespace lumo {

// Indexed by entry type in enum order. pflb_export_type_name maps out-of-range types to slot 0, so
// that slot must stay a neutral name.
const char* const g_pf_lb_export_types[LB_EXP_TYPES] = {"unknown", "global lbs", "lbs", "lsp-configured",
                                                         "vs",      "pool",       "pm-list"};

namespace {
constexpr int kGlobalSkip = 24;  // not reported, not carried
// Like the one above, a position within a counter array. The types close up over the gap: with the
// service counters starting at type 8, position 11 gets type 19 and position 13 gets type 20.
// Moving a skip renumbers counters in the blob.
constexpr int kLbsSkip = 12;
}  // namespace

// Types start at 0 here and at 1 in the other lists.
void pflb_fields_global(pflb_fields* f, pflb_global_image* g) {
  f->Add(0, &g->next_lbs_id, sizeof g->next_lbs_id);
  f->Counters(1, g->counters, LBG_COUNTERS, kGlobalSkip);
}

void pflb_fields_lbs(pflb_fields* f, pflb_lbs_image* im) {
  l4lb_lbs& s = im->lbs;
  f->Add(1, &s.uuid, sizeof s.uuid);
  f->Add(2, &s.local_ctime, sizeof s.local_ctime);
  f->Add(3, &s.mgr_ctime, sizeof s.mgr_ctime);
  f->Add(4, &s.id, sizeof s.id);
  f->Add(5, &im->is_default, sizeof im->is_default);
  f->Add(6, &s.session_limit, sizeof s.session_limit);
  f->Add(7, &s.total_sessions, sizeof s.total_sessions);
  f->Counters(8, s.counters, LBS_COUNTERS, kLbsSkip);
}

void pflb_fields_lsp(pflb_fields* f, pflb_lsp_image* im) { f->Add(1, im->id, sizeof im->id); }

void pflb_fields_pool(pflb_fields* f, pflb_pool_image* im) {
  f->Add(1, &im->pool.uuid, sizeof im->pool.uuid);
  f->Add(2, &im->pool.cursor, sizeof im->pool.cursor);
}

void pflb_fields_pm(pflb_fields* f, pflb_pm_image* im) {
  l4lb_pm& m = im->pm;
  f->Add(1, &m.addr, sizeof m.addr);
  f->Add(2, &m.port, sizeof m.port);
  f->Add(3, &m.af, sizeof m.af);
  f->Add(4, &m.total_sessions, sizeof m.total_sessions);
  // Types run on from block to block: c1 takes 5 to 8, c3 takes 9 to 20, c2 takes 21 and 22. The
  // blob depends on this order, c3 before c2.
  uint8_t t = f->Counters(5, m.c1, 4);
  t = f->Counters(t, m.c3, 12);
  f->Counters(t, m.c2, 2);
}

void pflb_fields_vs(pflb_fields* f, pflb_vs_image* im) {
  l4lb_vs& v = im->vs;
  f->Add(1, &v.uuid, sizeof v.uuid);
  f->Add(2, &v.pool_uuid, sizeof v.pool_uuid);
  f->Add(3, &v.addr, sizeof v.addr);
  f->Add(4, &v.port, sizeof v.port);
  f->Add(5, &v.af, sizeof v.af);
  f->Add(6, &v.proto, sizeof v.proto);
  f->Add(7, &v.total_sessions, sizeof v.total_sessions);
  uint8_t t = f->Counters(8, v.c, 4);
  f->Add(t++, &v.persist_timeout, sizeof v.persist_timeout);
  f->Add(t++, &im->idle, sizeof im->idle);
  f->Add(t++, &im->close, sizeof im->close);
  f->Add(t++, &im->sip, 1);
  f->Add(t++, &im->access_log, 1);
  f->Add(t++, &im->access_log_sig, 1);
  t = f->Counters(t, v.a, 12);
  // Just the part of `b` from VS_B_MATCHED to VS_B_SIP_PURGE_ERR, both included, is carried; the
  // rest comes back as zero. Widening it shifts the types of `d`.
  t = f->Counters(t, v.b + VS_B_MATCHED, VS_B_SIP_PURGE_ERR - VS_B_MATCHED + 1);
  f->Counters(t, v.d, 2);
}

int pflb_import_elements(const uint8_t* at, const uint8_t* end, uint32_t num_elem, const pflb_fields& f,
                         const char* what) {
  for (uint32_t i = 0; i < num_elem; ++i) {
    uint8_t type;
    uint32_t len;
    const uint8_t* value;
    if (pf_export_tlv_get_bounded(&at, end, &type, &len, &value) != 0) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: failed to restore %s info\n", what);
      return EINVAL;
    }
    // A field whose element is absent keeps what the caller put in the image: zero, or the running
    // value for the global record.
    if (const pflb_field* fd = f.Find(type)) {
      pf_tlv_copy(fd->at, fd->width, value, len);
    } else {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: unknown tlv tag %u\n", __func__, unsigned(type));
      lb_inc(lb_global.counters[LBG_RESTORE_TAG]);
    }
  }
  return 0;
}

}  // namespace lumo
