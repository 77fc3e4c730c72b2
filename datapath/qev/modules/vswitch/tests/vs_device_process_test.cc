// The "vswitch" device from another process, as the management tools reach
// it: hxkhost runs the switch, this process is the tool. User copies cross
// the device's socket, so a bad address is the tool's own fault and fails
// only its request.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxkuser/hxku.h"
#include "ozn_vswitch.h"

namespace ozn::vswitch::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Outcome of one request: the call's return value, and the device's status when that value is
// negative. After a success, status is 0.
struct Reply {
  int rc;
  uint32_t status;
};

// Wraps the lengths and addresses of both buffers in one VSIOCtlData and passes the address of
// that record. The device thus has up to three copies to make: the record, the query and the
// answer. The status is fetched straight after the failed call it belongs to.
Reply Ioctl(int fd, uint32_t cmd, const void* in, uint32_t inLen, void* out, uint32_t outLen) {
  VSIOCtlData d{inLen, outLen, reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
  int rc = hxku_ioctl(fd, cmd, &d);
  return {rc, rc < 0 ? hxku_last_status() : 0u};
}

// Starts from a zeroed record, so portID and args are 0 unless the caller sets them. Names too
// long for their fields are cut and still terminated.
VSIOCtlQuery Query(const char* sw, const char* zv = "") {
  VSIOCtlQuery q{};
  std::snprintf(q.name, sizeof q.name, "%s", sw);
  std::snprintf(q.zvPortID, sizeof q.zvPortID, "%s", zv);
  return q;
}

TEST(DeviceProcessTest, CommandsFromAnotherProcess) {
  ozn::testing::TempDir dir("vswitch-device");
  const std::string root = dir.file("hxk");
  // The checks below depend on these names, zvPort IDs and addresses, and on vs0 having exactly
  // three ports.
  ozn::testing::WriteFile(dir.file("host.yaml"),
                          "name: host-1\nroot: " + root +
                              "\npcpus: 2\nmachineMemory: 8G\n"
                              "modulePath: [" HXK_MODULE_DIR "]\n"
                              "portsets:\n  - name: vs0\n    gnsId: gns-0\n"
                              "    ports:\n"
                              "      - {name: vm1.eth0, zvPort: zv-1, mac: \"02:00:00:00:10:01\"}\n"
                              "      - {name: vm2.eth0, zvPort: zv-2, mac: \"02:00:00:00:10:02\"}\n"
                              "      - {name: uplink0, uplink: true, zvPort: zv-up}\n"
                              "modules: [oznt-core, oznt-traceflow, oznt-fc, ozn-vswitch]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  // Opening the device before the host reports ready would race with its start-up.
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  // Must name the same directory as root in host.yaml, and must be set before the device is
  // opened.
  setenv("HXK_ROOT", root.c_str(), 1);
  int fd = hxku_open("/dev/vswitch", 0);
  ASSERT_GE(fd, 0) << host.err();

  VSIOCtlQuery vs0 = Query("vs0");
  // One word for the count and three for the port IDs, which is just enough for vs0.
  uint32_t ports[4] = {};
  Reply r = Ioctl(fd, VS_IOCMD_GET_PORT_LIST, &vs0, sizeof vs0, ports, sizeof ports);
  ASSERT_EQ(r.rc, 0) << std::hex << r.status;
  ASSERT_EQ(ports[0], 3u);
  Bytes info(sizeof(VSPortInfo));
  // The order of the IDs is not assumed, so the loop looks for vm1 by name. Without this flag it
  // would pass even if vm1 never turned up.
  bool sawVm1 = false;
  for (uint32_t i = 1; i <= 3; ++i) {
    VSIOCtlQuery q = vs0;
    q.portID = ports[i];
    ASSERT_EQ(Ioctl(fd, VS_IOCMD_GET_PORT_INFO, &q, sizeof q, info.data(), static_cast<uint32_t>(info.size())).rc, 0);
    VSPortInfo pi;
    std::memcpy(&pi, info.data(), sizeof pi);
    if (std::strcmp(pi.clientName, "vm1.eth0") == 0) {
      sawVm1 = true;
      EXPECT_STREQ(pi.zvPortId, "zv-1");
      EXPECT_EQ(pi.fixedHwID[5], 0x01);
    }
  }
  EXPECT_TRUE(sawVm1);

  // An 8-byte header and room for a single 36-byte entry, whose name comes first.
  uint8_t ups[8 + 36] = {};
  ASSERT_EQ(Ioctl(fd, VS_IOCMD_GET_UPLINKS, &vs0, sizeof vs0, ups, sizeof ups).rc, 0);
  EXPECT_EQ(ups[0], 1);
  EXPECT_STREQ(reinterpret_cast<char*>(ups + 8), "uplink0");

  // A user entry set and read back through the port's zvPort.
  VSIOCtlQuery set = Query("gns-0", "zv-2");
  // The 1 after the address is the type of a user entry.
  VSMACEntry e{{0x02, 0xaa, 0, 0, 0, 9}, 1, 0, 0, 0, 0};
  std::memcpy(set.args, &e, sizeof e);
  ASSERT_EQ(Ioctl(fd, VS_IOCMD_SET_PORT_MAC_TABLE, &set, sizeof set, nullptr, 0).rc, 0);
  r = Ioctl(fd, VS_IOCMD_SET_PORT_MAC_TABLE, &set, sizeof set, nullptr, 0);
  EXPECT_EQ(r.status, uint32_t(HXK_EXISTS));
  VSIOCtlQuery read = Query("gns-0", "zv-2");
  // The type follows the six address bytes in args, so this asks for user entries.
  read.args[6] = 1;
  // Header plus room for four entries of 18 bytes. The header's two counts are at offsets 0 and 4,
  // and the checks read their low bytes.
  uint8_t table[8 + 18 * 4] = {};
  ASSERT_EQ(Ioctl(fd, VS_IOCMD_GET_PORT_MAC_TABLE, &read, sizeof read, table, sizeof table).rc, 0);
  EXPECT_EQ(table[0], 1);
  EXPECT_EQ(table[4], 1);
  EXPECT_EQ(std::memcmp(table + 8, e.macAddress, 6), 0);

  // Short lengths and addresses this process does not map.
  const uint64_t bad = 0x10;
  // Addresses are kept as numbers so that a case can carry one that is not mapped. 211 and 1419
  // are each one byte less than the command needs.
  struct Case {
    const char* what;
    uint32_t cmd;
    uint32_t inLen, outLen;
    uint64_t in, out;
    uint32_t want;
  } cases[] = {
      {"short query", VS_IOCMD_GET_PORT_LIST, 211, sizeof ports, uint64_t(&vs0), uint64_t(ports), HXK_BAD_PARAM},
      {"short info", VS_IOCMD_GET_PORT_INFO, 212, 1419, uint64_t(&vs0), uint64_t(info.data()), HXK_BAD_PARAM},
      {"query unmapped", VS_IOCMD_GET_UPLINKS, 212, sizeof ups, bad, uint64_t(ups), HXK_INVALID_MEMMAP},
      {"answer unmapped", VS_IOCMD_GET_UPLINKS, 212, sizeof ups, uint64_t(&vs0), bad, HXK_INVALID_MEMMAP},
      {"reserved number", 0x2002, 212, 0, uint64_t(&vs0), 0, HXK_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VSIOCtlData d{c.inLen, c.outLen, c.in, c.out};
    EXPECT_LT(hxku_ioctl(fd, c.cmd, &d), 0);
    EXPECT_EQ(hxku_last_status(), c.want);
  }
  // Here the argument record itself cannot be read, so the device fails before it learns of any
  // query.
  EXPECT_LT(hxku_ioctl(fd, VS_IOCMD_GET_PORT_LIST, reinterpret_cast<void*>(bad)), 0);
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_INVALID_MEMMAP));
  // The device still answers after the refusals.
  ASSERT_EQ(Ioctl(fd, VS_IOCMD_GET_PORT_LIST, &vs0, sizeof vs0, ports, sizeof ports).rc, 0);
  hxku_close(fd);
  // The variable would otherwise stay set for later tests in this process.
  unsetenv("HXK_ROOT");

  // The host has to end by itself with exit code 0; being killed by the signal would not pass.
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

}  // namespace
}  // namespace ozn::vswitch::testing
