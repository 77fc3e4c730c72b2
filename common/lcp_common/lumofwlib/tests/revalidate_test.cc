// VMs revalidated as the host's VM list names them, against a real host
// program: its packet-filter table device and its VM list script.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxkuser/hxku.h"
#include "lumofw/host_util.h"
#include "platform/hxktest/admin_client.h"

namespace {

constexpr const char* kVm1 = "4201abcd-0000-1111-2222-333344445555";
// The same sixteen bytes as kVm1, in the form the VM list has to use; keep the two in step.
constexpr const char* kVm1Spaced = "42 01 ab cd 00 00 11 11-22 22 33 33 44 44 55 55";

// Each test gets its own host program in a temporary root. The order in SetUp matters: the
// configuration must exist before the host starts, and the host must report ready before its
// device is opened.
class FwRevalidate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    ozn::testing::WriteFile(dir_.file("host.yaml"),
                            "root: " + root_ +
                                "\nportsets:\n"
                                "  - name: vs0\n"
                                "    ports: [{name: vmnic0, uplink: true}, {name: vm1.eth0, vm: " + kVm1 +
                                "},\n"
                                "            {name: vm1.eth1, vm: " + kVm1 +
                                ", index: 1}, {name: vm2.eth0, vm: 4202abcd-0000-1111-2222-333344445555}]\n");
    host_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir_.file("host.yaml")});
    ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << host_->err();
    // Set before the device is opened and before any script runs, because both are looked up below
    // this root. It stays set for the whole process.
    setenv("HXK_ROOT", root_.c_str(), 1);
    fd_ = hxku_open("/dev/pktfiltbl", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // fd_ is still -1 if SetUp stopped early. The close comes while the host is still running,
    // since host_ is destroyed only after TearDown.
    if (fd_ >= 0) hxku_close(fd_);
  }

  // The host's own script, or one of the test's.
  void Script(const std::string& text) {
    // The old entry must go first: create_symlink fails on an existing name, and writing through
    // the link would overwrite the host's real script.
    std::filesystem::remove(bin_ + "/lumo_vm_list.sh");
    if (text.empty()) {
      std::filesystem::create_symlink(HOSTSCRIPT_PATH, bin_ + "/lumo_vm_list.sh");
      return;
    }
    // The text becomes a single-quoted printf format, so the shell's printf turns each \n into a
    // line break. A quote or a percent sign in the text would break the script.
    ozn::testing::WriteFile(bin_ + "/lumo_vm_list.sh", "#!/bin/sh\nprintf '" + text + "'\n");
    std::filesystem::permissions(bin_ + "/lumo_vm_list.sh", std::filesystem::perms::owner_all);
  }

  // Declared first because root_ and bin_ are built from it. Being destroyed last, it also
  // outlives the host that works inside it.
  ozn::testing::TempDir dir_{"lumofw-revalidate"};
  std::string root_ = dir_.file("root");
  std::string bin_ = root_ + "/bin";
  std::unique_ptr<ozn::testing::Subprocess> host_;
  int fd_ = -1;
};

TEST_F(FwRevalidate, EveryListedVmOfTheHost) {
  Script("");
  EXPECT_EQ(RevalidateAllVMs(fd_), 1);

  // The bytes of kVm1 in the order they are written.
  uint8_t vm1[16] = {0x42, 0x01, 0xab, 0xcd, 0x00, 0x00, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55};
  EXPECT_EQ(RevalidateOneVM(fd_, 1000, vm1), 1);
  hxk::test::AdminClient admin(root_ + "/host.sock");
  admin.SetTimeout(std::chrono::seconds(30));
  ASSERT_EQ(admin.Ask("vnic disconnect vm1.eth0"), "ok");
  EXPECT_EQ(RevalidateOneVM(fd_, 1000, vm1), 1) << "its second vNIC is still there";
  ASSERT_EQ(admin.Ask("vnic disconnect vm1.eth1"), "ok");
  EXPECT_EQ(RevalidateOneVM(fd_, 1000, vm1), 0) << "a VM without vNICs";
  // An unknown VM in the list would make this 0. The result is 1 because the list follows the
  // disconnect and still names the other VM.
  EXPECT_EQ(RevalidateAllVMs(fd_), 1) << "the list has it no more";
}

TEST_F(FwRevalidate, ScriptLinesDecideTheResult) {
  struct Case {
    std::string output;
    // 1 only if every line with a colon could be handled; in the last case a good second line does
    // not make up for the bad first one.
    int result;
  } cases[] = {
      {std::string("Running VMs\\n\\n7:") + kVm1Spaced + "\\n", 1},  // a header without ":" is skipped
      {"", 1},
      {std::string("7:") + kVm1 + "\\n", 0},                    // the dashed form is not the host's
      {std::string("x7:") + kVm1Spaced + "\\n", 0},
      {"7:\\n", 0},
      {"7:42 01 ab cd 00 00 11 11-22 22 33 33 44 44 55 56\\n", 0},  // no such VM
      {std::string("7:42 01 ab cd 00 00 11 11-22 22 33 33 44 44 55 56\\n8:") + kVm1Spaced + "\\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // An empty text would make Script link the host's own list, so the case without output prints
    // a bare line break instead.
    Script(c.output.empty() ? "\\n" : c.output);
    EXPECT_EQ(RevalidateAllVMs(fd_), c.result);
  }
  std::filesystem::remove(bin_ + "/lumo_vm_list.sh");
  setenv("HXK_ROOT", dir_.file("elsewhere").c_str(), 1);
  EXPECT_EQ(RevalidateAllVMs(fd_), 0) << "no script to run";
  // The variable outlives the test, so it is put back for whatever runs next in this process.
  setenv("HXK_ROOT", root_.c_str(), 1);
}

}  // namespace
