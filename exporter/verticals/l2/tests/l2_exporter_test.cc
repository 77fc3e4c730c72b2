// The switching vertical against port-control and switch devices this
// process serves with the modules' records, a configuration agent that
// answers its port listing, and the store updates it follows.
#include "exporter/verticals/l2/l2_exporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <mutex>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/verticals/l2/tests/collected.h"
#include "exporter/verticals/l2/tests/port_modules.h"
#include "exporter/verticals/l2/tests/registration_order.h"
#include "exporter/verticals/l2/tests/served_device.h"
#include "exporter/verticals/logical/epoch_ms.h"
#include "hxkuser/hxku.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace ozn::exporter {
namespace {

using namespace l2;
using ozn::exporter::testing::Collect;
using ozn::exporter::testing::Modules;
using ozn::exporter::testing::ServedDevice;
namespace velkdb = talvor::ozn::velkdb;
using PortState = l2msg::LogicalPortState;
using ErrorMsg = talvor::ozn::agg_service::ErrorMsg;

// Fifteen whitespace-separated tokens, since "f0-11" counts as one; this is the number the listing
// parser requires. With its 47 characters it also fits the request's switch id field.
const std::string kSwitchId = "50 2b 1c 9d 3a 4e 77 f0-11 22 33 44 55 66 77 88";

// The configuration agent's answer to its port listing.
class Agent : public LogicalExporterUtil {
 public:
  // Keeps a pointer to the fixture's listing, so a test can change the answer after the vertical
  // is built. The string must outlive this object.
  explicit Agent(std::string* reply) : reply_(reply) {}
  bool RunCliCommand(const std::vector<std::string>& args, size_t count, std::string& reply) override {
    // Answers the one-word port listing command and refuses anything else. An empty listing stands
    // for an agent that cannot be reached.
    if (count != 1 || args.at(0) != L2Exporter::kLportStatusCommand || reply_->empty()) return false;
    reply = *reply_;
    return true;
  }

 private:
  std::string* reply_;
};

class Sessions : public VurSessionSource {
 public:
  VurSessionTable GetVurSessions() const override {
    std::lock_guard<std::mutex> g(mu);
    return table;
  }
  // Controller 1 is there and connected in each setup but is not the master. The vertical must
  // therefore judge the connection by controller 2, the master, and not by finding some connected
  // session.
  void SetMaster(bool present, bool connected) {
    std::lock_guard<std::mutex> g(mu);
    table.clear();
    table[ControllerId{1}] = {0x0a000001, true, false};
    if (present) table[ControllerId{2}] = {0x0a000002, connected, true};
  }
  mutable std::mutex mu;
  VurSessionTable table;
};

// The managers' side of the client: what it is asked to send.
class RecordingMessageClient : public AggSvcMessageClient {
 public:
  bool SendMsgToMpaWrapper(const std::string& payload, const std::string& type, const std::string&,
                           const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Other message types are accepted but not kept, so the test's count of payloads moves with
    // summation answers alone.
    if (type == kSummationResponseType) payloads.push_back(payload);
    return true;
  }
  void RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver>) override {}
  bool Open() override { return true; }
  void Close() override {}
  std::mutex mutex;
  std::vector<std::string> payloads;
};

class RecordingClient : public AggServiceClient {
 public:
  using AggServiceClient::AggServiceClient;
  // Hands out the recorder in place of a real connection, so the test can read through `recorder`
  // whatever the client sends.
  std::shared_ptr<AggSvcMessageClient> CreateMpaClientStub(AsioOznProvider&) override { return recorder; }
  std::shared_ptr<RecordingMessageClient> recorder = std::make_shared<RecordingMessageClient>();
};

// A summation answer: "target/counter" (the name, or "#" and the index of a
// vector entry) -> value.
std::map<std::string, int64_t> DecodeSummation(const std::string& payload) {
  talvor::ozn::agg_service::messaging::SummationStatsResponseMsg response;
  EXPECT_TRUE(response.ParseFromString(payload));
  std::map<std::string, int64_t> out;
  for (const auto& type : response.stats().target_type_stats()) {
    for (const auto& target : type.target_stats()) {
      for (const auto& c : target.stats()) {
        const std::string key = c.has_counter() ? c.counter() : "#" + std::to_string(c.counter_index());
        // Managers before 2.4 get names and later ones get indexes, so a key ends in
        // "/rx_packets_total" or in "/#5". The value comes from whichever of the two value fields
        // is set.
        out[target.target_id().sid() + "/" + key] = c.has_counter_value() ? c.counter_value() : int64_t(c.value());
      }
    }
  }
  return out;
}

std::string PortId(int n) {
  char text[40];
  // The fixed part is 24 characters and the number fills the last 12, which makes 36. Code below
  // relies on this by taking substr(24) to get the number back.
  std::snprintf(text, sizeof text, "9a1c0000-0000-0000-0000-%012d", n);
  return text;
}

