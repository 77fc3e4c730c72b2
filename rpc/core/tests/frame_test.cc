// The frame codec and the message envelope, as exact bytes.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "rpc/core/frame.h"
#include "rpc/core/kept_blocks.h"
#include "rpc/core/message.h"
#include "rpc/core/received_message.h"

namespace ozn::rpc {
namespace {

using ozn::testing::FromHex;
using ozn::testing::ToHex;
using Format = RpcFrame::FrameFormat;

const boost::uuids::uuid kId = boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");

std::string Bytes(const RpcFrame& f) { return ToHex(f.data(), f.size()); }
std::string Bytes(const byte_array_view& v) { return ToHex(v.data(), v.size()); }

RpcFrame::ptr Build(Format format, const std::string& sc, const std::string& fr, const std::string& pl) {
  RpcFrame::ptr f = RpcFrame::Allocate(format);
  f->SetStreamId(kId);
  f->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, sc.size());
  f->AddChunkDescriptor(ChunkHeader::FRAME, fr.size());
  f->AddChunkDescriptor(ChunkHeader::PAYLOAD, pl.size());
  f->AlignWithChunkDescriptors();
  if (!sc.empty()) std::memcpy(f->stream_control_view().data(), sc.data(), sc.size());
  if (!fr.empty()) std::memcpy(f->frame_view().data(), fr.data(), fr.size());
  if (!pl.empty()) std::memcpy(f->payload_view().data(), pl.data(), pl.size());
  return f;
}

// Reads `header` as the connection does before the body, in two steps
// (into the frame, then laid out); the one-step form, for a header read into
// another buffer, must lay out the same frame.
RpcFrame::ptr ReadHeaderBothWays(const std::string& header) {
  RpcFrame::ptr two = RpcFrame::Allocate(Format::UNDEFINED);
  two->PrepareToReadHeader();
  std::memcpy(two->header_view().data(), header.data(), RpcFrame::kHeaderSize);
  two->PrepareToReadBody();
  RpcFrame::ptr one = RpcFrame::Allocate(Format::UNDEFINED);
  one->ReadHeader(reinterpret_cast<const uint8_t*>(header.data()));
  EXPECT_EQ(one->format(), two->format());
  EXPECT_EQ(one->payload_too_big(), two->payload_too_big());
  EXPECT_EQ(Bytes(*one), Bytes(*two));
  EXPECT_EQ(Bytes(one->header_view()), Bytes(two->header_view()));
  EXPECT_EQ(one->body_view().size(), two->body_view().size());
  EXPECT_EQ(one->payload_view().size(), two->payload_view().size());
  EXPECT_EQ(one->size(), two->size());
  EXPECT_EQ(one->GetStreamId(), two->GetStreamId());
  return two;
}

// Runs the reader's steps over `wire`; false when the body is refused.
bool Read(const std::string& wire, RpcFrame::ptr& out) {
  out = ReadHeaderBothWays(wire);
  if (out->payload_too_big()) return false;
  const size_t body = wire.size() - RpcFrame::kHeaderSize;
  if (out->body_view().size() != body) return false;
  if (body) std::memcpy(out->body_view().data(), wire.data() + RpcFrame::kHeaderSize, body);
  return out->ParseBody();
}

const char* const kIdHex = "00112233445566778899aabbccddeeff";

TEST(RpcFrame, WrittenBytesOfEachLayout) {
  const std::string fr(10, '\x5a');
  struct Case {
    Format format;
    std::string header;
    std::string descriptors;
  } cases[] = {
      {Format::LEGACY, "00000a0000000000", ""},
      {Format::TENTATIVE, "81000a0000000000", ""},
      {Format::VERSION_2, "0100000022000000", "0200000000000000" "030000000a000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(c.format));
    RpcFrame::ptr f = Build(c.format, "", fr, "");
    std::string expected = c.header + kIdHex + c.descriptors;
    expected += ToHex(fr);
    if (c.format == Format::VERSION_2) expected += "0100000000000000";
    EXPECT_EQ(Bytes(*f), expected);
    EXPECT_EQ(f->size(), c.format == Format::VERSION_2 ? 58u : 34u);
    EXPECT_EQ(Bytes(f->frame_view()), ToHex(fr));
    EXPECT_TRUE(f->payload_view().empty());
  }
  EXPECT_EQ(Build(Format::VERSION_2, "", fr, "")->ToString(),
            "{version: 1, flags: 0000, total size: 34, stream_id: 00112233-4455-6677-8899-aabbccddeeff} "
            "{type: Stream control(2), size: 0} {type: Frame(3), size: 10} {type: Payload(1), size: 0}");
}

TEST(RpcFrame, FirstByteChoosesTheLayout) {
  struct Case {
    uint8_t first;
    Format format;
  } cases[] = {{0x81, Format::TENTATIVE}, {0x89, Format::TENTATIVE}, {0xf0, Format::TENTATIVE},
               {0x00, Format::LEGACY},    {0x10, Format::LEGACY},    {0x01, Format::VERSION_2},
               {0x41, Format::VERSION_2}, {0x02, Format::UNDEFINED}, {0x0f, Format::UNDEFINED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    std::string header(24, '\0');
    header[0] = static_cast<char>(c.first);
    RpcFrame::ptr f;
    ASSERT_TRUE(Read(header, f));
    EXPECT_EQ(f->format(), c.format);
    EXPECT_TRUE(f->body_view().empty());
  }
}

TEST(RpcFrame, Version2ChunksAreParsedInAnyOrder) {
  // (1, 3 bytes), (2, 5 bytes), (3, 0 bytes), then an unknown type 9 and a
  // second stream-control chunk, which wins.
  const std::string body = FromHex(
      "0100000003000000" "aabbcc"
      "0200000005000000" "0102030405"
      "0300000000000000"
      "0900000001000000" "ff"
      "0200000002000000" "0607");
  std::string wire = FromHex("01000000") + std::string(4, '\0') + FromHex(kIdHex) + body;
  const uint32_t total = static_cast<uint32_t>(body.size());
  std::memcpy(&wire[4], &total, 4);
  RpcFrame::ptr f;
  ASSERT_TRUE(Read(wire, f));
  EXPECT_EQ(Bytes(f->payload_view()), "aabbcc");
  EXPECT_EQ(Bytes(f->stream_control_view()), "0607");
  EXPECT_TRUE(f->frame_view().empty());
  EXPECT_EQ(f->chunks().size(), 5u);
  EXPECT_EQ(f->GetVersion(), 1u);
  EXPECT_EQ(f->GetStreamId(), kId);
}

TEST(RpcFrame, HostileVersion2BodiesAreRefused) {
  auto wire_of = [](uint32_t total, const std::string& body) {
    std::string w = FromHex("01000000") + std::string(4, '\0') + FromHex(kIdHex) + body;
    std::memcpy(&w[4], &total, 4);
    return w;
  };
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      // A chunk announcing more data than the body holds.
      {"chunk past body", wire_of(12, FromHex("01000000ffffff7f" "aabbccdd"))},
      {"chunk one byte long", wire_of(9, FromHex("0100000002000000" "aa"))},
      {"descriptor cut", wire_of(4, FromHex("01000000"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcFrame::ptr f;
    EXPECT_FALSE(Read(c.wire, f));
  }
  // A body size above anything this library writes is refused before any
  // memory is set aside for it.
  for (uint32_t total : {static_cast<uint32_t>(RpcFrame::kMaxBodySize + 1), 0xffffffffu}) {
    RpcFrame::ptr f = RpcFrame::Allocate(Format::UNDEFINED);
    f->PrepareToReadHeader();
    std::string h = wire_of(total, "");
    std::memcpy(f->header_view().data(), h.data(), 24);
    f->PrepareToReadBody();
    EXPECT_TRUE(f->payload_too_big());
    EXPECT_TRUE(f->body_view().empty());
    EXPECT_EQ(f->size(), 24u);
  }
  RpcFrame::ptr at_limit = RpcFrame::Allocate(Format::UNDEFINED);
  at_limit->PrepareToReadHeader();
  std::string h = wire_of(static_cast<uint32_t>(RpcFrame::kMaxBodySize), "");
  std::memcpy(at_limit->header_view().data(), h.data(), 24);
  at_limit->PrepareToReadBody();
  EXPECT_FALSE(at_limit->payload_too_big());
  EXPECT_EQ(at_limit->body_view().size(), RpcFrame::kMaxBodySize);
}

// The header forms at the edges of what the reader accepts, read both ways.
TEST(RpcFrame, OneStepHeaderReadMatchesTheTwoSteps) {
  auto with_size = [](const std::string& head, uint32_t size) {
    std::string h = FromHex(head) + std::string(4, '\0') + FromHex(kIdHex);
    std::memcpy(&h[4], &size, 4);
    return h;
  };
  const std::string headers[] = {
      with_size("00030200", 5),           // legacy
      with_size("81030200", 5),           // tentative
      with_size("00000000", 0x4000001u),  // legacy payload over its limit
      with_size("01000000", 12),          // version 2
      with_size("01000000", 0xffffffffu), // version 2 body over the limit
      with_size("05000000", 12),          // unknown layout
  };
  for (const std::string& h : headers) {
    SCOPED_TRACE(ToHex(h));
    ReadHeaderBothWays(h);
  }
}

// The connection's way: the header alone holds no room for the body it
// announces; the body appended as it comes lays out the frame the
// two-step read does; a body over the caller's limit counts as none.
TEST(RpcFrame, HeaderOnlyReadHoldsNoRoomForTheBody) {
  auto with_size = [](const std::string& head, uint32_t size) {
    std::string h = FromHex(head) + std::string(4, '\0') + FromHex(kIdHex);
    std::memcpy(&h[4], &size, 4);
    return h;
  };
  struct Case {
    const char* name;
    std::string header;
    size_t limit;
    size_t announced;
    bool too_big;
  } cases[] = {
      {"legacy", with_size("00030200", 5), RpcFrame::kMaxBodySize, 10, false},
      {"tentative", with_size("81030200", 5), RpcFrame::kMaxBodySize, 10, false},
      {"legacy payload over its limit", with_size("00030200", 0x4000001u), RpcFrame::kMaxBodySize, 5, true},
      {"version 2", with_size("01000000", 12), RpcFrame::kMaxBodySize, 12, false},
      {"version 2 of 60 MiB", with_size("01000000", 60u << 20), RpcFrame::kMaxBodySize, 60u << 20, false},
      {"version 2 over the body limit", with_size("01000000", 0xffffffffu), RpcFrame::kMaxBodySize, 0, true},
      {"version 2 over the caller's limit", with_size("01000000", 4096), 4095, 0, true},
      {"legacy over the caller's limit", with_size("00030200", 5000), 4095, 0, true},
      {"unknown layout", with_size("05000000", 12), RpcFrame::kMaxBodySize, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcFrame::ptr f = RpcFrame::Allocate(Format::UNDEFINED);
    const size_t announced = f->ReadHeaderOnly(reinterpret_cast<const uint8_t*>(c.header.data()), c.limit);
    EXPECT_EQ(announced, c.announced);
    EXPECT_LT(f->capacity(), 4096u);
    if (announced > (1u << 20)) continue;
    const std::string body(announced, '\x07');
    f->append(body.data(), body.size());
    f->FinishRead();
    EXPECT_EQ(f->payload_too_big(), c.too_big);
    EXPECT_EQ(f->body_view().size(), announced);
    if (c.limit == RpcFrame::kMaxBodySize) {
      RpcFrame::ptr two = ReadHeaderBothWays(c.header);
      EXPECT_EQ(f->format(), two->format());
      EXPECT_EQ(f->size(), two->size());
      EXPECT_EQ(f->payload_view().size(), two->payload_view().size());
      EXPECT_EQ(f->GetStreamId(), two->GetStreamId());
    }
  }
}

// A relay's copy of a frame around a new stream control keeps the layout,
// the id and the other parts; a control over its limit is refused.
TEST(RpcFrame, RebuiltAroundANewStreamControl) {
  for (Format format : {Format::LEGACY, Format::TENTATIVE, Format::VERSION_2}) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(format));
    RpcFrame::ptr f = Build(format, "sc", "frame", "payload");
    const std::string control = "a longer control";
    RpcFrame::ptr g = RpcFrame::WithStreamControl(
        *f, cbyte_array_view(reinterpret_cast<const uint8_t*>(control.data()), control.size()));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->format(), format);
    EXPECT_EQ(g->GetStreamId(), f->GetStreamId());
    auto text = [](const byte_array_view& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); };
    EXPECT_EQ(text(g->stream_control_view()), control);
    EXPECT_EQ(text(g->frame_view()), "frame");
    EXPECT_EQ(text(g->payload_view()), "payload");
    const std::string too_long(RpcFrame::kMaxStreamControlSize + 1, 'x');
    EXPECT_FALSE(RpcFrame::WithStreamControl(
        *f, cbyte_array_view(reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size())));
  }
}

TEST(RpcFrame, LegacyPayloadLimit) {
  for (uint32_t size : {0x4000000u, 0x4000001u}) {
    std::string header = FromHex("00030200") + std::string(4, '\0') + FromHex(kIdHex);
    std::memcpy(&header[4], &size, 4);
    RpcFrame::ptr f = RpcFrame::Allocate(Format::UNDEFINED);
    f->PrepareToReadHeader();
    std::memcpy(f->header_view().data(), header.data(), 24);
    f->PrepareToReadBody();
    const bool too_big = size > 0x4000000u;
    EXPECT_EQ(f->payload_too_big(), too_big);
    EXPECT_EQ(f->payload_view().size(), too_big ? 0u : size);
    EXPECT_EQ(f->body_view().size(), 5u + (too_big ? 0u : size));
    EXPECT_NE(f->ToString().find("payload_size: " + std::to_string(size)), std::string::npos);
  }
}

// A version-2 header may announce up to 4 GiB; each part still keeps the
// limit of the legacy layout's size field (the payload: 64 MiB).
TEST(RpcFrame, Version2PartsKeepTheLegacyLimits) {
  struct Case {
    const char* name;
    uint8_t type;
    size_t limit;
  } cases[] = {
      {"stream control", ChunkHeader::STREAM_CONTROL, RpcFrame::kMaxStreamControlSize},
      {"frame", ChunkHeader::FRAME, RpcFrame::kMaxFrameSize},
      {"payload", ChunkHeader::PAYLOAD, RpcFrame::kMaxPayloadSize},
  };
  for (const Case& c : cases) {
    for (size_t size : {c.limit, c.limit + 1}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size));
      const uint32_t total = static_cast<uint32_t>(RpcFrame::kChunkHeaderSize + size);
      std::string wire = FromHex("01000000") + std::string(4, '\0') + FromHex(kIdHex);
      std::memcpy(&wire[4], &total, 4);
      const uint32_t part = static_cast<uint32_t>(size);
      std::string descriptor(8, '\0');
      descriptor[0] = static_cast<char>(c.type);
      std::memcpy(&descriptor[4], &part, 4);
      wire += descriptor + std::string(size, '\x08');
      RpcFrame::ptr f;
      ASSERT_TRUE(Read(wire, f));
      EXPECT_EQ(f->payload_too_big(), size > c.limit);
    }
  }
}

