// ARP and ND suppression: requests held, asked of the controller and
// answered by the host, and what the overlay's frames refresh.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

// The two families the host answers for: ARP requests and neighbour
// solicitations.
enum class Family { kArp, kNd };

// VM 1's network answers ARP and ND from its tables; the network's group
// carries what is flooded.
class Gnl2SuppressTest : public TunnelLab, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override { Build(Lab().Uplink().Suppress()); }

  struct Row {
    const char* what;
    Bytes frame;
  };
  // A request VM 1 sends and what the host does with it, in the family.
  struct Held {
    Bytes request;
    std::string tlv, addr;                // the controller's query
    std::function<void()> answer;         // the controller's answer
    Bytes reply;                          // the host's answer to VM 1
    std::vector<std::string> fields;      // tshark's reading of the reply
    std::string read;
    std::function<void()> alsoKnown;      // what else the answer makes known
    std::vector<Row> notAnswered;         // requests that go on as sent
    std::function<void()> proxyOff;       // the family switched off, if it can be
  };
  Held HeldCase() {
    const Mac other = {0x02, 0, 0, 0, 0x10, 0x99};
    if (GetParam() == Family::kArp) {
      const Bytes request = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9});
      const Mac group = {0x03, 0, 0, 0, 0x10, 0x01};
      Bytes shortReq = request;
      shortReq.resize(41);
      return {request,
              "00060010",
              "0a000009",
              [this] { ArpAnswer("0a000009", "020000002001"); },
              ArpReply(kVm1Mac, kRemoteVmMac, {10, 0, 0, 9}, {10, 0, 0, 2}),
              {"arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.hw_mac", "arp.dst.proto_ipv4"},
              "2;02:00:00:00:20:01;10.0.0.9;02:00:00:00:10:01;10.0.0.2\n",
              [this] {
                // The answered MAC is switched as known: a unicast frame to it goes to its VTEP.
                Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
                std::vector<Bytes> unicast = TunnelPackets(uplink_);
                ASSERT_EQ(unicast.size(), 1u);
                EXPECT_EQ(Bytes(unicast[0].begin(), unicast[0].begin() + 6),
                          Bytes(kRemoteVtepMac.begin(), kRemoteVtepMac.end()));
              },
              {
                  {"source MAC not the port's", ArpFrame(kBroadcastMac, other, 1, other, {10, 0, 0, 2}, {10, 0, 0, 9})},
                  {"ARP sender MAC not the frame's",
                   ArpFrame(kBroadcastMac, kVm1Mac, 1, other, {10, 0, 0, 2}, {10, 0, 0, 9})},
                  {"group source MAC", ArpFrame(kBroadcastMac, group, 1, group, {10, 0, 0, 2}, {10, 0, 0, 9})},
                  {"unicast destination", ArpFrame(kRemoteVmMac, kVm1Mac, 1, kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9})},
                  {"gratuitous", ArpRequest(kVm1Mac, {10, 0, 0, 9}, {10, 0, 0, 9})},
                  {"link-local target", ArpRequest(kVm1Mac, {10, 0, 0, 2}, {169, 254, 1, 1})},
                  {"multicast target", ArpRequest(kVm1Mac, {10, 0, 0, 2}, {224, 0, 0, 9})},
                  {"sender 0.0.0.0", ArpRequest(kVm1Mac, {0, 0, 0, 0}, {10, 0, 0, 9})},
                  {"sender 255.x", ArpRequest(kVm1Mac, {255, 0, 0, 2}, {10, 0, 0, 9})},
                  {"a reply", ArpFrame(kBroadcastMac, kVm1Mac, 2, kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9})},
                  {"41 bytes", shortReq},
                  {"Ethernet header only", Bytes(shortReq.begin(), shortReq.begin() + 14)},
              },
              [this, request] {
                // ARP proxy off for the network: flooded.
                ASSERT_TRUE(agent_.Send(Hex("0002 0011 0102 000d ffffffff 00001389 00")));
                ASSERT_EQ(agent_.AskOutOfSync(), 0);
                auto [off, flooded] = Ask(request);
                EXPECT_TRUE(off.empty());
                EXPECT_EQ(flooded, 1u);
              }};
    }
    const Ip6 mine = V6(2), theirs = V6(9);
    const Bytes na = NdFrame(kVm1Mac, kRemoteVmMac, theirs, mine, 136, 0x60, theirs, 2, kRemoteVmMac);
    Bytes noOption = Solicit(kVm1Mac, mine, theirs);
    noOption[78] = 3;
    Bytes zeroLen = Solicit(kVm1Mac, mine, theirs);
    zeroLen[79] = 0;
    Bytes cut = Solicit(kVm1Mac, mine, theirs);
    cut.resize(85);
    Bytes unicast = Solicit(kVm1Mac, mine, theirs);
    std::copy(kRemoteVmMac.begin(), kRemoteVmMac.end(), unicast.begin());
    return {Solicit(kVm1Mac, mine, theirs),
            "0007001c",
            "20010db8000000000000000000000009",
            [this] { NdAnswer("20010db8000000000000000000000009", "020000002001"); },
            na,
            {"icmpv6.type", "icmpv6.checksum.status", "icmpv6.nd.na.flag.s", "icmpv6.nd.na.flag.o",
             "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr", "ipv6.dst", "ipv6.hlim"},
            "136;1;1;1;2001:db8::9;02:00:00:00:20:01;2001:db8::2;255\n",
            [this, mine, theirs, na] {
              // A longer source link-layer option: its first 6 bytes are the MAC.
              auto [longer, sentLonger] = Ask(Solicit(kVm1Mac, mine, theirs, 2));
              EXPECT_EQ(sentLonger, 0u);
              ASSERT_EQ(longer.size(), 1u);
              EXPECT_EQ(longer[0], na);
            },
            {
                {"source MAC not the port's", Solicit(kVm1Mac, mine, theirs, 1, &other)},
                {"multicast target", Solicit(kVm1Mac, mine, V6(9, 0xff02))},
                {"first option not the source's", noOption},
                {"option of length 0", zeroLen},
                {"85 bytes", cut},
                {"unicast destination", unicast},
            },
            nullptr};
  }

  // What a remote endpoint's frames over the overlay refresh of an address
  // the host answers for, in the family.
  struct Refresh {
    Bytes request;
    std::string tlv, addr;
    std::function<void()> answer;
    std::vector<Row> keep;              // frames that must not move the address
    std::vector<std::string> logs;      // what the module says of them
    Bytes moveBy;                       // a frame from the address's new place
    Bytes moved;                        // the host's answer then
    Bytes backBy;                       // a frame that teaches the old place again
  };
  Refresh RefreshCase() {
    const Mac moved = {0x02, 0, 0, 0, 0x20, 0x07};
    if (GetParam() == Family::kArp) {
      const Mac group = {0x03, 0, 0, 0, 0x20, 0x07};
      // Short frames arrive padded to 60 bytes: cut before the operation.
      Bytes cut = ArpRequest(moved, {10, 0, 0, 9}, {10, 0, 0, 9});
      cut.resize(20);
      return {ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}),
              "00060010",
              "0a000009",
              [this] { ArpAnswer("0a000009", "020000002001"); },
              {
                  {"not broadcast", ArpFrame(kVm1Mac, moved, 1, moved, {10, 0, 0, 9}, {10, 0, 0, 9})},
                  {"group sender MAC", ArpFrame(kBroadcastMac, group, 1, group, {10, 0, 0, 9}, {10, 0, 0, 9})},
                  {"invalid target", ArpRequest(moved, {10, 0, 0, 9}, {169, 254, 0, 13})},
                  {"a reply to someone", ArpFrame(kBroadcastMac, moved, 2, moved, {10, 0, 0, 9}, {10, 0, 0, 2})},
                  {"operation 3", ArpFrame(kBroadcastMac, moved, 3, moved, {10, 0, 0, 9}, {10, 0, 0, 9})},
                  {"cut after the protocol type", cut},
              },
              {"Non-broadcast ARP request for [10.0.0.9]", "Non-unicast source MAC of ARP request for [10.0.0.9]",
               "ARP request for invalid IP[169.254.0.13]"},
              // A gratuitous reply (and a request) from the VM's new place moves it.
              ArpFrame(kBroadcastMac, moved, 2, moved, {10, 0, 0, 9}, {10, 0, 0, 9}),
              ArpReply(kVm1Mac, moved, {10, 0, 0, 9}, {10, 0, 0, 2}),
              ArpRequest(kRemoteVmMac, {10, 0, 0, 9}, {10, 0, 0, 3})};
    }
    const Ip6 mine = V6(2), theirs = V6(9), all = V6(1, 0xff02);
    const Mac allNodes = {0x33, 0x33, 0, 0, 0, 1};
    Bytes cut = NdFrame(allNodes, moved, theirs, all, 136, 0x20, theirs, 2, moved);
    cut.resize(85);
    Bytes empty = NdFrame(allNodes, moved, theirs, all, 136, 0x20, theirs, 2, moved);
    empty[79] = 0;
    return {Solicit(kVm1Mac, mine, theirs),
            "0007001c",
            "20010db8000000000000000000000009",
            [this] { NdAnswer("20010db8000000000000000000000009", "020000002001"); },
            {
                {"solicited", NdFrame(kVm1Mac, moved, theirs, mine, 136, 0x60, theirs, 2, moved)},
                {"source option on an NA", NdFrame(allNodes, moved, theirs, all, 136, 0x20, theirs, 1, moved)},
                {"zero target", NdFrame(allNodes, moved, theirs, all, 136, 0x20, Ip6{}, 2, moved)},
                {"target option on an NS",
                 NdFrame({0x33, 0x33, 0xff, 0, 0, 2}, moved, theirs, V6(2), 135, 0, mine, 2, moved)},
                {"85 bytes", cut},
                {"option of length 0", empty},
            },
            {"Ignoring solicited NA pkt- 2001:db8:0:0:0:0:0:9", "Multicast or Zero target Addr 0:0:0:0:0:0:0:0"},
            // An unsolicited advertisement moves it; a solicitation from the VM teaches too.
            NdFrame(allNodes, moved, theirs, all, 136, 0x20, theirs, 2, moved),
            NdFrame(kVm1Mac, moved, theirs, mine, 136, 0x60, theirs, 2, moved),
            Solicit(kRemoteVmMac, theirs, mine)};
  }
};

