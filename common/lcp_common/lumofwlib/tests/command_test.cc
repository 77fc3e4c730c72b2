// The command base, its retry on "bad state", single and batch evaluation of
// command lists against a responder on the caller-function channel, and the
// ID list.
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "fw_device.h"
#include "fw_peer.h"
#include "lumofw/io_channel.h"
#include "lumofw/command.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {
namespace {

// A command of `size` body bytes, all `fill`; its reply check records the
// first reply byte.
class ProbeCmd : public CLumoFWCmd {
 public:
  ProbeCmd(marrow_port_* port, int number, unsigned size, uint8_t fill, std::vector<int>* replies)
      : CLumoFWCmd(port), number_(number), size_(size), fill_(fill), replies_(replies) {}
  unsigned getMsgSize() const override { return size_; }
  int getType() const override { return kObjCommandBase + number_; }
  std::string toString() const override { return "probe " + std::to_string(number_); }
  int getCommand() const override { return number_; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override {
    if (room < size_) return false;
    std::memset(body, fill_, size_);
    *written = size_;
    return true;
  }
  void checkCmdReply(const void* reply, unsigned length) override {
    if (replies_) replies_->push_back(length ? *static_cast<const uint8_t*>(reply) : -1);
  }

 private:
  int number_;
  unsigned size_;
  uint8_t fill_;
  std::vector<int>* replies_;
};

// The module's side, marking each reply body with its command's number.
class Responder : public testing::FwPeer {
 public:
  Responder() {
    reply = [](uint16_t command, uint8_t* body, uint32_t length) {
      if (length > 0) body[0] = uint8_t(command);
    };
  }
  // The command numbers of message i.
  std::vector<int> numbers(size_t i) const {
    std::vector<int> out;
    for (const auto& c : messages[i]) out.push_back(c.number);
    return out;
  }
};

marrow_port_ Filter(const char* name) {
  marrow_port_ p{};
  std::strcpy(p.identifier, name);
  marrow_port_set(&p, MARROW_PORT_FILTER, 0);
  return p;
}

TEST(FwCommand, ExecuteLeavesTheReplyUntilReleased) {
  Responder peer;
  std::vector<int> replies;
  marrow_port_ port = Filter("f1");
  ProbeCmd cmd(&port, 9, 24, 0xEE, &replies);
  void* reply = nullptr;
  unsigned length = 0;
  ASSERT_EQ(cmd.execute(peer.handle, &reply, &length, nullptr), 0u);
  EXPECT_EQ(length, 24u);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(reply)[0], 9);   // the peer's mark
  EXPECT_EQ(static_cast<uint8_t*>(reply)[1], 0xEE);  // the body as sent
  lumo_cmd_hdr_ header;
  std::memcpy(&header, static_cast<uint8_t*>(reply) - LUMO_CMD_HDR_SIZE, sizeof header);
  EXPECT_EQ(header.command, 9);
  EXPECT_EQ(header.bodyLength, 24u);
  EXPECT_EQ(replies, std::vector<int>{9});
  ASSERT_EQ(peer.messages.size(), 1u);
  EXPECT_EQ(peer.lengths[0], 20u + 12u + 24u);
  EXPECT_TRUE(CLumoFWCmd::releaseCmdBuffer(peer.handle, reply));
}

TEST(FwCommand, BadStateIsRetriedTwice) {
  struct Case {
    std::deque<uint32_t> script;
    FWStatus_t result;
    size_t sends;
  } cases[] = {{{26, 0}, 0, 2}, {{26, 26, 26}, 26, 3}, {{19}, 19, 1}, {{26, 26, 0}, 0, 3}};
  for (const Case& c : cases) {
    Responder peer;
    peer.script = c.script;
    ProbeCmd cmd(nullptr, 3, 4, 0, nullptr);
    void* reply = nullptr;
    unsigned length = 0;
    EXPECT_EQ(cmd.execute(peer.handle, &reply, &length, nullptr), c.result);
    EXPECT_EQ(peer.messages.size(), c.sends);
    EXPECT_EQ(reply != nullptr, c.result == 0);
    if (reply) CLumoFWCmd::releaseCmdBuffer(peer.handle, reply);
  }
}

// A body that comes out shorter than the command declares makes the message
// disagree with its header: the send is refused, nothing reaches the peer.
class ShortCmd : public ProbeCmd {
 public:
  ShortCmd() : ProbeCmd(nullptr, 6, 16, 0, nullptr) {}
  bool writeCmdBody(void*, unsigned, unsigned*, unsigned) override { return false; }
};

TEST(FwCommand, UnwritableBodyIsRefusedBeforeSending) {
  Responder peer;
  ShortCmd cmd;
  void* reply = nullptr;
  unsigned length = 0;
  EXPECT_EQ(cmd.execute(peer.handle, &reply, &length, nullptr), 8u);
  EXPECT_TRUE(peer.messages.empty());
  uint8_t room[8];
  unsigned written = 0;
  EXPECT_FALSE(cmd.toMessage(room, sizeof room, &written));
}

TEST(FwCommand, PortsAndTheirText) {
  marrow_port_ typed = Filter("f1"), other = Filter("f2");
  ProbeCmd cmd(&typed, 1, 4, 0, nullptr);
  EXPECT_TRUE(cmd.setMARROWPort(&other, false));
  EXPECT_STREQ(cmd.port().identifier, "f1");
  EXPECT_TRUE(cmd.setMARROWPort(&other, true));
  EXPECT_STREQ(cmd.port().identifier, "f2");
  EXPECT_EQ(cmd.marrowportToString("on"), " on filter f2");
  ProbeCmd none(nullptr, 1, 4, 0, nullptr);
  EXPECT_EQ(none.marrowportToString("on"), "");
  EXPECT_TRUE(none.setMARROWPort(&other, false));
  marrow_port_ odd{};
  marrow_port_set(&odd, 5, 0);
  none.setMARROWPort(&odd, true);
  EXPECT_THROW(none.marrowportToString(nullptr), CUnsupportedException);
}

// Three commands, the second for a filter the module does not know.
void FillList(CLumoFWCmdList& list, std::vector<int>* replies) {
  list.addCmd(new ProbeCmd(nullptr, 3, 8, 1, replies));
  list.addCmd(new ProbeCmd(nullptr, 6, 40, 2, replies));
  list.addCmd(new ProbeCmd(nullptr, 7, 4, 3, replies));
}

TEST(FwCommandList, SingleModeSkipsMissingFiltersOnlyWithoutAPort) {
  {
    Responder peer;
    peer.script = {0, 21, 0};
    CLumoFWCmdList list;
    FillList(list, nullptr);
    EXPECT_EQ(list.getMsgSize(), 40u);
    EXPECT_EQ(list.evalSingleCmd(peer.handle, nullptr, nullptr), 0u);
    EXPECT_EQ(peer.messages.size(), 3u);
  }
  {
    Responder peer;
    peer.script = {0, 21, 0};
    CLumoFWCmdList list;
    FillList(list, nullptr);
    marrow_port_ port = Filter("f1");
    EXPECT_EQ(list.evalSingleCmd(peer.handle, &port, nullptr), 21u);
    EXPECT_EQ(peer.messages.size(), 2u);
    EXPECT_STREQ(list.at(1)->port().identifier, "f1");
    EXPECT_STREQ(list.at(2)->port().identifier, "");  // never reached
  }
}

TEST(FwCommandList, BatchAndSingleModesDeliverTheSameCommands) {
  std::vector<int> single, batch;
  Responder a, b;
  CLumoFWCmdList one, two;
  FillList(one, &single);
  FillList(two, &batch);
  marrow_port_ port = Filter("f1");
  EXPECT_EQ(one.evalSingleCmd(a.handle, &port, nullptr), 0u);
  EXPECT_EQ(two.evalBatchCmd(b.handle, &port, nullptr), 0u);
  EXPECT_EQ(single, (std::vector<int>{3, 6, 7}));
  EXPECT_EQ(batch, single);
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.numbers(0), (std::vector<int>{3, 6, 7}));
  // The batch message carries the three commands and nothing past them.
  EXPECT_EQ(b.lengths[0], 20u + 3 * 12 + 8 + 40 + 4);
  std::vector<int> all;
  for (size_t i = 0; i < a.messages.size(); ++i) {
    const std::vector<int> n = a.numbers(i);
    all.insert(all.end(), n.begin(), n.end());
  }
  EXPECT_EQ(all, b.numbers(0));
}

