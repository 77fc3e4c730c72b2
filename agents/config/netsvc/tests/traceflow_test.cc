// The traceflow application between a client on its local socket (the
// operations agent's side) and the traceflow module loaded in the test's
// process: a round started from the socket is injected at vm A's port and
// the module's observations come back as packet-in messages of that round.
// The hostile cases feed short reports and oversized or broken frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/config/netsvc/tests/traceflow_client.h"
#include "agents/config/netsvc/tests/traceflow_world.h"
#include "agents/config/netsvc/traceflow_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/port_host.h"
#include "ozn_traceflow.h"
#include "platform/hxktest/host_fixture.h"
#include "talvor/ozn/lcp/lcp_dp.pb.h"
#include "talvor/ozn/traceflow/traceflow.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::testing {
namespace {

using namespace std::chrono_literals;
namespace tf = talvor::ozn::traceflow;
namespace v = talvor::ozn::velkdb;
using talvor::ozn::lcp::LcpDpMsg;
using Bytes = std::vector<uint8_t>;

// Each fixture test builds a small switch, a config cache and a running application, then drives
// them from both ends. Requests go in through a Client on the local socket, observations through
// the module's TF_Send calls or straight into DataplanePktHandler, and results are read back from
// the socket or a LogCapture. The link and the connection come up asynchronously, so tests wait
// for them before sending anything that depends on them. The last test needs neither switch nor
// socket: it hands hand-built reports to BuildObservation and compares the resulting protobuf
// text.
const char* kPortBText = "bbbbbbbb-0000-1111-2222-333333333333";
// The same UUID as the text above, cut into big-endian halves: the first 16 hex digits are the
// left half and the last 16 the right. Text and halves have to change together, since the port is
// connected under the text and the delivered observation is checked against the halves.
constexpr uint64_t kPortBLeft = 0xbbbbbbbb00001111ull, kPortBRight = 0x2222333333333333ull;
const char* kUplinkText = "uplink-port-7";

// Fills in every part the refusal cases later take away, so each of those can start from a request
// like this one and spoil a single thing. The round is the fixed kRound pair that ExpectRound
// looks for in the answers.
LcpDpMsg Request(uint64_t portLeft, uint64_t portRight, const std::string& packet) {
  LcpDpMsg m;
  m.set_atomic_update_end(true);
  tf::TraceflowPacketOutRequestMsg* out = m.mutable_traceflow_update()->mutable_packet_out();
  out->mutable_src_port()->set_left(portLeft);
  out->mutable_src_port()->set_right(portRight);
  out->mutable_round_id()->set_left(kRoundLeft);
  out->mutable_round_id()->set_right(kRoundRight);
  out->set_packet(packet);
  return m;
}

// Ports A and B carry the traceflow IO chain and c_ stands in as an uplink, so that a forward
// observation has a port to name. The application holds a raw pointer to the cache and talks to
// the loaded module, which fixes the order of both SetUp and TearDown.
class TraceflowAppTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ::setenv("HXK_ROOT", root().c_str(), 1);
    Load("oznt-core");
    Load("oznt-traceflow");
    hxk::net::PortsetOptions o;
    o.name = "ps0";
    o.gnsId = kSwitchText;
    // The output callback below reads b_ through `this` each time it runs, not when it is created.
    // That is why the portset can be made before port B exists, provided nothing enters the switch
    // until b_ has been assigned.
    auto& sw = hxk::net::Switch::Get();
    // Whatever enters goes out to B.
    ps_ = sw.CreatePortset(o, [this](hxk_PortID, hxk_PktList* list) {
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppend(&l, list);
      hxk_PortOutput(b_, &l, 1);
    });
    // Only B is given a MemPort, because only B's guest side is inspected. The id text becomes
    // gnsPortId, which is how observations come to carry a port's UUID or the uplink's name
    // instead of the switch's own port number.
    auto port = [](const char* name, std::shared_ptr<hxk::net::MemPort> mem, const char* id) {
      hxk::net::PortOptions p{name, false, mem};
      p.gnsPortId = id;
      return p;
    };
    a_ = sw.ConnectPort(ps_, port("vmA", nullptr, kPortAText));
    c_ = sw.ConnectPort(ps_, port("up0", nullptr, kUplinkText));
    bMem_ = std::make_shared<hxk::net::MemPort>();
    b_ = sw.ConnectPort(ps_, port("vmB", bMem_, kPortBText));
    // ASSERT leaves SetUp at the first failure, and gtest still runs TearDown afterwards, with
    // app_ not yet created.
    for (hxk_PortID p : {a_, b_}) ASSERT_EQ(TF_InsLeafIOChain(p), HXK_OK);