velkdb::UuidMsg UuidOf(const std::string& text) {
  // Only the last group differs between the test's ids.
  velkdb::UuidMsg id;
  id.set_left(0x9a1c000000000000ULL);
  // The digits are read as hex so that they come out the same when the id is written as text.
  // PortId(17) ends in "000000000017", which becomes 0x17 and not 17.
  id.set_right(std::stoull(text.substr(24), nullptr, 16));
  return id;
}

// Carries the port's new and old bodies separately, because whether a port counts as a VIF port
// can change between them. A set with `vifBefore` but not `vifNow` is a port that lost its
// attachment.
velkdb::MonitorUpdateMsg PortUpdate(const std::string& id, bool set, bool vifNow, bool vifBefore) {
  velkdb::LogSwitchPortConfigMsg now, before;
  *now.mutable_id() = UuidOf(id);
  *before.mutable_id() = UuidOf(id);
  // Touching the submessage is enough to make it present; no field of it is filled.
  if (vifNow) now.mutable_attachment()->mutable_vif_attachment();
  if (vifBefore) before.mutable_attachment()->mutable_vif_attachment();
  velkdb::LogSwitchPortConfigOpMsg op;
  op.mutable_self()->set_op(set ? velkdb::OpMsg::SET : velkdb::OpMsg::CLEAR);
  velkdb::MonitorUpdateMsg u;
  u.set_object_type(velkdb::LOG_SWITCH_PORT_CONFIG);
  u.set_op_msg(op.SerializeAsString());
  u.set_value(now.SerializeAsString());
  u.set_old_object_body(before.SerializeAsString());
  return u;
}

velkdb::MonitorUpdateMsg SwitchUpdate(const std::string& id, bool set, uint32_t vni, bool withSelf = true) {
  velkdb::LogSwitchConfigMsg object;
  *object.mutable_id() = UuidOf(id);
  object.set_vni(vni);
  velkdb::LogSwitchConfigOpMsg op;
  // Without `self` the operation says neither set nor clear. The store test expects the vertical
  // to treat that as an unset.
  if (withSelf) op.mutable_self()->set_op(set ? velkdb::OpMsg::SET : velkdb::OpMsg::CLEAR);
  velkdb::MonitorUpdateMsg u;
  u.set_object_type(velkdb::LOG_SWITCH_CONFIG);
  u.set_op_msg(op.SerializeAsString());
  u.set_value(object.SerializeAsString());
  u.set_old_object_body(object.SerializeAsString());
  return u;
}

PullTargetList Targets(const std::vector<std::string>& ids) {
  PullTargetList out;
  for (const auto& id : ids) out.push_back(std::make_shared<PullTarget>(id));
  return out;
}

class L2ExporterTest : public testing::ServedDeviceSuite {
 protected:
  // The devices must be registered before a test opens them. Tests start with a connected master
  // and change that themselves where the controller matters.
  void SetUp() override {
    ASSERT_TRUE(modules_.registered());
    sessions_->SetMaster(true, true);
  }

  // `n` VIF ports known to the store and listed by the agent, up when odd.
  void AddVifPorts(int n) {
    // The parser drops the first line as a header. Without this one, port 1 would be lost from
    // each listing.
    listing_ = "Logical port                          Status  Switch\n";
    for (int i = 1; i <= n; ++i) {
      // Three places must know a port: the device for its counters, the store for its being a VIF
      // port, and the agent for its status. The listing is rebuilt from the start on each call, so
      // a second call replaces it.
      modules_.AddPort(PortId(i), i);
      vertical_->MonitorCallback(PortUpdate(PortId(i), true, true, false));
      listing_ += PortId(i) + (i % 2 == 1 ? " up " : " down ") + kSwitchId + "\n";
    }
  }

  std::shared_ptr<ProtoStoreFactoryImpl> Poll(PollStatType type = POLL_STAT_SUMMATION) {
    // A fresh factory for each poll keeps the counters of one poll out of the next one's result.
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    vertical_->UpdatePollStatistics(type, factory);
    return factory;
  }

