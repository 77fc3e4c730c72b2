/*
 * Builds the inputs the engine tests need and carries them to the engine. Frames are put together
 * byte by byte in network order, with the transport builders handing their segment to Frame, which
 * adds the IP and Ethernet headers and the checksums. Rules and tables go in through transactions:
 * a begin call supplies tickets, each add or define quotes one, and a commit or rollback ends it.
 * SendFrame then runs one frame through the filter and gathers the outcome. Most records are
 * zeroed first, so a field that is not set here reaches the engine as zero.
 */
#include "engine_support.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "hxk/pkt_host.h"

namespace lumo::testing {

namespace {

// Adds big-endian 16-bit words without folding, so a pseudo-header sum can be passed in and
// continued. An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 =
// 0x0402. Only the last piece of a chain may therefore have an odd length.
uint32_t Sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  return sum;
}

// Folds the carries back in and complements. One pass may carry again, hence the loop: 0x1ffff
// becomes 0x10000, then 1, and returns 0xfffe. Data summed together with its own correct checksum
// returns 0.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

}  // namespace

// A colon selects IPv6. An IPv4 address fills the first four bytes and leaves the other twelve
// zero, which is why Frame copies just four of them.
pf_addr Addr(const std::string& text) {
  pf_addr a{};
  if (text.find(':') != std::string::npos) {
    inet_pton(AF_INET6, text.c_str(), &a);
  } else {
    inet_pton(AF_INET, text.c_str(), &a);
  }
  return a;
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      // Together with the loop's step of 2 this moves on by one character. In "45 00" the space at
      // 2 leads to 3, where the next pair starts. At index 0 the unsigned wrap is undone by the
      // same step.
      --i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Sums the segment with its checksum field left in place, so a correct one folds to 0. Lengths
// come from the IP header, so the frame must really hold that many bytes. For IPv6 the transport
// header has to follow the fixed 40-byte header directly.
bool TransportChecksumOk(const Bytes& f) {
  if (f.size() < 34) return false;
  bool v6 = f[12] == 0x86;
  size_t l3 = 14;
  uint8_t proto;
  size_t l4;
  uint32_t sum = 0;
  if (!v6) {
    size_t hl = (f[l3] & 0x0f) * 4u;
    size_t total = size_t(f[l3 + 2] << 8 | f[l3 + 3]);
    proto = f[l3 + 9];
    l4 = l3 + hl;
    size_t len = total - hl;
    // ICMP over IPv4 has no pudding of addresses in its sum; TCP and UDP start from both
    // addresses, the protocol and the segment length.
    if (proto != 1) sum = Sum16(&f[l3 + 12], 8) + proto + uint32_t(len);
    return Fold(Sum16(&f[l4], len, sum)) == 0;
  }
  proto = f[l3 + 6];
  l4 = l3 + 40;
  size_t len = size_t(f[l3 + 4] << 8 | f[l3 + 5]);
  sum = Sum16(&f[l3 + 8], 32) + proto + uint32_t(len);
  return Fold(Sum16(&f[l4], len, sum)) == 0;
}

// Works on a copy of the segment, because the checksum is written into it before it is appended
// behind the headers. With fix_l4_checksum false the caller's checksum bytes go out untouched,
// which allows frames with a bad one.
Bytes Frame(const Ip& ip, uint8_t proto, const Bytes& l4, bool fix_l4_checksum) {
  Bytes f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  pf_addr s = Addr(ip.src), d = Addr(ip.dst);
  size_t l3 = 14;
  Bytes body = l4;
  if (!ip.v6) {
    f.push_back(0x08);
    f.push_back(0x00);
    size_t hl = 20 + ip.options.size();
    Bytes h(hl, 0);
    // The low nibble counts 4-byte words, so options must come in multiples of 4: four option
    // bytes make 24 / 4 = 6, giving 0x46.
    h[0] = uint8_t(0x40 | (hl / 4));
    h[1] = ip.tos;
    Put16(h, 2, uint16_t(hl + body.size()));
    Put16(h, 4, ip.id);
    Put16(h, 6, ip.frag);
    h[8] = ip.ttl;
    h[9] = proto;
    memcpy(&h[12], &s, 4);
    memcpy(&h[16], &d, 4);
    if (!ip.options.empty()) memcpy(&h[20], ip.options.data(), ip.options.size());
    // Has to come after the other header fields are filled in, while the checksum field itself is
    // still zero.
    Put16(h, 10, Fold(Sum16(h.data(), h.size())));
    if (fix_l4_checksum && (proto == 6 || proto == 17 || proto == 1)) {
      size_t at = proto == 6 ? 16 : proto == 17 ? 6 : 2;
      // A segment too short to hold its checksum field is sent as it is, so truncated headers can
      // be tested.
      if (body.size() >= at + 2) {
        body[at] = body[at + 1] = 0;
        uint32_t sum = 0;
        if (proto != 1) {
          sum = Sum16(&h[12], 8);
          sum += proto;
          sum += uint32_t(body.size());
        }
        uint16_t c = Fold(Sum16(body.data(), body.size(), sum));
        // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero goes
        // out as its equivalent 0xffff.
        if (proto == 17 && c == 0) c = 0xffff;
        Put16(body, at, c);
      }
    }
    f.insert(f.end(), h.begin(), h.end());
  } else {
    f.push_back(0x86);
    f.push_back(0xdd);
    Bytes h(40, 0);
    // The traffic class straddles two bytes: a tos of 0xb8 gives 0x6b here and 0x80 in the next
    // byte. The flow label stays zero.
    h[0] = uint8_t(0x60 | (ip.tos >> 4));
    h[1] = uint8_t(ip.tos << 4);
    Put16(h, 4, uint16_t(ip.ext.size() + body.size()));
    // With extension headers the caller names the first one, and the chain in ext must itself end
    // by naming proto.
    h[6] = ip.ext.empty() ? proto : ip.first_nxt;
    h[7] = ip.ttl;
    memcpy(&h[8], &s, 16);
    memcpy(&h[24], &d, 16);
    if (fix_l4_checksum && (proto == 6 || proto == 17 || proto == 58)) {
      size_t at = proto == 6 ? 16 : proto == 17 ? 6 : 2;
      if (body.size() >= at + 2) {
        body[at] = body[at + 1] = 0;
        // The pseudo-header takes the upper-layer protocol and the segment length alone; extension
        // headers count in the payload length but not here. ICMPv6 is included, unlike ICMP over
        // IPv4.
        uint32_t sum = Sum16(&h[8], 32);
        sum += proto;
        sum += uint32_t(body.size());
        Put16(body, at, Fold(Sum16(body.data(), body.size(), sum)));
      }
    }
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), ip.ext.begin(), ip.ext.end());
  }
  (void)l3;
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Bytes TcpFrame(const Ip& ip, const Tcp& t) {
  Bytes h(20 + t.options.size(), 0);
  Put16(h, 0, t.sport);
  Put16(h, 2, t.dport);
  h[4] = uint8_t(t.seq >> 24);
  h[5] = uint8_t(t.seq >> 16);
  h[6] = uint8_t(t.seq >> 8);
  h[7] = uint8_t(t.seq);
  h[8] = uint8_t(t.ack >> 24);
  h[9] = uint8_t(t.ack >> 16);
  h[10] = uint8_t(t.ack >> 8);
  h[11] = uint8_t(t.ack);
  // The header length in 4-byte words sits in the high nibble: 24 bytes give 6 and so 0x60. It
  // must be taken before the payload is appended to h.
  h[12] = uint8_t((h.size() / 4) << 4);
  h[13] = t.flags;
  Put16(h, 14, t.win);
  if (!t.options.empty()) memcpy(&h[20], t.options.data(), t.options.size());
  h.insert(h.end(), t.payload.begin(), t.payload.end());
  return Frame(ip, 6, h);
}

