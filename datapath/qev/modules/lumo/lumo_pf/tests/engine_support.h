// Engine support shared by the tests, fuzzers and benchmarks: frames with
// correct checksums, rule records, rule transactions through the
// configuration commands and one frame through the filter entry.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lumo_init.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_table.h"
#include "lumo_pf/pfvar.h"

namespace lumo::testing {

using Bytes = std::vector<uint8_t>;

// ---- frames ----------------------------------------------------------------
struct Ip {
  bool v6 = false;
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.2";
  uint8_t ttl = 64;
  uint8_t tos = 0;
  uint16_t id = 1;
  uint16_t frag = 0;       // IPv4 flags and offset field, host order
  Bytes options;           // IPv4 options (padded by the caller)
  Bytes ext;               // IPv6 extension headers, already chained
  uint8_t first_nxt = 0;   // IPv6: next header of the fixed header when ext is set
};

struct Tcp {
  uint16_t sport = 40000;
  uint16_t dport = 80;
  uint32_t seq = 1000;
  uint32_t ack = 0;
  uint8_t flags = TH_SYN;
  uint16_t win = 65535;
  Bytes options;  // padded by the caller to a multiple of 4
  Bytes payload;
};

pf_addr Addr(const std::string& text);  // IPv4 or IPv6 text
Bytes Frame(const Ip& ip, uint8_t proto, const Bytes& l4, bool fix_l4_checksum = true);
Bytes TcpFrame(const Ip& ip, const Tcp& tcp);
Bytes UdpFrame(const Ip& ip, uint16_t sport, uint16_t dport, const Bytes& payload);
Bytes IcmpFrame(const Ip& ip, uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Bytes& payload = {});
Bytes FromHex(const std::string& hex);
// Whether the TCP, UDP or ICMP checksum of an untagged IPv4/IPv6 frame holds.
bool TransportChecksumOk(const Bytes& frame);
// TCP options.
Bytes MssOpt(uint16_t mss);
Bytes WscaleOpt(uint8_t shift);
Bytes SackPermOpt();
Bytes TimestampOpt(uint32_t val, uint32_t ecr);
Bytes SackOpt(const std::vector<std::pair<uint32_t, uint32_t>>& blocks);
Bytes Pad4(Bytes opts);

// ---- rules -------------------------------------------------------------------
struct RuleDesc {
  uint32_t id = 1;
  uint8_t action = PF_PASS;
  uint8_t dir = PF_INOUT;
  uint8_t af = PF_AF_INET;
  int proto = -1;  // -1: any
  std::string src;  // "" any, "a.b.c.d/n" or "!a.b.c.d/n"
  std::string dst;
  uint8_t sport_op = 0;
  uint16_t sport[2] = {0, 0};
  uint8_t dport_op = 0;
  uint16_t dport[2] = {0, 0};
  uint8_t keep_state = 0;
  uint8_t log = 0;
  uint8_t quick = 0;
  uint32_t rule_flag = 0;
  uint8_t allow_opts = 0;
  uint8_t icmp_type = 0;  // value + 1
  uint32_t max_states = 0;
  uint8_t rt = 0;
  std::string tag = "";
};
pf_rule MakeRule(const RuleDesc& desc);

constexpr const char* kL3Anchor = "L3";
constexpr const char* kL2Anchor = "vnic_L2";

// ---- the engine --------------------------------------------------------------
// Replaces a filter's rules: the main ruleset jumps to the layer-3 anchor,
// which gets `rules` (FILTER, PRE_FILTER and IDP kinds committed together).
// `checked` false adds through pf_add_rule without the command's checks of
// what this build supports.  Layer-2 rules, when given, go to the
// layer-2 anchor, which the main ruleset jumps to first.  Returns the
// first failing status, 0 when committed.  `before_commit`, when given,
// runs once every rule is added and before the commit; a non-zero result
// rolls the transaction back and is returned.
int CommitRules(pfi_kif* kif, const std::vector<pf_rule>& rules, bool checked = true,
                const std::vector<pf_rule>& l2 = {}, const std::function<int()>& before_commit = {});
// The same through a caller's command entry (`checked` false still adds
// on `kif` directly).
using CommandFn = std::function<int(uint32_t cmd, void* addr)>;
int CommitRulesVia(const CommandFn& ioctl, pfi_kif* kif, const std::vector<pf_rule>& rules, bool checked = true,
                   const std::vector<pf_rule>& l2 = {}, const std::function<int()>& before_commit = {});
// Scrub rules go to the main ruleset through a transaction of their own.
int CommitScrub(pfi_kif* kif, const std::vector<pf_rule>& rules);

// A rule of the layer-3 anchor's open transaction (any kind), by id; null
// when none is staged.
pf_rule* StagedRule(pfi_kif* kif, uint32_t rule_id);
// Indexes a rule in the open transaction's rule index as the rule add
// does, under the rules lock; the result of pfp_add.
int IndexRule(pfi_kif* kif, pf_rule* r);

// While it lives, a zone hands out nothing (what it handed out stays).
class ZoneShut {
 public:
  explicit ZoneShut(uma_zone_t zone) : zone_(zone), saved_(zone->max) { zone_->max = 0; }
  ~ZoneShut() { zone_->max = saved_; }
  ZoneShut(const ZoneShut&) = delete;
  ZoneShut& operator=(const ZoneShut&) = delete;

