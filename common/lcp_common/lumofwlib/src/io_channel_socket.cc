// The TCP debug channel: one command per message. The peer expects the
// command's fixed reply size as body length and answers the whole message.
#define LUMOFW_UNIT "LumoFWIOChannelSocket"
#include <cstring>
#include <vector>

#include "lumofw/exceptions.h"
#include "lumofw/io_channel.h"
#include "lumofw/log.h"
#include "lumofw/socket.h"

namespace LumoFirewall {

unsigned CLumoFWIOChannelSocket::ReplySize(unsigned command) {
  struct Row {
    unsigned size;
    std::initializer_list<unsigned> commands;
  };
  static const Row kRows[] = {
      {1, {1, 4, 27, 31, 35, 36, 61, 66, 68, 70}},
      {4, {20, 32, 33, 37, 38, 43, 44, 45, 47, 48, 49, 50, 51, 52, 53, 54, 55, 58, 59, 69, 71, 86, 93, 94}},
      {8, {2, 26, 77, 78}}, {12, {21, 22, 23}}, {13, {84, 85}}, {16, {92}}, {24, {34, 57}}, {28, {24}},
      {36, {79}}, {38, {14, 15, 16, 65}}, {50, {17, 56}}, {53, {60}}, {54, {18, 19}}, {56, {28}},
      {60, {75}}, {62, {13, 76}}, {64, {5, 6, 7, 9, 63, 64}}, {68, {8, 74}}, {76, {10, 11, 12}},
      {80, {67}}, {84, {82, 83}}, {88, {81}}, {116, {41, 42}}, {128, {62}}, {144, {3}}, {156, {25}},
      {171, {72}}, {194, {46}}, {485, {87}}, {1235, {73}}, {1316, {39, 40}}, {1898, {29, 30}},
      {12424, {80}}, {20073, {88}}, {22141, {89, 90, 91}},
  };
  for (const Row& r : kRows) {
    for (unsigned c : r.commands) {
      if (c == command) return r.size;
    }
  }
  return 0;
}

CLumoFWIOChannelSocket::CLumoFWIOChannelSocket(int socketType, const char* address, const char* port)
    : socket_(Sockets::SocketFactory::createSocket(static_cast<Sockets::SocketType_t>(socketType), address, port)) {}

CLumoFWIOChannelSocket::~CLumoFWIOChannelSocket() = default;

FWStatus_t CLumoFWIOChannelSocket::sendIOCTL(marrow_port_*, void* message, unsigned length, void*) {
  auto* bytes = static_cast<uint8_t*>(message);
  auto* h = reinterpret_cast<lumo_msg_hdr_*>(bytes);
  if (length < LUMO_MSG_HDR_SIZE) return FW_STATUS_SOCKET_SHORT;
  if (std::memcmp(h->signature, "LUMO", 4) != 0) return FW_STATUS_SOCKET_SIGNATURE;
  if (h->bodyLength != length - LUMO_MSG_HDR_SIZE) return FW_STATUS_SOCKET_LENGTH;
  if (h->count != 1) return FW_STATUS_NOT_SUPPORTED;
  auto* c = reinterpret_cast<lumo_cmd_hdr_*>(bytes + LUMO_MSG_HDR_SIZE);
  if (length < LUMO_MSG_MIN_SIZE || c->bodyLength != length - LUMO_MSG_MIN_SIZE) return FW_STATUS_SOCKET_LENGTH;

  // The peer reads the reply size of the command; what the message lacks of
  // it goes out as zeros, never as bytes past the message.
  const uint32_t bodyLength = h->bodyLength, cmdLength = c->bodyLength;
  unsigned size = ReplySize(c->command);
  unsigned sendLength = length;
  if (size != 0) {
    h->bodyLength = size + LUMO_CMD_HDR_SIZE;
    c->bodyLength = size;
    sendLength = size + LUMO_MSG_MIN_SIZE;
  }
  try {
    socket_->SendAll(bytes, std::min(sendLength, length));
    if (sendLength > length) {
      std::vector<uint8_t> zeros(sendLength - length);
      socket_->SendAll(zeros.data(), zeros.size());
    }
    h->bodyLength = bodyLength;
    c->bodyLength = cmdLength;
    socket_->RecvAll(bytes, length);
  } catch (const Sockets::SocketException& e) {
    h->bodyLength = bodyLength;
    c->bodyLength = cmdLength;
    LUMOFW_LOG(kLogWarning, "%s\n", e.what());
    return FW_STATUS_SOCKET;
  }
  // The reply's own lengths are the peer's word: keep ours.
  bool signed_ok = std::memcmp(h->signature, "LUMO", 4) == 0;
  h->bodyLength = bodyLength;
  c->bodyLength = cmdLength;
  return signed_ok ? FW_STATUS_OK : FW_STATUS_SOCKET_SIGNATURE;
}

}  // namespace LumoFirewall
