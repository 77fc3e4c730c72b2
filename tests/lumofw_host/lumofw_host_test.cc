// The rule library in one process, the firewall device in hxkhost: ioctl 15
// crosses the process boundary, the module reads the message and writes its
// reply into the caller's buffer; with no device the library says 12.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/lib_handle.h"

namespace {

using namespace LumoFirewall;

TEST(LumofwHost, CommandsReachTheModuleInTheHost) {
  ozn::testing::TempDir dir("lumofw-host");
  const std::string root = dir.file("hxk");
  ASSERT_EQ(setenv("HXK_ROOT", root.c_str(), 1), 0);
  unsigned word = 0;
  fwlibhandle_* h = nullptr;
  const char* parameters[] = {"FWIODeviceName", "/dev/ozn-lumo"};
  EXPECT_EQ(FW_Initialize(0x10000, &word, FW_IO_IOCTL, 2, parameters, &h), 12u) << "no host yet";
  EXPECT_EQ(h, nullptr);

  ozn::testing::WriteFile(dir.file("host.yaml"), "name: host-1\nroot: " + root +
                                                     "\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                                     "modules: [tmod_fwdev]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  ASSERT_EQ(FW_Initialize(0x10000, &word, FW_IO_IOCTL, 2, parameters, &h), 0u) << host.err();

  marrow_port_ port{};
  std::strcpy(port.identifier, "nic-1-filter");
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
  uint32_t count = 99;
  ASSERT_EQ(FW_GetAddrSetCount(h, &port, nullptr, 1, &count), 0u);
  EXPECT_EQ(count, 0u);  // the mark sits in byte 0; the count word at 4 is the module's zero
  uint32_t result = 0;
  ASSERT_EQ(FW_DestroyAllAddrSet(h, &port, nullptr, &result), 0u);
  EXPECT_EQ(result, 66u);  // the module's mark: the command number
  EXPECT_EQ(FW_Exit(h), 0u);

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(20)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

}  // namespace