TEST(RpcFrame, ReplaceChunkShrinksInPlace) {
  for (Format format : {Format::LEGACY, Format::VERSION_2}) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(format));
    RpcFrame::ptr f = Build(format, "ABCDEFGH", "frame", "payload");
    const size_t before = f->size();
    const std::string longer = "ABCDEFGHI";
    EXPECT_FALSE(f->ReplaceChunk(ChunkHeader::STREAM_CONTROL,
                                 cbyte_array_view(reinterpret_cast<const uint8_t*>(longer.data()), longer.size())));
    EXPECT_EQ(f->size(), before);
    const std::string shorter = "xyz";
    ASSERT_TRUE(f->ReplaceChunk(ChunkHeader::STREAM_CONTROL,
                                cbyte_array_view(reinterpret_cast<const uint8_t*>(shorter.data()), shorter.size())));
    EXPECT_EQ(f->size(), before - 5);
    EXPECT_EQ(Bytes(f->stream_control_view()), ToHex("xyz"));
    EXPECT_EQ(Bytes(f->frame_view()), ToHex("frame"));
    EXPECT_EQ(Bytes(f->payload_view()), ToHex("payload"));
    // The rewritten frame reads back the same.
    RpcFrame::ptr back;
    ASSERT_TRUE(Read(std::string(reinterpret_cast<const char*>(f->data()), f->size()), back));
    EXPECT_EQ(Bytes(back->stream_control_view()), ToHex("xyz"));
    EXPECT_EQ(Bytes(back->payload_view()), ToHex("payload"));
  }
}

