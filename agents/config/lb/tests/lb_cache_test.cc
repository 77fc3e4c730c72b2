// The load-balancer app's cache, links and message writing, on the
// messages it hands to the device (recorded here, not sent).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/lb/lb_app.h"
#include "agents/config/lb/tests/lb_rows.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/log_capture.h"
#include "lumo_lb_msg.h"

namespace CfgAgent::testing {
namespace {

// One entry as it stood in the message. The bytes begin at the entry's own header, so offsets into
// them in the tests (136, 144) count from there.
struct Entry {
  uint8_t type;
  std::vector<uint8_t> bytes;
  template <class Rec>
  Rec As() const {
    // A copy rather than a cast, since the bytes need not be aligned for the record. A longer
    // entry is cut to its fixed part, dropping the lists behind it; a shorter one leaves the rest
    // of the record zero.
    Rec r{};
    std::memcpy(&r, bytes.data(), std::min(sizeof r, bytes.size()));
    return r;
  }
};

// A sent message taken apart: the header copied whole, then the entries in the order they were
// written.
struct Message {
  lumo::pflb_msg_hdr head{};
  std::vector<Entry> entries;
};

// Fixture that runs the app without a device or a store. Messages pile up in sent_ over the whole
// test, so a test looks at an index or at back(), and a batch that sends nothing leaves back() at
// the previous message.
class LbCacheTest : public ::testing::Test {
 protected:
  LbCacheTest() : dispatcher_(new MsgDispatcher(std::make_shared<MsgDispatcher::Queue>())) {
    app_.reset(new LbApp(dispatcher_.get(), nullptr));
    // Stands in for the device call. The length is read at offset 8 and the buffer's address,
    // carried as a 64-bit number, at offset 12; memcpy is needed because 12 is not a multiple of
    // 8.
    app_->SetIoctl([this](unsigned, void* argument) {
      uint32_t length;
      uint64_t data;
      std::memcpy(&length, static_cast<uint8_t*>(argument) + 8, sizeof length);
      std::memcpy(&data, static_cast<uint8_t*>(argument) + 12, sizeof data);
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      Message m;
      std::memcpy(&m.head, bytes, sizeof m.head);
      // data_len counts the message header too, so the walk starts behind the header and ends at
      // data_len itself. An entry's len counts its own header, which makes at + len the start of
      // the next one.
      for (uint32_t at = sizeof m.head; at < m.head.data_len;) {
        lumo::pflb_entry_hdr h;
        std::memcpy(&h, bytes + at, sizeof h);
        // The bytes are copied out because the buffer belongs to the app and is only borrowed for
        // this call.
        m.entries.push_back({h.type, std::vector<uint8_t>(bytes + at, bytes + at + h.len)});
        at += h.len;
      }
      sent_.push_back(std::move(m));
      // Zero is the success result of an ioctl, so the app takes the message as accepted.
      return 0;
    });
    level_ = cfgAgentLogLevel;
    // The tests search the log for lines of several levels, so the level is lowered to debug. It
    // is a global of the process, hence the saved value that the destructor puts back.
    cfgAgentLogLevel = LEVEL_DEBUG;
  }
  ~LbCacheTest() override { cfgAgentLogLevel = level_; }

  // Applies a batch; its log.
  std::string Apply(const UpdateList& rows, bool fullSync = false) {
    // The capture spans this one update, so a line found in the result comes from this batch and
    // not from an earlier one.
    ozn::testing::LogCapture log;
    app_->Update(rows, fullSync);
    return log.Stop();
  }
  std::vector<uint8_t> Types(const Message& m) {
    std::vector<uint8_t> types;
    for (const Entry& e : m.entries) types.push_back(e.type);
    return types;
  }