// The checksum field stays zero here and is filled in by Frame, which knows the addresses.
Bytes UdpFrame(const Ip& ip, uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes h(8 + payload.size(), 0);
  Put16(h, 0, sport);
  Put16(h, 2, dport);
  Put16(h, 4, uint16_t(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), h.begin() + 8);
  return Frame(ip, 17, h);
}

Bytes IcmpFrame(const Ip& ip, uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Bytes& payload) {
  Bytes h(8 + payload.size(), 0);
  h[0] = type;
  h[1] = code;
  Put16(h, 4, id);
  Put16(h, 6, seq);
  std::copy(payload.begin(), payload.end(), h.begin() + 8);
  return Frame(ip, ip.v6 ? 58 : 1, h);
}

Bytes MssOpt(uint16_t mss) { return {2, 4, uint8_t(mss >> 8), uint8_t(mss)}; }
Bytes WscaleOpt(uint8_t shift) { return {3, 3, shift}; }
Bytes SackPermOpt() { return {4, 2}; }
Bytes TimestampOpt(uint32_t v, uint32_t e) {
  return {8,
          10,
          uint8_t(v >> 24),
          uint8_t(v >> 16),
          uint8_t(v >> 8),
          uint8_t(v),
          uint8_t(e >> 24),
          uint8_t(e >> 16),
          uint8_t(e >> 8),
          uint8_t(e)};
}
// The length byte covers kind, length and 8 bytes per block, so two blocks give 18. Edges are
// written in network order.
Bytes SackOpt(const std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
  Bytes o = {5, uint8_t(2 + 8 * blocks.size())};
  for (auto [l, r] : blocks) {
    for (uint32_t v : {l, r}) {
      o.push_back(uint8_t(v >> 24));
      o.push_back(uint8_t(v >> 16));
      o.push_back(uint8_t(v >> 8));
      o.push_back(uint8_t(v));
    }
  }
  return o;
}
// Brings options to the 4-byte multiple TcpFrame needs; a 3-byte window scale option gets one byte
// of padding.
Bytes Pad4(Bytes opts) {
  while (opts.size() % 4) opts.insert(opts.begin(), 1);  // NOPs in front
  return opts;
}