TEST(FwCommandList, BatchBuffersGrowForLargeCommandsAndAreReused) {
  Responder peer;
  CLumoFWCmdList empty;
  EXPECT_EQ(empty.evalBatchCmd(peer.handle, nullptr, nullptr), 0u);
  EXPECT_TRUE(peer.messages.empty());

  std::vector<int> replies;
  CLumoFWCmdList list;
  list.addCmd(new ProbeCmd(nullptr, 3, 100, 1, &replies));
  list.addCmd(new ProbeCmd(nullptr, 13, 300000, 2, &replies));  // past the shared size
  list.addCmd(new ProbeCmd(nullptr, 7, 100, 3, &replies));
  EXPECT_EQ(list.evalBatchCmd(peer.handle, nullptr, nullptr), 0u);
  // The large command gets a buffer of its own size, which the next one
  // reuses after that command went.
  ASSERT_EQ(peer.messages.size(), 3u);
  EXPECT_EQ(peer.numbers(0), std::vector<int>{3});
  EXPECT_EQ(peer.numbers(1), std::vector<int>{13});
  EXPECT_EQ(peer.lengths[1], 20u + 12 + 300000);
  EXPECT_EQ(peer.numbers(2), std::vector<int>{7});
  EXPECT_EQ(replies, (std::vector<int>{3, 13, 7}));
}

