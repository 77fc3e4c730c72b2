// The rulesets section of an element-format saved state: each ruleset is
// installed by a transaction of its own on its anchor path, as the
// configuration layer installs rules.
#include <cerrno>
#include <cstring>

#include "hxk/status.h"
#include "pf_glue.h"
#include "pf_export.h"
#include "pf_ioctl.h"

namespace lumo {

namespace {

constexpr int kKernel = 2;

// A ruleset's transaction, as the configuration layer opens one: the
// filter list first (a commit carries reloaded rules' counters over from
// the first element), NAT, redirect, pre-filter and IDP, and the pool
// ticket translation rules add their addresses under.
enum TxnList { kTxnFilter, kTxnNat, kTxnRdr, kTxnEnv, kTxnIdp, kTxnCount };
constexpr int32_t kTxnRuleset[kTxnCount] = {PF_RULESET_FILTER, PF_RULESET_NAT, PF_RULESET_RDR, PF_RULESET_PRE_FILTER,
                                            PF_RULESET_IDP};
// The transaction's list for each rule list; the others (scrub, binat)
// are not covered by it and their rules are passed over.
constexpr int kNoList = -1;
constexpr int kTxnList[PF_RULESET_MAX] = {kNoList, kTxnFilter, kTxnNat, kNoList, kTxnRdr, kTxnEnv, kTxnIdp};

struct Txn {
  uint32_t ticket[kTxnCount];
  uint32_t poolTicket;
};

struct TxnRequest {
  pfioc_trans head;
  pfioc_trans_e e[kTxnCount];
};
static_assert(offsetof(TxnRequest, e) == sizeof(pfioc_trans));

void BuildTxn(const char* anchor, const Txn* t, TxnRequest* r) {
  memset(r, 0, sizeof *r);
  r->head.size = kTxnCount;
  r->head.esize = sizeof(pfioc_trans_e);
  for (int i = 0; i < kTxnCount; ++i) {
    r->e[i].rs_num = kTxnRuleset[i];
    hxk_Strlcpy(r->e[i].anchor, anchor, sizeof r->e[i].anchor);
    if (t) r->e[i].ticket = t->ticket[i];
  }
}

int TxnRollback(pfi_kif* kif, const char* anchor, const Txn& t) {
  TxnRequest r;
  BuildTxn(anchor, &t, &r);
  return pfioctl_buf(kif, DIOCXROLLBACK, &r, sizeof r, kKernel);
}

int TxnBegin(pfi_kif* kif, const char* anchor, Txn* t) {
  TxnRequest r;
  BuildTxn(anchor, nullptr, &r);
  if (int err = pfioctl_buf(kif, DIOCXBEGIN, &r, sizeof r, kKernel)) return err;
  for (int i = 0; i < kTxnCount; ++i) t->ticket[i] = r.e[i].ticket;
  pfioc_pooladdr pp{};
  if (int err = pfioctl_buf(kif, DIOCBEGINADDRS, &pp, sizeof pp, kKernel)) {
    TxnRollback(kif, anchor, *t);
    return err;
  }
  t->poolTicket = pp.ticket;
  return 0;
}

int TxnCommit(pfi_kif* kif, const char* anchor, const Txn& t) {
  TxnRequest r;
  BuildTxn(anchor, &t, &r);
  if (int err = pfioctl_buf(kif, DIOCXCOMMIT, &r, sizeof r, kKernel)) return err;
  if (anchor[0]) return 0;
  // The root's filter list decides whether the filter looks at its packets.
  pfioc_rule pr{};
  if (pfioctl_buf(kif, DIOCGETRULES, &pr, sizeof pr, 0) == 0) LumoSetRuleConfigured(kif, pr.nr != 0);
  return 0;
}

bool HasPool(const uint8_t* pool) {
  for (size_t i = 0; i < sizeof(pfioc_pooladdr::addr); ++i) {
    if (pool[i]) return true;
  }
  return false;
}

// A translation rule's carried pool address goes into the pool buffer its
// rule then takes: 0 or the command's status.
int AddPool(pfi_kif* kif, const uint8_t* pool, int list, uint8_t af, const Txn& t, const char* anchor) {
  if ((list != PF_RULESET_NAT && list != PF_RULESET_RDR) || !HasPool(pool)) return 0;
  pfioc_pooladdr pp{};
  pp.ticket = t.poolTicket;
  pp.af = af;
  hxk_Strlcpy(pp.anchor, anchor, sizeof pp.anchor);
  memcpy(pp.addr, pool, sizeof pp.addr);
  if (int err = pfioctl_buf(kif, DIOCADDADDR, &pp, sizeof pp, kKernel)) {
    printf("failed to add nat/rdr rule addr: %d\n", err);
    return err;
  }
  return 0;
}

// One rule into the open transaction: 0 or the failing command's status.
int AddRule(pfi_kif* kif, pf_tlv_rule_buf* r, int list, const Txn& t, const char* anchor) {
  static_assert(sizeof r->pool == sizeof(pfioc_pooladdr::addr));
  if (int err = AddPool(kif, r->pool, list, r->pr.rule.af, t, anchor)) return err;
  r->pr.ticket = t.ticket[kTxnList[list]];
  r->pr.pool_ticket = t.poolTicket;
  hxk_Strlcpy(r->pr.anchor, anchor, sizeof r->pr.anchor);
  if (int err = pfioctl_buf(kif, DIOCADDRULE, &r->pr, sizeof r->pr, kKernel)) {
    printf("addrule ioctl failed: %d\n", err);
    return err;
  }
  return 0;
}

// The rule blocks of one ruleset from `p`, within `end`.  Returns the
// bytes they took, or 0 when one runs short (*bad).  A rule the engine
// refuses rolls the transaction back; the blocks are still walked.
uint32_t AddRules(pfi_kif* kif, const uint8_t* p, const uint8_t* end, const pf_tlv_ruleset_info& info,
                  const Txn& t, pf_tlv_rule_buf* r, bool* failed, bool* bad) {
  const uint8_t* start = p;
  for (int list = 0; list < PF_RULESET_MAX; ++list) {
    for (uint32_t n = 0; n < info.counts[list]; ++n) {
      uint32_t used = 0;
      bool skip = false;
      if (pf_ruleset_import_tlv_rule(p, end, r, &used, &skip)) {
        *bad = true;
        return 0;
      }
      p += used;
      if (*failed || kTxnList[list] == kNoList) continue;
      if (skip) {
        printf("skip rule : %u\n", r->pr.rule.rule_id);
        continue;
      }
      if (AddRule(kif, r, list, t, info.anchor)) {
        if (int err = TxnRollback(kif, info.anchor, t)) printf("failed to rollback: %d\n", err);
        *failed = true;
      }
    }
  }
  return uint32_t(p - start);
}

HXK_ReturnStatus ImportRuleset(pfi_kif* kif, const uint8_t* rec, uint32_t left, uint32_t* out) {
  *out = 0;
  pf_tlv_ruleset_hdr h;
  if (left < sizeof h) {
    printf("no space for header\n");
    return HXK_FAILURE;
  }
  memcpy(&h, rec, sizeof h);
  if (h.len > left || h.len < sizeof h) {
    printf("import claims to be bigger than buffer: %d, %d\n", int(h.len), int(left));
    return HXK_FAILURE;
  }
  const uint8_t* end = rec + h.len;
  pf_tlv_ruleset_info info;
  uint32_t used = 0;
  if (pf_ruleset_import_tlv_ruleset_info(rec, end, &info, &used)) return HXK_FAILURE;
  info.anchor[sizeof info.anchor - 1] = '\0';
  printf("doing ruleset: %s, scrub rules: %d, filter rules: %d\n", info.anchor, int(info.counts[PF_RULESET_SCRUB]),
         int(info.counts[PF_RULESET_FILTER]));
  Txn t{};
  if (int err = TxnBegin(kif, info.anchor, &t)) {
    printf("BeginTransaction failed: %d\n", err);
    return HXK_OK;
  }
  auto* r = static_cast<pf_tlv_rule_buf*>(malloc(sizeof(pf_tlv_rule_buf), M_TEMP, M_NOWAIT | M_ZERO));
  if (!r) {
    TxnRollback(kif, info.anchor, t);
    return HXK_FAILURE;
  }
  bool failed = false, bad = false;
  used += AddRules(kif, rec + used, end, info, t, r, &failed, &bad);
  free(r, M_TEMP);
  if (bad) {
    if (!failed) TxnRollback(kif, info.anchor, t);
    return HXK_FAILURE;
  }
  if (!failed) {
    if (int err = TxnCommit(kif, info.anchor, t)) printf("failed to commit: %d\n", err);
  }
  if (h.len > used) {
    printf("LUMO Import: skipping extra rulesets/rules\n");
    used = h.len;
  }
  *out = used;
  return HXK_OK;
}


// ---- fixed-record rulesets (versions 5, 6 and 500) ----------------------------------------

// Version 500 ruleset header (152 bytes): u32 rules of lists 0..4 | 20 u32
//   record length | 24 anchor path[128]; its rule records list by list.
// Versions 5 and 6 (144 bytes): u32 scrub rules | 4 u32 filter rules | 8
//   u32 record length | 12 anchor path.
constexpr uint32_t kHeadV500 = 152, kHeadV56 = 144, kV500Lists = 5;
constexpr uint32_t kV500LenAt = 20, kV500AnchorAt = 24, kV56LenAt = 8, kV56AnchorAt = 12;

struct FixedRuleset {
  uint32_t counts[kV500Lists];
  uint32_t len;
  char anchor[64];
};

bool ReadFixedHead(uint32_t version, const uint8_t* rec, FixedRuleset* h) {
  memset(h, 0, sizeof *h);
  if (version == 500) {
    memcpy(h->counts, rec, sizeof h->counts);
    memcpy(&h->len, rec + kV500LenAt, 4);
    memcpy(h->anchor, rec + kV500AnchorAt, sizeof h->anchor - 1);
  } else {
    memcpy(h->counts, rec, 2 * sizeof(uint32_t));
    memcpy(&h->len, rec + kV56LenAt, 4);
    memcpy(h->anchor, rec + kV56AnchorAt, sizeof h->anchor - 1);
  }
  return true;
}

// Versions 5 and 6 install the filter list only; version 500 the lists
// the transaction covers.
bool FixedListTaken(uint32_t version, int list) {
  if (version != 500) return list == PF_RULESET_FILTER;
  return kTxnList[list] != kNoList;
}

void AddFixedRules(pfi_kif* kif, uint32_t version, const uint8_t* p, const FixedRuleset& h, size_t rsize,
                   pfioc_rule* pr, const Txn& t) {
  int lists = version == 500 ? int(kV500Lists) : 2;
  for (int list = 0; list < lists; ++list) {
    for (uint32_t n = 0; n < h.counts[list]; ++n, p += rsize) {
      if (!FixedListTaken(version, list)) continue;
      memset(pr, 0, sizeof *pr);
      if (pf_rule_from_version(version, p, pr)) continue;
      pr->ticket = t.ticket[kTxnList[list]];
      pr->pool_ticket = t.poolTicket;
      hxk_Strlcpy(pr->anchor, h.anchor, sizeof pr->anchor);
      int err = version == 500 ? AddPool(kif, p + PF_RULE_V500_POOL, list, pr->rule.af, t, h.anchor) : 0;
      if (!err) {
        err = pfioctl_buf(kif, DIOCADDRULE, pr, sizeof *pr, kKernel);
        if (err) printf("addrule ioctl failed: %d\n", err);
      }
      if (err) {
        if (int rb = TxnRollback(kif, h.anchor, t)) printf("failed to rollback: %d\n", rb);
        return;
      }
    }
  }
  if (int err = TxnCommit(kif, h.anchor, t)) printf("failed to commit: %d\n", err);
}

HXK_ReturnStatus ImportFixedRuleset(pfi_kif* kif, uint32_t version, const uint8_t* rec, uint32_t left,
                                    uint32_t* out) {
  *out = 0;
  uint32_t head = version == 500 ? kHeadV500 : kHeadV56;
  size_t rsize = pf_rule_record_size(version);
  if (left < head) {
    printf("no space for header len %d need %d \n", int(left), int(head));
    return HXK_FAILURE;
  }
  FixedRuleset h;
  ReadFixedHead(version, rec, &h);
  if (h.len > left) {
    printf("import claims to be bigger than buffer: %d, %d\n", int(h.len), int(left));
    return HXK_FAILURE;
  }
  uint64_t total = 0;
  for (uint32_t c : h.counts) total += c;
  uint64_t need = head + total * rsize;
  if (need > h.len) {
    printf("import too small for %d total rules: %d\n", int(total > INT32_MAX ? INT32_MAX : total), int(h.len));
    return HXK_LIMIT_EXCEEDED;
  }
  auto* pr = static_cast<pfioc_rule*>(malloc(sizeof(pfioc_rule), M_TEMP, M_NOWAIT | M_ZERO));
  if (!pr) {
    printf("failed to allocate pfioc_rule memory\n");
    return HXK_FAILURE;
  }
  Txn t{};
  if (int err = TxnBegin(kif, h.anchor, &t)) {
    printf("BeginTransaction failed: %d\n", err);
    free(pr, M_TEMP);
    return HXK_OK;
  }
  AddFixedRules(kif, version, rec + head, h, rsize, pr, t);
  free(pr, M_TEMP);
  if (version == 500) {
    if (need < h.len) {
      printf("LUMO Import: skipping extra rulesets/rules, used(%d) != re->rule_size(%d)\n", int(need), int(h.len));
    }
    *out = h.len;
  } else {
    if (need != h.len) printf("need(%d) != re->rule_size (%d)\n", int(need), int(h.len));
    *out = uint32_t(need);
  }
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus pf_import_rules_fixed(pfi_kif* kif, const uint8_t* sec, uint32_t len) {
  pfioc_rulesets_export h;
  if (len < sizeof h) {
    printf("len (%d < sizeof *pre %ld)\n", int(len), long(sizeof h));
    return HXK_LIMIT_EXCEEDED;
  }
  memcpy(&h, sec, sizeof h);
  uint32_t version = kif->export_version;
  if (h.size != len) {
    printf("pre->size != len (%d != %d)\n", int(h.size), int(len));
    return HXK_LIMIT_EXCEEDED;
  }
  if (h.rule_size != pf_rule_record_size(version)) {
    printf("pre->rule_size != struct len (%d != %ld)\n", int(h.rule_size), long(pf_rule_record_size(version)));
    return HXK_LIMIT_EXCEEDED;
  }
  uint32_t off = sizeof h;
  for (uint32_t i = 0; i < h.count; ++i) {
    uint32_t used = 0;
    if (HXK_ReturnStatus st = ImportFixedRuleset(kif, version, sec + off, len - off, &used)) return st;
    // A ruleset that could not be begun reports nothing: the rest cannot
    // be framed.
    if (used == 0 || used > len - off) return HXK_LIMIT_EXCEEDED;
    off += used;
  }
  return HXK_OK;
}

HXK_ReturnStatus PFImportRulesTLV(pfi_kif* kif, const uint8_t* sec, uint32_t len) {
  pf_tlv_section_hdr h;
  if (len < sizeof h) return HXK_LIMIT_EXCEEDED;
  memcpy(&h, sec, sizeof h);
  if (h.len != len) {
    printf("ptr->total_len != len (%d != %d)\n", int(h.len), int(len));
    return HXK_LIMIT_EXCEEDED;
  }
  printf("%d rulesets, total size: %d\n", int(h.count), int(h.len));
  uint32_t off = sizeof h;
  for (uint32_t i = 0; i < h.count; ++i) {
    uint32_t used = 0;
    if (HXK_ReturnStatus st = ImportRuleset(kif, sec + off, len - off, &used)) {
      printf("failed to import single ruleset: %s\n", hxk_StatusToString(st));
      return st;
    }
    uint32_t rlen = 0;
    if (len - off >= 4) memcpy(&rlen, sec + off, 4);
    if (used != rlen || used > len - off) {
      printf("used: %d, rset->len: %d, len: %d\n", int(used), int(rlen), int(len - off));
      return HXK_LIMIT_EXCEEDED;
    }
    off += used;
  }
  return HXK_OK;
}

}  // namespace lumo