  // The counters of `ports` read straight from the port-control device.
  std::map<std::string, std::vector<uint64_t>> ReadPortControl(const std::vector<std::string>& ports) {
    // The buffer has room for one batch, so `ports` may hold at most 16 ids. The records start
    // zeroed, which leaves the NUL after each copied id.
    std::vector<PortStatsRecord> records(kBatch);
    for (size_t i = 0; i < ports.size(); ++i) std::strncpy(records[i].zvpId, ports[i].c_str(), kPortIdLen - 1);
    const int fd = hxku_open(kPortControlDevice, O_RDWR);
    EXPECT_GE(fd, 0);
    // `count` gives the records in use while `length` covers the whole buffer, so three ports
    // still pass 16 * 264 = 4224 bytes.
    PortControlArg arg{uint32_t(ports.size()), uint32_t(kBatch * sizeof(PortStatsRecord)),
                       reinterpret_cast<uintptr_t>(records.data())};
    EXPECT_EQ(hxku_ioctl(fd, kCmdPortStats, &arg), 0);
    hxku_close(fd);
    std::map<std::string, std::vector<uint64_t>> out;
    for (size_t i = 0; i < ports.size(); ++i) {
      for (unsigned k = 0; k < 16; ++k) out[ports[i]].push_back(PortControlWord(records[i], k));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the vertical goes first, while the modules it talks
  // to and the listing its agent points at still exist.
  Modules modules_;
  std::string listing_;
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  std::shared_ptr<L2Exporter> vertical_ =
      std::make_shared<L2Exporter>(nullptr, sessions_, std::make_unique<Agent>(&listing_));
};

TEST_F(L2ExporterTest, RegistersItsFourStatusTypesInOrder) {
  ozn::testing::LogCapture capture(OZN_INFO);
  // The order of registration is read from the log, so the capture has to be running before this
  // call.
  vertical_->RegisterCallbacks(std::make_shared<AggServiceClient>(vertical_));
  const std::string text = capture.Stop();
  EXPECT_TRUE(testing::RegisteredInOrder(
      text, "AggSvc-L2-Switching",
      {"HostLogicalPortStatusMsg", "LogicalPortMacTableMsg", "MacTableMsg", "VtepTableMsg"}));
  EXPECT_STREQ(vertical_->GetName(), "AggSvc-L2-Switching");
}

// A host that keeps no logical-port MAC tables answers every request with
// one message saying so, stamped unless the clock fails.
TEST_F(L2ExporterTest, TheBaseAnswersPortMacTablesAsNotSupported) {
  // Overrides the other requests with empty bodies and leaves UpdateLogicalPortMacTable alone, so
  // the call below runs the base's own answer.
  struct Bare : BaseL2Vertical {
    void UpdateLogicalPortStatus(const PullTargetList&,
                                 std::vector<std::shared_ptr<l2msg::HostLogicalPortStatusMsg>>&) override {}
    void UpdateMacTable(const PullTargetList&, std::vector<std::shared_ptr<l2msg::MacTableMsg>>&) override {}
    void UpdateVtepTable(const PullTargetList&, std::vector<std::shared_ptr<l2msg::VtepTableMsg>>&) override {}
    void UpdateOnDemandStatistics(const TargetContextList&, std::shared_ptr<IStatsStoreFactory>) override {}
    using BaseLogicalVertical::UpdateOnDemandStatistics;
    void UpdatePollStatistics(PollStatType, std::shared_ptr<IStatsStoreFactory>) override {}
  } bare;
  for (bool clockFails : {false, true}) {
    // The comma sets errno before -1 is returned. EFAULT is what puts "Bad address" into the
    // warning checked below.
    if (clockFails) verticalClock = [](timeval*) { return errno = EFAULT, -1; };
    ozn::testing::LogCapture capture(OZN_WARNING);
    std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>> out;
    bare.UpdateLogicalPortMacTable(Targets({"a", "b"}), out);
    // The clock is put back before the first ASSERT, which would leave the test at once and pass
    // the failing clock on to later tests.
    verticalClock = SystemClock;
    const std::string text = capture.Stop();
    // Two targets but a single message: the answer is about the host and not about a port.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->has_timestamp(), !clockFails);
    EXPECT_EQ(out[0]->error().code(), ErrorMsg::INTERNAL_ERROR);
    EXPECT_EQ(out[0]->error().detail(), "Not supported in the host");
    EXPECT_EQ(out[0]->mac_table_entries_size(), 0);
    EXPECT_EQ(text.find("Error setting timestamp of LogicalPortMacTableMsg: Bad address") != std::string::npos,
              clockFails)
        << text;
  }
}

// The store updates the vertical follows, in turn: what each leaves.
TEST_F(L2ExporterTest, FollowsLogicalSwitchesAndVifPorts) {
  const std::string ls1 = PortId(901), ls2 = PortId(902), p1 = PortId(1), p2 = PortId(2);
  struct Step {
    const char* what;
    velkdb::MonitorUpdateMsg update;
    bool channelUpFirst;
    size_t switches, vifPorts;
  };
  // The rows run in order on one vertical, so each expected count builds on the rows before it.
  // Moving or removing a row changes what the later ones should leave.
  const Step steps[] = {
      {"switch set", SwitchUpdate(ls1, true, 5001), false, 1, 0},
      {"same switch again", SwitchUpdate(ls1, true, 5002), false, 1, 0},
      {"unknown switch unset", SwitchUpdate(ls2, false, 7), false, 1, 0},
      {"vif port set", PortUpdate(p1, true, true, false), false, 1, 1},
      {"non-vif port set", PortUpdate(p2, true, false, false), false, 1, 1},
      {"its unset removes nothing", PortUpdate(p2, false, false, false), false, 1, 1},
      {"a set that drops the attachment", PortUpdate(p1, true, false, true), false, 1, 0},
      {"vif port back", PortUpdate(p1, true, true, false), false, 1, 1},
      {"vif port unset", PortUpdate(p1, false, false, true), false, 1, 0},
      {"no self is an unset", SwitchUpdate(ls1, true, 1, false), false, 0, 0},
      {"after the channel comes up", SwitchUpdate(ls2, true, 6001), true, 1, 0},
  };
  // A port set outside the table, to show what the channel's return clears. Until then it adds one
  // to each expected port count.
  vertical_->MonitorCallback(PortUpdate(PortId(3), true, true, false));
  for (const Step& s : steps) {
    if (s.channelUpFirst) {
      // Coming up drops what was learned before, and a second report in a row must do no more than
      // that. The update that follows leaves one switch, and port 3 is gone.
      vertical_->ChannelStatusCallback(true);
      vertical_->ChannelStatusCallback(true);
    }
    vertical_->MonitorCallback(s.update);
    EXPECT_EQ(vertical_->LswitchCount(), s.switches) << s.what;
    // Port 3 stays until the full sync.
    EXPECT_EQ(vertical_->VifPortCount(), s.vifPorts + (s.channelUpFirst ? 0 : 1)) << s.what;
  }
  uint32_t vni = 0;
  EXPECT_EQ(vertical_->GetLswitchVNI(ls2, vni), 0);
  EXPECT_EQ(vni, 6001u);
  // The first switch was removed by the update without `self`, so its lookup returns 1 while the
  // second gives its VNI.
  EXPECT_EQ(vertical_->GetLswitchVNI(ls1, vni), 1);

  ozn::testing::LogCapture capture(OZN_ERROR);
  velkdb::MonitorUpdateMsg other;
  // A type that is neither a switch nor a port configuration is refused with an error naming its
  // number.
  other.set_object_type(velkdb::ObjectType(3));
  other.set_value("x");
  vertical_->MonitorCallback(other);
  EXPECT_NE(capture.Stop().find("Bad object_type 3"), std::string::npos);
}

TEST_F(L2ExporterTest, ReadsTheAgentsPortListing) {
  const std::string fifteen = "a b c d e f g h i j k l m n o";
  struct Case {
    std::string line;
    bool withSwitchId;
    bool listed, up;
    std::string switchId;
    const char* error;
  };
  // The rows cover a full line, a 16th token that is ignored, and a status in capitals, which is
  // not "up". Then come switch ids that are missing, short or not asked for. A bad switch id is
  // logged but keeps the port, whereas a missing status or port id drops the line.
  const Case cases[] = {
      {"p1 up " + fifteen, true, true, true, fifteen, nullptr},
      {"p1 up " + fifteen + " p", true, true, true, fifteen, nullptr},
      {"p1 UP " + fifteen, true, true, false, fifteen, nullptr},
      {"p1 up", true, true, true, "", "Unable to get marrow id for p1"},
      {"p1 down a b c", true, true, false, "", "Unable to extract marrowID for lport p1, got 'a b c'"},
      {"p1 up a b c", false, true, true, "", nullptr},
      {"p1", true, false, false, "", "Unable to extract status for p1"},
      {"   ", true, false, false, "", "Unable to extract logical port uuid"},
  };
  for (const Case& c : cases) {
    ozn::testing::LogCapture capture(OZN_ERROR);
    LportStatusMap map;
    ParseLogicalPortStatus("Port Status Switch\n" + c.line + "\n", c.withSwitchId, map);
    const std::string text = capture.Stop();
    // The count is checked before map["p1"] is used, because operator[] would itself insert a
    // missing port.
    ASSERT_EQ(map.count("p1"), c.listed ? 1u : 0u) << c.line;
    if (c.listed) {
      EXPECT_EQ(map["p1"].up, c.up) << c.line;
      EXPECT_EQ(map["p1"].switchId, c.switchId) << c.line;
    }
    if (c.error != nullptr) {
      EXPECT_NE(text.find(c.error), std::string::npos) << c.line << "\n" << text;
    } else {
      EXPECT_TRUE(text.empty()) << text;
    }
  }
  EXPECT_TRUE(L2Exporter::IsValidTarget("a"));
  // The limit is 47 characters, because the id field of 48 bytes also holds the NUL.
  EXPECT_TRUE(L2Exporter::IsValidTarget(std::string(47, 'a')));
  EXPECT_FALSE(L2Exporter::IsValidTarget(std::string(48, 'a')));
  EXPECT_FALSE(L2Exporter::IsValidTarget(""));
}

// A summation pull of 17 VIF ports goes to the port-control device in two
// batches and gives what the device reports, named for managers before 2.4
// and as one vector of 25 from 2.4.
TEST_F(L2ExporterTest, SummationPullsMatchThePortControlCounters) {
  AddVifPorts(17);
  std::vector<std::string> ports;
  // ReadPortControl takes one batch, so the 17th port is read by a second call and merged in.
  for (int i = 1; i <= 16; ++i) ports.push_back(PortId(i));
  auto direct = ReadPortControl(ports);
  auto rest = ReadPortControl({PortId(17)});
  direct.insert(rest.begin(), rest.end());
  struct Version {
    uint32_t major, minor;
    bool vector;
  };
  for (const Version v : {Version{2, 3, false}, Version{2, 4, true}, Version{3, 0, true}}) {
    vertical_->mpMajorVersion = v.major;
    vertical_->mpMinorVersion = v.minor;
    // The direct reads above also reached the device, so only the requests counted from here on
    // belong to the poll.
    const size_t before = modules_.kcpCounts().size();
    auto got = Collect(*Poll());
    const auto counts = modules_.kcpCounts();
    ASSERT_EQ(counts.size() - before, 2u);
    // Two requests that add up to 17 with the larger at 16 can only be 16 and 1, in either order.
    EXPECT_EQ(counts[before] + counts[before + 1], 17u);
    EXPECT_EQ(std::max(counts[before], counts[before + 1]), 16u);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.named.empty(), v.vector);
    EXPECT_EQ(got.vectors.empty(), !v.vector);
    for (const auto& [port, w] : direct) {
      // Port n was added to the device with seed n, from which it makes its figures. Port 17 thus
      // has 17 learned MACs, 170 packets dropped by MAC learning and, in entry 23, 1700.
      const int n = std::stoi(port.substr(24));
      // The total includes the dropped packets, words 12 and 14, and the named
      // "rx_packets_dropped" is those two alone.
      const int64_t rxPackets = int64_t(w[0] + w[2] + w[4] + w[12] + w[14]);
      const int64_t txBytes = int64_t(w[7] + w[9] + w[11]);
      if (v.vector) {
        const auto& vec = got.vectors.at(port);
        ASSERT_EQ(vec.size(), 25u);
        EXPECT_EQ(vec[0], int64_t(w[3] + w[5]));
        EXPECT_EQ(vec[1], 0);
        EXPECT_EQ(vec[5], rxPackets);
        EXPECT_EQ(vec[7], 0);
        EXPECT_EQ(vec[8], txBytes);
        EXPECT_EQ(vec[11], int64_t(w[6] + w[8] + w[10] + w[13] + w[15]));
        EXPECT_EQ(vec[12], 0) << "no switch security module here";
        EXPECT_EQ(vec[22], 10 * n);
        EXPECT_EQ(vec[23], 100 * n);
        EXPECT_EQ(vec[24], n);
      } else {
        auto& named = got.named.at(port);
        // A manager before 2.4 gets 13 names, where the vector has 25 entries.
        EXPECT_EQ(named.size(), 13u);
        EXPECT_EQ(named["rx_packets_total"], rxPackets);
        EXPECT_EQ(named["tx_bytes_total"], txBytes);
        EXPECT_EQ(named["rx_packets_dropped"], int64_t(w[12] + w[14]));
        EXPECT_EQ(named["number_of_macs_learned"], n);
        EXPECT_EQ(named["packets_dropped_by_mac_learning"], 10 * n);
        EXPECT_EQ(got.types.at(port), "LogicalPort");
      }
    }
  }
  EXPECT_TRUE(Collect(*Poll(POLL_STAT_OVERWRITE)).named.empty());
}

// Two summation pulls through the aggregation-service client: the second
// answers the growth of each port's counters, as the port-control device
// reports them, named before 2.4 and as vector entries from 2.4.
TEST_F(L2ExporterTest, SummationPullsThroughTheClientAnswerTheGrowth) {
  AddVifPorts(3);
  for (const bool vector : {false, true}) {
    SCOPED_TRACE(vector ? "2.4" : "2.3");
    // Puts the counters back at the start of each round. The first round raises port 2 to seed 7,
    // and without this the second would see no growth.
    for (int i = 1; i <= 3; ++i) modules_.AddPort(PortId(i), i);
    AsioOznProvider provider{AsioOznProvider::Options{false, nullptr}};
    // A new client for each round, so sequence numbers start at 1 again and no answer of the
    // previous round serves as a baseline.
    auto client = std::make_shared<RecordingClient>(vertical_);
    vertical_->RegisterCallbacks(client);
    ASSERT_EQ(client->SetupAggServiceClient(provider), AGG_OK);
    client->SetMPVersion(2, vector ? 4 : 3);
    auto pull = [&](uint64_t seq, uint64_t ack) {
      talvor::ozn::agg_service::messaging::PullSummationStatsRequestMsg request;
      request.set_seq_num(seq);
      request.set_last_ack(ack);
      const std::string bytes = request.SerializeAsString();
      // The answer may arrive after ProcessReceivedMessage has returned. The count taken before
      // sending tells the new answer from older ones, and the recorder is read under its lock.
      const size_t before = client->recorder->payloads.size();
      EXPECT_EQ(client->ProcessReceivedMessage(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()),
                                               MsgMetadata(kSummationRequestType, "c", "r")),
                AGG_OK);
      EXPECT_TRUE(ozn::testing::Eventually([&] {
        std::lock_guard<std::mutex> lock(client->recorder->mutex);
        return client->recorder->payloads.size() > before;
      }));
      std::lock_guard<std::mutex> lock(client->recorder->mutex);
      return DecodeSummation(client->recorder->payloads.back());
    };
    const auto before = ReadPortControl({PortId(1), PortId(2), PortId(3)});
    // The first answer after a reset holds the counters themselves.
    const auto first = pull(1, 0);
    const auto& w1 = before.at(PortId(1));
    // Entry 5 of the vector is the same figure as the name "rx_packets_total", so both rounds
    // compare against the same five words.
    EXPECT_EQ(first.at(PortId(1) + (vector ? "/#5" : "/rx_packets_total")),
              int64_t(w1[0] + w1[2] + w1[4] + w1[12] + w1[14]));
    modules_.AddPort(PortId(2), 7);  // port 2's counters grow
    const auto after = ReadPortControl({PortId(1), PortId(2), PortId(3)});
    // Acknowledging answer 1 makes it the baseline, so this answer holds differences and not
    // totals.
    const auto growth = pull(2, 1);
    const auto& b = before.at(PortId(2));
    const auto& a = after.at(PortId(2));
    // The same words are summed before and after, and the difference of the sums is the expected
    // growth.
    const int64_t rxPackets = int64_t((a[0] + a[2] + a[4] + a[12] + a[14]) - (b[0] + b[2] + b[4] + b[12] + b[14]));
    const int64_t txBytes = int64_t((a[7] + a[9] + a[11]) - (b[7] + b[9] + b[11]));
    const std::string p2 = PortId(2);
    if (vector) {
      EXPECT_EQ(growth.at(p2 + "/#5"), rxPackets);
      EXPECT_EQ(growth.at(p2 + "/#8"), txBytes);
      EXPECT_EQ(growth.at(p2 + "/#24"), 7 - 2) << "learned MACs";
    } else {
      EXPECT_EQ(growth.at(p2 + "/rx_packets_total"), rxPackets);
      EXPECT_EQ(growth.at(p2 + "/tx_bytes_total"), txBytes);
      EXPECT_EQ(growth.at(p2 + "/number_of_macs_learned"), 7 - 2);
    }
    // Ports 1 and 3 did not change, and counters without growth are left out of the answer, so
    // each key must begin with port 2's id.
    for (const auto& [key, value] : growth) EXPECT_EQ(key.rfind(p2, 0), 0u) << key << " did not grow";
    client->CloseAggServiceClient();
  }
}

