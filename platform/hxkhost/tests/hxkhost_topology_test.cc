// Ports of the host program: their keys in host.yaml, and the admin
// requests that connect, move and drop them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/gns.h"
#include "hxk/port.h"
#include "hxk/port_host.h"
#include "platform/hxkhost/host_config.h"
#include "platform/hxkhost/topology.h"
#include "platform/hxkhost/vnic_transfer.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

using ozn::testing::TempDir;

// One load of a complete file checks how keys land in PortConfig, and one load of a faulty file
// checks that every mistake is reported, not just the first one met.
TEST(HostTopologyConfigTest, PortKeysAreReadAndBadValuesNamed) {
  TempDir dir("hxkhost-topology");
  // The three ports share the keys between them. vm1.eth0 sets most of them but leaves out client
  // and vlan, so the checks below can also see what a missing key reads as.
  ozn::testing::WriteFile(dir.file("good.yaml"),
                          "portsets:\n"
                          "  - name: vs0\n"
                          "    version: 99\n"
                          "    alias: dvs-a\n"
                          "    mtu: 1600\n"
                          "    ports:\n"
                          "      - {name: vm1.eth0, backend: tap, ifname: eth0, netns: vm1, mac: \"02:00:00:00:00:01\",\n"
                          "         vm: uuid-1, index: 2, alias: web, vlanOffload: true, zvPort: zv-1,\n"
                          "         rxfilter: \"allmulti,01:00:5e:01:02:03\"}\n"
                          "      - {name: uplink0, uplink: true, backend: packet, link: down}\n"
                          "      - {name: vmk1, backend: tap, netns: hostA, client: hxknic, vlan: 0}\n");
  HostProgramConfig c;
  std::vector<std::string> errors;
  // errors[0] is evaluated only when the load fails, so this line relies on a failed load leaving
  // at least one error.
  ASSERT_TRUE(LoadHostConfig(dir.file("good.yaml"), &c, &errors)) << errors[0];
  ASSERT_EQ(c.portsets.size(), 1u);
  EXPECT_EQ(c.portsets[0].version, 99u);
  EXPECT_EQ(c.portsets[0].alias, "dvs-a");
  EXPECT_EQ(c.portsets[0].mtu, 1600u);
  ASSERT_EQ(c.portsets[0].ports.size(), 3u);
  const PortConfig& vm = c.portsets[0].ports[0];
  EXPECT_EQ(vm.backend, "tap");
  EXPECT_EQ(vm.ifname, "eth0");
  EXPECT_EQ(vm.netns, "vm1");
  EXPECT_EQ(vm.mac, "02:00:00:00:00:01");
  EXPECT_EQ(vm.vm, "uuid-1");
  EXPECT_EQ(vm.index, 2u);
  EXPECT_TRUE(vm.vlanOffload);
  EXPECT_EQ(vm.rxfilter, "allmulti,01:00:5e:01:02:03");
  EXPECT_TRUE(c.portsets[0].ports[1].uplink);
  EXPECT_FALSE(c.portsets[0].ports[1].linkUp);
  EXPECT_FALSE(vm.hxknic);
  // -1 means that no vlan key was given. It has to differ from 0, which vmk1 sets explicitly,
  // because Topology adds a VLAN policy for 0 but none for -1.
  EXPECT_EQ(vm.vlan, -1);
  EXPECT_TRUE(c.portsets[0].ports[2].hxknic);
  EXPECT_EQ(c.portsets[0].ports[2].vlan, 0);

  // Each port holds one mistake, and a second portset holds another, so the loader has to carry on
  // after a bad port and a bad portset. Some values sit just outside their range: vlan 4096 is one
  // above 4095. The address in h is well formed but has the low bit of its first byte clear, so it
  // is no multicast address.
  ozn::testing::WriteFile(dir.file("bad.yaml"),
                          "portsets:\n"
                          "  - name: vs0\n"
                          "    ports:\n"
                          "      - {name: a, backend: pipe}\n"
                          "      - {name: b, mac: \"02:00:00\"}\n"
                          "      - {name: c, netns: ../etc}\n"
                          "      - {name: d, link: sideways}\n"
                          "      - {name: e, colour: red}\n"
                          "      - {name: f, client: guest}\n"
                          "      - {name: g, vlan: 4096}\n"
                          "      - {name: h, rxfilter: \"allmulti,02:00:00:00:00:01\"}\n"
                          "  - name: vs1\n"
                          "    mtu: 40\n");
  HostProgramConfig bad;
  std::vector<std::string> badErrors;
  EXPECT_FALSE(LoadHostConfig(dir.file("bad.yaml"), &bad, &badErrors));
  // The errors are joined into one text, so the test does not depend on their order or on the
  // prefix the loader puts before each.
  std::string all;
  for (auto& e : badErrors) all += e + "\n";
  for (const char* want : {"backend must be none, tap or packet", "mac must be six hex bytes", "netns must be a name",
                           "link must be up or down", "unknown port key \"colour\"", "client must be vnic or hxknic",
                           "vlan must be 0 to 4095", "mtu must be 68 to 9000",
                           "rxfilter is a list of allmulti, promiscuous and at most 29 multicast addresses"})
    EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
}

