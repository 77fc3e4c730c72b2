// Tunnel packets arriving for the BFD module: the first input byte picks
// the instance's BFD encapsulation (bit 0: STT, else Geneve) and how much of
// the frame is mapped, the rest is the frame. Whatever is handed on must be
// a whole BFD frame addressed to the endpoint, and nothing may be read past
// the frame.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "bfdpkt_standins.h"
#include "hxk/pkt_host.h"
#include "sw_standins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static std::unique_ptr<GNL2_Hxknic> h = std::make_unique<GNL2_Hxknic>();
  static std::unique_ptr<GNL2_Instance> in = [] {
    auto i = std::make_unique<GNL2_Instance>();
    h->ip = inet_addr("10.9.0.2");
    h->netmask = inet_addr("255.255.255.0");
    h->mac[0] = 0x02;
    h->instance = i.get();
    i->hxknicHead = h.get();
    i->mtu = 1500;
    fake::logLevel = 0;
    return i;
  }();
  in->bfd.encapType = (data[0] & 1) ? GNL2_ENCAP_STT : GNL2_ENCAP_GENEVE;
  std::span<const uint8_t> frame(data + 1, size - 1);
  const uint32_t mapped = (data[0] >> 1) % 4 == 0 ? 0 : uint32_t((data[0] >> 1) * 4);
  fakebfd::received.clear();
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame, mapped));
  hxk_PktListIter it;
  hxk_PktListIterStart(&l, &it);
  GNL2BFDReceive(in.get(), &it);
  if (!hxk_PktListIsEmpty(&l)) std::abort();
  for (const fakebfd::Received& r : fakebfd::received) {
    if (r.frame.size() < GNL2_BFD_FRAME_LEN || r.offset != GNL2_BFD_HDR_ROOM || r.local != in->hxknicHead->ip)
      std::abort();
  }
  return 0;
}
