// What a management tool hands the "quillan" device, one open, ioctl and
// close per input, as the tools' library does it. One host per process runs
// the module with one switch on lcore 0, two generic ports and a flow
// between them, so the commands find a switch, ports and a table to read.
//
// Input: byte 0 picks the command (every one the device answers, and one it
// does not), byte 1 the reply's size; byte 2 bit 0 puts the switch's id at
// offset 0 of the request, bit 1 a port slot at offset 4 (bit 2: the second
// port's), bit 3 the switch's name at offset 0 (terminated); the request is
// the rest.
#include <rte_ring.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hxk/event.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/fuzz_host.h"
#include "quillan.h"

namespace {

constexpr char kPortset[] = "ps-fuzz";

struct __attribute__((packed)) DevArgs {
  uint32_t inLen, outLen;
  uint64_t inPtr, outPtr;
};

struct FuzzHost : hxk::testing::FuzzHostBase {
  uint32_t swID = 0;
  uint32_t slots[2] = {0, 0};

  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    // the lcore world polls on the real clock
    h->Start("quillan-device-fuzz", false, {"oznt-core", "oznt-traceflow", "oznt-fc", "quillan"});
    auto* ops = static_cast<const QuillanModOps*>(hxk_QuillanModOpsGet());
    if (ops == nullptr) Fail("no operations table");

    // A portset forwarding by destination MAC: its output installs the flow.
    static std::mutex mu;
    static std::map<std::vector<uint8_t>, hxk_PortID> macs;
    hxk::net::PortsetOptions o;
    o.name = kPortset;
    o.gnsId = std::string("gns-") + kPortset;
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, [](hxk_PortID, hxk_PktList* list) {
      std::map<hxk_PortID, hxk_PktList> out;
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
        std::vector<uint8_t> dst(6);
        hxk_PktCopyBytesOut(dst.data(), 6, 0, p);
        hxk_PortID to = 0;
        {
          std::lock_guard<std::mutex> g(mu);
          auto it = macs.find(dst);
          if (it != macs.end()) to = it->second;
        }
        if (to == 0) {
          hxk_PktRelease(p);
          continue;
        }
        auto [it, fresh] = out.try_emplace(to);
        if (fresh) hxk_PktListInit(&it->second);
        hxk_PktListAppendPkt(&it->second, p);
      }
      for (auto& [port, l] : out) hxk_PortOutput(port, &l, 1);
    });
    hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.activate.15945993", ps);
    h->host->drainEvents();

    QuillanSwitch* sw = nullptr;
    if (ops->activateSW(kPortset, 1500, 128, &sw, &h->swID) != HXK_OK || sw == nullptr) Fail("no switch");
    hxk_QuillanLcore* lc = nullptr;
    if (hxk_QuillanLcoreStart(sw, 0, &lc) != HXK_OK || hxk_QuillanLcoreAddStatus(lc) != HXK_OK) Fail("no lcore");

    QuillanAttachOut outs[2]{};
    hxk_PortID ids[2] = {0, 0};
    const std::vector<uint8_t> mac[2] = {{0x02, 0, 0, 0, 0, 1}, {0x02, 0, 0, 0, 0, 2}};
    for (int i = 0; i < 2; ++i) {
      hxk::net::PortOptions po{"p" + std::to_string(i + 1), false, std::make_shared<hxk::net::MemPort>()};
      hxk_PortID id = ids[i] = hxk::net::Switch::Get().ConnectPort(ps, po);
      {
        std::lock_guard<std::mutex> g(mu);
        macs[mac[i]] = id;
      }
      QuillanGenericAttach a{};
      a.portID = id;
      a.txRingSize = 256;
      a.rxRingSize = 256;
      if (ops->attachPort(sw, QUILLAN_PORT_GENERIC, &a, &outs[i]) != HXK_OK || ops->enablePort(outs[i].port) != HXK_OK)
        Fail("no port");
      h->slots[i] = outs[i].slot;
    }

    // One UDP frame from the first port to the second: the slow path takes
    // it through the portset and the flow is installed on lcore 0.
    uint8_t f[60] = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00, 0x45, 0, 0, 46, 0, 0, 0, 0, 64, 17, 0, 0,
                     10, 0, 0, 1, 10, 0, 0, 2, 0x03, 0xe8, 0x23, 0x28, 0, 26};
    hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, sizeof f);
    if (m == nullptr) Fail("no buffer");
    std::memcpy(hxk_QuillanMbufData(m), f, sizeof f);
    m->srcPortID = ids[0];
    if (rte_ring_enqueue(outs[0].hostTxRing, m) != 0) Fail("ring full");
    void* got = nullptr;
    for (int i = 0; i < 5000 && rte_ring_dequeue(outs[1].hostRxRing, &got) != 0; ++i) usleep(1000);
    if (got == nullptr) Fail("the first frame never arrived");
    hxk_QuillanMbufFree(static_cast<hxk_QuillanMbuf*>(got), 0);
    return h;
  }
};