TEST(RpcFrame, ConversionKeepsPartsAndRefusesWhatLegacyCannotHold) {
  RpcFrame::ptr tentative = Build(Format::TENTATIVE, "sc", "frame", "payload");
  RpcFrame::ptr v2 = RpcFrame::Allocate(Format::VERSION_2);
  ASSERT_TRUE(v2->ParseFrom(tentative));
  RpcFrame::ptr legacy = RpcFrame::Allocate(Format::LEGACY);
  ASSERT_TRUE(legacy->ParseFrom(v2));
  EXPECT_EQ(Bytes(*legacy), Bytes(*Build(Format::LEGACY, "sc", "frame", "payload")));
  EXPECT_EQ(v2->GetStreamId(), kId);
  EXPECT_EQ(legacy->data()[0], 0x00);

  // A version-2 peer may send parts longer than the legacy size fields.
  struct Case {
    std::string sc, fr;
  } cases[] = {{std::string(256, 's'), "f"}, {"s", std::string(65536, 'f')}};
  for (const Case& c : cases) {
    RpcFrame::ptr big = Build(Format::VERSION_2, c.sc, c.fr, "");
    RpcFrame::ptr out = RpcFrame::Allocate(Format::LEGACY);
    EXPECT_FALSE(out->ParseFrom(big));
    EXPECT_EQ(out->size(), 0u);
  }
}

