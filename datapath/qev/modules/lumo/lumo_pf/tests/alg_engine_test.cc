// The gateways in the packet path on the manual clock: "pass the control
// port keep state, pass what a gateway announced for it, drop the rest",
// with the bindings that decide which connections are read, and the
// expected ports' references, expiry and commands.
#include <arpa/inet.h>

#include <thread>

#include "alg_harness.h"
#include "engine_fixture.h"
#include "lumo_pf/pf_ioctl_alg.h"

namespace lumo::testing {
namespace {

constexpr const char* kClient = "10.0.0.1";
constexpr const char* kServer = "10.0.0.5";

// One TCP connection from the client, which sits behind the filter
// (its packets leave: PF_OUT).
class Conn {
 public:
  // The ports are taken in host order and stay fixed, so two connections to the same server differ
  // by their source port alone.
  Conn(pf_filter_glue* g, uint16_t sport, uint16_t dport) : g_(g), sport_(sport), dport_(dport) {}
  // The three-way handshake; the disposition of the SYN.
  uint32_t Open() {
    // A refused SYN ends it here, so no further segment goes out. When passed, the SYN uses
    // sequence 1000, the answer is 9000 acknowledging 1001, and the last ACK carries 1001 and
    // 9001.
    uint32_t d = Out(TH_SYN, {});
    if (d != PF_DISP_PASS) return d;
    In(TH_SYN | TH_ACK, {});
    // In() advances only for data and FIN, so the SYN in the server's answer is counted by hand.
    ++theirs_;
    Out(TH_ACK, {});
    return d;
  }
  uint32_t Out(uint8_t flags, const Bytes& data) {
    Tcp t{.sport = sport_, .dport = dport_, .seq = mine_, .ack = theirs_, .flags = flags, .payload = data};
    // The segment is built first, with the number before the advance. SYN and FIN each take one
    // sequence number besides the payload.
    mine_ += uint32_t(data.size()) + ((flags & (TH_SYN | TH_FIN)) ? 1 : 0);
    return SendFrame(g_, TcpFrame(Ip{.src = kClient, .dst = kServer}, t), PF_OUT).disposition;
  }
  uint32_t In(uint8_t flags, const Bytes& data) {
    Tcp t{.sport = dport_, .dport = sport_, .seq = theirs_, .ack = mine_, .flags = flags, .payload = data};
    theirs_ += uint32_t(data.size()) + ((flags & TH_FIN) ? 1 : 0);
    return SendFrame(g_, TcpFrame(Ip{.src = kServer, .dst = kClient}, t), PF_IN).disposition;
  }
  // After a bare Open() the client's FIN is 1001 and the server's is 9001, acknowledging 1002. The
  // last ACK completes both directions, which lets the state time out soon after.
  void Close() {
    Out(TH_FIN | TH_ACK, {});
    In(TH_FIN | TH_ACK, {});
    Out(TH_ACK, {});
  }

