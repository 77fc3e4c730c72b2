// The host's system-information nodes through the shell tool's stand-in:
// portsets made and dropped there are the host's own, MTUs read back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "platform/hxktest/admin_client.h"

namespace hxk {
namespace {

using ozn::testing::ProcessResult;
using ozn::testing::TempDir;

// Each test gets its own hxkhost on a temporary root, with one portset vs0 at MTU 1600 holding two
// uplinks and one ordinary port. Probe goes through the shell tool and Dump straight to the admin
// socket, so what one changes the other can confirm.
class HostNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ozn::testing::WriteFile(dir_.file("host.yaml"), "root: " + root_ +
                                                        "\nportsets:\n"
                                                        "  - name: vs0\n"
                                                        "    mtu: 1600\n"
                                                        "    ports: [{name: vmnic0, uplink: true}, {name: vmnic1, uplink: true},"
                                                        " {name: vm1.eth0}]\n");
    host_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir_.file("host.yaml")});
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a host that
    // did not come up.
    ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << host_->err();
  }

  ProcessResult Probe(std::vector<std::string> args) {
    // The tool and its -e go in front of the words: {"get", PATH} runs as SYSPROBE_PATH -e get
    // PATH.
    args.insert(args.begin(), {SYSPROBE_PATH, "-e"});
    ozn::testing::ProcessOptions o;
    o.env = {{"HXK_ROOT", root_}};
    return ozn::testing::RunProcess(args, o);
  }

  std::string Dump() {
    hxk::test::AdminClient admin(root_ + "/host.sock");
    admin.SetTimeout(std::chrono::seconds(30));
    return admin.Ask("dump");
  }

  TempDir dir_{"hxkhost-nodes"};
  // Members are initialized in the order declared, so dir_ has to stay above root_. host_ stays
  // last so that it is destroyed first, while the directory object still exists.
  std::string root_ = dir_.file("root");
  std::unique_ptr<ozn::testing::Subprocess> host_;
};

TEST_F(HostNodesTest, MtuOfPortsetAndUplinksIsSetAndReadBack) {
  ProcessResult r = Probe({"get", "/net/portsets/vs0/mtu"});
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_EQ(r.out, "1600\n");
  r = Probe({"ls", "/net/portsets/vs0/uplinks"});
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_EQ(r.out, "vmnic0/\nvmnic1/\n") << "uplinks only, as entries";

  // An uplink starts at its portset's MTU; the listed entry joined with and
  // without a slash reaches the same node.
  EXPECT_EQ(Probe({"get", "/net/pNics/vmnic0/mtu"}).out, "1600\n");
  ASSERT_TRUE(Probe({"set", "/net/pNics/vmnic0/mtu", "9000"}).ok());
  EXPECT_EQ(Probe({"get", "/net/pNics/vmnic0//mtu"}).out, "9000\n");
  // vmnic1 was never set itself, so the 9000 given to vmnic0 must not show here.
  EXPECT_EQ(Probe({"get", "/net/pNics/vmnic1/mtu"}).out, "1600\n");
  ASSERT_TRUE(Probe({"set", "/net/portsets/vs0/mtu", "9000"}).ok());
  EXPECT_EQ(Probe({"get", "/net/portsets/vs0/mtu"}).out, "9000\n");

  // The error text is looked for anywhere in the tool's stderr, so an entry may give the bare
  // code, as the path without its leading slash does.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"get", "/net/portsets/vs9/mtu"}, "HXK_NOT_FOUND no portset vs9"},
      {{"get", "/net/pNics/vm1.eth0/mtu"}, "HXK_NOT_FOUND no uplink vm1.eth0"},
      {{"set", "/net/portsets/vs0/mtu", "15x"}, "HXK_BAD_PARAM set needs one MTU"},
      {{"set", "/net/portsets/vs0/mtu", "0"}, "HXK_BAD_PARAM set needs one MTU"},
      {{"ls", "/net/portsets/vs0/mtu"}, "HXK_NOT_FOUND no list there"},
      {{"get", "net/portsets/vs0/mtu"}, "HXK_BAD_PARAM"},
      {{"set", "/net/create", "a/b", "8", "vswitch"}, "HXK_BAD_PARAM a portset name holds no '/'"},
      {{"set", "/net/create", "vs0", "8", "vswitch"}, "HXK_EXISTS portset vs0 exists"},
      {{"set", "/net/portsets/vs0/destroy", "destroy"}, "HXK_BUSY portset vs0 has ports"},
  };
  for (const Case& c : cases) {
    r = Probe(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1] << r.Describe();
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args[1] << ": " << r.err;
  }
  // The table tried to set vs0's MTU to 15x and 0, to create vs0 again and to destroy it; the 9000
  // set before the table must have survived all of that.
  EXPECT_EQ(Probe({"get", "/net/portsets/vs0/mtu"}).out, "9000\n") << "refusals change nothing";
}

TEST_F(HostNodesTest, PortsetIsCreatedAndDestroyedOnTheHost) {
  // The count comes with the line feed the library's command line ends it with.
  ProcessResult r = Probe({"set", "/net/create", "vs-new", "64\n", "vswitch"});
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_NE(Dump().find("portset=vs-new"), std::string::npos) << Dump();
  // The create request names no MTU, so this is the default, not the 1600 that vs0 has from the
  // file.
  EXPECT_EQ(Probe({"get", "/net/portsets/vs-new/mtu"}).out, "1500\n");
  EXPECT_EQ(Probe({"ls", "/net/portsets/vs-new/uplinks"}).out, "");

  // This destroy goes through because vs-new never got a port; vs0, which has some, is refused
  // with HXK_BUSY in the test above.
  r = Probe({"set", "/net/portsets/vs-new/destroy", "destroy"});
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_EQ(Dump().find("portset=vs-new"), std::string::npos) << Dump();
  EXPECT_EQ(Probe({"set", "/net/portsets/vs-new/destroy", "destroy"}).exit_code, 1);
}

TEST_F(HostNodesTest, StandInRefusesWhatCannotReachTheHostAsWords) {
  // Exit code 2 is for a command line the tool turns down, 1 for a request that failed. A value
  // with a space in it would become two words on the admin line.
  EXPECT_EQ(Probe({"get"}).exit_code, 2);
  EXPECT_EQ(Probe({"set", "/net/portsets/vs0/mtu", "1500 9000"}).exit_code, 2) << "one word, not two";
  ozn::testing::ProcessOptions o;
  o.env = {{"HXK_ROOT", dir_.file("nowhere")}};
  EXPECT_EQ(ozn::testing::RunProcess({SYSPROBE_PATH, "-e", "get", "/net/portsets/vs0/mtu"}, o).exit_code, 1);
}

}  // namespace
}  // namespace hxk
