// A rule's attribute profile against a connection's attributes: match, no
// match, or pending while inspection has not yet found what the profile
// needs.  Keys are tested by discovery class (static, then connection-wide,
// then per-request), each in key order.  Nothing is changed but the
// caller's result, log record and flag.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_fqdn.h"
#include "pf_kern.h"
#include "pf_table.h"

namespace lumo {

namespace {

// The format string in pf_retrive_attributes has one %s for each slot, so the two must change
// together.
constexpr int kLogSlots = 4;
constexpr int kJoinedMax = 1102;

// A null interface turns tracing off. Level 5 reports steps and outcomes, while level 6 in Trace
// also prints each value walked, which costs a text conversion per value.
bool Debug(const pfi_kif* kif) { return kif && pf_dbg(kif, PF_DBG_FLOW, 5); }
bool Trace(const pfi_kif* kif) { return kif && pf_dbg(kif, PF_DBG_FLOW, 6); }

// The table's entry equal to a candidate value, when not negated.
pfr_kentry* TableEntry(const pfa_key_node* node, const uint8_t* value) {
  pfr_kentry* ke;
  // With the hashed lookup off, the value is sought in the entry tree instead. That tree compares
  // entries, so the probe carries the value's address, not its bytes, at offset 16 of its key.
  if (!node->values.off) {
    ke = node->values.find(value);
  } else {
    pfr_kentry probe;
    memset(&probe, 0, sizeof probe);
    probe.af = PF_AF_TLV;
    memcpy(probe.key + 16, &value, sizeof value);
    ke = node->entries.find(&probe);
  }
  // A negated entry is treated as if nothing was found, so the caller goes on to its next value.
  return ke && !ke->neg ? ke : nullptr;
}

// Writes the slot at the current count but does not advance it; Pass does that after each matching
// key. The slot holds a pointer to the value, not a copy.
void Save(pfa_log* log, int save, const uint8_t* value) {
  if (!save || !log || log->count >= uint32_t(kLogSlots)) return;
  log->values[log->count] = value;
}

int NoMatch(const pfi_kif* kif, const pfa_key_node* node) {
  if (Debug(kif)) printf("%s: failed to match key %s\n", "pf_attribute_match_key", pfa_keyid2str_array[node->kind.id]);
  return PFA_RES_NOMATCH;
}

// Nodes whose count is 0 do not make a table usable. A true result also proves that kv is set,
// which Pass relies on when it walks the tree without a test.
bool HasEntries(const pfr_ktable* kt) {
  for (pfa_key_node* n = kt->kv ? kt->kv->min() : nullptr; n; n = pfa_kv_tree::next(n)) {
    if (n->count) return true;
  }
  return false;
}

// What one match reads of the connection; all absent without one.
struct Conn {
  uint16_t flags = 0;
  const pfa_ctx* global = nullptr;
  pfa_uid2sid_node* user = nullptr;
  const pf_fqdn_ip* fqdn = nullptr;
  const pfa_ctx* request = nullptr;  // the oldest queued request's values
};

// The state for a verdict that must wait: packets go on being copied to inspection, and the stage
// says that the match is still open.
void SetPending(uint8_t result[4]) {
  result[PF_L7_MODE] = PFA_COPY_CONTINUOUS;
  result[PF_L7_STAGE] = PFA_MATCH_PENDING;
}

// Every key node of a class with entries; 6 ends the pass.
int Pass(pfi_kif* kif, const pfr_ktable* kt, uint32_t discovery, const Conn& c, pfa_log* log, int save, int* dns) {
  if (Debug(kif)) {
    printf("Entering %s\n", "pf_attribute_match_helper");
    printf("%s: dpi discovery mode %d\n", "pf_attribute_match_helper", int(discovery));
  }
  for (pfa_key_node* n = kt->kv->min(); n; n = pfa_kv_tree::next(n)) {
    // Key nodes without entries are passed over, so they demand nothing of the connection. The
    // remaining nodes of the class must all match, while within one key a single value is enough.
    if (!n->count || n->kind.discovery != discovery) continue;
    int rc;
    // SIDs and domain names have sources of their own. If the flag or the pointer is absent, the
    // key falls through to the ordinary lookup in the connection's context.
    if (n->kind.id == PFA_KEY_WIN_SID && (c.flags & PFA_AC_UID2SID) && c.user) {
      rc = pf_attribute_match_sid_cache(kif, n, c.user, log, save);
    } else if (n->kind.id == PFA_KEY_FQDN && (c.flags & PFA_AC_FQDN) && c.fqdn) {
      rc = pf_attribute_match_fqdn(kif, n, c.fqdn, log, save);
    } else {
      rc = pf_attribute_match_key(kif, n, discovery == PFA_DISC_REQUEST ? c.request : c.global, log, save, dns);
    }
    if (rc == PFA_RES_NOMATCH) return rc;
    // Counts matched keys even when nothing was saved. A fifth match finds count at 4, so Save
    // skips it and the first four values stay in place.
    if (log) log->count++;
  }
  return PFA_RES_MATCH;
}

// Whether the protocol can carry what the table asks for.
bool ProtocolFits(const pfi_kif* kif, uint8_t proto, uint32_t tflags) {
  static const char* const fn = "pf_attribute_match";
  // ICMP carries no inspected payload here, so it fits only tables that ask for static attributes;
  // TCP and UDP fit either way.
  if (proto == IPPROTO_ICMP || proto == IPPROTO_ICMPV6) {
    bool ok = !(tflags & PFA_TBL_DPI);
    if (Debug(kif)) {
      printf(ok ? "%s : static attribute match supported for proto : %u\n" : "%s : no DPI support for protocol : %u\n",
             fn, unsigned(proto));
    }
    return ok;
  }
  bool ok = proto == IPPROTO_TCP || proto == IPPROTO_UDP;
  if (Debug(kif)) {
    printf(ok ? "%s : attribute match supported for proto : %u\n" : "%s : no attribute support for proto : %u\n", fn,
           unsigned(proto));
  }
  return ok;
}

// What the inspection state allows: go on to the ordinary checks, go on with a global context
// already known to exist, or give up at once.
enum class Gate { kGoOn, kSkipStatic, kNoMatch };

// The inspection state's say before any key is tested.
Gate DpiGate(const pfi_kif* kif, const uint8_t* dpi, uint32_t tflags, const Conn& c) {
  static const char* const fn = "pf_attribute_match";
  if (!dpi) return Gate::kGoOn;
  if (Debug(kif)) printf("%s: dpi mode %d, attr flags 0x%x\n", fn, int(*dpi), tflags);
  switch (*dpi) {
    case PF_DPI_PUNT:
      return Gate::kGoOn;
    // With no inspection under way to deliver a verdict, a table that needs inspected attributes
    // cannot match; a purely static one still can.
    case PF_DPI_NONE:
    case PF_DPI_COPY:
      return tflags & PFA_TBL_DPI ? Gate::kNoMatch : Gate::kGoOn;
    case PF_DPI_DONE:
      // Inspection has ended, so per-request values will no longer arrive. Tables with
      // connection-wide inspected keys go on only if the connection already holds such attributes.
      if (tflags & PFA_TBL_REQUEST) return Gate::kNoMatch;
      if (!(tflags & PFA_TBL_DPI)) return Gate::kGoOn;
      if (c.global && (c.flags & PFA_AC_DPI)) return Gate::kSkipStatic;
      if (Debug(kif)) printf("%s: no DPI attributes found (on state DPI_DONE)\n", fn);
      return Gate::kNoMatch;
    default:
      printf("%s: unknown DPI state %u\n", fn, unsigned(*dpi));
      return Gate::kNoMatch;
  }
}

// A connection without a global context: 6, or pending while inspection
// may still bring what the table needs.
int WithoutContext(const pfi_kif* kif, const pf_rule_profile* p, uint32_t tflags, uint8_t result[4]) {
  static const char* const fn = "pf_attribute_match";
  if (Debug(kif)) printf("%s: global context is NULL\n", fn);
  // The static test comes first: a table with both flags gives no match, because waiting for
  // inspection would not bring the missing static attributes.
  if (tflags & PFA_TBL_STATIC) {
    if (Debug(kif)) printf("%s: failed to find static attributes for profile %s\n", fn, p->name);
    return PFA_RES_NOMATCH;
  }
  if (tflags & PFA_TBL_DPI) {
    SetPending(result);
    return PFA_RES_PENDING;
  }
  printf("%s : invalid discovery flags for %s", fn, p->name);
  return PFA_RES_NOMATCH;
}

// The connection's first key node, and the value node made with it right
// behind, start to load while the profile's own checks run; read under the
// connection's lock, as the match reads it.  Lines past a key made without
// one are loaded for nothing, never read.
void PrefetchKeys(const pfa_attrconn* ac) {
  const pfa_ctx* g = ac->global;
  // An empty tree has no root to load. The root is only a guess at the first key the match will
  // visit, and a wrong guess costs time but not correctness.
  if (!g || !g->keys.root) return;
  const char* k = reinterpret_cast<const char*>(g->keys.root);
  __builtin_prefetch(k);
  __builtin_prefetch(k + sizeof(pfa_key_ace));
  __builtin_prefetch(k + sizeof(pfa_key_ace) + sizeof(pfa_value_ace) + PFA_VALUE_INT_LEN - 1);  // a number's end
}

}  // namespace

void pfa_log_init(pfa_log* log) { memset(log, 0, sizeof *log); }

int pf_attribute_match_key(pfi_kif* kif, const pfa_key_node* node, const pfa_ctx* ctx, pfa_log* log, int save,
                           int* dns) {
  static const char* const fn = "pf_attribute_match_key";
  if (Debug(kif)) {
    printf("%s:\n", fn);
    printf("%s: Walking all attributes connection values\n", fn);
  }
  // A null context, such as a request class with nothing queued, yields no key. The walk then ends
  // at once and the result is no match.
  pfa_key_ace* held = pfa_ctx_find_key(ctx, &node->kind);
  if (!held && Debug(kif)) printf("%s: failed to find key %s\n", fn, pfa_keyid2str_array[node->kind.id]);
  for (pfa_value_ace* v = pfa_key_walk_values(held, nullptr); v; v = pfa_key_walk_values(held, v)) {
    if (Trace(kif)) {
      char text[PFA_TEXT_MAX];
      pfa_value2str(v->value, text, sizeof text);
      printf("%s: attribute connection contains value %s\n", fn, text);
    }
    // The first held value with a plain entry in the table decides; the order of values therefore
    // picks which one is logged.
    if (!TableEntry(node, v->value)) continue;
    // Only an application id can read "APP_DNS".
    if (dns && node->kind.id == PFA_KEY_APP_ID) {
      char text[PFA_TEXT_MAX];
      pfa_value2str(v->value, text, sizeof text);
      if (strcmp(text, "APP_DNS") == 0) *dns = 1;
    }
    Save(log, save, v->value);
    return PFA_RES_MATCH;
  }
  return NoMatch(kif, node);
}

int pf_attribute_match_sid_cache(pfi_kif* kif, const pfa_key_node* node, pfa_uid2sid_node* user, pfa_log* log,
                                 int save) {
  static const char* const fn = "pf_attribute_match_sid_cache";
  if (Debug(kif)) printf("%s: Walking all SID entries\n", fn);
  // Walks the SIDs cached for the user in the same way as pf_attribute_match_key walks a context;
  // a null user has none and gives no match.
  for (pfa_sid_entry* e = user ? user->sids.min() : nullptr; e; e = pfa_sid_tree::next(e)) {
    if (Trace(kif)) {
      char text[PFA_TEXT_MAX];
      pfa_value2str(e->value, text, sizeof text);
      printf("%s: SID cache contains value %s\n", fn, text);
    }
    if (!TableEntry(node, e->value)) continue;
    Save(log, save, e->value);
    return PFA_RES_MATCH;
  }
  return NoMatch(kif, node);
}

// The address record must not be null; Pass calls this only after testing it. Domains without a
// value are passed over.
int pf_attribute_match_fqdn(pfi_kif* kif, const pfa_key_node* node, const pf_fqdn_ip* ip, pfa_log* log, int save) {
  if (Debug(kif)) printf("%s :\n", "pf_attribute_match_fqdn");
  for (pf_fqdn_domain* d = ip->domains.first; d; d = pf_fqdn_domain_list::next(d)) {
    if (!d->value || !TableEntry(node, d->value)) continue;
    Save(log, save, d->value);
    return PFA_RES_MATCH;
  }
  return NoMatch(kif, node);
}

int pf_attribute_match(pfi_kif* kif, uint8_t proto, const pf_rule_profile* profile, const pf_rule* r,
                       pfa_attrconn* ac, const uint8_t* dpi_state, uint8_t result[4], pfa_log* log, int save) {
  static const char* const fn = "pf_attribute_match";
  if (Debug(kif)) printf("Entering %s\n", fn);
  Conn c;
  if (ac) {
    c.flags = ac->flags;
    c.global = ac->global;
    c.user = ac->uid_node;
    c.fqdn = ac->fqdn;
    // Only the head of the queue is read, so request keys are tested against the oldest request
    // until it is popped.
    c.request = ac->local.head ? ac->local.head->ctx : nullptr;
  }
  // A rule without a layer-7 profile matches any connection, and the result bytes stay as the
  // caller set them.
  if (!profile) return PFA_RES_MATCH;
  if (!profile->tbl) {
    if (Debug(kif)) printf("%s: missing attribute profile table %s\n", fn, profile->name);
    return PFA_RES_NOMATCH;
  }
  const pfr_ktable* kt = pfr_active_table(profile->tbl);
  // Without an active table the flags come from the profile's own table, so the protocol can be
  // judged and traced before the table is reported as inactive.
  uint32_t tflags = (kt ? kt : profile->tbl)->discovery_flags;
  if (!ProtocolFits(kif, proto, tflags)) return PFA_RES_NOMATCH;
  if (!kt) {
    if (Debug(kif)) printf("%s: attribute profile table %s is inactive\n", fn, profile->name);
    return PFA_RES_NOMATCH;
  }
  if (!HasEntries(kt)) {
    if (Debug(kif)) printf("%s : empty attribute container\n", fn);
    return PFA_RES_NOMATCH;
  }
  Gate gate = DpiGate(kif, dpi_state, tflags, c);
  if (gate == Gate::kNoMatch) return PFA_RES_NOMATCH;
  // The gate returns kSkipStatic only when a global context exists, so after this line c.global is
  // set.
  if (gate != Gate::kSkipStatic && !c.global) return WithoutContext(kif, profile, tflags, result);
  int dns = 0;
  if (Pass(kif, kt, PFA_DISC_STATIC, c, log, save, &dns) == PFA_RES_NOMATCH) return PFA_RES_NOMATCH;
  // Static keys have all matched, but inspection has not delivered yet. Because this comes after
  // the static pass, a static mismatch rejects the rule without asking for inspection.
  if ((tflags & PFA_TBL_DPI) && !(c.flags & PFA_AC_DPI)) {
    if (Debug(kif)) printf("%s: rule %u requires punt to slowpath\n", fn, r ? r->nr : 0);
    SetPending(result);
    return PFA_RES_PENDING;
  }
  if (Pass(kif, kt, PFA_DISC_DPI, c, log, save, &dns) == PFA_RES_NOMATCH) return PFA_RES_NOMATCH;
  if (tflags & PFA_TBL_REQUEST) {
    if (Debug(kif)) printf("%s: rule %u setting dynamic continuous flag\n", fn, r ? r->nr : 0);
    result[PF_L7_CONTINUOUS] = 1;
  }
  if (Pass(kif, kt, PFA_DISC_REQUEST, c, log, save, &dns) == PFA_RES_NOMATCH) return PFA_RES_NOMATCH;
  // The condition groups as (per-request keys or dns) before the choice: either one keeps copying
  // on, and with neither the copying stops.
  result[PF_L7_MODE] = (tflags & PFA_TBL_REQUEST) || dns ? PFA_COPY_CONTINUOUS : PFA_COPY_STOP;
  result[PF_L7_STAGE] = PFA_MATCH_MATCHED;
  return PFA_RES_MATCH;
}

int pf_retrive_attributes(pfi_kif*, char* out, const pfa_log* log) {
  char texts[kLogSlots][PFA_TEXT_MAX];
  for (int i = 0; i < kLogSlots; ++i) {
    texts[i][0] = '\0';
    if (log->values[i]) pfa_value2str(log->values[i], texts[i], sizeof texts[i]);
  }
  char joined[kJoinedMax + 1];
  // Empty slots still leave their separators: with one saved value "a" the text is "a" followed by
  // three spaces.
  int n = snprintf(joined, sizeof joined, "%s %s %s %s", texts[0], texts[1], texts[2], texts[3]);
  // snprintf returns the length it wanted, so more than 1102 means the text was cut. The caller's
  // buffer is then untouched; on success it needs room for up to 1103 bytes with the terminator.
  if (n < 0 || n > kJoinedMax) {
    printf("%s: Failed to prepair attribute string for syslog\n", "pf_retrive_attributes");
    return 1;
  }
  memcpy(out, joined, size_t(n) + 1);
  return 0;
}

// The layer-7 profile of a rule, tested under the connection's lock; a
// pending or matching result is the rule's layer-7 status.
bool pf_rule_l7_match(pfi_kif* kif, const pf_rule* r, uint8_t proto, void* attrconn, const uint8_t* dpi_state,
                      uint8_t l7_state[4], pfa_log* log) {
  auto* ac = static_cast<pfa_attrconn*>(attrconn);
  const pf_rule_profile* p = r->profile[1].name[0] ? &r->profile[1] : nullptr;
  uint8_t result[4] = {};
  // A rejected candidate leaves the log of the rule matched before it.
  pfa_log mine;
  pfa_log_init(&mine);
  if (ac) {
    pfa_attrconn_lock_sig(ac, ac->sig);
    PrefetchKeys(ac);
  }
  int rc = pf_attribute_match(kif, proto, p, r, ac, dpi_state, result, &mine, r->log);
  if (ac) pfa_attrconn_unlock_sig(ac, ac->sig);
  // Pending passes as true, and the caller tells it from a full match by the stage byte. On false
  // neither l7_state nor the caller's log has been changed.
  if (rc == PFA_RES_NOMATCH) return false;
  memcpy(l7_state, result, sizeof result);
  if (log) *log = mine;
  return true;
}

const char* pf_rule_log_attributes(pfi_kif* kif, void* attrconn, const pfa_log* const* logs, int n, char* out) {
  const pfa_log* chosen = nullptr;
  for (int i = 0; i < n; ++i) {
    // The last log with a value in its first slot wins; logs of rules that saved nothing are
    // passed over.
    if (logs[i] && logs[i]->values[0]) chosen = logs[i];
  }
  auto* ac = static_cast<pfa_attrconn*>(attrconn);
  if (!chosen || !ac) return nullptr;
  // Saved slots point at values rather than copies, so the text is made under the connection's
  // lock.
  pfa_attrconn_lock_sig(ac, ac->sig);
  int rc = pf_retrive_attributes(kif, out, chosen);
  pfa_attrconn_unlock_sig(ac, ac->sig);
  return rc == 0 ? out : nullptr;
}

// The layer-7 profile sits in slot 1, the slot pf_rule_l7_match reads. An empty name is an error
// here, though at match time it simply means that the rule has no such profile.
int pf_rule_bind_l7_profile(pfi_kif* kif, pf_ruleset* rs, pf_rule* r) {
  pf_rule_profile* p = &r->profile[1];
  if (!p->name[0]) {
    printf("%s: DIOCADDRULE Invalid layer-7 profile\n", kif->pfik_name);
    return EINVAL;
  }
  return pf_tblprofile_setup(kif, rs, p) ? 0 : ENOMEM;
}

}  // namespace lumo