namespace {

// Expects a zeroed endpoint, since neg is set but not cleared here. An empty text leaves address
// and mask zero, and a '!' is stripped before the rest is read as a table name or prefix.
void SetEndpoint(pf_rule_addr* ep, const std::string& desc, uint8_t af) {
  memset(&ep->addr, 0, sizeof ep->addr);
  if (desc.empty()) return;
  std::string s = desc;
  if (s[0] == '!') {
    ep->neg = 1;
    s = s.substr(1);
  }
  if (s.size() > 2 && s.front() == '<' && s.back() == '>') {
    ep->addr.type = PF_ADDR_TABLE;
    hxk_Strlcpy(ep->addr.v.tblname, s.substr(1, s.size() - 2).c_str(), sizeof ep->addr.v.tblname);
    return;
  }
  size_t slash = s.find('/');
  std::string host = s.substr(0, slash);
  // Without a slash the mask covers the whole address, and the rule's family, not the text,
  // decides between 32 and 128 bits.
  int bits = slash == std::string::npos ? (af == PF_AF_INET6 ? 128 : 32) : std::stoi(s.substr(slash + 1));
  ep->addr.v.a.addr = Addr(host);
  for (int i = 0; i < bits; ++i) ep->addr.v.a.mask.addr8[i / 8] |= uint8_t(0x80 >> (i % 8));
  for (int i = 0; i < 16; ++i) ep->addr.v.a.addr.addr8[i] &= ep->addr.v.a.mask.addr8[i];
}

}  // namespace

pf_rule MakeRule(const RuleDesc& desc) {
  pf_rule r;
  memset(&r, 0, sizeof r);
  r.rule_id = desc.id;
  r.action = desc.action;
  r.direction = desc.dir;
  r.af = desc.af;
  // The flag sets "any protocol" apart from protocol number 0. The caller's flags are or-ed in
  // afterwards so that this one survives.
  if (desc.proto >= 0) {
    r.proto = uint8_t(desc.proto);
    r.rule_flag |= PFRULE_PROTO_VALID;
  }
  r.rule_flag |= desc.rule_flag;
  SetEndpoint(&r.src, desc.src, desc.af);
  SetEndpoint(&r.dst, desc.dst, desc.af);
  r.src.port_op = desc.sport_op;
  r.src.port[0] = pf_htons(desc.sport[0]);
  r.src.port[1] = pf_htons(desc.sport[1]);
  r.dst.port_op = desc.dport_op;
  r.dst.port[0] = pf_htons(desc.dport[0]);
  r.dst.port[1] = pf_htons(desc.dport[1]);
  r.keep_state = desc.keep_state;
  r.log = desc.log;
  r.quick = desc.quick;
  r.allow_opts = desc.allow_opts;
  r.type = desc.icmp_type;
  r.max_states = desc.max_states;
  r.rt = desc.rt;
  // Zero is a valid table number, so the cleared record needs an explicit -1.
  r.rtable_id = -1;
  hxk_Strlcpy(r.rule_tag, desc.tag.c_str(), sizeof r.rule_tag);
  return r;
}