 private:
  pf_filter_glue* g_;
  uint16_t sport_, dport_;
  // Out() and In() share these as the next number of each side, so each segment acknowledges what
  // the other side has sent.
  uint32_t mine_ = 1000, theirs_ = 9000;
};

class AlgEngineTest : public EngineFixture {
 protected:
  // Rules 1 and 3 pass the control ports. Rules 2 and 4 name no destination port but a control
  // port, so they match only a connection that an expected port announced under 21 or 69. The pass
  // rules are quick and settle a match before the closing drop rule.
  void SetUp() override {
    EngineFixture::SetUp();
    hxk::Host::Scope scope(host());
    pf_rule control = MakeRule({.id = 1, .proto = 6, .dport_op = PF_OP_EQ, .dport = {21}, .keep_state = 1, .quick = 1});
    pf_rule data = MakeRule({.id = 2, .proto = 6, .keep_state = 1, .quick = 1});
    data.dst.ctl_port_op = PF_OP_EQ;
    // Written straight into the rule, so in network order, unlike the dport values handed to
    // MakeRule.
    data.dst.ctl_port = htons(21);
    pf_rule tftp = MakeRule({.id = 3, .proto = 17, .dport_op = PF_OP_EQ, .dport = {69}, .keep_state = 1, .quick = 1});
    pf_rule tftp_data = MakeRule({.id = 4, .proto = 17, .keep_state = 1, .quick = 1});
    tftp_data.dst.ctl_port_op = PF_OP_EQ;
    tftp_data.dst.ctl_port = htons(69);
    ASSERT_EQ(Load({control, data, tftp, tftp_data, MakeRule({.id = 9, .action = PF_DROP})}), 0);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      // States first: they hold references the table's purge leaves them.
      rw_wlock(&pf_task_lock);
      pf_drain_states(kif());
      rw_wunlock(&pf_task_lock);
    }
    EngineFixture::TearDown();
  }
  // The FTP exchange that announces the server's port 5001.
  void Passive(Conn& ctl) {
    // The helper returns void because a failing ASSERT returns from the function it stands in. The
    // port is the last two numbers of the reply: 19 * 256 + 137 = 5001.
    ASSERT_EQ(ctl.Open(), PF_DISP_PASS);
    ASSERT_EQ(ctl.Out(TH_ACK | TH_PUSH, Text("PASV\r\n")), PF_DISP_PASS);
    ASSERT_EQ(ctl.In(TH_ACK | TH_PUSH, Text("227 Entering Passive Mode (10,0,0,5,19,137)\r\n")), PF_DISP_PASS);
  }
  // The 0 asks for expired entries only; the forced purge passes 1 and takes entries of any age.
  void PurgePorts() {
    Purge();
    pf_purge_expired_alg_ports(kif(), 0);
  }
};

TEST_F(AlgEngineTest, PassiveDataConnectionIsAdmittedOnceAndOnlyWithTheGateway) {
  hxk::Host::Scope scope(host());
  Conn ctl(glue_, 40000, 21);
  Passive(ctl);
  ASSERT_EQ(ExpectedPorts(kif()).size(), 1u);
  Conn other(glue_, 40002, 5002);
  EXPECT_NE(other.Open(), PF_DISP_PASS) << "a port nobody announced";
  Conn data(glue_, 40001, 5001);
  ASSERT_EQ(data.Open(), PF_DISP_PASS);
  EXPECT_EQ(ExpectedPorts(kif())[0].refcount, 2u) << "the table's and the data state's";
  data.Close();
  // The data state ends: the single-use entry goes with it.
  Advance(100);
  Purge();
  EXPECT_TRUE(ExpectedPorts(kif()).empty());
  // A fresh source port keeps this SYN from matching an old state; it needs the entry, which is
  // gone.
  Conn again(glue_, 40003, 5001);
  EXPECT_NE(again.Open(), PF_DISP_PASS);
}

TEST_F(AlgEngineTest, WithoutItsBindingTheControlConnectionIsNotRead) {
  hxk::Host::Scope scope(host());
  // The address stays zero, which is the key of the default binding for any server. The second
  // delete finds nothing under that key and answers EINVAL.
  pf_alg_binding key{};
  key.dport = htons(21);
  key.af = PF_AF_INET;
  key.dir = PF_OUT;
  ASSERT_EQ(pf_del_alg(kif(), &key), 0);
  EXPECT_EQ(pf_del_alg(kif(), &key), EINVAL);
  Conn ctl(glue_, 40000, 21);
  // The whole exchange still passes, since rule 1 asks for no gateway; it only leaves no expected
  // port behind.
  Passive(ctl);
  EXPECT_TRUE(ExpectedPorts(kif()).empty());
  Conn data(glue_, 40001, 5001);
  EXPECT_NE(data.Open(), PF_DISP_PASS);
}

TEST_F(AlgEngineTest, AViolationDropsOnlyUnderTheTestingFlag) {
  hxk::Host::Scope scope(host());
  kif()->flags |= PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS;
  Conn ctl(glue_, 40000, 21);
  ASSERT_EQ(ctl.Open(), PF_DISP_PASS);
  uint64_t before = Reason(PFRES_ALG);
  EXPECT_NE(ctl.Out(TH_ACK | TH_PUSH, Text("PORT 10,0,0,99,4,0\r\n")), PF_DISP_PASS);
  EXPECT_EQ(Reason(PFRES_ALG), before + 1);
  kif()->flags &= ~PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS;
}

TEST_F(AlgEngineTest, TftpReplyFromANewServerPortIsAdmitted) {
  hxk::Host::Scope scope(host());
  Ip out{.src = kClient, .dst = kServer}, in{.src = kServer, .dst = kClient};
  // A read request: opcode 1, then the file name "f" and the mode "octet", each ended by a zero
  // byte.
  Bytes rrq = {0, 1, 'f', 0, 'o', 'c', 't', 'e', 't', 0};
  ASSERT_EQ(Send(UdpFrame(out, 3000, 69, rrq), PF_OUT).disposition, PF_DISP_PASS);
  // Data block 1 comes from port 4711 instead of 69, so the request's own state doesn't cover it;
  // the expected port for the client's 3000 does. The acknowledgement then goes back to 4711. Port
  // 3001 sent no request, so the last packet is dropped.
  EXPECT_EQ(Send(UdpFrame(in, 4711, 3000, {0, 3, 0, 1, 'x'}), PF_IN).disposition, PF_DISP_PASS);
  EXPECT_EQ(Send(UdpFrame(out, 3000, 4711, {0, 4, 0, 1}), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_NE(Send(UdpFrame(in, 4712, 3001, {0, 3, 0, 1, 'x'}), PF_IN).disposition, PF_DISP_PASS);
}

// FTP and TFTP entries live 300 s from their last use, the others an hour;
// a state that holds an expired entry keeps the record, not the entry.
TEST_F(AlgEngineTest, ExpectedPortsExpireByTheirControlPort) {
  hxk::Host::Scope scope(host());
  pf_addr server = Addr(kServer);
  ASSERT_EQ(pf_alg_port_add(kif(), &server, htons(5001), PF_AF_INET, 6, PF_OUT, htons(21), 1, 0, 1, 7), 0);
  ASSERT_EQ(pf_alg_port_add(kif(), &server, htons(2049), PF_AF_INET, 6, PF_OUT, htons(111), 0, 0, 3, 7), 0);
  Advance(10);
  EXPECT_EQ(pf_alg_port_add(kif(), &server, htons(5001), PF_AF_INET, 6, PF_OUT, htons(21), 1, 0, 1, 7), EBUSY);
  EXPECT_EQ(ExpectedPorts(kif())[1].age, 10u) << "the duplicate left the first entry's last use";
  pf_alg_port* held = pf_alg_port_lookup(kif(), &server, htons(5001), PF_AF_INET, 6, PF_OUT);
  ASSERT_NE(held, nullptr);
  // Now 301 s have passed since the add but only 291 s since the lookup. The entry expires because
  // neither the refused duplicate nor the lookup renewed its last use.
  Advance(291);
  PurgePorts();
  ASSERT_EQ(ExpectedPorts(kif()).size(), 1u);
  EXPECT_EQ(ExpectedPorts(kif())[0].port, 2049);
  EXPECT_EQ(pf_alg_port_lookup(kif(), &server, htons(5001), PF_AF_INET, 6, PF_OUT), nullptr);
  // The lookup's reference keeps the record readable after the purge took it out of the table;
  // active tells the holder that it is no longer there.
  EXPECT_EQ(held->active, 0);
  pf_alg_port_session_release(kif(), held);  // the last reference: freed without harm
  // 301 + 3300 = 3601 s, just past the hour the other entry is given.
  Advance(3300);
  PurgePorts();
  EXPECT_TRUE(ExpectedPorts(kif()).empty());
}

TEST_F(AlgEngineTest, BindingsAreFoundByPortFamilyDirectionAndTransport) {
  hxk::Host::Scope scope(host());
  pf_alg_binding specific{};
  specific.addr = Addr(kServer);
  specific.dport = htons(69);
  specific.af = PF_AF_INET;
  specific.dir = PF_OUT;
  // A type unlike the default's on port 69, so the result shows which of the two bindings was
  // found.
  specific.alg = PF_ALG_SUNRPC;
  ASSERT_NE(pf_add_alg(kif(), &specific), nullptr);
  EXPECT_EQ(pf_add_alg(kif(), &specific), nullptr) << "one binding per key";
  pf_alg_binding key = specific, found;
  key.proto_mask = PF_ALG_PROTO_UDP;
  ASSERT_TRUE(pf_find_alg(kif(), &key, &found));
  EXPECT_EQ(found.alg, PF_ALG_SUNRPC) << "the server's own binding";
  // The address is matched exactly: an unbound server finds nothing, though a default exists.
  // Reaching the default takes a second lookup with a zero address.
  key.addr = Addr("10.0.0.6");
  ASSERT_TRUE(pf_find_alg(kif(), &key, &found) == false);
  key.addr = pf_addr{};
  ASSERT_TRUE(pf_find_alg(kif(), &key, &found));
  EXPECT_EQ(found.alg, PF_ALG_TFTP) << "the default serves any server";
  key.proto_mask = PF_ALG_PROTO_TCP;
  EXPECT_FALSE(pf_find_alg(kif(), &key, &found)) << "TFTP is not read over TCP";
}

TEST_F(AlgEngineTest, CommandsAddCheckFirstAndReadOutInKeyOrder) {
  hxk::Host::Scope scope(host());
  // An 8-byte header, then entries of 72 bytes. After a failure, index holds the position of the
  // entry that was refused.
  struct {
    uint32_t count, index;
    uint8_t e[2][72];
  } add{};
  // Fills port, family, direction and type at their offsets in the entry. The address in the first
  // 16 bytes stays zero, so the binding serves any server.
  auto entry = [](uint8_t* e, uint16_t port, uint32_t alg) {
    uint16_t p = htons(port);
    memcpy(e + 16, &p, 2);
    e[18] = PF_AF_INET;
    e[19] = PF_IN;
    memcpy(e + 56, &alg, 4);
  };
  add.count = 2;
  entry(add.e[0], 2121, PF_ALG_FTP);
  entry(add.e[1], 2122, 6);
  EXPECT_EQ(pfioctl_buf(kif(), DIOCADDALGS, &add, sizeof add, 2), EINVAL);
  EXPECT_EQ(add.index, 1u);
  entry(add.e[1], 21, PF_ALG_FTP);  // bound by default
  EXPECT_EQ(pfioctl_buf(kif(), DIOCADDALGS, &add, sizeof add, 2), EBUSY);
  EXPECT_EQ(add.index, 1u);
  entry(add.e[1], 2122, PF_ALG_FTP);
  // Success here also proves that the two failed calls added nothing: a leftover 2121 from entry 0
  // would give EBUSY.
  ASSERT_EQ(pfioctl_buf(kif(), DIOCADDALGS, &add, sizeof add, 2), 0);
  // 20 defaults and these two.
  struct {
    uint32_t count, total;
    uint8_t e[3][72];
  } get{};
  // With only the header and a count of 0, the command copies no entries and just reports the
  // total.
  ASSERT_EQ(pfioctl_buf(kif(), DIOCGETALGS, &get, 8, 2), 0);
  EXPECT_EQ(get.count, 0u);
  EXPECT_EQ(get.total, 22u);
  get.count = 3;
  // Three entries need 8 + 3 * 72 = 224 bytes; this buffer length has room for one.
  EXPECT_EQ(pfioctl_buf(kif(), DIOCGETALGS, &get, 8 + 72, 2), EINVAL) << "room for fewer than it asks";
  ASSERT_EQ(pfioctl_buf(kif(), DIOCGETALGS, &get, sizeof get, 2), 0);
  EXPECT_EQ(get.count, 3u);
  uint16_t first;
  memcpy(&first, get.e[0] + 16, 2);
  // Stored in network order and read on a little-endian host, 21 is 0x1500 = 5376 and 2121 is
  // 0x4908 = 18696.
  EXPECT_EQ(first, htons(21)) << "the smallest key first (port read as stored)";
  EXPECT_EQ(get.e[0][20], PF_ALG_PROTO_TCP);
  ASSERT_EQ(pfioctl_buf(kif(), DIOCDELALGS, &add, sizeof add, 2), 0);
  get.count = 0;
  ASSERT_EQ(pfioctl_buf(kif(), DIOCGETALGS, &get, 8, 2), 0);
  EXPECT_EQ(get.total, 20u);
}

TEST_F(AlgEngineTest, AForcedPurgeLeavesStatesTheirEntries) {
  hxk::Host::Scope scope(host());
  Conn ctl(glue_, 40000, 21);
  Passive(ctl);
  Conn data(glue_, 40001, 5001);
  ASSERT_EQ(data.Open(), PF_DISP_PASS);
  // Forced, so the fresh entry leaves the table while the data state still holds its reference to
  // the record.
  pf_purge_expired_alg_ports(kif(), 1);
  EXPECT_TRUE(ExpectedPorts(kif()).empty());
  data.Close();
  ctl.Close();
  Advance(100);
  Purge();  // the data state releases an entry already out of the table
  EXPECT_EQ(States(), 0u);
}

// A rule that names a gateway serves a port no binding names.
TEST_F(AlgEngineTest, ARuleNamesItsGateway) {
  hxk::Host::Scope scope(host());
  pf_rule control = MakeRule({.id = 1, .proto = 6, .dport_op = PF_OP_EQ, .dport = {2121}, .keep_state = 1, .quick = 1});
  const uint32_t ftp = PF_ALG_FTP;
  // The rule is loaded with the type number in the field, not with a decoder's address.
  memcpy(&control.alg, &ftp, sizeof ftp);
  pf_rule data = MakeRule({.id = 2, .proto = 6, .keep_state = 1, .quick = 1});
  data.dst.ctl_port_op = PF_OP_EQ;
  // An entry is recorded under the port its control connection really used, so this must be 2121
  // and not FTP's usual 21.
  data.dst.ctl_port = htons(2121);
  ASSERT_EQ(Load({control, data, MakeRule({.id = 9, .action = PF_DROP})}), 0);
  Conn ctl(glue_, 40000, 2121);
  ASSERT_EQ(ctl.Open(), PF_DISP_PASS);
  ctl.Out(TH_ACK | TH_PUSH, Text("PASV\r\n"));
  ctl.In(TH_ACK | TH_PUSH, Text("227 Entering Passive Mode (10,0,0,5,19,137)\r\n"));
  std::vector<ExpectedPort> ports = ExpectedPorts(kif());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].ctrl_port, 2121);
  Conn d(glue_, 40001, 5001);
  EXPECT_EQ(d.Open(), PF_DISP_PASS);
  void* field = const_cast<pf_alg_decoder*>(&pf_ftp_decoder);
  // The export works in place: the decoder's address goes in, and the first four bytes of the same
  // field come out as the type.
  pf_alg_export(&field);
  uint32_t type;
  memcpy(&type, &field, sizeof type);
  EXPECT_EQ(type, PF_ALG_FTP) << "read back as its type";
}

// States ending on many threads at once, with a forced purge among them:
// the single-use entry leaves the table once and its record is freed once
// (ASan sees a second free or a late read), while lookups go on.
TEST_F(AlgEngineTest, EndingStatesRaceTheirEntryOut) {
  hxk::Host::Scope scope(host());
  pf_addr server = Addr(kServer);
  constexpr int kHolders = 8;
  for (int round = 0; round < 20; ++round) {
    // Succeeds in later rounds only if the previous round's entry really left the table, as a
    // duplicate would give EBUSY.
    ASSERT_EQ(pf_alg_port_add(kif(), &server, htons(5001), PF_AF_INET, 6, PF_OUT, htons(21), 1, 0, 1, 7), 0);
    std::vector<pf_alg_port*> held;
    for (int i = 0; i < kHolders; ++i) held.push_back(pf_alg_port_lookup(kif(), &server, htons(5001), PF_AF_INET, 6, PF_OUT));
    std::vector<std::thread> threads;
    for (pf_alg_port* p : held) {
      // The pointer is captured by value because the loop variable is gone or changed by the time
      // the thread runs.
      threads.emplace_back([&, p] {
        hxk::Host::Scope s(host());
        // May find nothing, when another thread has already ended the entry. A reference gained
        // here is given back with the plain release; the one standing for a state goes through the
        // session release, which retires a single-use entry.
        if (pf_alg_port* again = pf_alg_port_lookup(kif(), &server, htons(5001), PF_AF_INET, 6, PF_OUT)) {
          pf_alg_port_release(again);
        }
        pf_alg_port_session_release(kif(), p);
      });
    }
    threads.emplace_back([&] {
      hxk::Host::Scope s(host());
      // Odd rounds force the purge, so it competes with the releases to remove the entry. In even
      // rounds the entry is too young to expire and the releases must do it.
      pf_purge_expired_alg_ports(kif(), round % 2);
    });
    // Joining before the next round also keeps round, held and server valid for the threads that
    // use them by reference.
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ExpectedPorts(kif()).empty());
  }
}

}  // namespace
}  // namespace lumo::testing
