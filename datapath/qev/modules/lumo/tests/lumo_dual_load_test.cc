// Two builds of the firewall module loaded side by side, as for a live
// upgrade: a filter's tables, the shared tables and the VM's user mappings
// leave the old module's engine through its commands and enter the new
// one's, which then filters by them. Everything is read back through the
// commands of each module, never from its memory.
#include <arpa/inet.h>

#include <cstring>
#include <type_traits>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "lumo_commands.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

using Sid = std::array<uint8_t, 72>;

template <class T>
T At(const Bytes& b, size_t off) {
  T v;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <class T>
void SetAt(Bytes& b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}

// Where two long listings first part.
std::string FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return "line " + std::to_string(i) + ": " + a[i].substr(0, 300) + " | " + b[i].substr(0, 300);
  }
  return a.size() == b.size() ? "" : "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

class DualLoadTest : public hxk::testing::HostFixture {
 protected:
  // One loaded build: its module id and command entry.
  struct Build {
    hxk_ModuleID id = 0;
    const LumoCommands* cmd = nullptr;
  };

  void Configure(hxk::HostConfig& config) override {
    // Test builds keep the shared tables small.
    config.buildType = "DEBUG";
  }
  void SetUp() override {
    HostFixture::SetUp();
    Load("tmod_lumo_1001");
    // The new build comes up as in a live upgrade, beside the old one,
    // whose agents keep the vNICs.
    Load("tmod_lumo_2002", {"isLiveUpgrade=1", "LUMO_SKIP_AGENT_REGISTRATION=1"});
    old_ = Find("tmod_lumo_1001");
    new_ = Find("tmod_lumo_2002");
    ASSERT_TRUE(old_.cmd && new_.cmd);
    ASSERT_NE(old_.cmd, new_.cmd) << "each build has its own entry";
  }
  void TearDown() override {
    for (auto& [b, f] : filters_) {
      EXPECT_EQ(In(b, [&] { return b.cmd->unfilter(f); }), 0);
    }
    filters_.clear();
    HostFixture::TearDown();
  }
  Build Find(const char* module) {
    hxk::Host::Scope scope(host());
    Build b;
    void* sym = nullptr;
    EXPECT_EQ(hxk_ModuleFindByName(module, &b.id), HXK_OK);
    EXPECT_EQ(hxk_ModuleLookupSymbol(b.id, "lumo_test_commands", &sym), HXK_OK);
    if (sym) b.cmd = reinterpret_cast<const LumoCommands* (*)()>(sym)();
    return b;
  }
  // Runs `f` as the module does its own calls.
  template <class F>
  std::invoke_result_t<F> In(const Build& b, F f) {
    hxk::Host::Scope scope(host());
    hxk_ModulePushId(b.id, nullptr, nullptr);
    auto r = f();
    hxk_ModulePopId();
    return r;
  }
  void* Filter(const Build& b, const char* vif) {
    static const uint8_t vm[16] = {0x5e, 0x17};
    void* f = nullptr;
    EXPECT_EQ(In(b, [&] { return b.cmd->filter(vif, vm, &f); }), 0);
    filters_.emplace_back(b, f);
    return f;
  }
  void Unfilter(const Build& b, void* f) {
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
      if (it->second == f) {
        filters_.erase(it);
        break;
      }
    }
    EXPECT_EQ(In(b, [&] { return b.cmd->unfilter(f); }), 0);
  }
  int Ioctl(const Build& b, void* f, uint32_t cmd, void* addr) {
    return In(b, [&] { return b.cmd->ioctl(f, cmd, addr); });
  }
  // Commands on the filter's instance, or the shared one's when null.
  CommandFn Commands(const Build& b, void* f) {
    return [this, b, f](uint32_t cmd, void* addr) { return Ioctl(b, f, cmd, addr); };
  }
  int Table(const Build& b, void* f, uint32_t cmd, pfioc_table* io, void* elems = nullptr) {
    return TableCommand(Commands(b, f), cmd, io, elems);
  }
  // A table replaced whole in one table transaction.
  void Replace(const Build& b, void* f, const std::string& name, const std::vector<pfr_addr>& addrs, uint32_t tflags,
               const std::string& anchor = "") {
    ASSERT_EQ(ReplaceTable(Commands(b, f), name, addrs, anchor, tflags), 0) << name;
  }
  // Every table of an instance, one line each: anchor/name, flags, entry
  // count and the entries in the order the table lists them.
  std::vector<std::string> Listing(const Build& b, void* f) {
    pfioc_table io = TableIo(pfr_table{}, sizeof(pfr_tstats), 0, PFR_FLAG_ALLRSETS);
    EXPECT_EQ(Table(b, f, DIOCRGETTSTATS, &io), 0);
    std::vector<pfr_tstats> ts(size_t(io.pfrio_size));
    EXPECT_EQ(Table(b, f, DIOCRGETTSTATS, &io, ts.data()), 0);
    ts.resize(size_t(io.pfrio_size));
    std::vector<std::string> out;
    for (const pfr_tstats& s : ts) {
      const pfr_table& t = s.pfrts_t;
      std::string line = std::string(t.pfrt_anchor) + "/" + t.pfrt_name + " flags " + std::to_string(t.pfrt_flags) +
                         " count " + std::to_string(s.pfrts_cnt) + ":";
      out.push_back(line);
      // A root made only for an anchor's table has no entries to list.
      if (!(t.pfrt_flags & PFR_TFLAG_ACTIVE)) continue;
      pfioc_table aio = TableIo(t, sizeof(pfr_addr), 0);
      aio.pfrio_table.pfrt_flags = 0;
      EXPECT_EQ(Table(b, f, DIOCRGETADDRS, &aio), 0);
      std::vector<pfr_addr> as(size_t(aio.pfrio_size));
      EXPECT_EQ(Table(b, f, DIOCRGETADDRS, &aio, as.data()), 0);
      EXPECT_EQ(aio.pfrio_size, s.pfrts_cnt) << out.back();
      for (int j = 0; j < aio.pfrio_size; ++j) {
        const pfr_addr& a = as[size_t(j)];
        if (a.pfra_af == PF_AF_TLV) {
          // A value: its kind and size here, its bytes in the element image.
          out.back() += " value " + std::to_string(a.pfra_u.tlv.type) + "/" + std::to_string(a.pfra_u.tlv.len);
          continue;
        }
        char text[64];
        inet_ntop(a.pfra_af == PF_AF_INET ? AF_INET : AF_INET6, a.pfra_u.raw, text, sizeof text);
        out.back() += std::string(" ") + (a.pfra_not ? "!" : "") + text + "/" + std::to_string(a.pfra_net);
      }
    }
    return out;
  }
  void SetVersion(const Build& b, void* f, uint32_t version) {
    ASSERT_EQ(Ioctl(b, f, DIOCSETEXPORTVER, &version), 0);
  }
  // A fixed-layout image: measured with no room first, then written.
  Bytes Image(const Build& b, void* f) {
    Bytes buf(sizeof(pfr_tables_buf), 0);
    EXPECT_EQ(Ioctl(b, f, DIOCTABLESEXPORT, buf.data()), 28);
    uint32_t need = At<uint32_t>(buf, offsetof(pfr_tables_buf, total_size));
    buf.assign(sizeof(pfr_tables_buf) + need, 0);
    SetAt(buf, offsetof(pfr_tables_buf, total_size), need);
    EXPECT_EQ(Ioctl(b, f, DIOCTABLESEXPORT, buf.data()), 0);
    return buf;
  }
  // An element-form image (tables or user mappings), measured first.
  Bytes Elements(const Build& b, void* f, uint32_t cmd) {
    Bytes buf(8, 0);
    EXPECT_EQ(Ioctl(b, f, cmd, buf.data()), 0);
    uint32_t need = At<uint32_t>(buf, 4);
    buf.assign(need, 0);
    SetAt(buf, 4, need);
    EXPECT_EQ(Ioctl(b, f, cmd, buf.data()), 0);
    return buf;
  }
  uint32_t Map(const Build& b, void* f, const Sid& user, const std::vector<Sid>& sids) {
    Bytes buf(sizeof(pfioc_uid2sid) + sids.size() * 72);
    auto* io = reinterpret_cast<pfioc_uid2sid*>(buf.data());
    io->count = uint32_t(sids.size());
    io->value = 7;
    memcpy(io->uid, user.data(), 72);
    for (size_t i = 0; i < sids.size(); ++i) memcpy(buf.data() + sizeof *io + i * 72, sids[i].data(), 72);
    EXPECT_EQ(Ioctl(b, f, DIOCADDUID2SIDMAP, buf.data()), 0);
    return io->status;
  }
  // The user mappings as the dump gives them: per user its activity, user
  // key and SIDs, in dump order.
  std::vector<Bytes> Mappings(const Build& b, void* f) {
    pfioc_uid2sid head{};
    EXPECT_EQ(Ioctl(b, f, DIOCDUMPUID2SIDMAP, &head), 0);
    Bytes buf(sizeof head + head.value);
    auto* io = reinterpret_cast<pfioc_uid2sid*>(buf.data());
    io->value = head.value;
    EXPECT_EQ(Ioctl(b, f, DIOCDUMPUID2SIDMAP, buf.data()), 0);
    EXPECT_EQ(io->status, 0u);
    std::vector<Bytes> out;
    size_t p = sizeof head;
    for (uint32_t i = 0; i < io->count && p + 92 <= buf.size(); ++i) {
      uint32_t nsid = At<uint32_t>(buf, p + 4);
      Bytes rec(buf.begin() + long(p), buf.begin() + long(p + 4));  // active
      rec.insert(rec.end(), buf.begin() + long(p + 20), buf.begin() + long(p + 92 + nsid * 72));
      out.push_back(rec);
      p += 92 + nsid * 72;
    }
    return out;
  }
  uint32_t Send(const Build& b, void* f, const Bytes& frame) {
    uint32_t rule = 0, disposition = 0;
    EXPECT_EQ(In(b, [&] { return b.cmd->send(f, frame.data(), frame.size(), PF_OUT, &rule, &disposition); }), 0);
    return rule;
  }

  Build old_, new_;
  std::vector<std::pair<Build, void*>> filters_;
};