int CommitRules(pfi_kif* kif, const std::vector<pf_rule>& rules, bool checked, const std::vector<pf_rule>& l2,
                const std::function<int()>& before_commit) {
  CommandFn ioctl = [kif](uint32_t c, void* addr) { return pfioctl(kif, nullptr, c, addr, 2, nullptr); };
  return CommitRulesVia(ioctl, kif, rules, checked, l2, before_commit);
}

// All five rulesets join one transaction, so they change together even when some get no rules. The
// first error stops further adds, triggers a rollback and is the status returned; the rollback's
// own status is dropped.
int CommitRulesVia(const CommandFn& ioctl, pfi_kif* kif, const std::vector<pf_rule>& rules, bool checked,
                   const std::vector<pf_rule>& l2, const std::function<int()>& before_commit) {
  // The commands receive one address, so the elements must lie directly behind the header.
  struct {
    pfioc_trans t;
    pfioc_trans_e e[5];
  } tx;
  memset(&tx, 0, sizeof tx);
  tx.t.size = 5;
  tx.t.esize = sizeof(pfioc_trans_e);
  tx.e[0].rs_num = PF_RULESET_FILTER;
  tx.e[1].rs_num = PF_RULESET_FILTER;
  tx.e[2].rs_num = PF_RULESET_PRE_FILTER;
  tx.e[3].rs_num = PF_RULESET_IDP;
  tx.e[4].rs_num = PF_RULESET_FILTER;
  for (int i = 1; i < 4; ++i) hxk_Strlcpy(tx.e[i].anchor, kL3Anchor, sizeof tx.e[i].anchor);
  hxk_Strlcpy(tx.e[4].anchor, kL2Anchor, sizeof tx.e[4].anchor);
  // The adds below read their tickets from tx after this call, so it has to succeed first.
  if (int err = ioctl(DIOCXBEGIN, &tx)) return err;
  auto add = [&](const pf_rule& r, const char* anchor, const char* call, uint32_t ticket) {
    pfioc_rule pr;
    memset(&pr, 0, sizeof pr);
    pr.ticket = ticket;
    hxk_Strlcpy(pr.anchor, anchor, sizeof pr.anchor);
    hxk_Strlcpy(pr.anchor_call, call, sizeof pr.anchor_call);
    pr.rule = r;
    if (checked) return ioctl(DIOCADDRULE, &pr);
    // Takes the instance lock before pf_task_lock and releases them in reverse; IndexRule keeps
    // the same order.
    rw_wlock(&kif->lock);
    rw_wlock(&pf_task_lock);
    int err = pf_add_rule(kif, &pr, false);
    rw_wunlock(&pf_task_lock);
    rw_wunlock(&kif->lock);
    return err;
  };
  pf_rule jump;
  memset(&jump, 0, sizeof jump);
  jump.action = PF_PASS;
  jump.rtable_id = -1;
  jump.rule_id = 0xfffe;
  int err = 0;
  // Rules are appended in call order, so adding this jump first puts layer 2 ahead of layer 3.
  // Without layer-2 rules there is no jump to that anchor.
  if (!l2.empty()) {
    jump.af = PF_AF_LINK;
    err = add(jump, "", kL2Anchor, tx.e[0].ticket);
  }
  jump.af = PF_AF_UNSPEC;
  jump.rule_id = 0xffff;
  if (!err) err = add(jump, "", kL3Anchor, tx.e[0].ticket);
  for (const pf_rule& r : l2) {
    if (err) break;
    err = add(r, kL2Anchor, "", tx.e[4].ticket);
  }
  for (const pf_rule& r : rules) {
    if (err) break;
    int kind = pf_get_ruleset_number(r.action);
    // A filter action marked as prefilter goes to the pre-filter ruleset. Kinds other than
    // PRE_FILTER and IDP end up with the filter ticket.
    if (kind == PF_RULESET_FILTER && r.prefilter == 1) kind = PF_RULESET_PRE_FILTER;
    uint32_t ticket = kind == PF_RULESET_PRE_FILTER ? tx.e[2].ticket
                      : kind == PF_RULESET_IDP      ? tx.e[3].ticket
                                                    : tx.e[1].ticket;
    err = add(r, kL3Anchor, "", ticket);
  }
  if (!err && before_commit) err = before_commit();
  if (err) {
    ioctl(DIOCXROLLBACK, &tx);
    return err;
  }
  return ioctl(DIOCXCOMMIT, &tx);
}