  // Declared before app_ and so destroyed after it: the app was given the bare pointer.
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<LbApp> app_;
  std::vector<Message> sent_;
  int level_;
};

// A plain substring search: callers may leave out the start and the end of a log line, as the
// check for kV3 does.
bool Has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

std::string Id(UuidKey k) { return k.ToString(); }

// The left half is 0 and the right halves are below 256, so order by bytes and order by number
// agree: 51 sorts before 52 either way. They also fit one 32-bit word, which is why the tests
// compare just w[3] of an id in a record.
constexpr UuidKey kS1{0, 1}, kS2{0, 2}, kV1{0, 11}, kV2{0, 12}, kV3{0, 13}, kP1{0, 21}, kA{0, 31}, kC1{0, 41},
    kC2{0, 42}, kL1{0, 51}, kL2{0, 52};

// Adds entries in mixed order, then checks the order after sorting. V1 and P1 each appear as an
// update and as a delete, and both entries must survive.
TEST(LbUpdateOrder, UpdatesFirstServicesBeforeWhatTheyHoldDeletesLast) {
  LbMsgCache cache;
  ConfigUpdateCache updates(cache);
  updates.AddEntry(LB_VS_DELETE, kV1);
  updates.AddEntry(LB_POOL_UPDATE, kP1);
  updates.AddEntry(LB_LBS_UPDATE, kS1);
  updates.AddEntry(LB_VS_UPDATE, kV2);
  updates.AddEntry(LB_LBS_DELETE, kS2);
  // Added after V2 and expected after it, although its key 11 is below 12: entries of one type
  // keep the order they were added in, not key order.
  updates.AddManMadeEntry(LB_VS_UPDATE, kV1, kS1);
  updates.AddEntry(LB_POOL_DELETE, kP1);
  updates.AdjustMessageOrder();
  std::vector<std::pair<uint8_t, UuidKey>> order;
  for (const auto& e : updates.entries()) order.emplace_back(e->type, e->uuid);
  // Both halves run service, pool, virtual server; the deletes come as a block behind the updates.
  const std::vector<std::pair<uint8_t, UuidKey>> want = {
      {LB_LBS_UPDATE, kS1}, {LB_POOL_UPDATE, kP1}, {LB_VS_UPDATE, kV2}, {LB_VS_UPDATE, kV1},
      {LB_LBS_DELETE, kS2}, {LB_POOL_DELETE, kP1}, {LB_VS_DELETE, kV1}};
  EXPECT_EQ(order, want);
}

TEST(LbKeys, OrderByTheirBytesInMemory) {
  // left 0x100 is bytes 00 01 ..., left 1 is 01 00 ...: 0x100 sorts first.
  EXPECT_TRUE((UuidKey{0x100, 0}) < (UuidKey{1, 0}));
  // Bytes 00 02 against 01 00: the first byte decides, so 512 sorts before 1.
  EXPECT_TRUE((UuidKey{0x200, 0}) < (UuidKey{1, 0}));
  // The first bytes are both 00; the second ones, 01 and 02, decide.
  EXPECT_TRUE((UuidKey{0x100, 0}) < (UuidKey{0x200, 0}));
  // With equal left halves the right half decides.
  EXPECT_TRUE((UuidKey{7, 0}) < (UuidKey{7, 1}));
}

// Application profiles give the virtual server its timeouts.
TEST_F(LbCacheTest, ProfileTimeoutsAndTheirDefaults) {
  // One row of the table: the timeouts put into the profile, those expected in the virtual
  // server's record, and whether the unknown type is logged.
  struct Case {
    const char* what;
    v::LbApplicationProfileMsg::ApplicationType type;
    uint32_t idle, close;
    uint32_t wantIdle, wantClose;
    bool errorLine;
  };
  // A zero means unset and takes the default: 1800 and 8 for TCP, 300 for UDP, which has no close
  // timeout. Values of its own, 60 and 5, pass through unchanged. An HTTP profile yields 0 and 0
  // even though 10 was set.
  const Case cases[] = {
      {"fast TCP of zeros", v::LbApplicationProfileMsg::FAST_TCP, 0, 0, 1800, 8, false},
      {"fast TCP of its own", v::LbApplicationProfileMsg::FAST_TCP, 60, 5, 60, 5, false},
      {"fast UDP of zero", v::LbApplicationProfileMsg::FAST_UDP, 0, 0, 300, 0, false},
      {"HTTP", v::LbApplicationProfileMsg::HTTP, 10, 10, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture; without this the size check below would fail from the second
    // case on.
    sent_.clear();
    v::LbApplicationProfileMsg app;
    SetId(app.mutable_id(), kA);
    app.set_application_type(c.type);
    // Both sub-profiles are filled whatever the type, so the expected numbers show that the app
    // chooses by application type and not by which part is present.
    app.mutable_fast_tcp_profile()->set_idle_timeout(c.idle);
    app.mutable_fast_tcp_profile()->set_close_timeout(c.close);
    app.mutable_fast_udp_profile()->set_idle_timeout(c.idle);
    auto vs = Server(kV1, "vip", Ip(10, 0, 0, 1), "80");
    SetId(vs.mutable_application_profile_id(), kA);
    // A full batch, so the cached profile of the case before plays no part. The service comes last
    // because it links only to servers that are already cached.
    const std::string text = Apply({Row(v::LB_APPLICATION_PROFILE, app), Row(v::LB_VIRTUAL_SERVER, vs),
                                    Row(v::LB_SERVICE, Service(kS1, "web", {kV1}))},
                                   true);
    ASSERT_EQ(sent_.size(), 1u);
    // The profile has no entry of its own; it shows up only in the virtual server's record, which
    // is entry 1 behind the service.
    ASSERT_EQ(Types(sent_[0]), (std::vector<uint8_t>{LB_LBS_UPDATE, LB_VS_UPDATE}));
    const auto rec = sent_[0].entries[1].As<lumo::pflb_vs_rec>();
    EXPECT_EQ(rec.idle_timeout, c.wantIdle);
    EXPECT_EQ(rec.close_timeout, c.wantClose);
    // Compared with the flag rather than just expected, so the three good cases also check that
    // the line is absent.
    EXPECT_EQ(Has(text, "LB: Write entry (" + Id(kA) + ") error - unknown app profile type: " + Id(kA)), c.errorLine)
        << text;
  }
}

// Static members without an address are left out; the member group's
// addresses take the group's port.
TEST_F(LbCacheTest, PoolMembersFromTheListAndTheContainer) {
  // One static member with an address, and a name of 150 characters to overrun the record's name
  // field.
  auto pool = Pool(kP1, std::string(150, 'p'), {{Ip(192, 168, 0, 1), "81"}});
  pool.add_member()->set_port("82");  // no address
  SetId(pool.mutable_member_group()->mutable_container_id(), kC1);
  pool.mutable_member_group()->set_port("8080");
  auto vs = Server(kV1, "vip", Ip(10, 0, 0, 1), "80");
  SetId(vs.mutable_pool_id(), kP1);
  // Each row follows the ones it refers to: container, pool, server, service.
  Apply({Row(v::CONTAINER, Container(kC1, {Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), Ip(10, 9, 0, 3)})),
         Row(v::LB_POOL, pool), Row(v::LB_VIRTUAL_SERVER, vs), Row(v::LB_SERVICE, Service(kS1, "web", {kV1}))},
        true);
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(Types(sent_[0]), (std::vector<uint8_t>{LB_LBS_UPDATE, LB_POOL_UPDATE, LB_VS_UPDATE}));
  const Entry& e = sent_[0].entries[1];
  const auto rec = e.As<lumo::pflb_pool_rec>();
  EXPECT_EQ(std::string(rec.name), std::string(99, 'p')) << "cut to 99 bytes and its NUL";
  // The pool names no service itself; it reaches S1 through V1.
  ASSERT_EQ(rec.lbs_count, 1u);
  // One static member with an address and three container addresses make 4; the static member with
  // port 82 is not counted.
  ASSERT_EQ(rec.pm_count, 4u);
  // The fixed part of 136 bytes, one service id of 16 and four members of 24 each: 136 + 16 + 96 =
  // 248.
  EXPECT_EQ(e.bytes.size(), 136u + 16 + 4 * 24);
  std::vector<std::pair<std::string, uint16_t>> members;
  for (uint32_t i = 0; i < rec.pm_count; ++i) {
    lumo::pflb_pm_rec pm;
    // Members start behind the service ids, at 152; with i = 1 the copy starts at 176. The offset
    // holds only while the pool has exactly one service.
    std::memcpy(&pm, &e.bytes[136 + 16 + 24 * i], sizeof pm);
    char text[16];
    inet_ntop(AF_INET, pm.addr, text, sizeof text);
    // Address and port are in network byte order in the record, so the port is turned back before
    // the comparison.
    members.emplace_back(text, ntohs(pm.port));
  }
  // The static member comes first, then the container's addresses in their own order, each with
  // the group's port 8080.
  const std::vector<std::pair<std::string, uint16_t>> want = {
      {"192.168.0.1", 81}, {"10.9.0.1", 8080}, {"10.9.0.2", 8080}, {"10.9.0.3", 8080}};
  EXPECT_EQ(members, want);
  EXPECT_GT(sent_[0].head.buf_len, sent_[0].head.data_len) << "the address-less member was sized";

  // A change of the container's addresses re-sends the pool, not the rest.
  Apply({Row(v::CONTAINER, Container(kC1, {Ip(10, 9, 0, 1)}))});
  ASSERT_EQ(sent_.size(), 2u);
  ASSERT_EQ(Types(sent_[1]), std::vector<uint8_t>{LB_POOL_UPDATE});
  // The static member and the one address left in the container.
  EXPECT_EQ(sent_[1].entries[0].As<lumo::pflb_pool_rec>().pm_count, 2u);
}

// A service row's change test and its links to servers arriving later.
TEST_F(LbCacheTest, ServiceLinksAndItsChangeTest) {
  auto vs1 = Server(kV1, "a", Ip(10, 0, 0, 1), "80");
  auto vs2 = Server(kV2, "b", Ip(10, 0, 0, 2), "80");
  SetId(vs1.mutable_pool_id(), kP1);
  SetId(vs2.mutable_pool_id(), kP1);
  // The service names V2 before it is cached: that link is lost.
  std::string text = Apply({Row(v::LB_POOL, Pool(kP1, "pool", {})), Row(v::LB_VIRTUAL_SERVER, vs1),
                            Row(v::LB_SERVICE, Service(kS1, "web", {kV1, kV2})), Row(v::LB_VIRTUAL_SERVER, vs2)},
                           true);
  EXPECT_TRUE(Has(text, "LB: NOT found server: " + Id(kV2) + " in cache, lost linking with service: " + Id(kS1)));
  EXPECT_TRUE(Has(text, "LB: Write entry (vs update) error - lbs uuid invalid")) << "V2 has no service";
  // V2 costs only its own entry here: the rest of the message is still sent.
  ASSERT_EQ(Types(sent_.back()), (std::vector<uint8_t>{LB_LBS_UPDATE, LB_POOL_UPDATE, LB_VS_UPDATE}));

  // V2 stays unlinked while the service lists it; a row that no longer
  // lists it, then one that lists it anew, links it without an lbs update.
  text = Apply({Row(v::LB_SERVICE, Service(kS1, "web", {kV1, kV3}))});
  EXPECT_TRUE(Has(text, "LB: NOT found server: " + Id(kV3)));
  // V2 left the list, which gives one delete; V3 was never cached and adds nothing, and the
  // service itself is not sent again.
  ASSERT_EQ(Types(sent_.back()), std::vector<uint8_t>{LB_VS_DELETE});
  text = Apply({Row(v::LB_SERVICE, Service(kS1, "web", {kV1, kV2}))});
  EXPECT_TRUE(Has(text, "LB: Dropping message. LBS not changed"));
  // Service rows compare as unchanged although their server list differs, so only the new link
  // produces an entry.
  ASSERT_EQ(Types(sent_.back()), std::vector<uint8_t>{LB_VS_UPDATE}) << "the pool already held S1";
  EXPECT_EQ(sent_.back().entries[0].As<lumo::pflb_vs_rec>().uuid.w[3], kV2.right);
  EXPECT_EQ(sent_.back().entries[0].As<lumo::pflb_vs_rec>().lbs_uuid.w[3], kS1.right);

  // The pool is in use: its delete is refused.
  text = Apply({Row(v::LB_POOL, Pool(kP1, "pool", {}), OPERATION_DELETE)});
  // V1 and V2 both name P1 and both are linked at this point.
  EXPECT_TRUE(Has(text, "LB: Pool " + Id(kP1) + " is still linked with 2 virtual servers"));
  EXPECT_TRUE(Has(text, "LB: Config update message size is 0"));

  // Dropping V1 from the service: a vs delete naming it; the pool stays
  // with S1 through V2.
  Apply({Row(v::LB_SERVICE, Service(kS1, "web", {kV2}))});
  ASSERT_EQ(Types(sent_.back()), std::vector<uint8_t>{LB_VS_DELETE});
  EXPECT_EQ(sent_.back().entries[0].As<lumo::pflb_vs_del_rec>().lbs_uuid.w[3], kS1.right);
  // And V2: the pool falls out of the service too.
  Apply({Row(v::LB_SERVICE, Service(kS1, "web", {}))});
  // Pool before virtual server, the order the deletes are sorted into. V2 was the last server
  // tying P1 to S1.
  ASSERT_EQ(Types(sent_.back()), (std::vector<uint8_t>{LB_POOL_DELETE, LB_VS_DELETE}));
  const auto poolDel = sent_.back().entries[0].As<lumo::pflb_pool_del_rec>();
  EXPECT_EQ(poolDel.lbs_count, 1u);
  EXPECT_EQ(sent_.back().entries[0].bytes.size(), 48u);
}

// Ports enter and leave containers; the services applied to them are sent
// with the ports in key order.
TEST_F(LbCacheTest, PortsOfContainersFollowTheirRelations) {
  // Services without servers, attached to a container each. Neither container has a port yet, so
  // the first message goes out with warnings and empty port lists.
  auto s1 = Service(kS1, "on c1", {});
  s1.mutable_applied_to()->set_type(v::LbAttachmentMsg::CONTAINER);
  SetId(s1.mutable_applied_to()->mutable_attachment_id(), kC1);
  auto s2 = Service(kS2, "on c2", {});
  s2.mutable_applied_to()->set_type(v::LbAttachmentMsg::CONTAINER);
  SetId(s2.mutable_applied_to()->mutable_attachment_id(), kC2);
  std::string text = Apply({Row(v::LB_SERVICE, s1), Row(v::LB_SERVICE, s2)}, true);
  EXPECT_TRUE(Has(text, "LB: get lbs update entry size warning: lsp cnt 0"));
  EXPECT_TRUE(Has(text, "container not found in container-lsp map, lbs uuid " + Id(kS1)));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].entries[0].As<lumo::pflb_lbs_rec>().flags, 0) << "not the default service";