// Without a connected master controller every port the port-control pass
// reaches carries -5000, its counters written all the same.
TEST_F(L2ExporterTest, ControlConnectionDownMarksEachPort) {
  AddVifPorts(2);
  vertical_->mpMajorVersion = 2;
  vertical_->mpMinorVersion = 4;
  for (bool present : {false, true}) {
    // Having no master at all and having one that is not connected must look the same to a pull.
    sessions_->SetMaster(present, false);
    auto got = Collect(*Poll());
    // The error code comes on top of the counters; both ports still have their vectors.
    ASSERT_EQ(got.vectors.size(), 2u);
    for (const auto& [port, codes] : got.errors) EXPECT_EQ(codes, std::set<int32_t>{L2Exporter::kControlDownError});
    EXPECT_EQ(got.errors.size(), 2u);
  }
}

TEST_F(L2ExporterTest, OnDemandTargetsByVersion) {
  AddVifPorts(2);
  const std::string foreign = PortId(77);  // not a VIF port: queried anyway
  struct Case {
    uint32_t major, minor;
    TargetContextList older;
    TargetContextNewList newer;
    std::set<std::string> counted;
    std::set<std::string> unknown;
  };
  auto ctx = [](const std::string& id) {
    return std::make_shared<TargetContext>(TargetContext{id, TargetMetaData("LogicalPort", "", "")});
  };
  auto ctxNew = [](const std::string& id, int32_t type) {
    return std::make_shared<TargetContextNew>(TargetContextNew{id, TargetMetaDataNew(type, "")});
  };
  // The first row drops the empty id and the one of 48 characters. In the second, the target of
  // type 2 is not counted and the one of type 1 is. The last row has no targets and must leave no
  // counters.
  const Case cases[] = {
      {2, 3, {ctx(PortId(1)), ctx(""), ctx(std::string(48, 'x')), ctx(foreign)}, {}, {PortId(1)}, {foreign}},
      {2, 4, {}, {ctxNew(PortId(2), 1), ctxNew(PortId(1), 2), ctxNew(foreign, 1)}, {PortId(2)}, {foreign}},
      {2, 4, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    vertical_->mpMajorVersion = c.major;
    vertical_->mpMinorVersion = c.minor;
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    ozn::testing::LogCapture capture(OZN_ERROR);
    // The older form is also called when both lists are empty, so that the last row still makes a
    // call.
    if (!c.older.empty() || c.newer.empty()) vertical_->UpdateOnDemandStatistics(c.older, factory);
    if (!c.newer.empty()) vertical_->UpdateOnDemandStatistics(c.newer, factory);
    const std::string text = capture.Stop();
    auto got = Collect(*factory);
    std::set<std::string> counted;
    for (const auto& [port, values] : got.named) {
      // Having an entry is not enough, as a port the device does not know may still have other
      // values stored. Only a receive total shows that its counters were read.
      if (values.count("rx_packets_total") != 0) counted.insert(port);
    }
    for (const auto& [port, values] : got.vectors) {
      // A vector has all its entries whether or not the device answered, so a nonzero total in
      // entry 5 is the sign here.
      if (values[5] != 0) counted.insert(port);
    }
    EXPECT_EQ(counted, c.counted);
    for (const auto& port : c.unknown) {
      // The foreign port is not filtered out beforehand: the request goes to the device, whose
      // refusal is logged with the port's id.
      EXPECT_NE(text.find("ioctl returned status 0xbad0004 for LPID " + port), std::string::npos) << text;
    }
  }
}

TEST_F(L2ExporterTest, PortStatusFromTheAgentTheStoreAndTheController) {
  AddVifPorts(2);                                      // port 1 up, port 2 down
  listing_ += PortId(50) + " up " + kSwitchId + "\n";  // listed, but no VIF port in the store
  struct Case {
    bool master, connected;
    std::vector<std::string> targets;
    std::vector<std::pair<std::string, PortState::LogicalPortStateEnum>> states;
  };
  // An empty target list covers the VIF ports alone, so port 50 is absent there and NOTFOUND when
  // asked for by name. The third row shows that NOTFOUND wins over ERROR when there is no
  // controller.
  const Case cases[] = {
      {true, true, {}, {{PortId(1), PortState::UP}, {PortId(2), PortState::DOWN}}},
      {true, true, {PortId(2), PortId(50), ""}, {{PortId(2), PortState::DOWN}, {PortId(50), PortState::NOTFOUND}}},
      {false, false, {PortId(1), PortId(9)}, {{PortId(1), PortState::ERROR}, {PortId(9), PortState::NOTFOUND}}},
      {true, false, {}, {{PortId(1), PortState::ERROR}, {PortId(2), PortState::ERROR}}},
  };
  for (const Case& c : cases) {
    sessions_->SetMaster(c.master, c.connected);
    std::vector<std::shared_ptr<l2msg::HostLogicalPortStatusMsg>> out;
    vertical_->UpdateLogicalPortStatus(Targets(c.targets), out);
    ASSERT_EQ(out.size(), 1u);
    // Compared as maps, so the order in which the ports are reported does not matter.
    std::map<std::string, PortState::LogicalPortStateEnum> got, want(c.states.begin(), c.states.end());
    for (const auto& s : out[0]->port_status()) {
      got[s.logical_port_id()] = s.state();
      EXPECT_EQ(s.timestamp(), out[0]->timestamp());
    }
    EXPECT_EQ(got, want);
  }
  listing_.clear();  // the agent cannot be reached
  std::vector<std::shared_ptr<l2msg::HostLogicalPortStatusMsg>> none;
  vertical_->UpdateLogicalPortStatus(Targets({PortId(1)}), none);
  EXPECT_TRUE(none.empty());
}

TEST_F(L2ExporterTest, PortMacTableFromTheSwitchDevice) {
  AddVifPorts(1);
  // One entry each of type 0, 2 and 1. The first two are reported as static and learned; the third
  // is logged and left out.
  const PortMacEntry macs[] = {{{0x00, 0x50, 0x56, 0xab, 0xcd, 0x01}, 0, {}},
                               {{0x00, 0x50, 0x56, 0xab, 0xcd, 0x02}, 2, {}},
                               {{0x00, 0x50, 0x56, 0xab, 0xcd, 0x03}, 1, {}}};
  modules_.AddPort(PortId(1), 1, {std::begin(macs), std::end(macs)});
  ozn::testing::LogCapture capture(OZN_INFO);
  std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>> out;
  // Three targets give two messages: the empty id is skipped and the unknown port is answered with
  // an error.
  vertical_->UpdateLogicalPortMacTable(Targets({PortId(1), "", PortId(40)}), out);
  const std::string text = capture.Stop();
  ASSERT_EQ(out.size(), 2u);
  using Entry = l2msg::LogicalPortMacTableEntryMsg;
  ASSERT_EQ(out[0]->mac_table_entries_size(), 2) << out[0]->DebugString();
  EXPECT_EQ(out[0]->mac_table_entries(0).mac_address(), "00:50:56:ab:cd:01");
  EXPECT_EQ(out[0]->mac_table_entries(0).mac_type(), Entry::STATIC);
  EXPECT_EQ(out[0]->mac_table_entries(1).mac_type(), Entry::LEARNED);
  EXPECT_FALSE(out[0]->has_error());
  EXPECT_NE(text.find("Ignoring MAC table entry [00:50:56:ab:cd:03, 1]"), std::string::npos) << text;
  EXPECT_EQ(out[1]->error().code(), ErrorMsg::NOT_FOUND);
  EXPECT_EQ(out[1]->error().detail(), "Unable to find logical port id " + PortId(40) + " in the host");
  // The request names the port's switch and port and asks for kind 3.
  const auto sent = modules_.macTableRequests();
  // The unknown port ends at the listing, so the device sees one request and not two.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].switchId), kSwitchId);
  EXPECT_EQ(std::string(sent[0].portId), PortId(1));
  // Read by raw offset, so the check does not lean on the constant the vertical uses to place the
  // kind.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&sent[0])[182], 3);

  // One request of two ports: the second's empty table keeps nothing of
  // the first's.
  AddVifPorts(2);
  // AddVifPorts has just added port 1 again without MACs, so its table must be given once more,
  // after that call.
  modules_.AddPort(PortId(1), 1, {std::begin(macs), std::end(macs)});
  out.clear();
  vertical_->UpdateLogicalPortMacTable(Targets({PortId(1), PortId(2)}), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->mac_table_entries_size(), 2);
  // Both ports are read into the same reply buffer, so entries left over from port 1 would show up
  // here.
  EXPECT_EQ(out[1]->mac_table_entries_size(), 0) << out[1]->DebugString();
  EXPECT_FALSE(out[1]->has_error());

  modules_.AddPort(PortId(1), 1);  // an empty table
  out.clear();
  vertical_->UpdateLogicalPortMacTable(Targets({PortId(1)}), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->has_timestamp());
  EXPECT_EQ(out[0]->mac_table_entries_size(), 0);
  // An empty table is a proper answer, told apart from a failed read by the missing error.
  EXPECT_FALSE(out[0]->has_error());

  modules_.FailSwitch(true);
  out.clear();
  vertical_->UpdateLogicalPortMacTable(Targets({PortId(1)}), out);
  // Switched back before the checks, so the failure covers this one request. The failed read still
  // yields a message, and it carries the error.
  modules_.FailSwitch(false);
  EXPECT_EQ(out.at(0)->error().code(), ErrorMsg::INTERNAL_ERROR);
  EXPECT_EQ(out[0]->error().detail(), "Failed to export MAC table from the host");
}

// Without the overlay module a known switch has an empty table and no
// error; an unknown one is not found; empty ids get no message.
TEST_F(L2ExporterTest, SwitchTablesWithoutTheOverlayModule) {
  const std::string known = PortId(901), unknown = PortId(902);
  // Known to the vertical with a VNI, so the lookup succeeds and the call goes on to ask for
  // overlay switches, of which there are none.
  vertical_->MonitorCallback(SwitchUpdate(known, true, 5001));
  std::vector<std::shared_ptr<l2msg::MacTableMsg>> macs;
  vertical_->UpdateMacTable(Targets({known, "", unknown}), macs);
  std::vector<std::shared_ptr<l2msg::VtepTableMsg>> vteps;
  vertical_->UpdateVtepTable(Targets({known, "", unknown}), vteps);
  // The empty id yields nothing, so the unknown switch is at index 1 and not 2.
  ASSERT_EQ(macs.size(), 2u);
  ASSERT_EQ(vteps.size(), 2u);
  EXPECT_EQ(macs[0]->lswitch_id(), known);
  EXPECT_FALSE(macs[0]->has_error());
  EXPECT_EQ(macs[1]->error().code(), ErrorMsg::NOT_FOUND);
  // The message names the switch even though the lookup failed, so the receiver can match the
  // error to its request.
  EXPECT_EQ(vteps[1]->lswitch_id(), unknown);
  EXPECT_EQ(vteps[1]->error().code(), ErrorMsg::NOT_FOUND);
  EXPECT_EQ(vteps[0]->vtep_entry_size(), 0);
}

}  // namespace
}  // namespace ozn::exporter
