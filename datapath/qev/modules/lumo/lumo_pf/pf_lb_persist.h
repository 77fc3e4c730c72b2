// The persistence entries of an interface, shared by the selection's
// persistence part (pf_lb_persist.cc) and the table's export and import
// (pf_lb_persist_export.cc).  An entry sits in the map from its creation;
// while flows hold it its expiry is 0, afterwards it also waits in the
// expiry tree.
#ifndef LUMO_PF_PF_LB_PERSIST_H_
#define LUMO_PF_PF_LB_PERSIST_H_

#include "pf_lb.h"

namespace lumo {

struct pflb_sip_entry {
  l4lb_uuid vs_uuid;
  l4lb_uuid pool_uuid;
  pf_addr pm_addr;
  uint16_t pm_port;
  uint8_t pm_af;
  uint8_t flags;
  uint32_t ref_cnt;
  l4lb_uuid vs_uuid_copy;
  pf_addr vs_addr;
  uint16_t vs_port;
  uint8_t vs_af;
  uint8_t vs_proto;
  TreeLink<pflb_sip_entry> tree;
  uint64_t expiry;  // timer cycles; 0 while not waiting
  hmap_node node;
};

inline int pflb_sip_persist_compare(const pflb_sip_entry* a, const pflb_sip_entry* b) {
  return a->expiry < b->expiry ? -1 : a->expiry > b->expiry ? 1 : 0;
}
using lb_sip_persist_tree = Tree<pflb_sip_entry, &pflb_sip_entry::tree, pflb_sip_persist_compare>;

struct pflb_sip_table {
  hmap map;
  lb_sip_persist_tree tree;
};

constexpr uint8_t kInMap = 1;

}  // namespace lumo

#endif  // LUMO_PF_PF_LB_PERSIST_H_