// The family tables run over the same fixture.
using Gnl2SuppressFamilyTest = Gnl2SuppressTest;

std::string FamilyName(const ::testing::TestParamInfo<Family>& info) {
  return info.param == Family::kArp ? "Arp" : "Nd";
}

TEST_P(Gnl2SuppressFamilyTest, RequestsAreHeldAskedAndAnsweredByTheHost) {
  const Held c = HeldCase();
  // Not known: the request is held and the controller asked; nothing
  // leaves on the uplink.
  auto [none, sent] = Ask(c.request);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(sent, 0u);
  ExpectQuery(c.tlv, c.addr);
  // The answer releases it as a reply from the remote VM.
  c.answer();
  std::vector<Bytes> answers = Take(vm1_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], c.reply);
  EXPECT_TRUE(Take(uplink_).empty());
  // Known now: answered at once, and again nothing on the uplink.
  auto [again, sentAgain] = Ask(c.request);
  EXPECT_EQ(sentAgain, 0u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], c.reply);
  EXPECT_EQ(Tshark(again, c.fields), c.read);
  ASSERT_NO_FATAL_FAILURE(c.alsoKnown());

  // Requests the host must not answer go on as they came (flooded).
  for (const Row& r : c.notAnswered) {
    auto [got, out] = Ask(r.frame);
    EXPECT_TRUE(got.empty()) << r.what;
    // The switch itself drops a frame whose source is not the port's.
    const bool forged = std::string(r.what) == "source MAC not the port's" || std::string(r.what) == "group source MAC";
    EXPECT_EQ(out, forged ? 0u : 1u) << r.what << " (flooded)";
  }
  if (c.proxyOff) c.proxyOff();
}