// ---- envelope ------------------------------------------------------------------

TEST(OznRpcMessage, RoundTripInEveryLayout) {
  struct Case {
    Format format;
    unsigned version;
  } cases[] = {{Format::TENTATIVE, 1}, {Format::LEGACY, 0}, {Format::VERSION_2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(c.format));
    OznRpcMessage m;
    m.set_stream_id(kId);
    m.mutable_stream_control()->set_service("svc");
    m.mutable_stream_control()->set_open_stream(true);
    m.set_priority(StreamPriority::HIGH);
    m.set_call_id(7);
    const std::string payload = "0123456789";
    m.set_payload(boost::intrusive_ptr<SharedBuffer>(
        new SharedBuffer(reinterpret_cast<const unsigned char*>(payload.data()), payload.size())));
    RpcFrame::ptr f = m.Serialize(c.format);
    ASSERT_TRUE(f);
    RpcFrame::ptr wire;
    ASSERT_TRUE(Read(std::string(reinterpret_cast<const char*>(f->data()), f->size()), wire));
    OznRpcMessage back;
    ASSERT_TRUE(back.Deserialize(wire));
    EXPECT_EQ(back.stream_id(), kId);
    EXPECT_EQ(back.service(), "svc");
    EXPECT_TRUE(back.open_stream());
    EXPECT_EQ(back.priority(), StreamPriority::HIGH);
    EXPECT_EQ(back.call_id(), 7u);
    EXPECT_TRUE(back.has_payload());
    EXPECT_EQ(back.payload_size(), 10u);
    EXPECT_EQ(ToHex(back.get_payload().data(), back.get_payload().size()), ToHex(payload));
    EXPECT_EQ(back.version(), c.version);
  }
}

