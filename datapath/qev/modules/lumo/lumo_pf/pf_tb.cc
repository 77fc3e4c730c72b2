// Time-based rules: a rule whose time profile (an attribute table of day,
// start, end and interval keys) says whether it is active now; the list of
// an instance's time-based rules with the activity last seen, re-evaluated
// by the purge so that a change of activity bumps the ruleset generation.
#include <cstring>

#include "pf_table.h"

namespace lumo {

// Decides whether rules bound to a time profile are in force at a given second, and remembers the
// last answer for them in nodes. A lookup breaks the time into calendar fields and tests the
// profile's keys: one holding entry satisfies a key, but each key that has entries must be
// satisfied. Inserting a rule records its first answer on the inactive list, a commit moves the
// nodes of the queue that went live to the active list, and evaluation rechecks only that active
// list. Nodes come from the zone declared here, which must exist before the first insert, and they
// point to their rules without owning them.
uma_zone_t pf_tb_rule_node_pl;

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Copies bytes because the values sit at offsets such as 10 and 26 of an entry, where a direct
// 64-bit load could be misaligned.
uint64_t U64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A null interface means no verbose output, so callers need no check of their own.
bool Lvl(const pfi_kif* kif, int component, int above) { return kif && pf_dbg(kif, component, above); }

}  // namespace

const char* intToDay(uint64_t day) { return day < 7 ? kDays[day] : "Every day"; }

// One table serves two number ranges: comparison operators (1, 2, 4) and key ids (12 to 15).
const char* pf_id_to_string(uint32_t id) {
  switch (id) {
    case 1:
      return "Equal";
    case 2:
      return "Equal or less";
    case 4:
      return "Equal or great";
    case 12:
      return "Days of the week";
    case 13:
      return "Start time";
    case 14:
      return "End time";
    case 15:
      return "Time intervall";
    default:
      return "Invalid id";
  }
}

// Civil date of a day count since the epoch (proleptic Gregorian).
void time_based_log_gettime(int64_t seconds, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                            uint32_t* minute, uint32_t* second) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  *hour = uint32_t(rem / 3600);
  *minute = uint32_t(rem % 3600 / 60);
  *second = uint32_t(rem % 60);
  // Shifts day zero to 1 March of year 0, so that a leap day falls at the end of the counted year.
  // Day 0 gives z 719468, era 4, year of era 369, day of year 306, month index 10 and day 1, hence
  // 1970-01-01 once January is carried into the next year.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = uint32_t(y + (m <= 2 ? 1 : 0));
  *month = uint32_t(m);
  *day = uint32_t(d);
}

// Returns 0 for Sunday to 6 for Saturday, matching kDays. January and February count with the
// previous year, so the leap day is added only after it has passed: 1970-01-01 sums to 2447, and
// modulo 7 that is 4, Thursday. A month out of range also yields 0.
int dayofweek(uint32_t year, uint32_t month, uint32_t day) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 1 || month > 12) return 0;
  uint32_t y = month < 3 ? year - 1 : year;
  return int((y + y / 4 - y / 100 + y / 400 + uint32_t(t[month - 1]) + day) % 7);
}