TEST_F(DualLoadTest, TablesAndUserMappingsExportedFromOneInstanceImportWhole) {
  void* src = Filter(old_, "nic-0123456789");
  // A filter's own tables: flags, negated and IPv6 entries, an empty one,
  // one of an anchor and 100k hosts (one negated) beside an IPv6 network.
  Replace(old_, src, "web",
          {AddrRec("10.1.0.0/16"), AddrRec("!10.1.2.0/24"), AddrRec("192.0.2.7"), AddrRec("2001:db8::/48"),
           AddrRec("!2001:db8:0:5::/64"), AddrRec("2001:db8:1::1")},
          PFR_TFLAG_PERSIST);
  Replace(old_, src, "fixed", {AddrRec("198.18.0.0/15")}, PFR_TFLAG_PERSIST | PFR_TFLAG_CONST);
  Replace(old_, src, "empty", {}, PFR_TFLAG_PERSIST | PFR_TFLAG_NOSTATS);
  Replace(old_, src, "inner", {AddrRec("172.16.0.0/12")}, PFR_TFLAG_PERSIST, kL3Anchor);
  std::vector<pfr_addr> big;
  for (uint32_t i = 0; i < 100000; ++i) {
    pfr_addr a = AddrRec(i == 77 ? "!10.128.0.0" : "10.128.0.0");  // one negated host among them
    a.pfra_u.a.addr32[0] = htonl(ntohl(a.pfra_u.a.addr32[0]) + i);
    big.push_back(a);
  }
  big.push_back(AddrRec("fd00:1::/64"));
  Replace(old_, src, "big", big, PFR_TFLAG_PERSIST);
  // The shared instance's tables.
  Replace(old_, nullptr, "shared", {AddrRec("203.0.113.0/24"), AddrRec("!203.0.113.128/25"), AddrRec("fd00:9::/32")},
          PFR_TFLAG_PERSIST);
  // The VM's users.
  const Sid alice = MakeSid(1001), bob = MakeSid(1002);
  ASSERT_EQ(Map(old_, src, alice, {MakeSid(512), MakeSid(513)}), 0u);
  ASSERT_EQ(Map(old_, src, bob, {MakeSid(514)}), 0u);
  ASSERT_EQ(Map(old_, src, bob, {MakeSid(514), MakeSid(513)}), 0u);  // replaces bob's first mapping

  const std::vector<std::string> tables = Listing(old_, src);
  ASSERT_EQ(tables.size(), 6u) << "with the root that the anchor's table made";
  const std::vector<std::string> shared = Listing(old_, nullptr);
  ASSERT_EQ(shared.size(), 1u);
  // Bob's first mapping stays, inactive, until the purge; the image leaves
  // it out.
  std::vector<Bytes> users = Mappings(old_, src);
  ASSERT_EQ(users.size(), 3u);
  std::erase_if(users, [](const Bytes& u) { return At<uint32_t>(u, 0) != 1; });
  ASSERT_EQ(users.size(), 2u);

  Bytes image_v5;
  for (uint32_t version : {5u, 6u, 500u}) {
    SCOPED_TRACE(version);
    SetVersion(old_, src, version);
    SetVersion(old_, nullptr, version);
    Bytes image = Image(old_, src);
    if (version == 5) image_v5 = image;
    EXPECT_EQ(At<uint32_t>(image, 0), 5u) << "tables in the image";
    EXPECT_EQ(At<uint32_t>(image, 8), version < 500 ? 20u : 140u);
    Bytes shared_image = Image(old_, nullptr);

    void* dst = Filter(new_, "nic-0123456789");
    SetVersion(new_, dst, version);
    SetVersion(new_, nullptr, version);
    ASSERT_EQ(Ioctl(new_, dst, DIOCTABLESIMPORT, image.data()), 0);
    ASSERT_EQ(Ioctl(new_, nullptr, DIOCTABLESIMPORT, shared_image.data()), 0);
    std::vector<std::string> got = Listing(new_, dst);
    EXPECT_TRUE(got == tables) << FirstDifference(tables, got);
    got = Listing(new_, nullptr);
    EXPECT_TRUE(got == shared) << FirstDifference(shared, got);
    // Exported back, the new build writes the old one's bytes.
    EXPECT_TRUE(Image(new_, dst) == image);
    EXPECT_TRUE(Image(new_, nullptr) == shared_image);

    Unfilter(new_, dst);
    pfioc_table io = TableIo(pfr_table{}, 0, 0, PFR_FLAG_ALLRSETS);
    ASSERT_EQ(Table(new_, nullptr, DIOCRCLRTABLES, &io), 0);
    EXPECT_EQ(io.pfrio_ndel, 1);
  }

  // An identity table holds SID values, which only the element form
  // carries: the fixed layouts leave the table out, but count its bytes.
  Bytes group_a = SidValue(MakeSid(512)), group_b = SidValue(MakeSid(513));
  Replace(old_, src, "groups", {SidAddr(group_a), SidAddr(group_b)}, PFR_TFLAG_PERSIST);
  SetVersion(old_, src, 5);
  Bytes fixed = Image(old_, src);
  Bytes left_out = image_v5;
  SetAt(left_out, offsetof(pfr_tables_buf, total_size),
        At<uint32_t>(left_out, offsetof(pfr_tables_buf, total_size)) + 112 + 2 * 20);
  left_out.resize(left_out.size() + 112 + 2 * 20, 0);
  EXPECT_TRUE(fixed == left_out);
  std::vector<std::string> with_groups = Listing(old_, src);
  ASSERT_EQ(with_groups.size(), 7u);

  // The element form leaves tables of anchors out, and so the root that
  // only the anchor's table needed.
  void* dst = Filter(new_, "nic-0123456789");
  std::vector<std::string> want;
  for (const std::string& t : with_groups) {
    if (t.find("inner") == std::string::npos) want.push_back(t);
  }
  ASSERT_EQ(want.size(), 5u);
  Bytes image = Elements(old_, src, DIOCEXPORTTLVTABLES);
  EXPECT_EQ(At<uint32_t>(image, 0), 5u);
  ASSERT_EQ(Ioctl(new_, dst, DIOCIMPORTTLVTABLES, image.data()), 0);
  std::vector<std::string> got = Listing(new_, dst);
  EXPECT_TRUE(got == want) << FirstDifference(want, got);
  EXPECT_TRUE(Elements(new_, dst, DIOCEXPORTTLVTABLES) == image);
  Bytes shared_image = Elements(old_, nullptr, DIOCEXPORTTLVTABLES);
  ASSERT_EQ(Ioctl(new_, nullptr, DIOCIMPORTTLVTABLES, shared_image.data()), 0);
  got = Listing(new_, nullptr);
  EXPECT_TRUE(got == shared) << FirstDifference(shared, got);

  // The user mappings' image.
  Bytes sids = Elements(old_, src, DIOCEXPORTTLVSIDCACHE);
  ASSERT_EQ(Ioctl(new_, dst, DIOCIMPORTTLVSIDCACHE, sids.data()), 0);
  EXPECT_EQ(Mappings(new_, dst), users);
  EXPECT_TRUE(Elements(new_, dst, DIOCEXPORTTLVSIDCACHE) == sids);

  // The new build filters by what it imported; the old one's tables are
  // untouched by the new one's rules.
  std::vector<pf_rule> rules = {MakeRule({.id = 2, .action = PF_PASS, .src = "<web>"}),
                                MakeRule({.id = 3, .action = PF_PASS, .src = "<big>"}),
                                MakeRule({.id = 4, .action = PF_PASS, .af = PF_AF_INET6, .src = "<web>"}),
                                MakeRule({.id = 1, .action = PF_DROP, .af = 0})};
  ASSERT_EQ(In(new_, [&] { return new_.cmd->rules(dst, rules.data(), rules.size()); }), 0);
  struct Case {
    const char* src;
    uint32_t rule;
  } cases[] = {
      {"10.1.3.4", 2},       {"10.1.2.9", 1},    {"192.0.2.7", 2},    {"10.128.0.1", 3},      {"10.129.134.159", 3},
      {"10.129.134.160", 1}, {"10.128.0.77", 1}, {"2001:db8::9", 4},  {"2001:db8:0:5::9", 1}, {"2001:db8:1::1", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    bool v6 = strchr(c.src, ':') != nullptr;
    Ip ip{.v6 = v6, .src = c.src, .dst = v6 ? "2001:db8:ffff::2" : "10.0.0.2"};
    EXPECT_EQ(Send(new_, dst, TcpFrame(ip, Tcp{})), c.rule);
  }
  EXPECT_TRUE(Listing(old_, src) == with_groups);
}

}  // namespace
}  // namespace lumo::testing