TEST_P(Gnl2SuppressFamilyTest, TheOverlayRefreshesOnlyWhatItShould) {
  const Refresh c = RefreshCase();
  Ask(c.request);
  ExpectQuery(c.tlv, c.addr);
  c.answer();
  Take(vm1_);
  // Frames of a remote endpoint that must not move the address.
  for (const Row& r : c.keep) {
    FromOverlay(r.frame);
    auto [got, out] = Ask(c.request);
    ASSERT_EQ(got.size(), 1u) << r.what;
    EXPECT_EQ(Bytes(got[0].begin() + 6, got[0].begin() + 12), Bytes(kRemoteVmMac.begin(), kRemoteVmMac.end()))
        << r.what;
  }
  for (const std::string& line : c.logs) EXPECT_TRUE(WaitLog(line)) << line;
  FromOverlay(c.moveBy);
  auto [answers, sent] = Ask(c.request);
  EXPECT_EQ(sent, 0u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], c.moved);
  FromOverlay(c.backBy);
  auto [back, sentBack] = Ask(c.request);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Bytes(back[0].begin() + 6, back[0].begin() + 12), Bytes(kRemoteVmMac.begin(), kRemoteVmMac.end()));
}

INSTANTIATE_TEST_SUITE_P(Families, Gnl2SuppressFamilyTest, ::testing::Values(Family::kArp, Family::kNd), FamilyName);