    cache_.reset(new StateCache);
    FeedTraceflowConfig(cache_.get());
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "traceflow_oznt_hxklink");
    // The same file name as in SocketPath(), which the clients connect to; the two must stay
    // equal.
    cfg.put("locallink.path", dir_.file("ozna_link"));
    app_.reset(new TraceflowApp(cfg, cache_.get()));
    app_->Start();
    // Start does not promise that the kernel link is up on return. A request sent while it is down
    // is answered CONNECTION_ERROR, as ChannelDownAndNoClient shows, so the tests may begin only
    // after this wait.
    ASSERT_TRUE(ozn::testing::Eventually([&] { return !app_->KernelLinkDown(); }, 20s));
  }
  void TearDown() override {
    // The null check covers a SetUp that stopped early. The application is stopped and released
    // before the cache it was given as a raw pointer, and the IO chains come off the ports before
    // the portset that owns those ports is destroyed.
    if (app_) app_->Stop();
    app_.reset();
    cache_.reset();
    for (hxk_PortID p : {a_, b_}) TF_DelLeafIOChain(p);
    hxk::net::Switch::Get().DestroyPortset(ps_);
    HostFixture::TearDown();
    ::unsetenv("HXK_ROOT");
  }
  std::string SocketPath() { return dir_.file("ozna_link"); }

  ozn::testing::TempDir dir_{"tflow-app"};
  ScopedWorkers workers_{1, 6};
  hxk_Portset* ps_ = nullptr;
  hxk_PortID a_ = 0, b_ = 0, c_ = 0;
  // Shared between port B and the test, so the test can Take() whatever reached B's guest side.
  std::shared_ptr<hxk::net::MemPort> bMem_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<TraceflowApp> app_;
};

// Getters on an unset protobuf submessage return defaults, so a message of another kind reads as
// round 0/0 here and is reported as a mismatch instead of crashing. The checks are EXPECTs, so the
// caller carries on after a failure.
void ExpectRound(const LcpDpMsg& m) {
  const tf::TraceflowPacketMetadataMsg& meta = m.traceflow_update().packet_in().meta();
  EXPECT_EQ(meta.round_id().left(), kRoundLeft);
  EXPECT_EQ(meta.round_id().right(), kRoundRight);
}

TEST_F(TraceflowAppTest, RoundFromTheSocketComesBackWithItsObservations) {
  Client client(SocketPath());
  ASSERT_TRUE(client.connected());
  client.Write(Frame(Request(kPortALeft, kPortARight, TraceFrame())));

  // The status follows the request's send, and the module's observations
  // come back on the link's own thread: the status may come after them.
  LcpDpMsg status;
  std::vector<LcpDpMsg> observed;
  // Exactly three messages are due: one status and two observations. Sorting them by has_status
  // tolerates any position of the status while keeping the observations in arrival order. A second
  // status in place of an observation would overwrite the first and leave one entry in `observed`,
  // which the size check below catches.
  for (int i = 0; i < 3; ++i) {
    LcpDpMsg m;
    ASSERT_TRUE(client.Next(m)) << i;
    if (m.traceflow_update().has_status())
      status = m;
    else
      observed.push_back(m);
  }
  ASSERT_TRUE(status.traceflow_update().has_status()) << "no request status";
  EXPECT_EQ(status.traceflow_update().status().request_status(), tf::TraceflowPacketOutRequestStatusMsg::SUCCESS_DELIVERED);
  EXPECT_EQ(status.traceflow_update().status().round_id().left(), kRoundLeft);

  // The packet is received at A's input and delivered at B's output.
  ASSERT_EQ(observed.size(), 2u);
  const LcpDpMsg& received = observed[0];
  const LcpDpMsg& delivered = observed[1];
  ExpectRound(received);
  const tf::TraceflowObservationMsg& rx = received.traceflow_update().packet_in().observation();
  EXPECT_TRUE(rx.has_received()) << received.DebugString();
  EXPECT_EQ(rx.component(), tf::TraceflowObservationMsg::PHYSICAL);
  EXPECT_GT(rx.timestamp(), 0u);
  ExpectRound(delivered);
  const tf::TraceflowObservationMsg& dl = delivered.traceflow_update().packet_in().observation();
  ASSERT_TRUE(dl.has_delivered()) << delivered.DebugString();
  EXPECT_EQ(dl.delivered().lport_uuid().left(), kPortBLeft);
  EXPECT_EQ(dl.delivered().lport_uuid().right(), kPortBRight);
  // The portset callback does output the frame to B, so an empty MemPort shows that the trace
  // frame was taken off on the way out, after its delivery had been reported.
  EXPECT_TRUE(bMem_->Take().empty()) << "the trace packet never reaches the guest";

  // A tunnel forward and a drop reported by other modules of the round.
  TF_ForwardObsv fw{htonl(0x0a000001), htonl(0x0a000002), 77, c_, 0x0102030405060708ull};
  TF_SendForwardObsv(kRound, &fw);
  TF_DropObsv drop{0, a_};
  // Reason 0 is read back as UNKNOWN, and the port number a_ as A's UUID halves. Both reports are
  // sent before either is read, so the forward has to arrive first.
  TF_SendDropObsv(kRound, &drop);
  LcpDpMsg forwarded, dropped;
  ASSERT_TRUE(client.Next(forwarded));
  ExpectRound(forwarded);
  const tf::TraceflowObservationForwardedMsg& f = forwarded.traceflow_update().packet_in().observation().forwarded();
  EXPECT_EQ(f.local_ip_address().ipv4(), 0x0a000001u);
  EXPECT_EQ(f.remote_ip_address().ipv4(), 0x0a000002u);
  EXPECT_EQ(f.vtep_label(), 77u);
  EXPECT_EQ(f.context(), 0x0102030405060708ull);
  EXPECT_EQ(f.uplink_name(), kUplinkText);
  ASSERT_TRUE(client.Next(dropped));
  ExpectRound(dropped);
  const tf::TraceflowObservationDroppedMsg& d = dropped.traceflow_update().packet_in().observation().dropped();
  EXPECT_EQ(d.drop_reason(), tf::TraceflowObservationDroppedMsg::UNKNOWN);
  EXPECT_EQ(d.lport_uuid().left(), kPortALeft);
  EXPECT_EQ(d.lport_uuid().right(), kPortARight);
}

