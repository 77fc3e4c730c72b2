// An FTP session moved with its filter in every export version: the data
// port the server announced before the move admits the data connection on
// the new filter, and in the element versions a PASV sent before the move
// still has its reply read after it.
#include <arpa/inet.h>

#include <vector>

#include "alg_harness.h"
#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo_pf/pf_export.h"

namespace lumo::testing {
namespace {

constexpr const char* kClient = "10.0.0.1";
constexpr const char* kServer = "10.0.0.5";
constexpr uint32_t kFirstElementVersion = 1000;

// One TCP connection from the client behind the filter; it can be carried
// on to another filter with its sequence numbers.
class Conn {
 public:
  Conn(pf_filter_glue* g, uint16_t sport, uint16_t dport) : g_(g), sport_(sport), dport_(dport) {}
  void MoveTo(pf_filter_glue* g) { g_ = g; }
  uint32_t Open() {
    uint32_t d = Out(TH_SYN, {});
    if (d != PF_DISP_PASS) return d;
    In(TH_SYN | TH_ACK, {});
    ++theirs_;
    Out(TH_ACK, {});
    return d;
  }
  uint32_t Out(uint8_t flags, const Bytes& data) {
    Tcp t{.sport = sport_, .dport = dport_, .seq = mine_, .ack = theirs_, .flags = flags, .payload = data};
    mine_ += uint32_t(data.size()) + ((flags & (TH_SYN | TH_FIN)) ? 1 : 0);
    return SendFrame(g_, TcpFrame(Ip{.src = kClient, .dst = kServer}, t), PF_OUT).disposition;
  }
  uint32_t In(uint8_t flags, const Bytes& data) {
    Tcp t{.sport = dport_, .dport = sport_, .seq = theirs_, .ack = mine_, .flags = flags, .payload = data};
    theirs_ += uint32_t(data.size()) + ((flags & TH_FIN) ? 1 : 0);
    return SendFrame(g_, TcpFrame(Ip{.src = kServer, .dst = kClient}, t), PF_IN).disposition;
  }

 private:
  pf_filter_glue* g_;
  uint16_t sport_, dport_;
  uint32_t mine_ = 1000, theirs_ = 9000;
};

class SavedStateFtpTest : public EngineFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    hxk::Host::Scope scope(host());
    ASSERT_EQ(LoadFtpRules(kif()), 0);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      for (pf_filter_glue* g : others_) EXPECT_EQ(PFUnregisterFilter(g), HXK_OK);
    }
    others_.clear();
    EngineFixture::TearDown();
  }

  // "Pass the control port keep state, pass what its gateway announced,
  // drop the rest."
  static int LoadFtpRules(pfi_kif* k) {
    pf_rule control = MakeRule({.id = 1, .proto = 6, .dport_op = PF_OP_EQ, .dport = {21}, .keep_state = 1, .quick = 1});
    pf_rule data = MakeRule({.id = 2, .proto = 6, .keep_state = 1, .quick = 1});
    data.dst.ctl_port_op = PF_OP_EQ;
    data.dst.ctl_port = htons(21);
    return CommitRules(k, {control, data, MakeRule({.id = 9, .action = PF_DROP})});
  }

  pf_filter_glue* Moved(uint32_t version) {
    uint32_t v = version;
    EXPECT_EQ(pfioctl_buf(kif(), DIOCSETEXPORTVER, &v, sizeof v, 2), 0);
    uint32_t len = 0;
    EXPECT_EQ(PFGetSavedStateLen(glue_, &len), HXK_OK);
    Bytes blob(len);
    EXPECT_EQ(PFExportState(glue_, blob.data(), &len), HXK_OK);
    pf_filter_glue* g = nullptr;
    uint8_t vm[16] = {0x5a, uint8_t(others_.size() + 1)};
    EXPECT_EQ(PFRegisterFilter(&g, "nic-moved", vm, 1), HXK_OK);
    if (!g) return nullptr;
    others_.push_back(g);
    EXPECT_EQ(PFImportState(g, blob.data(), len), HXK_OK);
    return g;
  }

  std::vector<pf_filter_glue*> others_;
};

TEST_P(SavedStateFtpTest, ControlConnectionAndItsDataPortMove) {
  const uint32_t version = GetParam();
  hxk::Host::Scope scope(host());
  Conn ctl(glue_, 40000, 21);
  ASSERT_EQ(ctl.Open(), PF_DISP_PASS);
  ASSERT_EQ(ctl.Out(TH_ACK | TH_PUSH, Text("PASV\r\n")), PF_DISP_PASS);
  ASSERT_EQ(ctl.In(TH_ACK | TH_PUSH, Text("227 Entering Passive Mode (10,0,0,5,19,137)\r\n")), PF_DISP_PASS);
  ASSERT_EQ(ExpectedPorts(kif()).size(), 1u);
  // A second PASV whose reply comes only after the move.
  ASSERT_EQ(ctl.Out(TH_ACK | TH_PUSH, Text("PASV\r\n")), PF_DISP_PASS);

  // The new filter's connection ids start from its own creation time.
  Advance(2);
  pf_filter_glue* dst = Moved(version);
  ASSERT_NE(dst, nullptr);
  pfi_kif* k = PFKif(dst);
  std::vector<ExpectedPort> ports = ExpectedPorts(k);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].port, 5001);
  EXPECT_EQ(ports[0].ctrl_port, 21);

  Conn stranger(dst, 40002, 5003);
  EXPECT_NE(stranger.Open(), PF_DISP_PASS) << "a port nobody announced";
  Conn data(dst, 40001, 5001);
  EXPECT_EQ(data.Open(), PF_DISP_PASS) << "the port announced before the move";

  ctl.MoveTo(dst);
  ASSERT_EQ(ctl.In(TH_ACK | TH_PUSH, Text("227 Entering Passive Mode (10,0,0,5,19,138)\r\n")), PF_DISP_PASS);
  if (version < kFirstElementVersion) return;  // fixed records carry no gateway session
  Conn second(dst, 40003, 5002);
  EXPECT_EQ(second.Open(), PF_DISP_PASS) << "the reply to the PASV sent before the move";
  // Read once: the pending mark went with that reply.
  ASSERT_EQ(ctl.In(TH_ACK | TH_PUSH, Text("227 Entering Passive Mode (10,0,0,5,19,139)\r\n")), PF_DISP_PASS);
  Conn third(dst, 40004, 5003);
  EXPECT_NE(third.Open(), PF_DISP_PASS);
}

INSTANTIATE_TEST_SUITE_P(Versions, SavedStateFtpTest, ::testing::Values(5u, 6u, 500u, 1000u, 1100u));

}  // namespace
}  // namespace lumo::testing