TEST(FwCommandList, BatchSendsTheListPortOverTheDevice) {
  ozn::testing::TempDir root("lumofw-batch");
  setenv("HXK_ROOT", root.path().c_str(), 1);
  std::vector<marrow_port_> ports;
  testing::FwDevice device([&](const marrow_port_& port, std::vector<uint8_t>& m) {
    ports.push_back(port);
    testing::StampStatuses(m, 0);
    return HXK_OK;
  });
  std::unique_ptr<CLumoFWLibHandle> handle(CLumoFWLibHandle::GetInstance());
  handle->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
  marrow_port_ own = Filter("own"), listed = Filter("listed");
  CLumoFWCmdList list;
  list.addCmd(new ProbeCmd(&own, 3, 8, 1, nullptr));
  list.addCmd(new ProbeCmd(&own, 7, 8, 1, nullptr));
  // Without a port the message goes with the all-zero identification, even
  // though the commands name a filter of their own.
  EXPECT_EQ(list.evalBatchCmd(handle.get(), nullptr, nullptr), 0u);
  EXPECT_EQ(list.evalBatchCmd(handle.get(), &listed, nullptr), 0u);
  EXPECT_EQ(list.evalSingleCmd(handle.get(), nullptr, nullptr), 0u);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(marrow_port_type(&ports[0]), 0u);
  EXPECT_STREQ(ports[1].identifier, "listed");
  // Batch set the commands' port to the list's: single mode keeps it.
  EXPECT_STREQ(ports[2].identifier, "listed");
}

TEST(FwCommandList, OwnershipMovesOnMerge) {
  CLumoFWCmdList a, b;
  FillList(a, nullptr);
  b.insertCmd(new ProbeCmd(nullptr, 9, 4, 0, nullptr));
  b.mergeCmdList(a);
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b.at(3)->getCommand(), 7);
  EXPECT_EQ(b.toString(), "probe 9;\nprobe 3;\nprobe 6;\nprobe 7;\n");
  unsigned written = 0;
  EXPECT_THROW(b.toMessage(nullptr, 0, &written), CUnsupportedException);
}

TEST(FwIdList, DistinctAscending) {
  CLumoFWIDList ids;
  ids.addID(3);
  ids.addID(1);
  ids.addID(3);
  EXPECT_EQ(ids.toString(), "{1,3}");
  EXPECT_EQ(ids.getMsgSize(), 8u);
  uint32_t out[2] = {};
  unsigned written = 0;
  EXPECT_FALSE(ids.toMessage(out, 7, &written));
  ASSERT_TRUE(ids.toMessage(out, sizeof out, &written));
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 3u);
  EXPECT_THROW((void)(ids < ids), CUnsupportedException);
}

}  // namespace
}  // namespace LumoFirewall

namespace LumoFirewall {
namespace {

TEST(FwApiFrame, ExceptionsBecomeStatuses) {
  EXPECT_EQ(ApiGuard("f", [] { return FWStatus_t(0); }), 0u);
  EXPECT_EQ(ApiGuard("f", []() -> FWStatus_t { throw CIDTooLongException("x"); }), 32u);
  EXPECT_EQ(ApiGuard("f", []() -> FWStatus_t { throw std::runtime_error("foreign"); }), 5u);
  EXPECT_EQ(ApiGuard("f", []() -> FWStatus_t { throw 7; }), 5u);
}

}  // namespace
}  // namespace LumoFirewall