// Observations coming faster than the client reads fill the socket: each
// still arrives whole and in order, what the socket did not take at once
// following from where it stopped.
TEST_F(TraceflowAppTest, ObservationsOutrunningTheClientArriveWholeInOrder) {
  Client client(SocketPath());
  ASSERT_TRUE(client.connected());
  // connect() on a Unix stream socket can succeed while the connection is still queued for accept.
  // Observations sent before the application has an active connection would be dropped, and the
  // numbering below would then start with a gap.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return app_->LocalLink()->ActiveConnection() != 0; }, 10s));
  // Far more than the socket holds, in batches the module's transmit queue
  // takes, each left to settle in the socket before the next.
  constexpr uint32_t kBatch = 500, kCount = 6 * kBatch;
  // The running number goes into both label and context, which makes every report distinguishable:
  // 3000 reports, labelled 0 to 2999.
  for (uint32_t i = 0; i < kCount; ++i) {
    TF_ForwardObsv fw{htonl(0x0a000001), htonl(0x0a000002), i, c_, i};
    TF_SendForwardObsv(kRound, &fw);
    // Runs after reports 499, 999 and so on up to 2999. Settle only asks how many bytes are
    // waiting and reads none of them, so the socket stays full and the pressure carries over from
    // batch to batch.
    if ((i + 1) % kBatch == 0) client.Settle();
  }
  // Reading starts only after everything has been sent. Comparing each label with i makes a lost,
  // repeated or swapped message fail at the first place it shows, and ASSERT stops there instead
  // of reporting all that follow.
  for (uint32_t i = 0; i < kCount; ++i) {
    LcpDpMsg m;
    ASSERT_TRUE(client.Next(m)) << i;
    ASSERT_EQ(m.traceflow_update().packet_in().observation().forwarded().vtep_label(), i);
  }
}

