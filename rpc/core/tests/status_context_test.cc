// Status codes and their wire form, close reasons, the error category,
// stream ids, and the call context's header form.
#include <set>
#include <string>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "rpc/core/context.h"
#include "rpc/core/message.h"
#include "rpc/core/status.h"
#include "talvor/ozn/rpc/ozn_rpc.pb.h"

namespace ozn::rpc {
namespace {

TEST(Status, Texts) {
  struct Case {
    Status status;
    // The text is the code's name, followed by a colon and the message if there is one. Codes 16
    // and 50 have no name and give "<INVALID>", while a status built without a code gives
    // "<NOT_SET>".
    const char* text;
  } cases[] = {{Status(0), "SUCCESS"},           {Status(12, "x"), "INTERNAL: x"},
               {Status(), "<NOT_SET>"},          {Status(16), "<INVALID>"},
               {Status(50), "<INVALID>"},        {Status(51), "CANCELED"},
               {Status(56), "CONNECTION_CONGESTED"}, {AppStatus::NOT_FOUND("gone"), "NOT_FOUND: gone"}};
  for (const Case& c : cases) EXPECT_EQ(c.status.ToString(), c.text);
  EXPECT_STREQ(CloseReasonToCStr(CloseReason::ACK_STREAM_TIMEOUT), "ack_stream timeout");
  // 12 is cast in as a value with no named reason, to reach the fallback text.
  EXPECT_STREQ(CloseReasonToCStr(static_cast<CloseReason>(12)), "<CloseReason::INVALID>");
  EXPECT_STREQ(error::get_rpc_category().name(), "ozn.rpc");
  EXPECT_EQ(error::category.message(3), "Shut down");
  EXPECT_EQ(error::category.message(4), "ozn.rpc error");
}

TEST(Status, WireForm) {
  talvor::ozn::rpc::RpcStatusMsg msg;
  // The schema's first enumerator is UNKNOWN: an absent code reads as 1.
  EXPECT_EQ(MsgToStatus(msg).code, Status::UNKNOWN);
  msg.set_code(talvor::ozn::rpc::RpcStatusMsg::APPLICATION_ERROR);
  msg.set_error_msg("disk full");
  const Status s = MsgToStatus(msg);
  EXPECT_EQ(s.code, Status::APPLICATION_ERROR);
  // The peer's text reaches the caller.
  EXPECT_EQ(s.message, "disk full");

  // These statuses have no wire form: the fill returns false and must leave the message untouched,
  // which the zero byte size shows.
  for (const Status& local : {Status(Status::CANCELED), Status(Status::TIMEOUT), Status()}) {
    talvor::ozn::rpc::RpcStatusMsg out;
    EXPECT_FALSE(FillStatusMsg(local, &out));
    EXPECT_EQ(out.ByteSizeLong(), 0u);
  }
  talvor::ozn::rpc::RpcStatusMsg ok;
  ASSERT_TRUE(FillStatusMsg(Status(Status::SUCCESS), &ok));
  EXPECT_TRUE(ok.has_code());
  // A status without a message leaves the field absent instead of sending an empty string.
  EXPECT_FALSE(ok.has_error_msg());
}

TEST(StreamIds, TailAndDraws) {
  const boost::uuids::uuid id = boost::uuids::string_generator()("ffffffff-ffff-ffff-ffff-001122aabbcc");
  // The tail is the last 12 hex digits, which are the last 6 of the 16 bytes.
  EXPECT_EQ(UuidTail(id), "001122aabbcc");
  UuidGenerator generate;
  std::set<boost::uuids::uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const boost::uuids::uuid u = generate();
    // A random UUID carries version 4 in the high half of byte 6 and the bits 10 at the top of
    // byte 8. For example, 0xa7 & 0xc0 gives 0x80.
    EXPECT_EQ(u.data[6] >> 4, 4);
    EXPECT_EQ(u.data[8] & 0xc0, 0x80);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Context, PackAndUnpack) {
  ClientContext client;
  client.client_id = "cfg-agent";
  client.Add("k", "first");
  // Adding a key again replaces its value, so three Adds make two headers. Unpacking does the
  // reverse and keeps the first value.
  client.Add("k", "second");
  client.Add("empty", "");
  OznRpcMessage msg;
  ASSERT_TRUE(client.PackTo(msg));
  EXPECT_EQ(msg.header().header_size(), 2);
  ServerContext server;
  ASSERT_TRUE(server.UnpackFrom(msg));
  EXPECT_EQ(server.client_id, "cfg-agent");
  EXPECT_EQ(server.headers.at("k"), "second");
  EXPECT_EQ(server.headers.at("empty"), "");

  // A repeated key keeps its first value; an entry without a value stops
  // the unpacking and keeps what came before.
  OznRpcMessage wire;
  // The message is built by hand because Add could produce neither a repeated key nor an entry
  // without a value.
  auto* h = wire.mutable_header();
  auto* a = h->add_header();
  a->set_key("dup");
  a->set_value("1");
  auto* b = h->add_header();
  b->set_key("dup");
  b->set_value("2");
  // Having no value differs from having an empty one: the "empty" header above unpacks normally,
  // while this entry makes the unpacking fail.
  h->add_header()->set_key("novalue");
  h->set_client_id("ignored");
  ServerContext partial;
  EXPECT_FALSE(partial.UnpackFrom(wire));
  EXPECT_EQ(partial.headers.at("dup"), "1");
  // The id was set in the message, but a failed unpacking does not deliver it.
  EXPECT_TRUE(partial.client_id.empty());

  ClientContext anonymous;
  OznRpcMessage none;
  anonymous.PackTo(none);
  // An empty client id is left off the wire, so the receiver can tell it was not given.
  EXPECT_FALSE(none.header().has_client_id());
}

}  // namespace
}  // namespace ozn::rpc