  // Same port and container as a valid row, but of the router port type: it must be ignored and
  // add no entry.
  auto other = Relation(kL2, {kC1});
  other.set_entity_type(v::EntityGroupRelationMsg::LOG_ROUTER_PORT);
  // L2 is sent ahead of L1 on purpose: the port list below must come out sorted, not in order of
  // arrival.
  text = Apply({Row(v::ENTITY_GROUP_RELATION, Relation(kL2, {kC1})), Row(v::ENTITY_GROUP_RELATION, Relation(kL1, {kC1})),
                Row(v::ENTITY_GROUP_RELATION, other)});
  EXPECT_TRUE(Has(text, "LB: ignore non lsp entity group relation msg"));
  // Two accepted relation rows give two service updates; the ignored third gives none.
  ASSERT_EQ(Types(sent_.back()), (std::vector<uint8_t>{LB_LBS_UPDATE, LB_LBS_UPDATE}));
  const Entry& e = sent_.back().entries[1];
  ASSERT_EQ(e.As<lumo::pflb_lbs_rec>().lsp_count, 2u);
  lumo::l4lb_uuid first, second;
  // The port ids follow the fixed part of 144 bytes, 16 bytes apiece, so the second starts at 160.
  std::memcpy(&first, &e.bytes[144], 16);
  std::memcpy(&second, &e.bytes[160], 16);
  EXPECT_EQ(first.w[3], kL1.right);
  EXPECT_EQ(second.w[3], kL2.right);