// The thread's message is used again by the next send: nothing of a call's
// message (method, headers, status, cancel flag, payload, stream) may reach
// the next one, and a send built inside another gets a message of its own.
TEST(OznRpcMessage, ThreadsMessageStartsEmptyEachTime) {
  auto bytes = [](OznRpcMessage& m) {
    RpcFrame::ptr f = m.Serialize(Format::VERSION_2);
    return f ? Bytes(*f) : std::string("none");
  };
  OznRpcMessage fresh;
  fresh.set_call_id(9);
  const std::string expected = bytes(fresh);
  struct Watched : SharedBuffer {
    explicit Watched(bool& gone) : gone(gone) {}
    ~Watched() override { gone = true; }
    bool& gone;
  };
  bool gone = false;
  boost::intrusive_ptr<SharedBuffer> payload(new Watched(gone));
  payload->append("abc", 3);
  {
    ScratchMessage first;
    first->set_stream_id(kId);
    first->set_priority(StreamPriority::HIGH);
    first->set_call_id(3);
    first->set_full_method_name("/pkg.Service/Method");
    talvor::ozn::rpc::HeaderMsg* h = first->mutable_header()->add_header();
    h->set_key("k");
    h->set_value("v");
    first->mutable_header()->set_client_id("client");
    first->mutable_rpc_control()->mutable_status()->set_error_msg("failed");
    first->set_cancel_call(true);
    first->set_connection_byte_offset(100);
    first->set_payload(payload);
    {
      ScratchMessage inner;
      EXPECT_NE(&*inner, &*first);
      inner->set_call_id(9);
      EXPECT_EQ(bytes(*inner), expected);
    }
    EXPECT_EQ(first->full_method_name(), "/pkg.Service/Method");
  }
  // The payload is let go with the message, not kept for the next.
  payload.reset();
  EXPECT_TRUE(gone);
  ScratchMessage second;
  EXPECT_FALSE(second->has_payload());
  EXPECT_TRUE(second->stream_id().is_nil());
  second->set_call_id(9);
  EXPECT_EQ(bytes(*second), expected);
}