 private:
  uma_zone_t zone_;
  uint32_t saved_;
};

// Installs a copy of a translation rule as a commit leaves it: at the end
// of the main ruleset's active list of `rs_num`, skip steps redone, and the
// instance's `flag` for that kind set.  The rule's pool entries stay the
// caller's.
pf_rule* InstallTranslation(pfi_kif* kif, const pf_rule& desc, int rs_num, uint32_t flag);

// A user or group SID record, S-1-5-21-<n>: 4 header bytes, then the SID.
std::array<uint8_t, 72> MakeSid(uint32_t n);
// A SID as an attribute value as the directory gives it, and a table
// entry naming that value (which must outlive the entry's command).
Bytes SidValue(const std::array<uint8_t, 72>& sid, uint16_t key = PFA_KEY_WIN_SID);
pfr_addr SidAddr(Bytes& value);
// Attribute values of the other kinds: a 64-bit number (kinds 0 to 2), a
// UUID with a name ("" for none).  SidAddr names any of them in a table.
Bytes NumberValue(uint16_t key, uint16_t kind, int64_t number);
Bytes UuidValue(uint16_t key, const std::array<uint8_t, 16>& uuid, const std::string& name = "");
// DIOCSETSTATEATTR with one value (which must outlive the command) for the
// outbound connection src:sport -> dst:dport (TCP unless said), named by its
// hosts as the conversion layer names it; the command's status.
struct StateAttrRequest {
  pfioc_state_attr head;
  pfa_attr_desc value;
};
StateAttrRequest TupleAttrRequest(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                                  const Bytes& value, uint8_t proto = IPPROTO_TCP);
int SetStateAttr(pfi_kif* kif, StateAttrRequest req);

// ---- address tables ------------------------------------------------------------
// An endpoint of a RuleDesc written "<name>" names a table.
pfr_table TableRec(const std::string& name, const std::string& anchor = "", uint32_t flags = 0);
// "a.b.c.d[/n]" or an IPv6 prefix; a leading '!' negates the entry.
pfr_addr AddrRec(const std::string& desc);
// A table command's record: the table, element size and count, flags.
pfioc_table TableIo(const pfr_table& t, int32_t esize, int32_t size, int32_t flags = 0);
// One table command through the dispatcher, elements inline: io's size
// and element size say how many bytes `elems` holds; both are copied back.
int TableCommand(pfi_kif* kif, uint32_t cmd, pfioc_table* io, void* elems = nullptr, int access = 2);
// A configuration command as a caller outside the engine sends it (the
// command entry of a loaded module build, say): CommandFn above.
int TableCommand(const CommandFn& ioctl, uint32_t cmd, pfioc_table* io, void* elems = nullptr);
// Replaces a table's entries in one table transaction (begin, define,
// commit), creating it when missing.
int ReplaceTable(pfi_kif* kif, const std::string& name, const std::vector<pfr_addr>& addrs,
                 const std::string& anchor = "", uint32_t tflags = 0);
int ReplaceTable(const CommandFn& ioctl, const std::string& name, const std::vector<pfr_addr>& addrs,
                 const std::string& anchor = "", uint32_t tflags = 0);

struct Verdict {
  HXK_ReturnStatus status;
  uint32_t disposition;
  uint16_t reason;
  uint32_t rule_id;
  lumo_pkt_result result;
};
// One frame through PFFilterPacket; the packet is released after.  `out`
// receives the frame as the engine left it (rewritten headers).
Verdict SendFrame(pf_filter_glue* glue, const uint8_t* frame, size_t length, int dir, uint8_t no_state = 0,
                  Bytes* out = nullptr);
inline Verdict SendFrame(pf_filter_glue* glue, const Bytes& frame, int dir, uint8_t no_state = 0,
                         Bytes* out = nullptr) {
  return SendFrame(glue, frame.data(), frame.size(), dir, no_state, out);
}

}  // namespace lumo::testing