// Requests that go no further than the agent: an unknown port is answered,
// the others are not.
TEST_F(TraceflowAppTest, RequestsRefusedBeforeTheKernel) {
  Client client(SocketPath());
  ASSERT_TRUE(client.connected());
  // Created before the first write, so no line logged in answer to these requests can be missed.
  ozn::testing::LogCapture log;
  client.Write(Frame(Request(1, 2, TraceFrame())));
  LcpDpMsg reply;
  // Taking this reply off the socket matters for the last check, which expects nothing more to be
  // waiting there.
  ASSERT_TRUE(client.Next(reply));
  EXPECT_EQ(reply.traceflow_update().status().request_status(), tf::TraceflowPacketOutRequestStatusMsg::SRC_PORT_NOT_FOUND);

  struct Case {
    const char* name;
    LcpDpMsg msg;
    const char* line;
  };
  LcpDpMsg noPacketOut;
  // Calling the mutable getter is enough to mark the submessage present, so this message has a
  // traceflow_update but no packet_out inside it.
  noPacketOut.mutable_traceflow_update();
  LcpDpMsg halfPort = Request(kPortALeft, kPortARight, TraceFrame());
  halfPort.mutable_traceflow_update()->mutable_packet_out()->mutable_src_port()->clear_right();
  LcpDpMsg tooLong = Request(kPortALeft, kPortARight, std::string(1501, 'x'));
  LcpDpMsg noPacket = Request(kPortALeft, kPortARight, "");
  // Setting a packet to an empty string still counts as having one. Clearing it makes the field
  // absent, which is the condition this case is about.
  noPacket.mutable_traceflow_update()->mutable_packet_out()->clear_packet();
  const std::vector<Case> cases = {
      {"no packet_out", noPacketOut, "TraceflowApp: observation does not exist"},
      {"half a port", halfPort, "TraceflowApp: observation request source port has no value"},
      {"1501 bytes", tooLong, "TraceflowApp: observation request packet length = 1501 exceedmaximum length"},
      {"no packet", noPacket, "TraceflowApp: observation request has no packet"},
  };
  // These requests get no reply, so the log line is the only sign that one has been handled.
  // Waiting for it before the next write also ties each line to its own case.
  for (const Case& c : cases) {
    client.Write(Frame(c.msg));
    EXPECT_TRUE(log.WaitFor(c.line)) << c.name;
  }
  // By now every case has logged its refusal, so a short wait is enough to show silence; the
  // default of ten seconds would only slow the test.
  EXPECT_FALSE(client.Next(reply, 300ms)) << "no reply to any of them";
}

// With its channel down the application answers CONNECTION_ERROR and keeps
// nothing for the kernel; an observation with no client connected is
// dropped.
TEST_F(TraceflowAppTest, ChannelDownAndNoClient) {
  // A second application shares the fixture's cache but has its own socket file, so app_ and its
  // working link are left alone.
  boost::property_tree::ptree cfg;
  cfg.put("hxklink.path", "no_such_hxklink");
  cfg.put("locallink.path", dir_.file("down_link"));
  boost::intrusive_ptr<TraceflowApp> down(new TraceflowApp(cfg, cache_.get()));
  down->Start();
  {
    // The inner block closes this client before the application is stopped.
    Client client(dir_.file("down_link"));
    ASSERT_TRUE(client.connected());
    ozn::testing::LogCapture log;
    client.Write(Frame(Request(kPortALeft, kPortARight, TraceFrame())));
    LcpDpMsg reply;
    ASSERT_TRUE(client.Next(reply));
    EXPECT_EQ(reply.traceflow_update().status().request_status(),
              tf::TraceflowPacketOutRequestStatusMsg::CONNECTION_ERROR);
    // Looked up without waiting: the reply has already been read, and the line is expected to have
    // been logged before it was sent.
    EXPECT_NE(log.Text().find("errorCode=\"LCP01006\"] Traceflow hxklink is down."), std::string::npos);
  }
  down->Stop();

  // The module's observation while no client is connected.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return app_->LocalLink()->ActiveConnection() == 0; }, 10s));
  // The client above was connected to the other application's socket, so app_ has had no client
  // during this test. The observation still reaches it from the module through its own kernel
  // link.
  ozn::testing::LogCapture log;
  TF_DropObsv drop{0, a_};
  TF_SendDropObsv(kRound, &drop);
  EXPECT_TRUE(log.WaitFor("TraceflowApp: failed to send update to controller"));
  EXPECT_NE(log.Text().find("Active connection ID not exist"), std::string::npos);
}