pf_rule* StagedRule(pfi_kif* kif, uint32_t rule_id) {
  pf_ruleset* rs = pf_find_ruleset(kif, kL3Anchor);
  if (!rs) return nullptr;
  for (auto& k : rs->rules) {
    // Staged rules sit in the inactive lists until the commit, so this finds a rule only between
    // begin and commit, as in a before_commit callback.
    if (!k.inactive.open || !k.inactive.ptr) continue;
    for (pf_rule* r = k.inactive.ptr->first; r; r = pf_rulequeue::next(r)) {
      if (r->rule_id == rule_id) return r;
    }
  }
  return nullptr;
}

int IndexRule(pfi_kif* kif, pf_rule* r) {
  rw_wlock(&kif->lock);
  rw_wlock(&pf_task_lock);
  int err = pfp_add(kif, r);
  rw_wunlock(&pf_task_lock);
  rw_wunlock(&kif->lock);
  return err;
}

int CommitScrub(pfi_kif* kif, const std::vector<pf_rule>& rules) {
  struct {
    pfioc_trans t;
    pfioc_trans_e e;
  } tx;
  memset(&tx, 0, sizeof tx);
  tx.t.size = 1;
  tx.t.esize = sizeof(pfioc_trans_e);
  // The anchor stays empty from the memset, which addresses the main ruleset.
  tx.e.rs_num = PF_RULESET_SCRUB;
  if (int err = pfioctl(kif, nullptr, DIOCXBEGIN, &tx, 2, nullptr)) return err;
  for (const pf_rule& r : rules) {
    pfioc_rule pr;
    memset(&pr, 0, sizeof pr);
    pr.ticket = tx.e.ticket;
    pr.rule = r;
    if (int err = pfioctl(kif, nullptr, DIOCADDRULE, &pr, 2, nullptr)) {
      pfioctl(kif, nullptr, DIOCXROLLBACK, &tx, 2, nullptr);
      return err;
    }
  }
  return pfioctl(kif, nullptr, DIOCXCOMMIT, &tx, 2, nullptr);
}

Verdict SendFrame(pf_filter_glue* glue, const uint8_t* frame, size_t length, int dir, uint8_t no_state, Bytes* out) {
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(Bytes(frame, frame + length)));
  lumo_pkt_result result{};
  lumo_flow_record flow{};
  flow.no_state = no_state;
  HXK_ReturnStatus st = PFFilterPacket(glue, &list, dir, 0, &result, 0, &flow);
  // Must be read before the list is released. If the engine left no packet on the list, out keeps
  // what it held before.
  if (out && hxk_PktListGetFirstPkt(&list)) *out = hxk::net::PacketBytes(hxk_PktListGetFirstPkt(&list));
  hxk_PktListReleaseAllPkts(&list);
  return {st, result.disposition, flow.reason, result.rule_id, result};
}

}  // namespace lumo::testing

