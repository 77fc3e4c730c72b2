// Test module for the agent's kernel links: binds one hxklink channel
// (parameter Channel) and answers by message type (4-byte header
// {u16 type, u16 total length}, big-endian):
//   1 echo     the message comes back as it is
//   2 burst    body {u16 count, u16 size, u8 split}: `count` messages of type 5
//              and `size` bytes each come back, all in one send (split 0) or
//              each cut into sends of 4, 100 and the rest bytes (split 1)
//   3 sink     counted, nothing comes back
//   4 report   one message of type 6 comes back: {u32 sinks seen}
//   7 garble   a header whose length (2) is shorter than itself comes back
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "hxk/hxk.h"
#include "hxk/hxklink.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.cfglink#1", HXK_API_NAMESPACE);
HXK_PARAM(Channel, charp, "cfgagent-test", "hxklink channel to bind");

namespace {

hxk_Socket g_socket = nullptr;
std::atomic<uint32_t> g_sinks{0};

void SendAll(hxk_Socket s, const uint8_t* data, size_t len) {
  size_t off = 0;
  for (int idle = 0; off < len && idle < 1000;) {
    uint32_t sent = 0;
    if (hxk_SocketSendTo(s, 0, nullptr, data + off, static_cast<uint32_t>(len - off), &sent) != HXK_OK) return;
    off += sent;
    idle = sent ? 0 : idle + 1;
  }
}

std::vector<uint8_t> Message(uint16_t type, size_t size) {
  std::vector<uint8_t> m(size, 0);
  m[0] = static_cast<uint8_t>(type >> 8);
  m[1] = static_cast<uint8_t>(type);
  m[2] = static_cast<uint8_t>(size >> 8);
  m[3] = static_cast<uint8_t>(size);
  for (size_t i = 4; i < size; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

void Recv(hxk_Socket s, uint64_t readable, void*) {
  std::vector<uint8_t> msg(readable);
  uint32_t got = 0, n = 0;
  while (got < readable && hxk_SocketRecvFrom(s, 0, nullptr, msg.data() + got,
                                              static_cast<uint32_t>(readable - got), &n) == HXK_OK && n > 0) {
    got += n;
  }
  if (got < 4) return;
  uint16_t type = static_cast<uint16_t>((msg[0] << 8) | msg[1]);
  switch (type) {
    case 1:
      SendAll(s, msg.data(), got);
      break;
    case 2: {
      if (got < 9) return;
      uint16_t count = static_cast<uint16_t>((msg[4] << 8) | msg[5]);
      uint16_t size = static_cast<uint16_t>((msg[6] << 8) | msg[7]);
      bool split = msg[8] != 0;
      if (size < 4) return;
      std::vector<uint8_t> all;
      for (uint16_t i = 0; i < count; ++i) {
        std::vector<uint8_t> one = Message(5, size);
        if (!split) {
          all.insert(all.end(), one.begin(), one.end());
          continue;
        }
        size_t cuts[] = {4, 100};
        size_t off = 0;
        for (size_t cut : cuts) {
          size_t chunk = std::min(cut, one.size() - off);
          SendAll(s, one.data() + off, chunk);
          off += chunk;
          ::usleep(20000);
        }
        SendAll(s, one.data() + off, one.size() - off);
      }
      if (!split) SendAll(s, all.data(), all.size());
      break;
    }
    case 3:
      ++g_sinks;
      break;
    case 4: {
      std::vector<uint8_t> reply = Message(6, 8);
      uint32_t sinks = g_sinks.load();
      std::memcpy(reply.data() + 4, &sinks, 4);
      SendAll(s, reply.data(), reply.size());
      break;
    }
    case 7: {
      const uint8_t bad[] = {0, 9, 0, 2};
      SendAll(s, bad, sizeof bad);
      break;
    }
    default:
      break;
  }
}

}  // namespace

int init_module(void) {
  if (hxk_SocketCreate(HXK_AF_HXKLINK, HXK_SOCK_DGRAM, 0, &g_socket) != HXK_OK) return -1;
  hxk_HxklinkAddr addr{};
  addr.len = HXK_HXKLINK_ADDR_LEN;
  addr.family = HXK_AF_HXKLINK;
  std::strncpy(addr.name, Channel, sizeof addr.name - 1);
  addr.callback = Recv;
  addr.arg = nullptr;
  if (hxk_SocketBind(g_socket, &addr, sizeof addr) != HXK_OK) {
    hxk_SocketClose(g_socket);
    g_socket = nullptr;
    return -1;
  }
  return 0;
}

void cleanup_module(void) {
  if (g_socket) hxk_SocketClose(g_socket);
  g_socket = nullptr;
}
