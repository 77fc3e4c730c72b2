// Filter glue between platform packets and the engine: one glue record per
// filter, the packet entry PFFilterPacket, the engine-to-host callbacks and
// the purge of every filter's states.
#pragma once

#include <cstdint>

#include "hxk/pkt.h"
#include "ozn_zero_record.h"
#include "pfvar.h"

namespace lumo {

struct PelixClassifierSlots;
struct LumoPktfilFilter;

enum : uint32_t {
  PF_DISP_PASS = 1,
  PF_DISP_DROP = 2,
  PF_DISP_REJECT = 3,
  PF_DISP_PUNT = 5,
  PF_DISP_REDIRECT = 6,
  PF_DISP_COPY = 10,
  PF_DISP_PBR = 13,
};

// The per-packet result record of the filter layer (the fields the glue
// fills; the rest belongs to the layer).
struct lumo_pkt_result {
  uint32_t rule_id;
  uint32_t disposition;
  uint8_t send_rst;
  uint8_t ack_on_syn;
  uint32_t rst_seq[4];
  uint32_t challenge_seq;
  uint32_t challenge_ack;
  uint16_t challenge_win;
  uint8_t svc_path[40];
  pf_flow_action_params::pf_syncache_reply syncache;  // reply_flags 0: nothing to send
};

// The caller's metadata record of one packet.
struct lumo_flow_record {
  uint8_t flags;
  uint8_t no_state;  // input: the packet must create no state
  uint32_t rule_id;
  uint16_t reason;
  uint8_t encryption_mode;  // 1 ENCRYPT, 2 CLEAR, else 0
  uint64_t policy_id[2];
  uint8_t mac[2][6];
  // With a lookup: non-zero when the connection was found the other way.
  uint32_t mac_word;
  // The service target a punt or copy names; id 0: none named.
  uint8_t svc_flag_a;
  uint8_t svc_flag_b;
  uint64_t svc_id;
  uint32_t svc_word1;
  uint64_t svc_word2;
  uint64_t svc_word3;
  uint32_t svc_word4;
  uint64_t svc_match[2];
};

struct pf_filter_glue {
  char name[16];
  int ref;
  ifnet ifp;
  uint8_t kind;  // 1 firewall filter, 2 service insertion
  uint16_t hash;
  ListLink<pf_filter_glue> link;
  // Held by a purge that works on the filter outside the task lock; the
  // filter is freed only once none holds it.
  uint32_t purge_pins;
  // Reports handed to the flow-record layer.
  uint64_t drops_reported;
  uint64_t l2_reported;
  uint64_t states_ended;
  // The host's filter this glue serves, set by its solution; may be null.
  void* host;
  // That filter's vif id (empty once its port is gone); null without a host.
  const char* host_vif;
  // A service-insertion filter's classifier port, instance and flow-id
  // counter; freed with the glue.
  PelixClassifierSlots* pelix;
};

inline pfi_kif* PFKif(pf_filter_glue* g) { return g ? g->ifp.if_pf_kif : nullptr; }

// Registers a filter: an engine instance named by a module-wide sequence
// number.  vif_id gives the log tag; vm_uuid may be null.  0 or 0xbad0014.
HXK_ReturnStatus PFRegisterFilter(pf_filter_glue** out, const char* vif_id, const uint8_t* vm_uuid, uint8_t kind);
HXK_ReturnStatus PFUnregisterFilter(pf_filter_glue* glue);
// Frees what a service-insertion filter's classifier slots still hold, and
// the slots (the classifier's side, run by PFUnregisterFilter).
void LumoPelixSlotsRelease(PelixClassifierSlots* slots);
// A service-insertion filter: its classifier slots and connection
// callbacks, and its registration with the classifier (again on every
// reconfiguration; a failure is logged). Unregistration frees the glue.
HXK_ReturnStatus PFRegisterPelixFilter(pf_filter_glue* glue, LumoPktfilFilter* filter);
HXK_ReturnStatus PFUnregisterPelixFilter(pf_filter_glue* glue);
// The first packet of the list is tested and put back on the list (maybe
// as a writable copy) with its disposition in `result`, for the caller to
// act on; a packet that cannot be parsed or wrapped is released.  0,
// 0xbad0001 or the failing status.
HXK_ReturnStatus PFFilterPacket(pf_filter_glue* glue, hxk_PktList* list, int dir, int from_slow_path,
                                lumo_pkt_result* result, int lookup_only, lumo_flow_record* flow);
// Starts the loads the state lookups of a burst's IPv4 TCP and UDP packets
// will wait on, before the burst is tested one packet at a time.
void PFPrefetchStates(pf_filter_glue* glue, hxk_PktList* list, int dir);
// Filter names count from 0 again for each module load.
void LumoGlueReset();
// The engine's runs over every filter: states expire here.
void LumoPurgeAllFilters();

// Frame parsing and memory helpers of the host integration.
bool LUMOParseEthHdrs(hxk_Pkt* pkt, uint32_t* l2_len, uint16_t* ethertype);
void* LUMOmemset(void* p, int v, size_t n);
void* LUMOmemcpy(void* to, const void* from, size_t n);
int LUMOmemcmp(const void* a, const void* b, size_t n);

// Where the reports below go on from a filter whose host is set: the host
// layer's flow records.  Set once the layer is up, cleared before it goes.
struct LumoFlowReportOps {
  void (*l3Drop)(void* host, pf_pdesc* pd, void* connection, uint32_t attrLen, uint16_t ethertype, uint32_t ruleId,
                 int dir);
  void (*l2)(void* host, const uint8_t* frame, uint16_t ethertype, uint32_t length, uint8_t action, uint32_t ruleId,
             int dir);
  void (*stateEnd)(void* host, pfi_kif* kif, pf_state* s, uint32_t attrLen);
};
void LumoSetFlowReportOps(const LumoFlowReportOps* ops);

// The callbacks the engine reports through; each returns 1.
int LumoDropPktCallback(void* ctx, int suppress, pf_pdesc* pd, size_t pd_size, void* connection, uint32_t attr_len,
                        uint16_t ethertype, uint32_t rule_id, int dir);
int LumoL2PktCallback(void* ctx, int suppress, const uint8_t* dst_mac, uint16_t ethertype, uint32_t length,
                      uint8_t action, uint32_t rule_id, int dir);
int LumoDestroyStateCallback(void* ctx, int skip, pf_state* s, uint32_t state_len, uint32_t attr_len);
// Tells the interface's host filter whether its root filter list holds
// rules (a filter without any lets its packets by unchecked); returns
// `configured`.
int LumoSetRuleConfigured(pfi_kif* kif, int configured);

}  // namespace lumo