// A received message let go of decodes the next frame in the same parts:
// nothing of the last frame (stream, method, headers, status, cancel flag,
// payload) may show in the next, and the last frame itself is let go of.
TEST(OznRpcMessage, ReceivedMessageKeepsNothingOfTheLastFrame) {
  auto wire_of = [](const OznRpcMessage& m) {
    RpcFrame::ptr f = m.Serialize(Format::VERSION_2);
    RpcFrame::ptr wire;
    EXPECT_TRUE(f && Read(std::string(reinterpret_cast<const char*>(f->data()), f->size()), wire));
    return wire;
  };
  OznRpcMessage full;
  full.set_stream_id(kId);
  full.mutable_stream_control()->set_service("svc");
  full.mutable_stream_control()->set_open_stream(true);
  full.set_call_id(3);
  full.set_full_method_name("/pkg.Service/Method");
  talvor::ozn::rpc::HeaderMsg* h = full.mutable_header()->add_header();
  h->set_key("k");
  h->set_value("v");
  full.mutable_rpc_control()->mutable_status()->set_error_msg("failed");
  full.set_cancel_call(true);
  const std::string payload = "abc";
  full.set_payload(boost::intrusive_ptr<SharedBuffer>(
      new SharedBuffer(reinterpret_cast<const unsigned char*>(payload.data()), payload.size())));
  OznRpcMessage bare;
  bare.set_call_id(9);
  OznRpcMessage expected;
  ASSERT_TRUE(expected.Deserialize(wire_of(bare)));

  const OznRpcMessage* first_at = nullptr;
  {
    boost::shared_ptr<OznRpcMessage> first = TakeReceivedMessage();
    first_at = first.get();
    ASSERT_TRUE(first->Deserialize(wire_of(full)));
    EXPECT_EQ(first->full_method_name(), "/pkg.Service/Method");
    EXPECT_EQ(first->payload_size(), 3u);
  }
  boost::shared_ptr<OznRpcMessage> second = TakeReceivedMessage();
  if (OZN_RPC_BLOCKS_KEPT) {
    EXPECT_EQ(second.get(), first_at) << "the message let go of is not the one taken next";
  }
  EXPECT_FALSE(second->frame());
  EXPECT_FALSE(second->outgoing_payload());
  EXPECT_TRUE(second->stream_id().is_nil());
  ASSERT_TRUE(second->Deserialize(wire_of(bare)));
  EXPECT_EQ(second->call_id(), 9u);
  EXPECT_FALSE(second->has_payload());
  EXPECT_EQ(second->payload_size(), 0u);
  EXPECT_TRUE(second->service().empty());
  EXPECT_FALSE(second->open_stream());
  EXPECT_TRUE(second->stream_id().is_nil());
  EXPECT_EQ(second->DebugString(false), expected.DebugString(false));
  EXPECT_EQ(second->stream_control().ShortDebugString(), expected.stream_control().ShortDebugString());
}