// Every command the device answers, then one it does not.
const uint32_t kCommands[] = {
    0xEDED1001u, 0xEDED1002u, 0xEDED1003u, 0xEDED1004u, 0xEDED1005u, 0xEDED1008u, 0xEDED1009u, 0xEDED100Au,
    0xEDED100Bu, 0xEDED100Du, 0xEDED100Eu, 0xEDED100Fu, 0xEDED1010u, 0xEDED1011u, 0xEDED1012u, 0xEDED1013u,
    0xEDED1014u, 0xEDED1015u, 0xEDED1016u, 0xEDED1017u, 0xEDED1018u, 0xEDED1019u, 0xEDED101Du, 0xEDED101Eu,
    0xEDED2001u, 0xEDED2003u, 0xEDED2004u, 0xEDED200Au, 0xEDED200Bu, 0xEDED200Cu, 0xEDED200Du, 0xEDED200Eu,
    0xEDED200Fu, 0xEDED2011u, 0xEDED2012u, 0xEDED3001u, 0xEDED4001u, 0xEDED1006u};

// Reply sizes around the commands' smallest ones and the device's limit.
const uint32_t kOutSizes[] = {0,   1,   3,   4,   5,   7,    8,    12,   18,   19,   20,    31,     32,
                              36,  40,  104, 127, 128, 168,  247,  248,  282,  323,  512,   1948,   4096,
                              9223, 9224, 65536, 0x1000000u, 0x1000001u};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1024) return 0;
  FuzzHost& h = FuzzHost::Get();
  const uint32_t cmd = kCommands[data[0] % (sizeof kCommands / sizeof *kCommands)];
  const uint32_t outLen = kOutSizes[data[1] % (sizeof kOutSizes / sizeof *kOutSizes)];
  const uint8_t how = data[2];
  std::vector<uint8_t> in(data + 3, data + size);
  if ((how & 1u) && in.size() >= 4) std::memcpy(in.data(), &h.swID, 4);
  if ((how & 2u) && in.size() >= 8) std::memcpy(in.data() + 4, &h.slots[(how >> 2) & 1u], 4);
  if ((how & 8u) && in.size() >= sizeof kPortset) std::memcpy(in.data(), kPortset, sizeof kPortset);
  std::vector<uint8_t> out(outLen);
  DevArgs a{static_cast<uint32_t>(in.size()), outLen, in.empty() ? 0 : reinterpret_cast<uint64_t>(in.data()),
            outLen ? reinterpret_cast<uint64_t>(out.data()) : 0};
  int fd = hxku_open("/dev/quillan", 0);
  if (fd < 0) std::abort();
  // A reply never claims more than the buffer it was given.
  if (hxku_ioctl(fd, cmd, &a) == 0 && a.outLen > outLen) std::abort();
  hxku_close(fd);
  h.host->drainEvents();
  h.CheckPanics();
  return 0;
}
