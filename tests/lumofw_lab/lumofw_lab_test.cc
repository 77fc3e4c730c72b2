// The builder's rule set enforced in vm1's vNIC filter on real traffic:
// nc, ssh, iperf3 and hping3 between the lab's namespaces.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/lumofw_lab/lab_fixture.h"

namespace lumofw_lab {
namespace {

// nc over TCP and UDP: members of S reach vm1, others do not; ICMP from a
// member meets "drop the rest"; an address added to S is admitted on its
// next connection with the rules untouched.
TEST_F(LumoFwLabTest, MembersOfTheSetPassOthersDoNot) {
  const long received = IpInReceives(*vm1_);
  ProcessResult echo = RunProcess(peer_->Exec({"hping3", "-q", "-1", "-c", "3", "-i", "u100000", kVm1}),
                                  {.timeout = 30s, .merge_stderr = true});
  EXPECT_NE(echo.out.find("3 packets transmitted, 0 packets received"), std::string::npos) << echo.Describe();
  EXPECT_EQ(IpInReceives(*vm1_), received) << "echo requests that reached vm1";
  EXPECT_TRUE(NcTcp(kMember, "tcp from a member"));
  EXPECT_FALSE(NcTcp(kOther, "tcp from another"));
  std::string udp = NcUdp({{kOther, "udp from another"}, {kMember, "udp from a member"}});
  EXPECT_NE(udp.find("udp from a member"), std::string::npos) << udp;
  EXPECT_EQ(udp.find("udp from another"), std::string::npos) << udp;

  const FWRuleSetInfo_t before = RuleSetInfo();
  ASSERT_EQ(DefineSet({kMember, kSilentMember, kOther}), FW_STATUS_OK);
  EXPECT_TRUE(NcTcp(kOther, "tcp from a new member"));
  const FWRuleSetInfo_t after = RuleSetInfo();
  EXPECT_EQ(after.count, 3u);
  // The blocked connection took seconds: a commit since would show in the
  // rule set's realization time.
  EXPECT_EQ(after.realization, before.realization) << "the rules were not committed again";
  EXPECT_EQ(after.generation, before.generation);
}

// A real ssh session from a member; another address gets no connection
// until it joins the set. sshd in vm1 tells who connected.
TEST_F(LumoFwLabTest, SshFromMembersOnly) {
  ozn::testing::TempDir dir("lumofw-lab-ssh");
  const std::string hostKey = dir.file("host_key"), key = dir.file("client_key");
  for (const std::string& k : {hostKey, key}) {
    ASSERT_TRUE(RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k}).ok());
  }
  ozn::testing::WriteFile(dir.file("authorized_keys"), ozn::testing::ReadFile(key + ".pub"));
  ozn::testing::WriteFile(dir.file("sshd_config"), "Port 22\nListenAddress " + std::string(kVm1) +
                                                       "\nHostKey " + hostKey + "\nAuthorizedKeysFile " +
                                                       dir.file("authorized_keys") +
                                                       "\nPermitRootLogin prohibit-password\nStrictModes no\n"
                                                       "UsePAM no\nPasswordAuthentication no\n"
                                                       "KbdInteractiveAuthentication no\nPidFile none\n");
  ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
  Subprocess sshd(vm1_->Exec({"/usr/sbin/sshd", "-D", "-e", "-f", dir.file("sshd_config")}), {.merge_stderr = true});
  ASSERT_TRUE(Listening("-Hltn", 22)) << sshd.out();
  auto ssh = [&](const char* src) {
    return RunProcess(peer_->Exec({"ssh", "-F", "/dev/null", "-i", key, "-b", src, "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                   "ConnectTimeout=3", std::string("root@") + kVm1, "echo", "through the filter"}),
                      {.timeout = 30s});
  };
  ProcessResult member = ssh(kMember);
  EXPECT_TRUE(member.ok()) << member.Describe();
  EXPECT_NE(member.out.find("through the filter"), std::string::npos) << member.Describe();
  EXPECT_TRUE(sshd.WaitForOutput(std::string("Accepted publickey for root from ") + kMember, 10s)) << sshd.out();

  ProcessResult other = ssh(kOther);
  EXPECT_FALSE(other.ok()) << other.Describe();
  EXPECT_NE(other.err.find("timed out"), std::string::npos) << other.Describe();
  EXPECT_FALSE(sshd.WaitForOutput(std::string("from ") + kOther, 1s)) << sshd.out();

  ASSERT_EQ(DefineSet({kMember, kSilentMember, kOther}), FW_STATUS_OK);
  other = ssh(kOther);
  EXPECT_TRUE(other.ok()) << other.Describe();
  EXPECT_TRUE(sshd.WaitForOutput(std::string("Accepted publickey for root from ") + kOther, 10s)) << sshd.out();
}

// iperf3 from a member to vm1's port 22: while it runs the library lists
// the data flow with its 5-tuple, passed by the TCP 22 rule and its bytes
// growing, and the filter finds it by that tuple; a tuple one port off names
// nothing. The rate through the filter is printed.
TEST_F(LumoFwLabTest, LiveIperfFlowIsKnownByItsTuple) {
  constexpr uint16_t kClientPort = 40022;
  Subprocess server(vm1_->Exec({"iperf3", "-s", "-1", "-p", "22", "-B", kVm1}), {.merge_stderr = true});
  ASSERT_TRUE(Listening("-Hltn", 22)) << server.out();
  Subprocess client(peer_->Exec({"iperf3", "-c", kVm1, "-p", "22", "-B", kMember, "--cport",
                                 std::to_string(kClientPort), "-t", "4", "-J"}));
  unsigned count = 0;
  EXPECT_TRUE(Eventually([&] { return FW_GetConnectionCount(h(), &port_, nullptr, nullptr, &count) == 0 && count >= 2; },
                         10s, 50ms))
      << count;
  // The listed TCP connection from member:port to vm1:22, inbound.
  auto listedFlow = [&](uint16_t sport) -> std::optional<lumo::LumoFlowRecord> {
    uint8_t src[4], dst[4];
    inet_pton(AF_INET, kMember, src);
    inet_pton(AF_INET, kVm1, dst);
    for (const lumo::LumoFlowRecord& r : Listed()) {
      if (r.af == lumo::PF_AF_INET && r.proto == 6 && r.direction == lumo::PF_IN &&
          std::memcmp(r.u.v4.src, src, 4) == 0 && std::memcmp(r.u.v4.dst, dst, 4) == 0 &&
          ntohs(r.u.v4.p.sport) == sport && ntohs(r.u.v4.p.dport) == 22) {
        return r;
      }
    }
    return std::nullopt;
  };
  const std::optional<lumo::LumoFlowRecord> first = listedFlow(kClientPort);
  ASSERT_TRUE(first) << "the data flow is not listed";
  EXPECT_EQ(first->rule_bits & 1, 1);
  EXPECT_EQ(first->rule_id[0], 1u) << "passed by the TCP 22 rule";
  EXPECT_FALSE(listedFlow(kClientPort + 1));
  // Live: its inbound bytes grow while iperf3 sends.
  uint64_t bytesIn = first->bytes[0];
  EXPECT_TRUE(Eventually(
      [&] {
        const std::optional<lumo::LumoFlowRecord> now = listedFlow(kClientPort);
        if (now) bytesIn = now->bytes[0];
        return bytesIn > first->bytes[0];
      },
      3s, 100ms))
      << "inbound bytes stayed at " << first->bytes[0];
  EXPECT_GT(first->packets[1], 0u) << "vm1's answers";

  auto setPass = [&](uint16_t sport) {
    FWConnection_ c{};
    inet_pton(AF_INET, kMember, c.src);
    inet_pton(AF_INET, kVm1, c.dst);
    c.srcPort = htons(sport);
    c.dstPort = htons(22);
    c.flags = uint16_t(1u << FW_CONN_DIR_SHIFT | 3u << FW_CONN_ACTION_SHIFT);  // in; pass, as it is
    c.protocol = 6;
    unsigned set = 99;
    EXPECT_EQ(FW_SetConnectionByList(h(), &port_, nullptr, 1, &c, &set), FW_STATUS_OK);
    return set;
  };
  EXPECT_EQ(setPass(kClientPort), 1u);
  EXPECT_EQ(setPass(kClientPort + 1), 0u);

  ASSERT_TRUE(client.Wait(40s)) << client.err();
  ASSERT_EQ(client.exit_code(), 0) << client.out() << client.err();
  EXPECT_TRUE(server.Wait(10s)) << server.out();
  const std::string& json = client.out();
  size_t at = json.rfind("\"bits_per_second\":");
  ASSERT_NE(at, std::string::npos) << json;
  double bps = std::strtod(json.c_str() + at + 18, nullptr);
  EXPECT_GT(bps, 0);
  ::printf("[ lab      ] iperf3 through the library's rule set: %.0f Mbit/s\n", bps / 1e6);
}

// An hping3 SYN flood from a member address nobody answers for: with the
// filter's TCP half-open limit at 50, exactly 50 SYNs reach vm1 and the
// rest are denied, as the library reads the flood counters back.
TEST_F(LumoFwLabTest, SynFloodHeldToTheHalfOpenLimit) {
  constexpr uint32_t kLimit = 50, kSyns = 300;
  constexpr uint32_t kLeave = 0xffffffffu;
  FWFloodCfg_t cfg{kLeave, kLeave, kLimit, kLeave, 0, 0, kLeave, kLeave, 1};
  ASSERT_EQ(FW_SetFloodCfg(h(), &port_, nullptr, &cfg), FW_STATUS_OK);
  // A listener, so vm1 answers with SYN+ACKs (which find no one) instead of
  // resets that would close the states.
  Subprocess listener(vm1_->Exec({"nc", "-l", "-k", kVm1, "22"}));
  ASSERT_TRUE(Listening("-Hltn", 22));
  const long before = IpInReceives(*vm1_);
  ProcessResult flood = RunProcess(peer_->Exec({"hping3", "-q", "-S", "-p", "22", "-a", kSilentMember, "-c",
                                                std::to_string(kSyns), "-i", "u2000", kVm1}),
                                   {.timeout = 60s, .merge_stderr = true});
  ASSERT_TRUE(flood.started) << flood.Describe();
  EXPECT_NE(flood.out.find(std::to_string(kSyns) + " packets transmitted"), std::string::npos) << flood.out;
  EXPECT_TRUE(Eventually([&] { return IpInReceives(*vm1_) - before >= long(kLimit); }, 5s));
  EXPECT_EQ(IpInReceives(*vm1_) - before, long(kLimit)) << "SYNs that reached vm1";

  FWFloodStat_t stat{};
  stat.bucketSize = 0;
  ASSERT_EQ(FW_GetFloodStat(h(), &port_, nullptr, &stat), FW_STATUS_OK);
  EXPECT_EQ(stat.denied[2], uint64_t(kSyns - kLimit)) << "TCP denied";
  EXPECT_EQ(stat.words[4], kLimit) << "TCP limit";
  EXPECT_EQ(stat.words[5], kLimit) << "TCP half-open";
}

}  // namespace
}  // namespace lumofw_lab