// A thread writes its next frames in the rooms of those it let go of: a
// frame written there holds its own bytes only, whatever the room held.
TEST(OznRpcMessage, FrameInAKeptRoomHoldsOnlyItsOwnBytes) {
  auto message = [](std::size_t payload, char fill) {
    OznRpcMessage m;
    m.set_stream_id(kId);
    m.set_call_id(5);
    const std::string bytes(payload, fill);
    if (payload) {
      m.set_payload(boost::intrusive_ptr<SharedBuffer>(
          new SharedBuffer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
    }
    return m;
  };
  for (Format format : {Format::LEGACY, Format::VERSION_2}) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(format));
    std::string fresh;
    std::thread([&] { fresh = Bytes(*message(100, 'a').Serialize(format)); }).join();
    for (int i = 0; i < 20; ++i) message(150, '\xff').Serialize(format);
    std::vector<RpcFrame::ptr> held;
    for (int i = 0; i < 20; ++i) {
      held.push_back(message(100, 'a').Serialize(format));
      EXPECT_EQ(Bytes(*held.back()), fresh);
    }
  }
}

// A stream's messages let go of rooms of their own size, which no frame
// fits: with both the thread's and the shared store full of those, the room
// of the frame let go of last is still kept for the next one.
TEST(RpcFrame, LastRoomLetGoOfIsKeptWhenTheStoresAreFull) {
  if (!OZN_RPC_BLOCKS_KEPT) GTEST_SKIP() << "rooms are not kept under the address sanitizer";
  std::thread([] {
    constexpr std::size_t kSmall = 100;
    constexpr std::size_t kFrame = 1500;
    // More than the thread's and the shared store hold together.
    constexpr int kFill = 2048 + 64;
    std::vector<boost::intrusive_ptr<SharedBuffer>> small;
    for (int i = 0; i < kFill; ++i) small.push_back(RpcFrame::AllocateBytes(kSmall));
    small.clear();
    boost::intrusive_ptr<SharedBuffer> frame = RpcFrame::AllocateBytes(kFrame);
    const std::size_t room = frame->capacity();
    ASSERT_GE(room, kFrame);
    frame.reset();
    // Smaller than the last: it gets that room, not one of its own size.
    boost::intrusive_ptr<SharedBuffer> next = RpcFrame::AllocateBytes(kFrame * 4 / 5);
    EXPECT_EQ(next->capacity(), room);
    EXPECT_EQ(next->size(), kFrame * 4 / 5);
  }).join();
}

// Buffers written in reused rooms hold their own bytes whatever came before:
// a message larger than the last, then smaller, then larger again.
TEST(OznRpcMessage, MessagesOfChangingSizesInReusedRoomsRoundTrip) {
  for (Format format : {Format::LEGACY, Format::VERSION_2}) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(format));
    for (std::size_t payload : {100u, 900u, 40u, 0u, 1200u, 100u}) {
      SCOPED_TRACE(payload);
      OznRpcMessage m;
      m.set_stream_id(kId);
      m.set_call_id(payload + 1);
      const std::string bytes(payload, static_cast<char>('a' + payload % 26));
      if (payload) {
        boost::intrusive_ptr<SharedBuffer> buffer = RpcFrame::AllocateBytes(payload);
        std::memcpy(buffer->data(), bytes.data(), payload);
        m.set_payload(buffer);
      }
      RpcFrame::ptr frame = m.Serialize(format);
      ASSERT_TRUE(frame);
      RpcFrame::ptr read;
      ASSERT_TRUE(Read(std::string(frame->begin(), frame->end()), read));
      OznRpcMessage back;
      ASSERT_TRUE(back.Deserialize(read));
      EXPECT_EQ(back.call_id(), payload + 1);
      const cbyte_array_view got = back.get_payload();
      EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
    }
  }
}