namespace {

struct Clock {
  uint32_t year, month, day, hour, minute, second;
  int weekday;
  uint64_t secs_of_day;
};

// No time zone offset is applied, so profile days and intervals are compared on the same clock as
// the seconds passed in.
Clock Apart(int64_t now) {
  Clock c;
  time_based_log_gettime(now, &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second);
  c.weekday = dayofweek(c.year, c.month, c.day);
  // The seconds of the current minute are not counted.
  c.secs_of_day = uint64_t(c.hour) * 3600 + uint64_t(c.minute) * 60;
  return c;
}

void PrintStamp(pfi_kif* kif, uint64_t stamp) {
  if (!stamp || !Lvl(kif, PF_DBG_GENERAL, 4)) return;
  Clock s = Apart(int64_t(stamp));
  printf("%s: Rule Time stamp %04u-%02u-%02uT%02u:%02u:%02u\n", "pf_time_based_match_key", s.year, s.month, s.day,
         s.hour, s.minute, s.second);
}

// -1: the rule counts as inactive (bad key or value); 0 no entry holds; 1 one does.
int MatchKey(pfi_kif* kif, pfa_key_node* key, int64_t now) {
  const char* fn = "pf_time_based_match_key";
  bool v = Lvl(kif, PF_DBG_GENERAL, 5);
  uint16_t id = key->kind.id;
  Clock c = Apart(now);
  if (v) {
    printf("%s\n", fn);
    printf("%s Evaluete key id %d (%s)\n", fn, int(id), pf_id_to_string(id));
    printf("%s: Key id %d (%s)\n", fn, int(id), pf_id_to_string(id));
    printf("%s: Today is %s %04u-%02u-%02uT%02u:%02u:%02u\n", fn, intToDay(uint64_t(c.weekday)), c.year, c.month,
           c.day, c.hour, c.minute, c.second);
  }
  // Checked before the entries because the switch below has no default; without it an unknown id
  // would just fall through to "no entry holds".
  if (id < PFA_KEY_TB_DOW || id > PFA_KEY_TB_INTRV) {
    printf("%s Invalid key id %d (%s)\n", fn, int(id), pf_id_to_string(id));
    return -1;
  }
  // Entries are alternatives: the first that holds ends the walk, and a key without entries gives
  // 0.
  for (pfr_kentry* ke = key->entries.min(); ke; ke = pfr_kv_entries::next(ke)) {
    const uint8_t* val = pfr_kentry_value(ke);
    if (!val) {
      printf("%s Rule kentry has null value for type %d (%s)\n", fn, int(id), pf_id_to_string(id));
      return -1;
    }
    switch (id) {
      case PFA_KEY_TB_DOW: {
        uint64_t d = U64(val + 10);
        if (v) {
          printf("%s: Operator %d (%s)\n", fn, 1, pf_id_to_string(1));
          printf("%s: Rule day is %s\n", fn, intToDay(d));
        }
        if (d == uint64_t(c.weekday)) return 1;
        break;
      }
      case PFA_KEY_TB_ST: {
        uint64_t stamp = U64(val + 10);
        if (v) printf("%s: Operator %d (%s)\n", fn, 4, pf_id_to_string(4));
        PrintStamp(kif, stamp);
        // Both stamp limits are inclusive. A start key and an end key in one profile therefore
        // form a closed window, since the caller needs both to hold.
        if (int64_t(stamp) <= now) return 1;
        break;
      }
      case PFA_KEY_TB_ET: {
        uint64_t stamp = U64(val + 10);
        if (v) printf("%s: Operator %d (%s)\n", fn, 2, pf_id_to_string(2));
        PrintStamp(kif, stamp);
        if (now <= int64_t(stamp)) return 1;
        break;
      }
      case PFA_KEY_TB_INTRV: {
        uint64_t from = U64(val + 10), to = U64(val + 18);
        uint32_t day = U32(val + 26);
        if (v) {
          printf("%s: Number of sec since start of the day %lu\n", fn, (unsigned long)c.secs_of_day);
          printf("%s: Interval <%lu - %lu> %s\n", fn, (unsigned long)from, (unsigned long)to,
                 day == 7 ? "Daily" : intToDay(day));
        }
        // Both ends are inclusive at minute grain: with an end of 61200 (17:00) the entry still
        // holds at 17:00:59. A range with from above to, such as 79200 to 21600, cannot hold, so a
        // span over midnight takes two entries.
        if (from <= c.secs_of_day && c.secs_of_day <= to && (day == 7 || day == uint32_t(c.weekday))) return 1;
        break;
      }
    }
  }
  return 0;
}

}  // namespace

// Returns 1 only if at least one key has entries and each such key matches; a missing or inactive
// profile table gives 0.
int pf_rule_time_based_lookup(pfi_kif* kif, const pf_rule* r, int64_t* now) {
  const char* fn = "pf_rule_time_based_lookup";
  bool v = Lvl(kif, PF_DBG_TBR, 5);
  if (v) {
    printf("%s\n", fn);
    printf("%s: Time based rule seq id nr %d (rule id %u) \n", fn, int(r->nr), r->rule_id);
  }
  pfr_ktable* kt = r->profile[2].tbl;
  if (!kt) {
    printf("%s: Time based rule but the profile is not present\n", fn);
    return 0;
  }
  pfr_ktable* active = pfr_active_table(kt);
  if (!active) {
    if (v) printf("%s: Time based profile table %s is inactive\n", fn, r->profile[2].name);
    return 0;
  }
  int keys = 0;
  bool ok = true;
  if (active->kv) {
    for (pfa_key_node* k = active->kv->min(); k && ok; k = pfa_kv_tree::next(k)) {
      // An empty key places no condition, but it isn't counted either, so a profile of only empty
      // keys leaves the rule inactive.
      if (!k->count) continue;
      ++keys;
      // Folds -1 and 0 together, and the loop stops at the first key that fails.
      ok = MatchKey(kif, k, *now) == 1;
    }
  }
  if (ok && keys > 0) return 1;
  if (v) printf("%s: Time based rule not active\n", fn);
  return 0;
}

