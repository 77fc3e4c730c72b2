// The load balancer as the engine sees it: virtual servers found by
// address, port, family and protocol, and a server chosen from a pool.
// This is a small stand-in until the balancer itself is built: round
// robin over members, a session limit and the counters the engine raises.
//
// Concurrency: a context is read and changed under its own mutex; packet
// threads may call every function here at once.  Virtual servers and
// members live as long as their context.
#ifndef LUMO_PF_PF_LB_H_
#define LUMO_PF_PF_LB_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pfvar.h"

namespace lumo {

struct pflb_member {
  pf_addr addr;
  uint16_t port;  // network order
  uint64_t conns = 0;
};

struct pflb_vs {
  pf_addr addr;
  uint16_t port;  // network order
  uint8_t af;
  uint8_t proto;
  bool disabled = false;
  uint64_t session_limit = 0;  // 0: none
  std::vector<std::unique_ptr<pflb_member>> members;
  size_t next = 0;
  uint64_t conns = 0;
  uint64_t syn_expected = 0;  // TCP packets other than a bare SYN
  uint64_t no_session = 0;
  uint64_t rejects[PFRES_MAX] = {};  // error access lines by reason
};

struct pflb_context {
  std::mutex mu;
  std::vector<std::unique_ptr<pflb_vs>> vs;
};

struct pflb_global_t {
  uint64_t no_context_lookups;  // atomic
};
extern pflb_global_t lb_global;

pflb_vs* pflb_vs_lookup(pflb_context* ctx, const pf_addr* addr, uint16_t port, uint8_t af, uint8_t proto);
// Nonzero, with *member none, when the service is disabled or has no member.
int pflb_select_server(pflb_context* ctx, pflb_vs* vs, pf_addr* addr, uint16_t* port, pflb_member** member,
                       pfi_kif* kif, void* arg);
// 0 admitted (the state records the virtual server and member), 13 over
// the session limit.
int pflb_allow_l4flow(pf_state* s, pflb_context* ctx, pflb_vs* vs, pflb_member* member, void* persist);
void pflb_no_session(pflb_vs* vs);
void pflb_inc_counters(pf_state* s);
void pflb_dec_counters(pf_state* s);
void pflb_access_log_test(pflb_context* ctx, pflb_vs* vs, pflb_member* member, const pf_addr* caddr, uint16_t cport,
                          uint8_t af, uint16_t reason, int error);

}  // namespace lumo

#endif  // LUMO_PF_PF_LB_H_