namespace lumo::testing {

pfr_table TableRec(const std::string& name, const std::string& anchor, uint32_t flags) {
  pfr_table t;
  memset(&t, 0, sizeof t);
  hxk_Strlcpy(t.pfrt_name, name.c_str(), sizeof t.pfrt_name);
  hxk_Strlcpy(t.pfrt_anchor, anchor.c_str(), sizeof t.pfrt_anchor);
  t.pfrt_flags = flags;
  return t;
}

pfr_addr AddrRec(const std::string& desc) {
  pfr_addr a;
  memset(&a, 0, sizeof a);
  std::string s = desc;
  if (!s.empty() && s[0] == '!') {
    a.pfra_not = 1;
    s = s.substr(1);
  }
  size_t slash = s.find('/');
  std::string host = s.substr(0, slash);
  bool v6 = host.find(':') != std::string::npos;
  a.pfra_af = v6 ? PF_AF_INET6 : PF_AF_INET;
  a.pfra_net = uint8_t(slash == std::string::npos ? (v6 ? 128 : 32) : std::stoi(s.substr(slash + 1)));
  a.pfra_u.a = Addr(host);
  return a;
}

pfioc_table TableIo(const pfr_table& t, int32_t esize, int32_t size, int32_t flags) {
  pfioc_table io;
  memset(&io, 0, sizeof io);
  io.pfrio_table = t;
  io.pfrio_esize = esize;
  io.pfrio_size = size;
  io.pfrio_flags = flags;
  return io;
}

// Lays record and elements out in one buffer, runs the command on it and copies both back, even
// after an error. Negative sizes count as no elements here but still reach the command unchanged
// in the record.
int TableCommand(const CommandFn& ioctl, uint32_t cmd, pfioc_table* io, void* elems) {
  size_t n = io->pfrio_size > 0 ? size_t(io->pfrio_size) : 0;
  size_t bytes = size_t(io->pfrio_esize > 0 ? io->pfrio_esize : 0) * n;
  std::vector<uint8_t> buf(sizeof(pfioc_table) + bytes);
  memcpy(buf.data(), io, sizeof *io);
  if (bytes && elems) memcpy(buf.data() + sizeof *io, elems, bytes);
  int err = ioctl(cmd, buf.data());
  memcpy(io, buf.data(), sizeof *io);
  // Uses the byte count from before the call, so a command that changes the size in io cannot make
  // this write past elems.
  if (bytes && elems) memcpy(elems, buf.data() + sizeof *io, bytes);
  return err;
}

int TableCommand(pfi_kif* kif, uint32_t cmd, pfioc_table* io, void* elems, int access) {
  return TableCommand([&](uint32_t c, void* addr) { return pfioctl(kif, nullptr, c, addr, access, nullptr); }, cmd,
                      io, elems);
}

int ReplaceTable(const CommandFn& ioctl, const std::string& name, const std::vector<pfr_addr>& addrs,
                 const std::string& anchor, uint32_t tflags) {
  struct {
    pfioc_trans t;
    pfioc_trans_e e;
  } tx;
  memset(&tx, 0, sizeof tx);
  tx.t.size = 1;
  tx.t.esize = sizeof(pfioc_trans_e);
  tx.e.rs_num = PF_RULESET_TABLE;
  hxk_Strlcpy(tx.e.anchor, anchor.c_str(), sizeof tx.e.anchor);
  if (int err = ioctl(DIOCXBEGIN, &tx)) return err;
  pfioc_table io;
  memset(&io, 0, sizeof io);
  io.pfrio_table = TableRec(name, anchor, tflags);
  io.pfrio_esize = sizeof(pfr_addr);
  io.pfrio_size = int32_t(addrs.size());
  io.pfrio_flags = PFR_FLAG_ADDRSTOO;
  io.pfrio_ticket = tx.e.ticket;
  // TableCommand copies the elements back into the array it is given, and addrs is const.
  std::vector<pfr_addr> copy = addrs;
  if (int err = TableCommand(ioctl, DIOCRINADEFINE, &io, copy.data())) {
    ioctl(DIOCXROLLBACK, &tx);
    return err;
  }
  return ioctl(DIOCXCOMMIT, &tx);
}

int ReplaceTable(pfi_kif* kif, const std::string& name, const std::vector<pfr_addr>& addrs, const std::string& anchor,
                 uint32_t tflags) {
  return ReplaceTable([&](uint32_t c, void* addr) { return pfioctl(kif, nullptr, c, addr, 2, nullptr); }, name, addrs,
                      anchor, tflags);
}

namespace {

// Writes the 8-byte head in host byte order: key at 0, kind at 2, size at 4. The size counts the
// head too, and the rest stays zero for the caller to fill.
Bytes ValueHead(uint16_t key, uint16_t kind, uint32_t size) {
  Bytes v(size, 0);
  memcpy(v.data(), &key, 2);
  memcpy(v.data() + 2, &kind, 2);
  memcpy(v.data() + 4, &size, 4);
  return v;
}

}  // namespace

Bytes SidValue(const std::array<uint8_t, 72>& sid, uint16_t key) {
  Bytes v = ValueHead(key, PFA_VALUE_SID, PFA_SID_VALUE);
  memcpy(v.data() + PFA_VALUE_HDR, sid.data(), 72);
  return v;
}

Bytes NumberValue(uint16_t key, uint16_t kind, int64_t number) {
  Bytes v = ValueHead(key, kind, PFA_VALUE_INT_LEN);
  memcpy(v.data() + PFA_VALUE_HDR, &number, 8);
  return v;
}

Bytes UuidValue(uint16_t key, const std::array<uint8_t, 16>& uuid, const std::string& name) {
  // The length includes the terminating zero, so "ab" counts 3, while an empty name counts 0. The
  // terminator is never copied; it is the zero byte ValueHead left there.
  uint16_t name_len = name.empty() ? 0 : uint16_t(name.size() + 1);
  Bytes v = ValueHead(key, PFA_VALUE_UUID, PFA_VALUE_UUID_LEN + name_len);
  memcpy(v.data() + PFA_VALUE_HDR, uuid.data(), 16);
  memcpy(v.data() + PFA_UUID_NAME_LEN_AT, &name_len, 2);
  memcpy(v.data() + PFA_UUID_NAME_AT, name.data(), name.size());
  return v;
}

pfr_addr SidAddr(Bytes& value) {
  pfr_addr a;
  memset(&a, 0, sizeof a);
  a.pfra_af = PF_AF_TLV;
  a.pfra_u.tlv.type = 2;
  a.pfra_u.tlv.len = uint32_t(value.size());
  // Borrows the vector's storage, so resizing value after this call would leave the entry pointing
  // at freed memory.
  a.pfra_u.tlv.value = value.data();
  return a;
}

StateAttrRequest TupleAttrRequest(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                                  const Bytes& value, uint8_t proto) {
  StateAttrRequest req;
  memset(&req, 0, sizeof req);
  req.head.lookup = PF_STATE_BY_KEY;
  req.head.hosts[0] = {Addr(src), pf_htons(sport), 0};
  req.head.hosts[1] = req.head.hosts[0];
  req.head.hosts[2] = {Addr(dst), pf_htons(dport), 0};
  req.head.af = PF_AF_INET;
  req.head.proto = proto;
  req.head.direction = PF_OUT;
  req.head.count = 1;
  req.value = {0, 2, uint32_t(value.size()), value.data()};
  return req;
}

// Takes the request by value, so anything the command writes into it stays in this copy. The size
// passed covers the head and the one descriptor behind it, matching the count of 1.
int SetStateAttr(pfi_kif* kif, StateAttrRequest req) {
  return pfioctl_buf(kif, DIOCSETSTATEATTR, &req, sizeof req, 2 | PF_IOCTL_KERNEL_ADDRS);
}

// After the 4 header bytes come revision, sub-authority count, a 6-byte big-endian authority and
// the sub-authorities from byte 12. On a little-endian machine n = 1001 puts e9 03 00 00 at byte
// 16.
std::array<uint8_t, 72> MakeSid(uint32_t n) {
  std::array<uint8_t, 72> s{};
  s[4] = 1;  // revision
  s[5] = 2;  // sub-authorities
  s[11] = 5;  // authority
  uint32_t subs[2] = {21, n};
  memcpy(s.data() + 12, subs, sizeof subs);
  return s;
}

// Bypasses the transactions and links the rule straight into the active list. Returns null when
// the zone is exhausted. The copy is shallow, so whatever desc points to is shared with the
// installed rule.
pf_rule* InstallTranslation(pfi_kif* kif, const pf_rule& desc, int rs_num, uint32_t flag) {
  auto* r = static_cast<pf_rule*>(uma_zalloc(pf_rule_pl, M_NOWAIT));
  if (!r) return nullptr;
  memcpy(r, &desc, sizeof *r);
  r->rtable_id = -1;
  r->in_queue = 1;
  rw_wlock(&kif->lock);
  kif->main_ruleset.rules[rs_num].active.ptr->insert_tail(r);
  // Skip steps let evaluation jump over runs of similar rules, so they must be recomputed once the
  // list has changed, before the lock is dropped.
  pf_calc_skip_steps(kif->main_ruleset.rules[rs_num].active.ptr);
  kif->flags |= flag;
  rw_wunlock(&kif->lock);
  return r;
}

}  // namespace lumo::testing