// Runs the real host program as a child process and drives it through its admin socket. The steps
// build on each other: the requests further down expect vm1.eth0 to sit on vs1 and uplink0 on vs0.
TEST(HostTopologyTest, VnicsConnectMoveAndGoOverTheAdminSocket) {
  TempDir dir("hxkhost-topology-run");
  const std::string root = dir.file("root");
  ozn::testing::WriteFile(dir.file("host.yaml"), "root: " + root +
                                                     "\nportsets:\n"
                                                     "  - name: vs0\n"
                                                     "    ports: [{name: uplink0, uplink: true}]\n"
                                                     "  - name: vs1\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  // Nothing connects to the socket under root until the program has printed its ready line.
  // Without this wait the client could try before the program listens.
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << host.err();
  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  admin.SetTimeout(std::chrono::seconds(30));
  std::string id = admin.Ask("vnic connect vs0 vm1.eth0 mac=02:00:00:00:00:01 vm=uuid-1");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // reply is a port ID that the test cannot know beforehand.
  ASSERT_EQ(id.rfind("ok 0x", 0), 0u) << id;
  std::string dump = admin.Ask("dump");
  EXPECT_NE(dump.find("portset=vs0 ; port=uplink0"), std::string::npos) << dump;
  // substr(3) cuts "ok " from the reply, leaving the ID as "0x..." in the same form in which the
  // dump prints it.
  EXPECT_NE(dump.find("port=vm1.eth0 id=" + id.substr(3)), std::string::npos) << dump;

  std::string moved = admin.Ask("vnic migrate vm1.eth0 vs1");
  ASSERT_EQ(moved.rfind("ok 0x", 0), 0u) << moved;
  // A move disconnects the port and connects a new one, so the old ID must not be used after it.
  EXPECT_NE(moved, id) << "a new port";
  dump = admin.Ask("dump");
  EXPECT_NE(dump.find("portset=vs1 ; port=vm1.eth0"), std::string::npos) << dump;

  // The dump's record of one port, up to the next.
  auto record = [&](const std::string& port) {
    // The blank after the name keeps a port from matching a longer name that starts the same way.
    // For the last port no " ;" follows, and substr then runs to the end of the dump. For the last
    // port of an earlier portset the record also takes in the next portset's heading, which holds
    // no link field.
    std::string d = admin.Ask("dump");
    size_t at = d.find("port=" + port + " ");
    return at == std::string::npos ? std::string() : d.substr(at, d.find(" ;", at) - at);
  };
  // The leading blank in " link=1" matters: without it the text would also match inside
  // "uplink=1".
  EXPECT_NE(record("uplink0").find(" link=1"), std::string::npos) << record("uplink0");
  EXPECT_EQ(admin.Ask("link down uplink0"), "ok");
  EXPECT_NE(record("uplink0").find(" link=0"), std::string::npos) << record("uplink0");
  EXPECT_EQ(admin.Ask("link up uplink0"), "ok");
  EXPECT_NE(record("uplink0").find(" link=1"), std::string::npos) << record("uplink0");

  // Replies are compared whole, status name and text. The first case names vs0 while vm1.eth0 is
  // on vs1, which shows that a port name is unique across all portsets. The vm2.eth0 requests all
  // fail, so none of them leaves a port that would turn the next one into HXK_EXISTS.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"vnic connect vs0 vm1.eth0", "error HXK_EXISTS port vm1.eth0 exists"},
      {"vnic connect vs9 vm2.eth0", "error HXK_NOT_FOUND no portset vs9"},
      {"vnic connect vs0 vm2.eth0 mac=zz", "error HXK_BAD_PARAM mac must be six hex bytes with colons"},
      {"vnic connect vs0 vm2.eth0 backend=tap netns=../x", "error HXK_BAD_PARAM netns must be a name"},
      {"vnic migrate vm9.eth0 vs0", "error HXK_NOT_FOUND no port vm9.eth0"},
      {"link down vm1.eth0", "error HXK_BAD_PARAM vm1.eth0 is not an uplink"},
      {"link sideways uplink0", "error HXK_BAD_PARAM link up|down NAME"},
      {"vnic rename a b", "error HXK_NOT_SUPPORTED unknown vnic request \"rename\""},
  };
  for (const Case& c : cases) EXPECT_EQ(admin.Ask(c.request), c.reply) << c.request;

  // After the disconnect the name must be gone from the whole dump, not just from vs1.
  EXPECT_EQ(admin.Ask("vnic disconnect vm1.eth0"), "ok");
  EXPECT_EQ(admin.Ask("dump").find("vm1.eth0"), std::string::npos);
  // SIGTERM has to end the program in an orderly way: an exit code of 0 means that it ran its own
  // shutdown and was not killed by the signal.
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

// Parses peers straight from text, with "peers.yaml" passed only as the name of the source. The
// good text has two peers, so the list is known to keep more than one, and in the order given.
TEST(HostMigrationPeerConfigTest, PeersAreNamedWithAnAbsoluteSocketPath) {
  HostProgramConfig c;
  std::vector<std::string> errors;
  ASSERT_TRUE(ParseHostConfig("migrationPeers:\n"
                              "  - {name: hostB, socket: /run/hxk/hostB/host.sock}\n"
                              "  - {name: hostC, socket: /tmp/c.sock}\n",
                              "peers.yaml", &c, &errors))
      << errors[0];
  ASSERT_EQ(c.migrationPeers.size(), 2u);
  EXPECT_EQ(c.migrationPeers[0].name, "hostB");
  EXPECT_EQ(c.migrationPeers[0].socket, "/run/hxk/hostB/host.sock");

  // A relative socket path and a missing one give the same error. The last case has two valid
  // entries and fails only because they share a name, which is what a migrate request picks its
  // peer by.
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"migrationPeers: hostB\n", "migrationPeers must be a list"},
      {"migrationPeers: [hostB]\n", "a migration peer is {name, socket}"},
      {"migrationPeers: [{socket: /a.sock}]\n", "a migration peer needs a name of one word"},
      {"migrationPeers: [{name: hostB, socket: hostB/host.sock}]\n", "socket is an absolute path"},
      {"migrationPeers: [{name: hostB}]\n", "socket is an absolute path"},
      {"migrationPeers: [{name: hostB, socket: /a.sock, port: 22}]\n", "unknown migration peer key \"port\""},
      {"migrationPeers: [{name: hostB, socket: /a.sock}, {name: hostB, socket: /b.sock}]\n",
       "migration peer \"hostB\" twice"},
  };
  // Each case gets a fresh config and error list, so a peer accepted in one case cannot make
  // another fail as a duplicate. Only the first error is compared, and the ASSERT keeps why[0]
  // from reading an empty list.
  for (const Case& k : cases) {
    HostProgramConfig bad;
    std::vector<std::string> why;
    EXPECT_FALSE(ParseHostConfig(k.yaml, "peers.yaml", &bad, &why)) << k.yaml;
    ASSERT_FALSE(why.empty()) << k.yaml;
    EXPECT_NE(why[0].find(k.error), std::string::npos) << k.yaml << why[0];
  }
}

