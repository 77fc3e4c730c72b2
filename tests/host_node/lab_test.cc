// scripts/lab.sh as a person runs it: the two-host lab comes up, each VM
// reaches the other after resolving it by ARP (no neighbour entry set by
// hand), and Ctrl-C leaves no namespace, process or file behind. Root
// only, else skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"

namespace {

using namespace std::chrono_literals;

// The matches hold iterators into text, not copies, so text must outlive the result and stay
// unchanged. The regex may be a temporary.
std::vector<std::smatch> AllOf(const std::string& text, const std::regex& re) {
  return {std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()};
}

// The processes whose command line names `what`.
std::vector<std::string> ProcessesNaming(const std::string& what) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Entries that are not all digits are not processes. The test itself is left out.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    // A process may end between the listing and this read, so a missing file must not be an error.
    std::string cmdline = ozn::testing::ReadFileIfAny(entry.path() / "cmdline");
    if (cmdline.find(what) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

TEST(LabTest, TheVmsReachEachOtherByArpAndCtrlCLeavesNothing) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "the lab needs root and taps";
  ozn::testing::ProcessOptions po;
  po.merge_stderr = true;
  ozn::testing::Subprocess lab({"bash", OZN_SOURCE_DIR "/scripts/lab.sh", "--no-setup", "--build-dir", OZN_BUILD_DIR},
                               po);
  ASSERT_TRUE(lab.WaitForOutput(" state\n", 240s)) << lab.out();
  // A copy that stays fixed while the lab prints on; folder, pings and the namespace names below
  // all point into it.
  const std::string out = lab.out();
  std::smatch folder;
  ASSERT_TRUE(std::regex_search(out, folder, std::regex("Its files: (\\S+)"))) << out;
  const auto pings = AllOf(out, std::regex("ip netns exec (\\S+) ping (\\S+)"));
  ASSERT_EQ(pings.size(), 2u) << out;
  for (const auto& ping : pings) {
    const std::string vm = ping[1], peer = ping[2];
    SCOPED_TRACE(vm + " to " + peer);
    // ping succeeds if at least one of the three is answered, so a first packet lost during
    // address resolution does no harm.
    const auto r = ozn::testing::RunProcess({"ip", "netns", "exec", vm, "ping", "-c", "3", "-W", "2", peer});
    EXPECT_TRUE(r.ok()) << r.Describe();
    const auto neighbour = ozn::testing::RunProcess({"ip", "-n", vm, "neigh", "show", peer});
    // "lladdr" shows that the address was resolved. "PERMANENT" would mark a static entry, with
    // which the ping could pass without ARP.
    EXPECT_NE(neighbour.out.find("lladdr"), std::string::npos) << neighbour.out;
    EXPECT_EQ(neighbour.out.find("PERMANENT"), std::string::npos) << neighbour.out;
  }

  lab.Kill(SIGINT);
  ASSERT_TRUE(lab.Wait(180s)) << lab.out();
  EXPECT_EQ(lab.exit_code(), 0) << lab.out();
  const std::string namespaces = ozn::testing::RunProcess({"ip", "netns", "list"}).out;
  // The names come from what the lab printed before it was stopped. The search is for a substring,
  // so a longer namespace name containing one of them also fails the check.
  for (const auto& ns : AllOf(out, std::regex("namespace ([^ ,\\n]+)")))
    EXPECT_EQ(namespaces.find(ns[1].str()), std::string::npos) << ns[1] << " is left";
  EXPECT_FALSE(std::filesystem::exists(folder[1].str())) << folder[1] << " is left";
  // Finds leftover processes by the lab's folder in their arguments; one that does not name the
  // folder goes unnoticed.
  EXPECT_EQ(ProcessesNaming(folder[1].str()), std::vector<std::string>{});
}

}  // namespace