// An address a local VM owns is answered from the port IP tables at once,
// as that VM: the network's tables do not know it and the controller is not
// asked.
TEST_F(Gnl2SuppressTest, AddressesOfLocalPortsAreAnsweredFromThePortIPTables) {
  const Mac vm2Mac = kVm2Mac;
  const Ip6 mine = V6(2), vm2Ip6 = V6(0x31);
  const hxk_PortID vm2 = LocalVm2();
  ASSERT_FALSE(HasFailure());

  auto [arp, arpSent] = Ask(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 31}));
  EXPECT_EQ(arpSent, 0u);
  ASSERT_EQ(arp.size(), 1u);
  EXPECT_EQ(arp[0], ArpReply(kVm1Mac, vm2Mac, {10, 0, 0, 31}, {10, 0, 0, 2}));
  auto [nd, ndSent] = Ask(Solicit(kVm1Mac, mine, vm2Ip6));
  EXPECT_EQ(ndSent, 0u);
  ASSERT_EQ(nd.size(), 1u);
  EXPECT_EQ(nd[0], NdFrame(kVm1Mac, vm2Mac, vm2Ip6, mine, 136, 0x60, vm2Ip6, 2, vm2Mac));
  // Neither request reached VM 2 itself.
  EXPECT_TRUE(Take(vm2).empty());

  // Gone from the port: the request is held and the controller asked.
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 0), HXK_OK);
  auto [held, heldSent] = Ask(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 31}));
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(heldSent, 0u);
  ExpectQuery("00060010", "0a00001f");
}

TEST_F(Gnl2SuppressTest, WithoutABindingTheHeldRequestsGoOnAsSent) {
  // Two requesters (two addresses of VM 1) wait for one answer; the
  // controller's entry is refused (a group MAC), so both requests are sent
  // on as they were sent, and only once.
  const Bytes first = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 8});
  const Bytes second = ArpRequest(kVm1Mac, {10, 0, 0, 3}, {10, 0, 0, 8});
  EXPECT_EQ(Ask(first).second, 0u);
  ExpectQuery("00060010", "0a000008");
  EXPECT_EQ(Ask(second).second, 0u);
  ArpAnswer("0a000008", "030000002001");
  hxk::net::Switch::Get().DrainDeferredInput();
  // Flooded to the network's group, each ending with its request.
  std::vector<Bytes> resent = Take(uplink_);
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(Bytes(resent[0].end() - 60, resent[0].end()), first);
  EXPECT_EQ(Bytes(resent[1].end() - 60, resent[1].end()), second);
  EXPECT_TRUE(Take(vm1_).empty());
  // Later requests for it are flooded, not held.
  auto [got, flooded] = Ask(first);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(flooded, 1u);
}

// The controller's VM IPv4 bindings answer a held request too; a binding no
// VM can own is refused and leaves the request held; a deleted binding is
// asked for again.
TEST_F(Gnl2SuppressTest, VmIpBindingsFromTheControllerAnswerHeldRequests) {
  const Bytes request = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9});
  EXPECT_EQ(Ask(request).second, 0u);
  ExpectQuery("00060010", "0a000009");
  // A group MAC for it, then addresses 0, 255.x and link-local.
  ASSERT_TRUE(agent_.Send(Hex("0005 003a 0002 0036 ffffffff 00001389 0000 0a000009 030000002001"
                              " 00000000 020000002001 ff000009 020000002001 a9fe0009 020000002001")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(LogCount("Failed to learn VM IP mapping from controller."), 4u);
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_TRUE(Take(uplink_).empty());
  ASSERT_TRUE(agent_.Send(Hex("0005 001c 0002 0018 ffffffff 00001389 0000 0a000009 020000002001")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(LogCount("Succeeded to learn VM IP mapping from controller."), 1u);
  std::vector<Bytes> answers = Take(vm1_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], ArpReply(kVm1Mac, kRemoteVmMac, {10, 0, 0, 9}, {10, 0, 0, 2}));
  // Withdrawn: the next request waits for the controller again.
  ASSERT_TRUE(agent_.Send(Hex("0005 001c 0002 0018 ffffffff 00001389 0001 0a000009 020000002001")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(LogCount("Delete ARP entry[10.0.0.9]"), 1u);
  auto [none, sent] = Ask(request);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(sent, 0u);
  ExpectQuery("00060010", "0a000009");
}

}  // namespace
}  // namespace gnl2test
