// Frames reach the client in reads cut anywhere: every cut of a stream of
// several frames must deliver the same documents, and a frame whose length
// or document is wrong must fail without reading past it.
#include <bson/bson.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mpa/busclient/client.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/tests/received.h"

namespace OznMpa {
namespace {

testing::ReceivedLog received;
void Collect(rmqClientMessage* message) { received.Add(message); }

using Bytes = std::vector<uint8_t>;

void AppendFrameOf(const bson_t* document, Bytes& out) {
  const uint32_t n = document->len;
  const uint8_t prefix[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), prefix, prefix + 4);
  const uint8_t* data = bson_get_data(document);
  out.insert(out.end(), data, data + n);
}

// An agent's payload document, with a key and a type the client does not
// know among the ones it does.
Bytes PayloadFrame(const std::string& payload, int64_t statedLen) {
  bson_t* document = bson_new();
  BSON_APPEND_INT64(document, "msg_type", RMQ_CLIENT_PAYLOAD);
  BSON_APPEND_UTF8(document, "app_type", "stats");
  BSON_APPEND_UTF8(document, "mystery", "ignored");
  BSON_APPEND_NULL(document, "nothing");
  bson_t headers;
  BSON_APPEND_DOCUMENT_BEGIN(document, "amqp_headers", &headers);
  BSON_APPEND_UTF8(&headers, "h", "v");
  bson_append_document_end(document, &headers);
  BSON_APPEND_BINARY(document, "amqp_payload", BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  BSON_APPEND_INT64(document, "payload_len", statedLen);
  BSON_APPEND_UTF8(document, "amqp_routing_key", "rk");
  Bytes out;
  AppendFrameOf(document, out);
  bson_destroy(document);
  return out;
}

Bytes AckFrame() {
  bson_t* document = bson_new();
  BSON_APPEND_INT64(document, "msg_type", RMQ_CLIENT_REGISTRATION_ACK);
  BSON_APPEND_INT64(document, "mp-version", (int64_t{3} << 32) | 7);
  Bytes out;
  AppendFrameOf(document, out);
  bson_destroy(document);
  return out;
}

// Feeds `stream` in reads of the given sizes (the last takes the rest);
// the statuses of every step.
std::vector<int> Feed(MpaLibClient& client, const Bytes& stream, const std::vector<size_t>& cuts) {
  std::vector<int> statuses;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = i < cuts.size() ? std::min(cuts[i], stream.size() - at) : stream.size() - at;
    for (int s : client.ProcessMessage(stream.data() + at, n)) statuses.push_back(s);
    at += n;
  }
  return statuses;
}

TEST(Reassembly, EveryCutDeliversTheSameDocuments) {
  Bytes stream = AckFrame();
  const Bytes empty = {0, 0, 0, 0};  // N = 0 delivers nothing
  stream.insert(stream.end(), empty.begin(), empty.end());
  const Bytes payload = PayloadFrame(std::string(3000, 'p'), 3000);
  stream.insert(stream.end(), payload.begin(), payload.end());
  const Bytes second = PayloadFrame("xyz", 3);
  stream.insert(stream.end(), second.begin(), second.end());

  // Two reads cut at every point, then the 2000-byte reads of the socket,
  // then one byte at a time.
  std::vector<std::vector<size_t>> cutSets;
  for (size_t cut = 1; cut < stream.size(); ++cut) cutSets.push_back({cut});
  cutSets.push_back(std::vector<size_t>(stream.size() / kReceiveChunk + 1, kReceiveChunk));
  cutSets.push_back(std::vector<size_t>(stream.size(), 1));
  for (const auto& cuts : cutSets) {
    SCOPED_TRACE("first read " + std::to_string(cuts[0]) + " of " + std::to_string(cuts.size()));
    MpaLibClient client("stats", RMQ_NET_CLIENT, Collect);
    for (int s : Feed(client, stream, cuts)) ASSERT_GE(s, 0);
    const auto records = received.Take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].msgType, uint32_t(RMQ_CLIENT_REGISTRATION_ACK));
    EXPECT_EQ(records[1].msgType, uint32_t(RMQ_CLIENT_PAYLOAD));
    EXPECT_EQ(records[1].payload, std::string(3000, 'p'));
    EXPECT_EQ(records[1].routingKey, "rk");
    EXPECT_TRUE(records[1].hasHeaders);
    EXPECT_EQ(records[2].payload, "xyz");
  }
}

TEST(Reassembly, VersionSplitsIntoMajorAndMinor) {
  MpaLibClient client("stats", RMQ_NET_CLIENT, nullptr);
  const Bytes frame = AckFrame();
  std::vector<uint8_t> document(frame.begin() + 4, frame.end());
  rmqClientMessage record{};
  ASSERT_EQ(DecodeDocument(document.data(), document.size(), record, ""), 0);
  EXPECT_EQ(record.mpMajorVersion, 3);
  EXPECT_EQ(record.mpMinorVersion, 7);
}

TEST(Reassembly, PayloadLengthComesFromTheElement) {
  for (int64_t stated : {int64_t{0}, int64_t{2}, int64_t{1} << 40, int64_t{-5}}) {
    MpaLibClient client("stats", RMQ_NET_CLIENT, Collect);
    const Bytes frame = PayloadFrame("abcd", stated);
    for (int s : client.ProcessMessage(frame.data(), frame.size())) ASSERT_GE(s, 0);
    const auto records = received.Take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payloadLen, 4);
    EXPECT_EQ(records[0].payload, "abcd");
  }
}

// Frames the client must refuse. Each is followed by nothing: the
// connection is closed on the failure, so what comes after does not count.
TEST(Reassembly, BadFramesFailWithoutDelivery) {
  const Bytes good = PayloadFrame("abcd", 4);
  auto withPrefix = [&](uint32_t length) {
    Bytes out = good;
    out[0] = uint8_t(length >> 24);
    out[1] = uint8_t(length >> 16);
    out[2] = uint8_t(length >> 8);
    out[3] = uint8_t(length);
    return out;
  };
  Bytes statesMore = good;  // the document claims a byte more than the frame
  statesMore[4] += 1;
  Bytes statesLess = good;
  statesLess[4] -= 1;
  Bytes noTerminator = good;
  noTerminator.at(noTerminator.size() - 1) = 0x01;
  Bytes corruptElement = good;
  corruptElement[8] = 0x7e;  // the first element's type byte
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"over the 16 MiB limit", withPrefix(kMaxFrameLength + 1)},
      {"the largest prefix", withPrefix(0x7fffffff)},
      {"document longer than the frame", statesMore},
      {"document shorter than the frame", statesLess},
      {"frame shorter than a document", withPrefix(3)},
      {"missing terminator", noTerminator},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MpaLibClient client("stats", RMQ_NET_CLIENT, Collect);
    Bytes frame = c.frame;
    bool failed = false;
    for (int s : client.ProcessMessage(frame.data(), frame.size())) failed |= s < 0;
    EXPECT_TRUE(failed);
    EXPECT_EQ(received.Take().size(), 0u);
  }
  // A corrupt element ends the walk: what came before it is delivered.
  MpaLibClient client("stats", RMQ_NET_CLIENT, Collect);
  for (int s : client.ProcessMessage(corruptElement.data(), corruptElement.size())) EXPECT_GE(s, 0);
  const auto records = received.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msgType, 0u);
  EXPECT_EQ(records[0].payload, "");
}

}  // namespace
}  // namespace OznMpa
