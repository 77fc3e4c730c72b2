// The host scripts' stand-in, run by the names the host scripts have: the
// VMs of the connected vNICs with their world ids, and the time service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "platform/hxktest/admin_client.h"

namespace hxk {
namespace {

using ozn::testing::ProcessResult;

// Symbolic links in root/bin give one program, HOSTSCRIPT_PATH, the names of two scripts, and the
// name it is run by selects what it does. Run starts it through a link; Ask changes the host
// between runs over the admin socket. The file connects three vNICs of two VMs, an uplink without
// a VM, and one vNIC whose vm is no UUID.
class HostScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host is started further down, so the root directory may not exist yet; this makes it
    // along with bin.
    std::filesystem::create_directories(root_ + "/bin");
    for (const char* name : {"lumo_vm_list.sh", "check_ntp_cfg.sh"})
      std::filesystem::create_symlink(HOSTSCRIPT_PATH, root_ + "/bin/" + name);
    ozn::testing::WriteFile(dir_.file("host.yaml"),
                            "root: " + root_ +
                                "\nntp: false\nportsets:\n"
                                "  - name: vs0\n"
                                "    ports: [{name: vmnic0, uplink: true}, {name: b.eth0, vm: 00112233445566778899aabbccddeeff},\n"
                                "            {name: a.eth0, vm: '42 01 ab cd 00 00 11 11-22 22 33 33 44 44 55 55'},\n"
                                "            {name: a.eth1, vm: '42 01 ab cd 00 00 11 11-22 22 33 33 44 44 55 55',"
                                " index: 1}, {name: c.eth0, vm: not-a-uuid}]\n");
    host_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir_.file("host.yaml")});
    ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << host_->err();
  }

  ProcessResult Run(const std::string& name) {
    ozn::testing::ProcessOptions o;
    o.env = {{"HXK_ROOT", root_}};
    return ozn::testing::RunProcess({root_ + "/bin/" + name}, o);
  }

  std::string Ask(const std::string& request) {
    hxk::test::AdminClient admin(root_ + "/host.sock");
    admin.SetTimeout(std::chrono::seconds(30));
    return admin.Ask(request);
  }

  ozn::testing::TempDir dir_{"hxkhost-scripts"};
  std::string root_ = dir_.file("root");
  std::unique_ptr<ozn::testing::Subprocess> host_;
};

// Numbers start at 1000 and follow port names, not the file's order: b.eth0 is listed before
// a.eth0 there, yet a.eth0's VM gets 1000 and b.eth0's gets 1001.
TEST_F(HostScriptsTest, VmListNamesEachVmOnceWithAStableWorld) {
  // Ports in name order: a VM with two vNICs is one line; a VM named by no
  // UUID has no line.
  const std::string first =
      "1000:42 01 ab cd 00 00 11 11-22 22 33 33 44 44 55 55\n1001:00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff\n";
  ProcessResult r = Run("lumo_vm_list.sh");
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_EQ(r.out, first);
  ASSERT_EQ(Ask("vnic disconnect a.eth0"), "ok");
  ASSERT_EQ(Ask("vnic disconnect a.eth1"), "ok");
  // With both of its vNICs gone the first VM has no line, and the other keeps 1001 instead of
  // moving up to 1000.
  EXPECT_EQ(Run("lumo_vm_list.sh").out, "1001:00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff\n");
  // This is the same UUID without spaces or dash, so getting 1000 back depends on comparing the
  // value and not its spelling.
  ASSERT_EQ(Ask("vnic connect vs0 a.eth0 vm=4201abcd000011112222333344445555").rfind("ok", 0), 0u);
  EXPECT_EQ(Run("lumo_vm_list.sh").out, first) << "the VM is back in its old world";
}

TEST_F(HostScriptsTest, TimeServiceCheckFollowsTheHostSetting) {
  EXPECT_EQ(Run("check_ntp_cfg.sh").out, "0\n");
  ASSERT_EQ(Ask("ntp working"), "ok");
  EXPECT_EQ(Run("check_ntp_cfg.sh").out, "1\n");
  EXPECT_EQ(Ask("ntp maybe"), "error HXK_BAD_PARAM ntp [working|stopped]");
  EXPECT_EQ(Ask("vm"), "error HXK_BAD_PARAM vm list");

  // Run under another name, or with no host to ask, the stand-in says so.
  std::filesystem::create_symlink(HOSTSCRIPT_PATH, root_ + "/bin/other.sh");
  EXPECT_EQ(Run("other.sh").exit_code, 2);
  host_.reset();
  ProcessResult gone = Run("check_ntp_cfg.sh");
  EXPECT_EQ(gone.exit_code, 1);
  // Nothing may be printed here: a "0" would read as a stopped time service when in fact no host
  // answered.
  EXPECT_EQ(gone.out, "");
}

}  // namespace
}  // namespace hxk