  // Moving L1 from C1 to C2 sends C2's service first, then C1's.
  Apply({Row(v::ENTITY_GROUP_RELATION, Relation(kL1, {kC2}))});
  ASSERT_EQ(sent_.back().entries.size(), 2u);
  EXPECT_EQ(sent_.back().entries[0].As<lumo::pflb_lbs_rec>().uuid.w[3], kS2.right);
  EXPECT_EQ(sent_.back().entries[1].As<lumo::pflb_lbs_rec>().uuid.w[3], kS1.right);
  // Only L2 is left in C1.
  EXPECT_EQ(sent_.back().entries[1].As<lumo::pflb_lbs_rec>().lsp_count, 1u);
}

// A full batch replaces the cache: what it does not hold is gone without
// a delete, and the message says it is the whole configuration.
TEST_F(LbCacheTest, AFullBatchStartsFromAnEmptyCache) {
  Apply({Row(v::LB_VIRTUAL_SERVER, Server(kV1, "vip", Ip(10, 0, 0, 1), "80")),
         Row(v::LB_SERVICE, Service(kS1, "old", {kV1}))},
        true);
  // Neither V1 nor S1 is in this batch. Their absence has to be carried by the full_sync flag,
  // since the only entry expected is the update of S2.
  const std::string text = Apply({Row(v::LB_SERVICE, Service(kS2, "new", {}))}, true);
  EXPECT_TRUE(Has(text, "LB: Clear LB cache"));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].head.full_sync, 1);
  ASSERT_EQ(Types(sent_[1]), std::vector<uint8_t>{LB_LBS_UPDATE});
  EXPECT_EQ(sent_[1].entries[0].As<lumo::pflb_lbs_rec>().uuid.w[3], kS2.right);
  EXPECT_EQ(app_->Cache().serviceMap.size(), 1u);
  EXPECT_TRUE(app_->Cache().virtualServerMap.empty());

  // A relation without containers is not kept; its next row with one is new.
  Apply({Row(v::ENTITY_GROUP_RELATION, Relation(kL1, {}))});
  // An empty relation would otherwise stay as a known port, and the next row would count as a
  // change instead of as new.
  EXPECT_TRUE(app_->Cache().lspMap.empty());
  const std::string again = Apply({Row(v::ENTITY_GROUP_RELATION, Relation(kL1, {kC1}))});
  EXPECT_TRUE(Has(again, "LB: Entity Group Relation NEW"));
  // The reverse map, from container to ports, has to be filled together with the port's own entry.
  EXPECT_EQ(app_->Cache().ContainerLspMap.at(kC1), KeySet{kL1});
}