// What one host writes for a vNIC it hands over is what the other reads
// back: every key, a VM UUID with spaces, states of any bytes.
TEST(VnicTransferTest, ArriveRequestReadsBackAsWritten) {
  // The values are picked to strain a format made of key=value words: zvPort has a blank and a
  // percent sign, alias an equals sign, and vm several blanks. Any of these sent unescaped would
  // split a word or be read as part of the format.
  PortConfig p;
  p.name = "vm1.eth0";
  p.zvPort = "zv 1%";
  p.backend = "tap";
  p.ifname = "eth0";
  p.netns = "vm1";
  p.mac = "02:00:00:00:00:01";
  p.vm = "42 1a 3b 4c 5d 6e 7f 80-91 a2 b3 c4 d5 e6 f7 08";
  p.index = 2;
  p.alias = "web=1";
  p.vlanOffload = true;
  // The link is down and vlan is 0, unlike a port without those keys, which is up and has -1. A
  // key lost on the way would therefore show as a wrong value.
  p.linkUp = false;
  p.vifId = "vif-1";
  p.vlan = 0;
  p.rxfilter = "allmulti,01:00:5e:01:02:03";
  // The first state has a zero byte, a newline and a blank, which raw text could not carry in one
  // word. The second has no bytes at all and must still arrive as an entry of its own, with a
  // colon inside its agent name.
  const std::vector<net::PktfilFilterState> states{{"talvor-sfw", {0, 1, 0xfe, 0xff, '\n', ' '}}, {"a:b", {}}};
  const std::string line = ArriveRequest("vs 1", p, states);
  // An admin request is one line, so a newline in the text would cut the request in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::istringstream in(line);
  std::vector<std::string> words;
  // Splitting at blanks gives the words that ParseArrive takes. "vs 1" comes back whole only if
  // its blank was escaped when the line was written.
  for (std::string w; in >> w;) words.push_back(w);
  std::string portset, why;
  PortConfig back;
  std::vector<net::PktfilFilterState> got;
  ASSERT_TRUE(ParseArrive(words, &portset, &back, &got, &why)) << why << "\n" << line;
  EXPECT_EQ(portset, "vs 1");
  // Compares the string fields through pairs of pointers, sent and received. A string field added
  // to PortConfig has to be added here too, or its loss in transit goes unnoticed.
  for (auto [a, b] : {std::pair{&p.name, &back.name}, {&p.zvPort, &back.zvPort}, {&p.backend, &back.backend},
                      {&p.ifname, &back.ifname}, {&p.netns, &back.netns}, {&p.mac, &back.mac}, {&p.vm, &back.vm},
                      {&p.alias, &back.alias}, {&p.vifId, &back.vifId}, {&p.rxfilter, &back.rxfilter}})
    EXPECT_EQ(*a, *b);
  EXPECT_EQ(back.index, 2u);
  EXPECT_TRUE(back.vlanOffload);
  EXPECT_FALSE(back.linkUp);
  EXPECT_EQ(back.vlan, 0);
  // uplink was not set in p, and it must not appear on the receiving side either.
  EXPECT_FALSE(back.uplink);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].agent, "talvor-sfw");
  EXPECT_EQ(got[0].state, states[0].state);
  EXPECT_EQ(got[1].agent, "a:b");
  EXPECT_TRUE(got[1].state.empty());

  // Each request breaks one rule. "vm%2" ends in the middle of an escape. "%2e%2e%2fetc" decodes
  // to "../etc", so the netns rule has to run on the decoded value. For states, "abc" has an odd
  // number of hex digits, "zz" has none, and ":00" has no agent name.
  struct Case {
    std::vector<std::string> words;
    const char* why;
  } cases[] = {
      {{"vnic", "arrive", "vs0"}, "vnic arrive PORTSET NAME"},
      {{"vnic", "arrive", "vs0", "vm%2"}, "bad escape in the portset or port name"},
      {{"vnic", "arrive", "vs0", "vm1", "mac=%zz"}, "bad escape in mac"},
      {{"vnic", "arrive", "vs0", "vm1", "netns=%2e%2e%2fetc"}, "netns must be a name"},
      {{"vnic", "arrive", "vs0", "vm1", "state=agent"}, "state must be AGENT:HEX"},
      {{"vnic", "arrive", "vs0", "vm1", "state=agent:abc"}, "state must be AGENT:HEX"},
      {{"vnic", "arrive", "vs0", "vm1", "state=agent:zz"}, "state must be AGENT:HEX"},
      {{"vnic", "arrive", "vs0", "vm1", "state=:00"}, "state must be AGENT:HEX"},
      {{"vnic", "arrive", "vs0", "vm1", "colour=red"}, "unknown port key \"colour\""},
  };
  for (const Case& c : cases) {
    // The output arguments still hold values from the successful parse above, so only the return
    // value and the error text say anything here.
    EXPECT_FALSE(ParseArrive(c.words, &portset, &back, &got, &why)) << c.why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// Two host programs, each naming the other as its migration peer, with an
// agent whose filters save "<host's word>:<filter name>" when new and what
// they were given when restored.
class HostMigrationTest : public ::testing::Test {
 protected:
  // One running host program and the connection to its admin socket. Members are destroyed in
  // reverse order, so the connection closes before the process object goes.
  struct Program {
    std::string root;
    std::unique_ptr<ozn::testing::Subprocess> process;
    std::unique_ptr<hxk::test::AdminClient> admin;
    std::string Ask(const std::string& line) { return admin->Ask(line); }
    // Returns the part of the dump from this port's name up to the next port, or an empty string
    // when the host has no such port. The tests use the empty string as the sign that a vNIC has
    // left.
    std::string Record(const std::string& port) {
      std::string d = Ask("dump");
      size_t at = d.find("port=" + port + " ");
      return at == std::string::npos ? std::string() : d.substr(at, d.find(" ;", at) - at);
    }
  };

  // Writes the program's config, starts it and waits until it can be asked. The first program
  // names a peer that is not running yet, so a host must become ready without reaching its peer.
  // An ASSERT in here only leaves this function, which is why SetUp wraps the calls in
  // ASSERT_NO_FATAL_FAILURE.
  void Start(Program* p, const std::string& name, const std::string& word, const std::string& refuse,
             const std::string& peer, const std::string& peerRoot, const std::string& portset) {
    p->root = dir_.file(name);
    const std::string yaml = dir_.file(name + ".yaml");
    ozn::testing::WriteFile(yaml, "root: " + p->root + "\nmodules:\n  - {name: tmod_savedstate, params: [State=" +
                                      word + ", Refuse=" + refuse + "]}\nmigrationPeers:\n  - {name: " + peer +
                                      ", socket: " + peerRoot + "/host.sock}\nportsets:\n  - name: " + portset +
                                      "\n");
    ozn::testing::ProcessOptions po;
    // With stderr merged in, out() holds the module's log lines whichever stream they are written
    // to, and Logged has one place to look.
    po.merge_stderr = true;
    p->process = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", yaml}, po);
    ASSERT_TRUE(p->process->WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << p->process->out();
    p->admin = std::make_unique<hxk::test::AdminClient>(p->root + "/host.sock");
    ASSERT_TRUE(p->admin->connected());
    p->admin->SetTimeout(std::chrono::seconds(90));
  }
  void SetUp() override {
    // hostA gets an empty Refuse and so takes any state. hostB refuses state that contains the
    // text "refuse", which a test can trigger through a port's name.
    ASSERT_NO_FATAL_FAILURE(Start(&a_, "hostA", "alpha", "", "hostB", dir_.file("hostB"), "vs0"));
    ASSERT_NO_FATAL_FAILURE(Start(&b_, "hostB", "beta", "refuse", "hostA", dir_.file("hostA"), "vs1"));
  }
  // The admin connection is closed before the signal is sent, so p.admin is null afterwards and
  // Ask or Record must not be called on a stopped program.
  static void Stop(Program& p) {
    p.admin.reset();
    p.process->Kill(SIGTERM);
    ASSERT_TRUE(p.process->Wait(std::chrono::seconds(30)));
    EXPECT_EQ(p.process->exit_code(), 0) << p.process->out();
  }
  // Waits up to ten seconds for the line, as the log output travels separately from the admin
  // reply and may be seen later.
  static bool Logged(Program& p, const std::string& line) {
    return p.process->WaitForOutput(line, std::chrono::seconds(10));
  }

  // Declared before the programs and so destroyed after them: the directory with their sockets and
  // configs outlives both.
  TempDir dir_{"hxkhost-migration"};
  Program a_, b_;
};

constexpr char kVm[] = "vm=421a3b4c5d6e7f8091a2b3c4d5e6f708 index=2 mac=02:00:00:00:00:01 vifId=vif-1";

// Follows one state through two moves. hostA creates "alpha:" and the filter's name, hostB must
// take exactly that, and the move back must return it. Had hostB created its own state instead, it
// would begin with "beta:".
TEST_F(HostMigrationTest, VnicGoesToThePeerWithItsFilterStateAndComesBackTheSame) {
  // The connect alone makes the filter, and the log line confirms it. Without a filter there would
  // be no state to move and the rest would prove nothing.
  ASSERT_EQ(a_.Ask(std::string("vnic connect vs0 vm1.eth0 ") + kVm).rfind("ok 0x", 0), 0u);
  ASSERT_TRUE(Logged(a_, "tmod_savedstate made vm1.eth0")) << a_.process->out();

  const std::string there = a_.Ask("vnic migrate vm1.eth0 hostB vs1");
  ASSERT_EQ(there.rfind("ok 0x", 0), 0u) << there << "\n" << b_.process->out();
  EXPECT_EQ(a_.Record("vm1.eth0"), "") << "gone from the source";
  EXPECT_NE(b_.Record("vm1.eth0"), "") << b_.Ask("dump");
  // The reply carries the ID of the port made on hostB, not one of hostA's, so it is looked up in
  // hostB's dump.
  EXPECT_NE(b_.Ask("dump").find("portset=vs1 ; port=vm1.eth0 id=" + there.substr(3)), std::string::npos);
  // The filter on hostB was told that a restore follows, so it started with an empty state instead
  // of making one of its own.
  EXPECT_TRUE(Logged(b_, "restoreExpected=1")) << b_.process->out();
  const std::string first = "[alpha:";
  ASSERT_TRUE(Logged(b_, "tmod_savedstate restored " + first)) << b_.process->out();
  // The filter's name as hostA made it, in the bytes hostB took.
  const std::string& out = b_.process->out();
  // Cuts out the bracketed state, both brackets included. The ASSERT before this has already seen
  // the line, so the first find cannot fail.
  const size_t at = out.find("tmod_savedstate restored [");
  const std::string blob = out.substr(at, out.find(']', at) - at + 1);

  // Back again: hostB saves what it was given, byte for byte.
  const std::string back = b_.Ask("vnic migrate vm1.eth0 hostA vs0");
  ASSERT_EQ(back.rfind("ok 0x", 0), 0u) << back << "\n" << a_.process->out();
  // hostA puts brackets only around state it was handed, not in its line for a new filter, so
  // finding the blob here means that the state really came back.
  EXPECT_TRUE(Logged(a_, blob)) << blob << "\n" << a_.process->out();
  EXPECT_EQ(b_.Record("vm1.eth0"), "");
  EXPECT_NE(a_.Record("vm1.eth0"), "");
  Stop(a_);
  Stop(b_);
}

// A move that does not happen leaves the vNIC where it was, with its
// filter's state; the peer keeps nothing of it.
TEST_F(HostMigrationTest, FailedMovesLeaveTheVnicOnItsHost) {
  // The second port is named vm2.refuse because the filter's name is part of its state, and hostB
  // refuses any state with "refuse" in it.
  ASSERT_EQ(a_.Ask(std::string("vnic connect vs0 vm1.eth0 ") + kVm).rfind("ok 0x", 0), 0u);
  // kVm already has index=2. Keys are applied in order, so the index=3 that follows wins and the
  // two vNICs of the VM keep different indexes.
  ASSERT_EQ(a_.Ask(std::string("vnic connect vs0 vm2.refuse ") + kVm + " index=3").rfind("ok 0x", 0), 0u);
  // The moves fail at four different points: finding the peer, finding the port, finding the
  // portset on the peer, and restoring state there. The last two carry the peer's own reply after
  // "hostB: ", which tells where the failure arose.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"vnic migrate vm1.eth0 hostC vs1", "error HXK_NOT_FOUND no migration peer hostC"},
      {"vnic migrate vm9.eth0 hostB vs1", "error HXK_NOT_FOUND no port vm9.eth0"},
      {"vnic migrate vm1.eth0 hostB vs9", "error HXK_FAILURE hostB: error HXK_NOT_FOUND no portset vs9"},
      {"vnic migrate vm2.refuse hostB vs1", "error HXK_FAILURE hostB: error HXK_FAILURE filter state not taken"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a_.Ask(c.request).rfind(c.reply, 0), 0u) << c.request;
    // The comparison is exact: a portset with no ports prints nothing after its name, so a
    // half-made port on hostB would show after every failed move.
    EXPECT_EQ(b_.Ask("dump"), "ok portset=vs1") << c.request;
  }
  EXPECT_TRUE(Logged(b_, "refused [alpha:vm2.refuse")) << b_.process->out();
  // Each came back to its own port and took its own state again.
  EXPECT_TRUE(Logged(a_, "restored [alpha:vm1.eth0")) << a_.process->out();
  // A "restored" line on hostA means that its filter was handed the old state again, rather than
  // starting with a new one.
  EXPECT_TRUE(Logged(a_, "restored [alpha:vm2.refuse")) << a_.process->out();
  EXPECT_NE(a_.Record("vm1.eth0"), "");
  EXPECT_NE(a_.Record("vm2.refuse"), "");

  // With the peer gone the vNIC stays too.
  Stop(b_);
  // hostB is still in hostA's config, so the name is found and the move fails only when the
  // stopped program cannot be reached.
  const std::string gone = a_.Ask("vnic migrate vm1.eth0 hostB vs1");
  EXPECT_EQ(gone.rfind("error HXK_FAILURE hostB: cannot reach", 0), 0u) << gone;
  EXPECT_NE(a_.Record("vm1.eth0"), "");
  Stop(a_);
}

// The switch's enabled flag of a zvPort follows the host's enable, which
// comes with the connect, and its disable, which comes with the disconnect;
// the uplink's link changes leave it as it is.
class HostTopologyFlagsTest : public hxk::testing::HostFixture {};

// Reports the flag only if the query succeeds, so a port whose flags cannot be read counts as not
// enabled.
bool Enabled(hxk_PortID port) {
  hxk_Bool on = HXK_FALSE;
  return hxk_GNSPortFlagIsSet(port, HXK_GNS_PORT_FLAG_ENABLED, &on) == HXK_OK && on;
}

// Drives Topology directly in this process, without the host program, so that a chain function of
// the test's own can look at the flag in the middle of a disconnect.
TEST_F(HostTopologyFlagsTest, ZvPortsAreFlaggedEnabledWhileConnected) {
  ASSERT_NE(net::Switch::Get().CreatePortset("vs0"), nullptr);
  Topology t;
  std::string why;
  PortConfig vm, up;
  vm.name = "vm1.eth0";
  vm.zvPort = "zv-1";
  up.name = "uplink0";
  up.zvPort = "zv-up";
  up.uplink = true;
  // With the backend "none" no network device is opened, so the test needs no tap or packet
  // interface.
  for (PortConfig* p : {&vm, &up}) {
    p->backend = "none";
    ASSERT_EQ(t.Connect("vs0", *p, &why), HXK_OK) << why;
  }
  // Connect does not hand back the port's ID, so both are looked up on the switch and told apart
  // by their uplink mark.
  hxk_PortID vmId = 0, upId = 0;
  for (const net::PortInfo& p : net::Switch::Get().Ports(net::Switch::Get().FindPortset("vs0")))
    (p.uplink ? upId : vmId) = p.id;
  EXPECT_TRUE(Enabled(vmId));
  EXPECT_TRUE(Enabled(upId));
  ASSERT_EQ(t.Link("uplink0", false, &why), HXK_OK);
  // Starts as true, so reading false below shows that the query wrote the value.
  hxk_Bool linkUp = HXK_TRUE;
  EXPECT_EQ(hxk_GNSPortFlagIsSet(upId, HXK_GNS_PORT_FLAG_LINK_UP, &linkUp), HXK_OK);
  EXPECT_FALSE(linkUp);
  EXPECT_TRUE(Enabled(upId)) << "a link change is no disable";

  // What a module sees as the port goes.
  static int seen;
  // -1 means that the callback has not run. It stores 0 or 1, so the check for 0 fails both when
  // the flag was still set and when no callback came. The variable is static because a lambda used
  // as a plain function pointer cannot capture.
  seen = -1;
  hxk_IOChainInsertProps props{};
  props.moduleID = 1;
  props.portID = vmId;
  props.name = "flag-watch";
  props.chain = HXK_IOCHAIN_INPUT;
  props.flags = 1;
  props.rank = "PRE_FILTER";
  props.fn = [](hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*) { return HXK_ReturnStatus(HXK_OK); };
  // Runs while the port is being taken down and records what a module would read at that moment.
  // Disconnect must therefore have cleared the flag before it asks the switch to drop the port.
  props.preRemove = [](hxk_IOChainHandle, hxk_PortID port, void*) { seen = Enabled(port); };
  hxk_IOChainHandle h = nullptr;
  ASSERT_EQ(hxk_IOChainInsert(&props, &h), HXK_OK);
  ASSERT_EQ(t.Disconnect("vm1.eth0", &why), HXK_OK) << why;
  EXPECT_EQ(seen, 0) << "cleared before the port went";
  // The switch is shared by the whole process, so the uplink and vs0 have to be removed here or
  // they would remain after the test.
  t.DestroyAll();
}

}  // namespace
}  // namespace hxk
