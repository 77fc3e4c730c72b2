// Rulesets and anchors: the action-to-kind map, anchor lookup and
// creation by path, removal of empty anchors, and the anchor calls of rules.
// Everything here runs on the configuration path with the instance's rules
// lock held exclusively.
#include <cerrno>
#include <cstring>

#include "pfvar.h"

namespace lumo {

// Maps rule actions to ruleset kinds and keeps each instance's anchors in two linked forms: one
// tree per instance keyed by full path, and a children tree per parent. Lookups start from the
// path tree; a miss can create the lacking components from the nearest existing ancestor
// downwards. A rule that calls an anchor holds a count on it, and dropping the last count prunes
// the anchor and any ancestors left empty. Text calls are resolved to an anchor pointer on setup
// and rebuilt from it on copyout.
pf_anchor pf_main_anchor;

// Looks the kind up by position: action 4 gives PF_RULESET_NAT, while 10, 15 and anything from 23
// up give PF_RULESET_MAX, so callers must test for that value before using it as an index.
int pf_get_ruleset_number(uint8_t action) {
  static const int8_t kKind[23] = {
      PF_RULESET_FILTER, PF_RULESET_FILTER, PF_RULESET_SCRUB,  PF_RULESET_SCRUB,  PF_RULESET_NAT,
      PF_RULESET_NAT,    PF_RULESET_BINAT,  PF_RULESET_BINAT,  PF_RULESET_RDR,    PF_RULESET_RDR,
      PF_RULESET_MAX,    PF_RULESET_FILTER, PF_RULESET_FILTER, PF_RULESET_FILTER, PF_RULESET_FILTER,
      PF_RULESET_MAX,    PF_RULESET_FILTER, PF_RULESET_FILTER, PF_RULESET_FILTER, PF_RULESET_RDR,
      PF_RULESET_IDP,    PF_RULESET_IDP,    PF_RULESET_PRE_FILTER};
  return action < 23 ? int(kKind[action]) : int(PF_RULESET_MAX);
}

// The queue pointers refer to queues inside the same ruleset, so an initialised ruleset must not
// be moved or copied bytewise. The memset also clears the anchor back pointer, which therefore has
// to be set afterwards.
void pf_init_ruleset(pf_ruleset* rs) {
  memset(rs, 0, sizeof *rs);
  for (auto& k : rs->rules) {
    k.queues[0].init();
    k.queues[1].init();
    k.active.ptr = &k.queues[0];
    k.inactive.ptr = &k.queues[1];
    k.active_wc.init();
    k.inactive_wc.init();
  }
}

// Bytes compare as signed, so those from 0x80 up sort before ASCII. A parent path sorts before its
// children: "a" against "a/b" meets 0 against '/' and gives -1.
int pf_anchor_compare(const pf_anchor* a, const pf_anchor* b) {
  for (size_t i = 0; i < sizeof a->path; ++i) {
    signed char x = static_cast<signed char>(a->path[i]);
    signed char y = static_cast<signed char>(b->path[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}

// The search key is one scratch anchor per instance, so two lookups on the same instance must not
// overlap.
pf_anchor* pf_find_anchor(pfi_kif* kif, const char* path) {
  pf_anchor* key = kif->anchor_key;
  memset(key->path, 0, sizeof key->path);
  hxk_Strlcpy(key->path, path, sizeof key->path);
  return kif->anchors.find(key);
}

pf_ruleset* pf_find_ruleset(pfi_kif* kif, const char* path) {
  while (*path == '/') ++path;
  // "", "/" and "//" all name the main ruleset.
  if (!*path) return &kif->main_ruleset;
  pf_anchor* a = pf_find_anchor(kif, path);
  return a ? &a->ruleset : nullptr;
}

pf_ruleset* pf_find_or_create_ruleset(pfi_kif* kif, const char* path) {
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s:\n", "pf_find_or_create_ruleset");
  while (*path == '/') ++path;
  if (!*path) {
    if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: Return main rulset\n", "pf_find_or_create_ruleset");
    return &kif->main_ruleset;
  }
  if (pf_ruleset* rs = pf_find_ruleset(kif, path)) return rs;

  // Cuts components off the end until an ancestor exists. For "a/b/c" with only "a" present, "a/b"
  // misses, "a" hits, and rest becomes "b/c".
  char p[64];
  hxk_Strlcpy(p, path, sizeof p);
  pf_anchor* parent = nullptr;
  const char* rest = path;
  for (;;) {
    char* cut = hxk_Strrchr(p, '/');
    if (!cut) break;
    *cut = '\0';
    if (pf_ruleset* rs = pf_find_ruleset(kif, p)) {
      parent = rs->anchor;
      rest = path + (cut - p) + 1;
      break;
    }
  }
  // Reached for "a/" when "a" exists: no component is left to create.
  if (!*rest) return nullptr;

  char comp[64];
  while (*rest) {
    const char* slash = hxk_Strchr(rest, '/');
    size_t len = slash ? size_t(slash - rest) : strlen(rest);
    if (len == 0 || len > 63) return nullptr;
    // Parent path, '/', component and NUL must fit 64 bytes: 40 + 22 passes, 40 + 23 is refused.
    if (parent && strlen(parent->path) + len >= 63) return nullptr;
    memcpy(comp, rest, len);
    comp[len] = '\0';
    auto* a = static_cast<pf_anchor*>(malloc(sizeof(pf_anchor), M_TEMP, M_NOWAIT | M_ZERO));
    if (!a) return nullptr;
    hxk_Strlcpy(a->name, comp, sizeof a->name);
    if (parent) {
      hxk_Strlcpy(a->path, parent->path, sizeof a->path);
      size_t pl = strlen(a->path);
      a->path[pl] = '/';
      hxk_Strlcpy(a->path + pl + 1, comp, sizeof a->path - pl - 1);
    } else {
      hxk_Strlcpy(a->path, comp, sizeof a->path);
    }
    // The path must be complete before this insert, because it is the key. An insert that collides
    // returns the node already there.
    if (pf_anchor* dup = kif->anchors.insert(a)) {
      printf("pf_find_or_create_ruleset: RB_INSERT1 '%s' '%s' collides with '%s' '%s'\n", a->path, a->name,
             dup->path, dup->name);
      free(a, M_TEMP);
      return nullptr;
    }
    a->children.init();
    if (parent) {
      a->parent = parent;
      if (pf_anchor* dup = parent->children.insert(a)) {
        printf("pf_find_or_create_ruleset: RB_INSERT2 '%s' '%s' collides with '%s' '%s'\n", a->path, a->name,
               dup->path, dup->name);
        // Undoes the first insert, so the path tree does not keep a freed node.
        kif->anchors.remove(a);
        free(a, M_TEMP);
        return nullptr;
      }
    }
    pf_init_ruleset(&a->ruleset);
    a->ruleset.anchor = a;
    parent = a;
    rest = slash ? slash + 1 : rest + len;
  }
  // parent is set here, since a non-empty rest makes the loop run at least once.
  return &parent->ruleset;
}

namespace {

bool Busy(const pf_anchor* a) {
  return !a->children.empty() || a->refcnt > 0 || a->ruleset.tables > 0 || a->ruleset.topen;
}

bool Empty(const pf_ruleset* rs) {
  for (const auto& k : rs->rules) {
    if (!k.active.ptr->empty() || !k.inactive.ptr->empty() || k.inactive.open) return false;
  }
  return true;
}

}  // namespace

// The rules of a list by number, made again whenever the list becomes
// active or is edited: reading a list back one number at a time is then
// linear.  Without memory, or with numbers that do not run 0, 1, ... (which
// no list should have), the array stays absent and readers walk the list.
void pf_index_rules(pf_ruleset_view* view) {
  free(view->ptr_array, M_TEMP);
  view->ptr_array = nullptr;
  if (!view->rcount) return;
  auto* array = static_cast<pf_rule**>(malloc(size_t(view->rcount) * sizeof(pf_rule*), M_TEMP, M_NOWAIT));
  if (!array) return;
  uint32_t nr = 0;
  pf_rule* r = view->ptr->first;
  // With rcount 3 and numbers 0, 1, 3 this stops at the third rule with r still set, and the check
  // below drops the array.
  for (; r && nr < view->rcount && r->nr == nr; r = pf_rulequeue::next(r)) array[nr++] = r;
  if (r || nr != view->rcount) {
    free(array, M_TEMP);
    return;
  }
  view->ptr_array = array;
}

pf_rule* pf_rule_by_nr(const pf_ruleset_view* view, uint32_t nr) {
  if (view->ptr_array) return nr < view->rcount ? view->ptr_array[nr] : nullptr;
  for (pf_rule* r = view->ptr->first; r; r = pf_rulequeue::next(r)) {
    if (r->nr == nr) return r;
  }
  return nullptr;
}

// Frees the anchor that contains rs, so the caller must not touch rs afterwards. It then climbs
// while each parent is neither busy nor holding rules.
void pf_remove_if_empty_ruleset(pfi_kif* kif, pf_ruleset* rs) {
  if (!rs || rs == &kif->main_ruleset || !rs->anchor) return;
  pf_anchor* a = rs->anchor;
  if (Busy(a)) return;
  while (a && Empty(&a->ruleset)) {
    kif->anchors.remove(a);
    pf_anchor* parent = a->parent;
    if (parent) parent->children.remove(a);
    free(a, M_TEMP);
    // The parent can only be judged after the child has left its children tree, as any child makes
    // it busy.
    if (!parent || Busy(parent)) return;
    a = parent;
  }
}

// anchor_relative is 0 for an absolute call, else 1 plus the number of "../" steps. From "a/b",
// "../c" resolves to "a/c" with a value of 2.
int pf_anchor_setup(pfi_kif* kif, pf_rule* r, const pf_ruleset* rs, const char* call) {
  r->anchor = nullptr;
  r->anchor_relative = 0;
  r->anchor_wildcard = 0;
  if (!call || !*call) return 0;
  auto* path = static_cast<char*>(malloc(64, M_TEMP, M_NOWAIT | M_ZERO));
  if (!path) {
    printf("%s: Memory allocation failed\n", "pf_anchor_setup");
    return ENOMEM;
  }
  if (call[0] == '/') {
    hxk_Strlcpy(path, call + 1, 64);
  } else {
    r->anchor_relative = 1;
    if (rs->anchor) hxk_Strlcpy(path, rs->anchor->path, 64);
    while (strncmp(call, "../", 3) == 0) {
      if (!path[0]) {
        printf("pf_anchor_setup: .. beyond root\n");
        free(path, M_TEMP);
        return 1;
      }
      char* slash = hxk_Strrchr(path, '/');
      if (slash) {
        *slash = '\0';
      } else {
        path[0] = '\0';
      }
      r->anchor_relative++;
      call += 3;
    }
    size_t len = strlen(path);
    if (len && len < 63) {
      path[len++] = '/';
      path[len] = '\0';
    }
    if (len < 63) hxk_Strlcpy(path + len, call, 64 - len);
  }
  size_t len = strlen(path);
  if (hxk_Strchr(path, '/') && len >= 2 && strcmp(path + len - 2, "/*") == 0) {
    r->anchor_wildcard = 1;
    path[len - 2] = '\0';
  }
  pf_ruleset* target = pf_find_or_create_ruleset(kif, path);
  free(path, M_TEMP);
  if (!target || !target->anchor) {
    printf("pf_anchor_setup: ruleset\n");
    return 1;
  }
  r->anchor = target->anchor;
  // This count makes the anchor busy, which keeps it from being pruned until pf_anchor_remove.
  r->anchor->refcnt++;
  return 0;
}

void pf_anchor_remove(pfi_kif* kif, pf_rule* r) {
  if (!r->anchor) return;
  if (r->anchor->refcnt <= 0) {
    printf("pf_anchor_remove: broken refcount\n");
    r->anchor = nullptr;
    return;
  }
  // The anchor may be freed here, so r->anchor is only overwritten afterwards.
  if (--r->anchor->refcnt == 0) pf_remove_if_empty_ruleset(kif, &r->anchor->ruleset);
  r->anchor = nullptr;
}

// Reverses pf_anchor_setup; out must hold 64 bytes. From "a/b", value 2 and anchor "a/c", one step
// up leaves "a" and the text becomes "../c".
int pf_anchor_copyout(const pf_ruleset* rs, const pf_rule* r, char* out) {
  out[0] = '\0';
  if (!r->anchor) return 0;
  char text[128] = "";
  if (!r->anchor_relative) {
    snprintf(text, sizeof text, "/%s", r->anchor->path);
  } else {
    auto* buf = static_cast<char*>(malloc(64, M_TEMP, M_NOWAIT | M_ZERO));
    if (!buf) return ENOMEM;
    if (rs->anchor) hxk_Strlcpy(buf, rs->anchor->path, 64);
    for (int i = 1; i < r->anchor_relative; ++i) {
      char* slash = hxk_Strrchr(buf, '/');
      if (slash) {
        *slash = '\0';
      } else {
        buf[0] = '\0';
      }
      strncat(text, "../", sizeof text - strlen(text) - 1);
    }
    size_t blen = strlen(buf);
    if (blen && strncmp(buf, r->anchor->path, blen) != 0) {
      printf("pf_anchor_copyout: '%s' '%s'\n", buf, r->anchor->path);
      free(buf, M_TEMP);
      return 1;
    }
    if (strlen(r->anchor->path) > blen) {
      const char* rest = r->anchor->path + blen + (blen ? 1 : 0);
      strncat(text, rest, sizeof text - strlen(text) - 1);
    }
    free(buf, M_TEMP);
  }
  if (r->anchor_wildcard) strncat(text, text[0] ? "/*" : "*", sizeof text - strlen(text) - 1);
  hxk_Strlcpy(out, text, 64);
  return 0;
}

// The successor is read after fn returns, so fn must not free the anchor it is given. The main
// ruleset is not visited.
void pf_anchor_foreach(pfi_kif* kif, void (*fn)(pfi_kif*, pf_ruleset*, void*), void* arg) {
  for (pf_anchor* a = kif->anchors.min(); a; a = pf_anchor_global::next(a)) fn(kif, &a->ruleset, arg);
}

}  // namespace lumo