// Rows the app cannot use cost only themselves.
TEST_F(LbCacheTest, UnknownAndUnreadableRowsAreSkipped) {
  // A type the app does not know, then a known type whose body cannot be parsed: in protobuf's
  // encoding a byte with its high bit set announces another, and here the bytes run out.
  std::string text = Apply({VelkDBUpdateMsg(77, "", OPERATION_UPDATE, 0, ""),
                            VelkDBUpdateMsg(v::LB_POOL, "", OPERATION_UPDATE, 0, "\xff\xff\xff")});
  EXPECT_TRUE(Has(text, "LB: unexpected velkdb object type 77")) << text;
  // The two failures carry different error codes, so each row is checked for its own.
  EXPECT_TRUE(Has(text, R"(errorCode="LCP01801")"));
  EXPECT_TRUE(Has(text, "LB: Unable to parse velkdb pool"));
  EXPECT_TRUE(Has(text, R"(errorCode="LCP01802")"));
  EXPECT_TRUE(Has(text, "LB: Config update message size is 0"));
  EXPECT_TRUE(sent_.empty());

  // A virtual server no service holds is not sent: the whole message is
  // abandoned, and the next batch sends the cache whole.
  text = Apply({Row(v::LB_VIRTUAL_SERVER, Server(kV1, "vip", Ip(10, 0, 0, 1), "80"))});
  EXPECT_TRUE(Has(text, "LB: Aborted LB config update to kernel - 0 entries"));
  EXPECT_TRUE(sent_.empty());
  // The failure is remembered: the device may now lack what the cache holds, so a change alone
  // would no longer be enough.
  EXPECT_TRUE(app_->ResendFull());
  text = Apply({Row(v::LB_SERVICE, Service(kS1, "web", {kV1}))});
  EXPECT_TRUE(Has(text, "LB: Send full config update - previous update error"));
  ASSERT_EQ(sent_.size(), 1u);
  // The batch was a partial one holding just the service; the flag and the entry for V1 show that
  // the whole cache was sent.
  EXPECT_EQ(sent_[0].head.full_sync, 1);
  EXPECT_EQ(Types(sent_[0]), (std::vector<uint8_t>{LB_LBS_UPDATE, LB_VS_UPDATE}));
  // A message that was accepted clears the mark, and later batches send changes again.
  EXPECT_FALSE(app_->ResendFull());
}

}  // namespace
}  // namespace CfgAgent::testing
