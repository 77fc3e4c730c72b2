// The TFTP gateway: a server answers a read or write request from a new
// port, so each request announces the reply flow towards the client's port.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr const char* kFn = "pf_tftp_validate_first_packet";
constexpr uint16_t kReadRequest = 1, kWriteRequest = 2;
constexpr uint32_t kMinRequest = 4;

// Request datagram: opcode, then a zero-terminated file name and mode.
struct __attribute__((packed)) TftpHead {
  uint16_t opcode;  // big-endian
};

int NewSession(pfi_kif* kif, pf_alg_state*) {
  if (pf_dbg(kif, PF_DBG_TFTP, 5)) printf("%s: tftp new session!\n", "pf_tftp_new_session");
  return 0;
}

void EndSession(pfi_kif* kif, pf_alg_state*) {
  if (pf_dbg(kif, PF_DBG_TFTP, 5)) printf("%s: tftp end session of kif: %s\n", "pf_tftp_end_session", kif->pfik_name);
}

int HandlePacket(pfi_kif* kif, mbuf*, pf_pdesc* pd, pf_state* s, uint8_t* payload, uint32_t len) {
  bool dbg = pf_dbg(kif, PF_DBG_TFTP, 5);
  if (dbg) printf("%s:\n", kFn);
  if (!payload || len < kMinRequest) return 0;
  TftpHead h;
  memcpy(&h, payload, sizeof h);
  uint16_t op = pf_ntohs(h.opcode);
  if (op != kReadRequest && op != kWriteRequest) return 0;
  const uint8_t* name = payload + sizeof h;
  const uint8_t* end = payload + len;
  const auto* name_end = static_cast<const uint8_t*>(memchr(name, 0, size_t(end - name)));
  if (!name_end) return 0;
  const uint8_t* mode = name_end + 1;
  if (mode >= end || !memchr(mode, 0, size_t(end - mode))) return 0;
  if (dbg) {
    printf("%s: tftp validate packet, opcode: %d, filename: %s, mode: %s\n", kFn, op,
           reinterpret_cast<const char*>(name), reinterpret_cast<const char*>(mode));
  }
  if (pf_alg_announce(kif, s, pd->src, pf_alg_sport(pd), IPPROTO_UDP, pf_alg_reverse_dir(s->direction),
                      pf_alg_dport(pd), 1, PF_ALG_TFTP) != 0 &&
      dbg) {
    printf("%s: tftp alg port exists, passing the packet through\n", kFn);
  }
  return 0;
}

}  // namespace

const pf_alg_decoder pf_tftp_decoder = {nullptr, PF_ALG_TFTP, PF_ALG_PROTO_UDP, 2, NewSession, EndSession,
                                        HandlePacket, nullptr};

}  // namespace lumo