TEST(OznRpcMessage, ReceivedPrioritiesReadUnsigned) {
  struct Case {
    uint32_t wire;
    StreamPriority read;
  } cases[] = {{127, StreamPriority::ABOVE_HIGH}, {64, StreamPriority::NORMAL}, {63, StreamPriority::LOW},
               {0, StreamPriority::LOW},          {100, StreamPriority::HIGH},  {200, StreamPriority::HIGH},
               {0x80000000u, StreamPriority::HIGH}, {0xffffffffu, StreamPriority::HIGH}};
  for (const Case& c : cases) {
    OznRpcMessage m;
    m.mutable_stream_control()->set_priority(c.wire);
    EXPECT_EQ(m.priority(), c.read) << c.wire;
  }
}

TEST(OznRpcMessage, PartLimits) {
  // Stream control: a service name sized so that the encoding is exactly
  // 255 bytes (tag, 2-byte length, text), then one byte more.
  for (size_t text : {252u, 253u}) {
    OznRpcMessage m;
    m.mutable_stream_control()->set_service(std::string(text, 's'));
    EXPECT_EQ(static_cast<bool>(m.Serialize(Format::VERSION_2)), text == 252u) << text;
  }
  // Frame message: method name of 65535 - 1 (rpc_msg tag) - 3 (its length)
  // - 1 (method tag) - 3 (its length) bytes is exactly the limit.
  for (size_t text : {65527u, 65528u}) {
    OznRpcMessage m;
    m.set_full_method_name(std::string(text, 'm'));
    ASSERT_EQ(m.frame_msg().ByteSizeLong(), text + 8);
    EXPECT_EQ(static_cast<bool>(m.Serialize(Format::LEGACY)), text == 65527u) << text;
  }
  for (size_t size : {0x4000000u, 0x4000001u}) {
    OznRpcMessage m;
    boost::intrusive_ptr<SharedBuffer> b(new SharedBuffer());
    b->resize(size);
    m.set_payload(b);
    EXPECT_EQ(static_cast<bool>(m.Serialize(Format::VERSION_2)), size == 0x4000000u) << size;
  }
}

TEST(OznRpcMessage, OverlongCloseReasonIsShortenedOnTheCopy) {
  OznRpcMessage m;
  m.set_stream_id(kId);
  m.mutable_stream_control()->set_close_stream(true);
  m.mutable_stream_control()->set_deprecated_close_reason(std::string(300, 'r'));
  RpcFrame::ptr f = m.Serialize(Format::LEGACY);
  ASSERT_TRUE(f);
  EXPECT_LE(f->stream_control_view().size(), 255u);
  EXPECT_EQ(m.stream_control().deprecated_close_reason().size(), 300u);
  OznRpcMessage back;
  ASSERT_TRUE(back.Deserialize(f));
  EXPECT_TRUE(back.close_stream());
  EXPECT_GT(back.stream_control().deprecated_close_reason().size(), 240u);

  // Other fields alone above the budget: the reason goes, the rest is sent.
  OznRpcMessage big;
  big.mutable_stream_control()->set_service(std::string(250, 's'));
  big.mutable_stream_control()->set_deprecated_close_reason("why");
  RpcFrame::ptr g = big.Serialize(Format::LEGACY);
  ASSERT_TRUE(g);
  OznRpcMessage gone;
  ASSERT_TRUE(gone.Deserialize(g));
  EXPECT_FALSE(gone.stream_control().has_deprecated_close_reason());
}

TEST(OznRpcMessage, EmptyPartsAndAbsentPayloadFlag) {
  OznRpcMessage m;
  m.set_has_payload(true);
  m.set_has_payload(false);
  EXPECT_FALSE(m.frame_msg().rpc_msg().has_has_payload());
  RpcFrame::ptr f = m.Serialize(Format::LEGACY);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header_legacy().payload_size, 0u);
  OznRpcMessage back;
  ASSERT_TRUE(back.Deserialize(f));
  EXPECT_FALSE(back.has_payload());
  // Bytes that are no schema message do not decode.
  RpcFrame::ptr junk = Build(Format::LEGACY, "\xff\xff", "", "");
  OznRpcMessage bad;
  EXPECT_FALSE(bad.Deserialize(junk));
}

}  // namespace
}  // namespace ozn::rpc
