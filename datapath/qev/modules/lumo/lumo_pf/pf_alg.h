// Application gateways: the decoders that read a control connection's
// payload and announce the secondary connections it negotiates as expected
// ports of the interface, so that the engine admits them.
//
//   pf_alg.cc          decoder registry, bindings (which port is served by
//                      which decoder) and their read-out
//   pf_alg_port.cc     expected ports: add, lookup, release, purge, read-out
//   pf_alg_session.cc  per-connection gateway state, packet dispatch, stream
//                      reassembly and the engine's hooks
//   pf_alg_ftp.cc, pf_alg_tftp.cc, pf_alg_sunrpc.cc, pf_alg_dcerpc.cc,
//   pf_alg_oracle.cc
//                      the decoders
//   pf_ioctl_alg.cc    the gateway commands
#pragma once

#include <cstddef>
#include <cstdint>

#include "pf_tree.h"
#include "pfvar.h"

namespace lumo {

enum : uint32_t { PF_ALG_FTP = 1, PF_ALG_ORACLE = 2, PF_ALG_SUNRPC = 3, PF_ALG_DCERPC = 4, PF_ALG_TFTP = 5 };
enum : uint8_t { PF_ALG_PROTO_UDP = 1, PF_ALG_PROTO_TCP = 2 };
// Debug components of the gateways.
enum { PF_DBG_RPC = 8, PF_DBG_FTP = 9, PF_DBG_ORACLE = 10, PF_DBG_TFTP = 11, PF_DBG_ALG = 15 };

// The sides of a session, as the packet descriptor's side index gives them.
enum { PF_ALG_SIDE_RESPONSE = 0, PF_ALG_SIDE_REQUEST = 1 };
enum : uint8_t { PF_ALG_IGNORE_REQUEST = 1, PF_ALG_IGNORE_RESPONSE = 2 };

constexpr uint32_t PF_ALG_STACK_COPY = 500;     // payloads up to this stay on the stack
constexpr uint32_t PF_ALG_DESEG_MAX = 5376;     // largest record reassembled
constexpr uint32_t PF_ALG_DESEG_BUFFERS = 500;  // reassembly buffers of the module
constexpr uint32_t PF_ALG_SHORT_LIFE = 300;     // FTP and TFTP expected ports, seconds
constexpr uint32_t PF_ALG_LONG_LIFE = 3600;     // the others

struct pf_alg_state;

struct pf_alg_decoder {
  pf_alg_decoder* next;
  uint32_t alg;
  uint32_t proto_mask;
  uint64_t state_size;
  int (*new_session)(pfi_kif* kif, pf_alg_state* as);
  void (*end_session)(pfi_kif* kif, pf_alg_state* as);
  int (*handle_packet)(pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state* s, uint8_t* payload, uint32_t len);
  uint32_t (*handle_data)(pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state* s, uint8_t* data, uint32_t len);
};

// A served port: which decoder reads control connections to it.
struct pf_alg_binding {
  pf_addr addr;  // all zero: any server
  uint16_t dport;  // network order
  uint8_t af;
  uint8_t dir;
  uint8_t proto_mask;
  TreeLink<pf_alg_binding> link;
  uint32_t alg;
  const pf_alg_decoder* decoder;
};

// A secondary connection a decoder announced.
struct pf_alg_port {
  pf_addr addr;
  uint16_t dport;  // network order
  uint8_t af;
  uint8_t ipproto;
  uint8_t dir;
  TreeLink<pf_alg_port> link;
  uint32_t refcount;  // atomic; the table holds one while active
  uint32_t last_use;  // engine seconds; atomic (new connections refresh it)
  uint16_t ctrl_port;  // network order
  uint8_t single_use;
  uint8_t active;
  uint32_t alg;
  uint64_t ctrl_flowid;
};

// The key of an expected port, as decoders and the engine give it.
struct pf_alg_port_key {
  const pf_addr* addr;
  uint16_t dport;  // network order
  uint8_t af;
  uint8_t ipproto;
  uint8_t dir;
};

struct pf_alg_deseg {
  uint32_t required;
  uint32_t have;
  uint8_t data[PF_ALG_DESEG_MAX];
};

// At the start of a reassembling decoder's state.
struct pf_alg_reass {
  uint32_t next_seq[2];
  pf_alg_deseg* pending[2];
};

struct pf_alg_state {
  const pf_alg_decoder* decoder;
  uint8_t flags;
  alignas(8) uint8_t data[];  // the decoder's state
};

int pf_alg_compare(const pf_alg_binding* a, const pf_alg_binding* b);
int pf_alg_port_compare(const pf_alg_port* a, const pf_alg_port* b);
int pf_alg_compare_addr_v4(const pf_addr* a, const pf_addr* b);
int pf_alg_compare_addr_v6(const pf_addr* a, const pf_addr* b);

using pf_alg_tree = Tree<pf_alg_binding, &pf_alg_binding::link, pf_alg_compare>;
using pf_alg_port_tree = Tree<pf_alg_port, &pf_alg_port::link, pf_alg_port_compare>;

// The interface's two tables, made with the first entry; guarded by the
// interface's gateway lock.
struct pf_alg_kif {
  pf_alg_tree algs;
  pf_alg_port_tree ports;
  uint32_t nports;  // atomic: new connections skip the lock while it is 0
};

extern const pf_alg_decoder pf_ftp_decoder, pf_oracle_decoder, pf_sunrpc_decoder, pf_dcerpc_decoder, pf_tftp_decoder;

// ---- registry and bindings (pf_alg.cc) ---------------------------------------
void pf_init_algs();
const pf_alg_decoder* pf_find_alg_decoder(pfi_kif* kif, uint32_t alg, uint32_t proto_mask);
int pf_alg_setup(pfi_kif* kif, void** field, uint8_t ipproto);
void pf_alg_export(void** field);
uint8_t pf_alg_proto_mask(uint32_t alg);
pf_alg_binding* pf_add_alg(pfi_kif* kif, pf_alg_binding* req);
// Copies the binding found into out (the tree's record may go once the
// lock is dropped); false when none.
bool pf_find_alg(pfi_kif* kif, const pf_alg_binding* key, pf_alg_binding* out);
int pf_del_alg(pfi_kif* kif, const pf_alg_binding* key);
void pf_purge_algs(pfi_kif* kif);
void pf_get_algs(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total);
void pf_get_algs_v1(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total);
// The default bindings of a firewall filter: the five gateways on their
// well-known ports, both families and directions.
void pf_alg_add_defaults(pfi_kif* kif);
// The tables themselves, made on first use; null when memory is short.
pf_alg_kif* pf_alg_tables(pfi_kif* kif, bool make);
void pf_alg_free_tables(pfi_kif* kif);

// ---- expected ports (pf_alg_port.cc) -----------------------------------------
int pf_alg_port_add(pfi_kif* kif, const pf_addr* addr, uint16_t dport, uint8_t af, uint8_t ipproto, uint8_t dir,
                    uint16_t ctrl_port, uint8_t single_use, uint32_t age, uint32_t alg, uint64_t ctrl_flowid);
pf_alg_port* pf_alg_port_lookup(pfi_kif* kif, const pf_addr* addr, uint16_t dport, uint8_t af, uint8_t ipproto,
                                uint8_t dir);
void pf_alg_port_release(pf_alg_port* p);
void pf_alg_port_session_release(pfi_kif* kif, pf_alg_port* p);
uint32_t pf_alg_port_expiry(const pf_alg_port* p);
void pf_purge_expired_alg_ports(pfi_kif* kif, int force);
void pf_get_alg_ports(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total);
void pf_get_alg_ports_v1(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total);
uint32_t pf_alg_port_count(pfi_kif* kif);

// ---- sessions (pf_alg_session.cc) --------------------------------------------
pf_alg_state* pf_alg_state_create(pfi_kif* kif, const pf_alg_decoder* d);
void pf_alg_state_free(pfi_kif* kif, pf_alg_state* as);
void pf_alg_ignore_session(pfi_kif* kif, pf_alg_state* as);
int pf_alg_handle_packet(pfi_kif* kif, mbuf* m, int off, pf_pdesc* pd, pf_state* s);
int pf_alg_desegment_packet(pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state* s, pf_alg_reass* r, uint8_t* payload,
                            uint32_t len);
pf_alg_deseg* pf_alg_alloc_desegment(uint32_t required);
uint32_t pf_alg_seg_add_data(pfi_kif* kif, pf_alg_deseg* b, const uint8_t* data, uint32_t len);
void pf_alg_desegment_end(pf_alg_reass* r);

// The engine's hooks: before the rule test of a new TCP or UDP connection
// (the control port of an expected port it matches goes into pd->ctrl); once
// the connection's state is inserted (its gateway state and expected port;
// 1 drops the first packet); for each later packet with payload; when the
// state is freed.
void pf_alg_rule_lookup(pfi_kif* kif, pf_pdesc* pd, uint16_t dport, int dir);
int pf_alg_state_attach(pfi_kif* kif, pf_state* s, const pf_rule* r, mbuf* m, int off, pf_pdesc* pd,
                        uint16_t dport, int dir);
int pf_alg_state_packet(pfi_kif* kif, pf_state* s, mbuf* m, int off, pf_pdesc* pd, uint16_t* reason);
void pf_alg_state_release(pfi_kif* kif, pf_state* s);

// ---- decoders' own parts, reached by the state export and the tests ------------
int pf_ftp_scan_ip_port(pfi_kif* kif, const char* text, uint32_t* addr, uint16_t* port);
int pf_ftp_parse_extended(pfi_kif* kif, char* text, uint32_t* af, uint32_t* addr, uint16_t* port);
void pf_ftp_valtry_state_retrieve(pf_alg_state* as, uint8_t* pasv, uint8_t* epsv);
void pf_ftp_valtry_state_install(pf_alg_state* as, uint8_t pasv, uint8_t epsv);
int pf_sunrpc_port_from_uni_addr(pfi_kif* kif, const char* text, uint32_t len);
uint32_t pf_dcerpc_get_ushort_port(pfi_kif* kif, const uint8_t* open, const uint8_t* close);
void pf_dcerpc_decode_single_epm_tower(pfi_kif* kif, pf_pdesc* pd, pf_state* s, const uint8_t* t, uint32_t len);

// ---- helpers shared by the decoders --------------------------------------------
// The session's opposite direction.
inline uint8_t pf_alg_reverse_dir(uint8_t dir) { return dir == PF_IN ? PF_OUT : PF_IN; }
// The packet's source and destination ports, network order.
uint16_t pf_alg_sport(const pf_pdesc* pd);
uint16_t pf_alg_dport(const pf_pdesc* pd);
// Announces a connection for the state that carried the packet.
int pf_alg_announce(pfi_kif* kif, const pf_state* s, const pf_addr* addr, uint16_t dport, uint8_t ipproto,
                    uint8_t dir, uint16_t ctrl_port, uint8_t single_use, uint32_t alg);
// Text helpers: decimal digits at *p (at most max_digits), the value in
// *out; false when there are none or too many.
bool pf_alg_read_uint(const char** p, uint32_t max_digits, uint32_t* out);
void pf_alg_addr_text(const pf_addr* a, uint8_t af, char* buf, size_t size);
// Decoders' own reads of their per-session state.
template <class T>
T* pf_alg_data(pf_alg_state* as) {
  static_assert(alignof(T) <= 8);
  return reinterpret_cast<T*>(as->data);
}

}  // namespace lumo