// Returns 0 on success and 1 when no node could be allocated, in which case nothing is queued.
int pf_tb_insert_rule_list(pfi_kif* kif, pf_rule* r, pf_rulequeue* queue) {
  bool v = Lvl(kif, PF_DBG_TBR, 5);
  if (v) printf("%s:\n", "pf_tb_insert_rule_list");
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  int64_t now = tv.sec;
  auto* n = static_cast<pf_tb_rule_node*>(uma_zalloc(pf_tb_rule_node_pl, M_NOWAIT));
  if (!n) {
    printf("%s: Failed to allocate memory for rule %d\n", "pf_tb_insert_rule_list", int(r->rule_id));
    return 1;
  }
  memset(n, 0, sizeof *n);
  n->rule_id = r->rule_id;
  n->rs_num = r->rs_num;
  n->rule = r;
  n->queue = queue;
  // This answer is the baseline for the first evaluation after the commit, so a change in between
  // is still noticed.
  n->active = pf_rule_time_based_lookup(kif, r, &now);
  if (v) printf("%s: Rule id %d is %s\n", "pf_tb_insert_rule_list", int(r->rule_id), n->active ? "Active" : "Inactive");
  kif->tb_inactive.insert_tail(n);
  return 0;
}

// Stops at the first rule whose activity changed, so one call bumps the generation at most once.
// If two rules flip together, the second keeps its old state and is picked up by the next call.
void pf_eval_tb_rules(pfi_kif* kif, int64_t now) {
  bool v = Lvl(kif, PF_DBG_TBR, 5);
  if (v) printf("%s: \n", "pf_eval_tb_rules");
  for (pf_tb_rule_node* n = kif->tb_active.first; n; n = pf_tb_rule_list::next(n)) {
    int active = pf_rule_time_based_lookup(kif, n->rule, &now);
    if (v) {
      printf("%s: Rule %d is %s and lookup returned %s\n", "pf_eval_tb_rules", int(n->rule_id),
             n->active ? "Active" : "Inactive", active ? "Active" : "Inactive");
    }
    if (active == n->active) continue;
    if (v) {
      printf("%s: Rule %d changed from %s to %s\n", "pf_eval_tb_rules", int(n->rule_id),
             n->active ? "Active" : "Inactive", active ? "Active" : "Inactive");
    }
    pfi_kif_inc_ruleset_gen(kif);
    n->active = active;
    return;
  }
}

// The node must be on the list passed in; its rule is left alone.
void pf_rm_tbrule(pfi_kif* kif, pf_tb_rule_list* list, pf_tb_rule_node* n) {
  list->remove(n);
  uma_zfree(pf_tb_rule_node_pl, n);
}

void pf_tb_forget_queue(pfi_kif* kif, pf_tb_rule_list* list, const pf_rulequeue* queue) {
  for (pf_tb_rule_node* n = list->first; n;) {
    // Fetched first because the node may be freed in this pass.
    pf_tb_rule_node* next = pf_tb_rule_list::next(n);
    if (n->queue == queue) pf_rm_tbrule(kif, list, n);
    n = next;
  }
}

// Call with the queues in their new roles. Nodes are matched by the queue address stored at
// insert, so those added while now_active was still being filled are the ones promoted, in their
// original order.
void pf_tb_commit_queue(pfi_kif* kif, const pf_rulequeue* now_active, const pf_rulequeue* now_inactive) {
  // The replaced rules are about to be freed.
  pf_tb_forget_queue(kif, &kif->tb_active, now_inactive);
  for (pf_tb_rule_node* n = kif->tb_inactive.first; n;) {
    // Read before the move, since appending to the active list relinks the node and the walk would
    // continue there.
    pf_tb_rule_node* next = pf_tb_rule_list::next(n);
    if (n->queue == now_active) {
      kif->tb_inactive.remove(n);
      kif->tb_active.insert_tail(n);
    }
    n = next;
  }
}

// Each pass frees the current head, so the loops end once both lists are empty.
void pf_delete_tbrule_list(pfi_kif* kif) {
  while (pf_tb_rule_node* n = kif->tb_inactive.first) pf_rm_tbrule(kif, &kif->tb_inactive, n);
  while (pf_tb_rule_node* n = kif->tb_active.first) pf_rm_tbrule(kif, &kif->tb_active, n);
}

}  // namespace lumo