// Hostile input: reports shorter than their type's record are refused
// before anything reads them; frames past the cap close the connection;
// a payload that does not parse is dropped whole.
TEST_F(TraceflowAppTest, HostileReportsAndFrames) {
  Client client(SocketPath());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(ozn::testing::Eventually([&] { return app_->LocalLink()->ActiveConnection() != 0; }, 10s));
  ozn::testing::LogCapture log;
  // Each type is sent one byte short of its record while its header claims the full size. The
  // refusal therefore has to rest on the number of bytes actually handed over, not on the length
  // the report states about itself.
  for (uint16_t type = TF_MSG_FORWARD; type <= TF_MSG_LOGICAL_RELAY; ++type) {
    const size_t record = TfReportRecordSize(type);
    // Exactly the bytes handed on: the allocation is the report's end.
    std::vector<uint8_t> shortReport(record - 1, 0);
    // Type and length are 16-bit big-endian fields and only their low bytes are written here, so
    // both values must stay below 256.
    shortReport[1] = static_cast<uint8_t>(type);
    shortReport[3] = static_cast<uint8_t>(record);
    app_->DataplanePktHandler(shortReport.data(), static_cast<int>(shortReport.size()));
    // The log is shared by all rounds of the loop, so a count of one also relies on no earlier
    // type having logged the same record size. A new report type of an equal size would need a
    // fresh capture or a different check.
    EXPECT_EQ(ozn::testing::CountOf(log.Text(), "shorter than its record of " + std::to_string(record)), 1u)
        << "type " << type;
  }
  // Two bytes hold a type but not the length that should follow it.
  const uint8_t tiny[2] = {0, 2};
  app_->DataplanePktHandler(tiny, 2);
  // A complete four-byte header, with its length stated correctly as 4, so the type number 11 is
  // the only thing left to object to.
  const uint8_t unknown[4] = {0, 11, 0, 4};
  app_->DataplanePktHandler(unknown, 4);
  EXPECT_NE(log.Text().find("errorCode=\"LCP01005\"] TraceflowApp: unknown traceflow message type 11"), std::string::npos);
  LcpDpMsg none;
  EXPECT_FALSE(client.Next(none, 300ms)) << "nothing reaches the operations agent";

  // A frame handed on shorter than its header, and one whose payload does
  // not parse.
  app_->LocalLink()->OnDataReceived(1, "\0\1\0\0", 4);
  // The four bytes were passed with an explicit count because they begin with a NUL. Going
  // straight to OnDataReceived hands over a piece shorter than the header, which a client writing
  // to the socket could not be sure to bring about.
  EXPECT_NE(log.Text().find("Message len 4 is smaller than header len 6"), std::string::npos);
  // The length is right, 6 bytes of header plus 3 of payload, so framing accepts it. Each 0xff
  // byte has its continuation bit set, which leaves the first protobuf tag unfinished and makes
  // parsing fail.
  client.Write(Frame("\xff\xff\xff", 9));
  EXPECT_TRUE(log.WaitFor("Payload of 3 bytes from connection"));

  // Lengths past the cap: the connection is closed without reading them.
  for (uint32_t length : {static_cast<uint32_t>(TfUdsLink::kMaxFrameLen + 1), 0xffffffffu}) {
    // A new client for each length, since each connection is expected to be closed. One length is
    // just over the cap; the other is the largest the 32-bit field can hold, where careless
    // arithmetic on it would wrap.
    Client hostile(SocketPath());
    ASSERT_TRUE(hostile.connected());
    // Only the six header bytes are sent, so the close has to follow from the announced length
    // alone.
    hostile.Write(Frame("", length));
    EXPECT_TRUE(hostile.ClosedByPeer()) << length;
  }
  // A frame of exactly the cap still passes.
  Client big(SocketPath());
  // The cap counts the header, so the payload is six bytes less: 1048576 - 6 = 1048570, the number
  // in the expected line. Zero bytes are no valid protobuf tag, so the payload is dropped, but its
  // log line proves that the whole frame was read.
  big.Write(Frame(std::string(TfUdsLink::kMaxFrameLen - 6, '\0'), TfUdsLink::kMaxFrameLen));
  EXPECT_TRUE(log.WaitFor("Payload of 1048570 bytes from connection"));
  // A payload that does not parse costs only that message; the connection stays open, unlike with
  // a length over the cap.
  EXPECT_FALSE(big.ClosedByPeer(300ms));
}

// ---- the observation builder, report by report ----

// A report of `type` with its whole record, the round and component set;
// `fill` sets the rest through the record's struct.
template <class Report>
Bytes MakeReport(uint16_t type, uint16_t component, const std::function<void(Report&)>& fill) {
  // The buffer starts zeroed, so whatever `fill` leaves alone reads as 0 and many cases below
  // depend on that. The common fields are converted to network order here; `fill` has to convert
  // its own.
  Bytes b(sizeof(Report), 0);
  auto* r = reinterpret_cast<Report*>(b.data());
  r->c.hdr.type = htons(type);
  r->c.hdr.length = htons(sizeof(Report));
  std::memcpy(r->c.roundId, kRound, 16);
  r->c.timestamp = htobe64(1234567);
  r->c.component = htons(component);
  if (fill) fill(*r);
  return b;
}

