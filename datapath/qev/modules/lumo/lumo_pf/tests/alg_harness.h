// One gateway session outside the packet path, for the decoder tests and
// the fuzzer: a state record with the decoder's session, a client and a
// server, and payloads handed to the decoder as the engine hands them
// (copied out, side and ports set), with the TCP sequence each side is at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumo_pf/pf_alg.h"
#include "lumo_pf/pfvar.h"

namespace lumo::testing {

class AlgSession {
 public:
  // The client opens towards the server's port; `dir` is the direction
  // of the state's first packet.
  AlgSession(pfi_kif* kif, const pf_alg_decoder* d, uint8_t proto, const std::string& client,
             const std::string& server, uint16_t server_port, uint8_t dir = PF_OUT);
  ~AlgSession();
  AlgSession(const AlgSession&) = delete;
  AlgSession& operator=(const AlgSession&) = delete;

  // The decoder's verdict (1 drop) for one payload of a side; TCP payloads
  // follow each other in sequence unless `seq` names one.
  int Request(const std::vector<uint8_t>& payload, int64_t seq = -1) { return Feed(true, payload, seq); }
  int Response(const std::vector<uint8_t>& payload, int64_t seq = -1) { return Feed(false, payload, seq); }
  int Feed(bool request, const std::vector<uint8_t>& payload, int64_t seq = -1);
  bool Ignored() const;

  pf_state& state() { return s_; }

 private:
  pfi_kif* kif_;
  pf_state s_{};
  pf_addr client_{}, server_{};
  uint16_t client_port_ = 0, server_port_ = 0;  // network order
  uint8_t proto_;
  uint32_t next_seq_[2] = {1000, 5000};  // response, request
};

std::vector<uint8_t> Text(const std::string& s);

// The interface's expected ports, read out as the command does.
struct ExpectedPort {
  std::string addr;
  uint16_t port;  // host order
  uint8_t ipproto;
  uint8_t dir;
  uint16_t ctrl_port;
  uint8_t single_use;
  uint8_t active;
  uint32_t alg;
  uint32_t refcount;
  uint32_t age;
};
std::vector<ExpectedPort> ExpectedPorts(pfi_kif* kif);

}  // namespace lumo::testing
