/*
 * Runs one decoder on hand-made payloads without the engine. The constructor fills a state record
 * and has the decoder's session created in it, Feed describes a packet of one side and passes a
 * copy of its payload to the decoder, and the destructor frees the session. The state record and a
 * sequence counter for each side carry over between calls, so payloads must be fed in the order
 * they are meant to arrive. ExpectedPorts stands apart from the session and reads the interface's
 * expected ports out of 80-byte records.
 */
#include "alg_harness.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine_support.h"

namespace lumo::testing {

AlgSession::AlgSession(pfi_kif* kif, const pf_alg_decoder* d, uint8_t proto, const std::string& client,
                       const std::string& server, uint16_t server_port, uint8_t dir)
    : kif_(kif), proto_(proto) {
  client_ = Addr(client);
  server_ = Addr(server);
  s_.af = client.find(':') == std::string::npos ? PF_AF_INET : PF_AF_INET6;
  s_.proto = proto;
  s_.direction = dir;
  s_.id = 0x0102030405060708ull;
  client_port_ = htons(40000);
  server_port_ = htons(server_port);
  s_.alg_state = pf_alg_state_create(kif, d);
}

AlgSession::~AlgSession() {
  if (s_.alg_state) pf_alg_state_free(kif_, static_cast<pf_alg_state*>(s_.alg_state));
}

// True only when both sides are ignored; with one flag alone the other side's payloads still reach
// the decoder.
bool AlgSession::Ignored() const {
  auto* as = static_cast<const pf_alg_state*>(s_.alg_state);
  return (as->flags & (PF_ALG_IGNORE_REQUEST | PF_ALG_IGNORE_RESPONSE)) ==
         (PF_ALG_IGNORE_REQUEST | PF_ALG_IGNORE_RESPONSE);
}

int AlgSession::Feed(bool request, const std::vector<uint8_t>& payload, int64_t seq) {
  pf_pdesc pd{};
  pf_tcphdr th{};
  pf_udphdr uh{};
  pf_addr src = request ? client_ : server_, dst = request ? server_ : client_;
  uint16_t sport = request ? client_port_ : server_port_, dport = request ? server_port_ : client_port_;
  pd.src = &src;
  pd.dst = &dst;
  pd.af = s_.af;
  pd.proto = proto_;
  pd.sidx = request ? PF_ALG_SIDE_REQUEST : PF_ALG_SIDE_RESPONSE;
  pd.dir = request ? s_.direction : pf_alg_reverse_dir(s_.direction);
  pd.p_len = uint32_t(payload.size());
  uint32_t& next = next_seq_[request ? 1 : 0];
  if (proto_ == IPPROTO_TCP) {
    th.th_sport = sport;
    th.th_dport = dport;
    // A named sequence number is used as it is and leaves the counter alone, as for a resent
    // segment. Two 10-byte requests carry 5000 and 5010, and a request fed with seq 5000 after
    // them does not move the next one from 5020.
    th.th_seq = htonl(seq >= 0 ? uint32_t(seq) : next);
    th.th_x2off = 5 << 4;
    pd.hdr.tcp = &th;
    if (seq < 0) next += uint32_t(payload.size());
  } else {
    uh.uh_sport = sport;
    uh.uh_dport = dport;
    pd.hdr.udp = &uh;
  }
  auto* as = static_cast<pf_alg_state*>(s_.alg_state);
  // The engine calls the gateway only for packets that carry payload.
  if (payload.empty()) return 0;
  if ((request && (as->flags & PF_ALG_IGNORE_REQUEST)) || (!request && (as->flags & PF_ALG_IGNORE_RESPONSE))) return 0;
  // The engine's copy: the decoder may write into it.
  std::vector<uint8_t> copy = payload;
  return as->decoder->handle_packet(kif_, nullptr, &pd, &s_, copy.data(), uint32_t(copy.size()));
}

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<ExpectedPort> ExpectedPorts(pfi_kif* kif) {
  uint32_t count = 0, total = 0;
  // Without a buffer this call only yields the total, which sizes the buffer for the second call.
  pf_get_alg_ports(kif, nullptr, &count, &total);
  std::vector<uint8_t> buf(size_t(total) * 80);
  count = total;
  pf_get_alg_ports(kif, buf.data(), &count, &total);
  std::vector<ExpectedPort> out;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = buf.data() + i * 80;
    ExpectedPort p{};
    char text[64] = {};
    uint8_t af = e[18];
    inet_ntop(af == PF_AF_INET ? AF_INET : AF_INET6, e, text, sizeof text);
    p.addr = text;
    uint16_t port, ctrl;
    memcpy(&port, e + 16, 2);
    memcpy(&ctrl, e + 64, 2);
    p.port = ntohs(port);
    p.ipproto = e[19];
    p.dir = e[20];
    p.ctrl_port = ntohs(ctrl);
    p.single_use = e[66];
    p.active = e[67];
    memcpy(&p.alg, e + 68, 4);
    memcpy(&p.refcount, e + 56, 4);
    memcpy(&p.age, e + 60, 4);
    out.push_back(p);
  }
  return out;
}

}  // namespace lumo::testing