// Writes both halves most significant byte first. For left 0 and right 10, the last step has a
// shift of 0 and puts 10 into field[15], with the other fifteen bytes 0.
void PutUuid(uint8_t* field, uint64_t left, uint64_t right) {
  for (int i = 0; i < 8; ++i) {
    field[i] = static_cast<uint8_t>(left >> (56 - 8 * i));
    field[8 + i] = static_cast<uint8_t>(right >> (56 - 8 * i));
  }
}

// The relay case's text, IPv6 bytes being escaped in it.
std::string RelayText() {
  // Built as a message and printed by the same printer as the result, so the escaping of the
  // address bytes need not be written out by hand. The values have to match those of the relay
  // case: addresses ending in 1 and 2, component UUID 0/99 and type 1, read as REPLY.
  tf::TraceflowObservationMsg m;
  m.set_component(tf::TraceflowObservationMsg::LR);
  tf::TraceflowObservationLogicalRelayedMsg* r = m.mutable_logical_relayed();
  r->mutable_relay_server_address()->set_ipv6(std::string(15, '\0') + '\1');
  r->mutable_dst_server_address()->set_ipv6(std::string(15, '\0') + '\2');
  r->mutable_logical_comp_uuid()->set_left(0);
  r->mutable_logical_comp_uuid()->set_right(99);
  r->set_message_type(tf::TraceflowObservationLogicalRelayedMsg::REPLY);
  return m.ShortDebugString();
}

TEST(TraceflowObservationTest, ReportsBecomeObservations) {
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  {
    // Two logical switches for the lookups below: UUID 0/10 has VNI 5001 and 0/11 has VLAN 100. A
    // report carrying 5001 is thus expected to show src_uuid right: 10, while VLAN 200 finds
    // nothing.
    v::LogSwitchConfigMsg vni, vlan;
    vni.set_vni(5001);
    vlan.set_vlan(100);
    // The cache is updated with the global mutex held; the enclosing block releases it before the
    // application is built.
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    const std::string ls = SerializeUuid(0, 10), bridged = SerializeUuid(0, 11);
    cache->GetConfigTable()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, ls, OPERATION_UPDATE, INVALID_PROPERTY, ""),
         VelkDBUpdateMsg(LOG_SWITCH_CONFIG, ls, OPERATION_UPDATE, LS_VNI, vni.SerializeAsString()),
         VelkDBUpdateMsg(LOG_SWITCH_CONFIG, bridged, OPERATION_UPDATE, INVALID_PROPERTY, ""),
         VelkDBUpdateMsg(LOG_SWITCH_CONFIG, bridged, OPERATION_UPDATE, LS_VLAN, vlan.SerializeAsString())},
        false);
  }
  // Never started: BuildObservation is called directly and needs only the cache, so an empty
  // configuration will do.
  boost::intrusive_ptr<TraceflowApp> app(new TraceflowApp(boost::property_tree::ptree(), cache.get()));
  struct Case {
    const char* name;
    Bytes report;
    std::string observation;  // the observation's text, after timestamp
    // A null error means the log is not looked at, not that it is required to be empty.
    const char* error;
  };
  // The decimal form of the halves withPort writes, 0x1111111122222222 and 0x3333333333333333.
  // Where a case fills the port but its text lacks this part, the builder is expected to leave the
  // port out.
  const std::string port = "lport_uuid { left: 1229782938533634594 right: 3689348814741910323 }";
  auto withPort = [](uint8_t* field) { PutUuid(field, 0x1111111122222222ull, 0x3333333333333333ull); };
  const std::vector<Case> cases = {
      {"forward without uplink name",
       MakeReport<TfForwardReport>(2, 4, [](TfForwardReport& r) {
         r.localIp = htonl(0x0a000001);
         r.remoteIp = htonl(0x0a000002);
         r.vtepLabel = htonl(77);
         r.context = htobe64(9);
       }),
       "forwarded { remote_ip_address { ipv4: 167772162 } context: 9 local_ip_address { ipv4: 167772161 } "
       "vtep_label: 77 } component: PHYSICAL",
       nullptr},
      {"forward with a full 48-byte name",
       MakeReport<TfForwardReport>(2, 4, [](TfForwardReport& r) { std::memset(r.uplinkName, 'u', 48); }),
       "forwarded { remote_ip_address { ipv4: 0 } context: 0 local_ip_address { ipv4: 0 } vtep_label: 0 "
       "uplink_name: \"" + std::string(48, 'u') + "\" } component: PHYSICAL",
       nullptr},
      {"drop of an unknown reason",
       MakeReport<TfDropReport>(3, 4, [&](TfDropReport& r) {
         // An unknown reason drops the port as well as the reason, though the port is filled in;
         // the next case, with reason 0, shows both.
         r.dropReason = htonl(1);
         withPort(r.lportUuid);
       }),
       "dropped { } component: PHYSICAL", "TraceflowApp: unknown traceflow drop reason 1"},
      {"drop", MakeReport<TfDropReport>(3, 4, [&](TfDropReport& r) { withPort(r.lportUuid); }),
       "dropped { drop_reason: UNKNOWN " + port + " } component: PHYSICAL", nullptr},
      {"receive with no tunnel details",
       MakeReport<TfReceiveReport>(4, 4, [](TfReceiveReport& r) { r.receiveFrom = htons(1); }),
       "received { } component: PHYSICAL", nullptr},
      {"deliver after resolution of code 0",
       MakeReport<TfDeliverReport>(5, 4, [&](TfDeliverReport& r) {
         // Code 3 yields a port and a target MAC. The resolution type is left at 0, which is
         // logged as incorrect, yet the rest of the observation is still built.
         r.deliverTo = htons(3);
         withPort(r.lportUuid);
         // The six bytes are packed into one integer, first byte highest: 00:50:56:01:02:03 is
         // 0x5056010203, printed as 345040290307.
         const uint8_t mac[6] = {0, 0x50, 0x56, 1, 2, 3};
         std::memcpy(r.targetMac, mac, 6);
       }),
       "delivered { " + port + " target_mac { mac: 345040290307 } } component: PHYSICAL",
       "TraceflowApp: incorrect ARP resolution type 0"},
      {"deliver on a VLAN", MakeReport<TfDeliverReport>(5, 4, [](TfDeliverReport& r) {
         r.deliverTo = htons(2);
         r.vlanId = htonl(12);
       }),
       "delivered { vlan_id: 12 } component: PHYSICAL", nullptr},
      {"logical forward of a switch, no resend",
       MakeReport<TfLogicalForwardReport>(6, 1, [&](TfLogicalForwardReport& r) {
         r.vniOrVlan = htonl(5001);
         // The port is filled in but absent from the expected text, because resendType is 0. The
         // next case differs only in setting it to 2, and the port appears together with the
         // resend type.
         withPort(r.lportUuid);
       }),
       "logical_forwarded { src_uuid { left: 0 right: 10 } } component: LS", nullptr},
      {"logical forward of a switch, resent",
       MakeReport<TfLogicalForwardReport>(6, 1, [&](TfLogicalForwardReport& r) {
         r.vniOrVlan = htonl(5001);
         r.resendType = htons(2);
         withPort(r.lportUuid);
       }),
       "logical_forwarded { src_uuid { left: 0 right: 10 } " + port +
           " resend_type: ARP_UNKNOWN_FROM_CP } component: LS",
       nullptr},
      {"logical forward of a bridge on an unknown VLAN",
       MakeReport<TfLogicalForwardReport>(6, 5, [&](TfLogicalForwardReport& r) {
         r.vniOrVlan = htonl(200);
         // With no switch for VLAN 200 the failed lookup is logged, and the UUID 0/77 carried in
         // the report is the one expected.
         PutUuid(r.srcUuid, 0, 77);
         withPort(r.lportUuid);
       }),
       "logical_forwarded { src_uuid { left: 0 right: 77 } " + port + " } component: BRIDGE",
       "TraceflowApp: find LS UUID for VLAN ID 200 fail"},
      {"logical forward of spoofguard, nothing matched",
       MakeReport<TfLogicalForwardReport>(6, 7, [&](TfLogicalForwardReport& r) { withPort(r.lportUuid); }),
       "logical_forwarded { " + port + " matching_spg_entry { } } component: SPOOFGUARD", nullptr},
      {"logical forward of spoofguard, an IPv4 entry",
       MakeReport<TfLogicalForwardReport>(6, 7, [&](TfLogicalForwardReport& r) {
         withPort(r.lportUuid);
         r.spgFlags = 0x0d;
         r.spgVlan = 100;  // host order
         const uint8_t ip[4] = {192, 168, 1, 0};
         std::memcpy(r.spgIp, ip, 4);
         r.spgPrefixLen = 24;
       }),
       "logical_forwarded { " + port +
           " matching_spg_entry { match_vlan_id: 100 match_ip { ipv4: 3232235776 prefix_length: 24 } } } "
           "component: SPOOFGUARD",
       nullptr},
      {"logical receive of a router",
       MakeReport<TfLogicalReceiveReport>(7, 2, [&](TfLogicalReceiveReport& r) {
         // The source comes from looking up VNI 5001, the destination from the report itself.
         r.vniOrVlan = htonl(5001);
         PutUuid(r.dstUuid, 0, 88);
         withPort(r.lportUuid);
       }),
       "logical_received { src_uuid { left: 0 right: 10 } dst_uuid { left: 0 right: 88 } " + port +
           " } component: LR",
       nullptr},
      {"logical drop of a switch, network destroyed",
       MakeReport<TfLogicalDropReport>(8, 1, [&](TfLogicalDropReport& r) {
         r.dropReason = htons(4);
         // Reason 4 is the ARP failure and takes its detail from this second code. The port is
         // again filled in only to show that it is left out.
         r.arpFailReason = htons(6);
         withPort(r.lportUuid);
       }),
       "logical_dropped { drop_reason: ARP_FAIL arp_fail_reason: ARP_NETDESTROY } component: LS", nullptr},
      {"logical drop of a switch, reason 5",
       MakeReport<TfLogicalDropReport>(8, 1, [&](TfLogicalDropReport& r) {
         // A reason outside the known ones is logged and omitted, but unlike in the plain drop
         // report the component, port and ARP detail are kept.
         r.dropReason = htons(5);
         r.arpFailReason = htons(1);
         PutUuid(r.compUuid, 0, 10);
         withPort(r.lportUuid);
       }),
       "logical_dropped { logical_comp_uuid { left: 0 right: 10 } " + port +
           " arp_fail_reason: ARP_TIMEOUT } component: LS",
       "TraceflowApp: incorrect drop reason 5"},
      {"logical drop of a switch by a firewall rule",
       MakeReport<TfLogicalDropReport>(8, 1, [&](TfLogicalDropReport& r) {
         r.dropReason = htons(2);
         withPort(r.lportUuid);
       }),
       "logical_dropped { drop_reason: FW_RULE } component: LS", nullptr},
      {"logical replication", MakeReport<TfLogicalReplicateReport>(9, 1, [](TfLogicalReplicateReport& r) {
         r.replicationType = htons(1);
         r.localIp = htonl(0x0a000001);
         r.vtepLabel = htonl(5);
         // Copies six characters without a terminator; the zeroed remainder of the field ends the
         // name. The 48-byte case above covers a name with no room for a zero.
         std::memcpy(r.uplinkName, "vmnic0", 6);
       }),
       "component: LS logical_replicate { local_ip_address { ipv4: 167772161 } vtep_label: 5 replicate_type: "
       "TX_VTEP uplink_name: \"vmnic0\" }",
       nullptr},
      {"logical relay over IPv6", MakeReport<TfLogicalRelayReport>(10, 2, [](TfLogicalRelayReport& r) {
         r.relayServerIp[15] = 1;
         r.dstServerIp[15] = 2;
         PutUuid(r.compUuid, 0, 99);
         r.relayMsgType = htons(1);
       }),
       RelayText(),
       nullptr},
      {"a component code past the table",
       MakeReport<TfLogicalReceiveReport>(7, 9, [&](TfLogicalReceiveReport& r) { withPort(r.lportUuid); }),
       "logical_received { }", "TraceflowApp: incorrect component 9"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so an error logged by an earlier one cannot satisfy a later
    // check.
    ozn::testing::LogCapture log;
    LcpDpMsg out;
    // Only a pointer is passed, so the buffer must hold the whole record, as MakeReport ensures.
    // The result is true even for the cases that log an error: an odd code leaves fields out but
    // does not stop the observation.
    ASSERT_TRUE(app->BuildObservation(c.report.data(), &out)) << c.name;
    const tf::TraceflowPacketInRequestMsg& in = out.traceflow_update().packet_in();
    EXPECT_EQ(in.meta().round_id().left(), kRoundLeft) << c.name;
    EXPECT_EQ(in.observation().timestamp(), 1234567u) << c.name;
    // Works on a copy with the already checked timestamp removed, so the expected texts need not
    // repeat it. Comparing the whole text also catches fields that should not have been set.
    tf::TraceflowObservationMsg rest = in.observation();
    rest.clear_timestamp();
    EXPECT_EQ(rest.ShortDebugString(), c.observation) << c.name;
    if (c.error) {
      EXPECT_NE(log.Text().find(c.error), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace CfgAgent::testing
