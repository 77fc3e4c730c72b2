// The device "ozn-lumo" as user space reaches it: one table of requests run
// in the test's own process against a loaded module and across processes
// against hxkhost, the module's use while a handle is open, and the memory
// report.
#include <fcntl.h>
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
#include "lumo_device.h"
#include "lumo_mem.h"
#include "lumo_msg.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_si_commands.h"
#include "lumo_thresh.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// One ioctl: its status (0 or the kernel status) and the record back.
uint32_t Ioctl(int fd, uint32_t cmd, void* data, uint32_t length, LumoIoctlRecord* back = nullptr) {
  // The second field starts as all ones, so a test that later reads a status of 0 from the
  // returned record knows it was written during the call and isn't left over from here.
  LumoIoctlRecord rec{cmd, 0xffffffffu, length, reinterpret_cast<uintptr_t>(data)};
  int r = hxku_ioctl(fd, cmd, &rec);
  if (back) *back = rec;
  // hxku_ioctl reports a failure only as a nonzero result. The reason is fetched separately, so no
  // other hxku call may come between the two.
  return r == 0 ? 0 : hxku_last_status();
}

// A message of the given commands (code, body length), each body zeroed.
Bytes Message(const std::vector<std::pair<uint16_t, uint32_t>>& commands) {
  // The buffer grows as header, then command header and body for each pair. The resize fills a
  // body with zeros, so callers damage just the field they want to test.
  Bytes m(sizeof(LumoMsgHeader));
  for (auto [code, len] : commands) {
    LumoMsgCommand c{len, code, 0, 0};
    const auto* p = reinterpret_cast<const uint8_t*>(&c);
    m.insert(m.end(), p, p + sizeof c);
    m.resize(m.size() + len);
  }
  // The header is filled in last for two reasons: its body length is known only now, as the total
  // less the header, and growing the vector may have moved its bytes, so an earlier pointer would
  // dangle.
  auto* h = reinterpret_cast<LumoMsgHeader*>(m.data());
  *h = LumoMsgHeader{kLumoMsgMagic, uint32_t(m.size() - sizeof *h), {}, 0, 1, uint16_t(commands.size()), 0};
  return m;
}

// The request carries the message by address and length, so the buffer must outlive the call.
// Everything but the port kind stays zero, which leaves the port without a name.
uint32_t SendMessage(int fd, Bytes& msg, uint8_t kind = 0) {
  LumoFWRequest req{};
  req.port.kind = kind;
  req.msg_length = uint32_t(msg.size());
  req.msg_addr = reinterpret_cast<uintptr_t>(msg.data());
  return Ioctl(fd, LUMO_IOCTL_FW_MESSAGE, &req, sizeof req);
}

// Command 19: header and engine record back to back.
uint32_t SendEngine(int fd, const char* name, uint32_t cmd, Bytes data) {
  // The layout is 100 bytes of name, the command at 100, the data length at 104 and the data from
  // 108. The name is copied unchecked, so it must stay below 100 characters.
  Bytes req(108);
  strcpy(reinterpret_cast<char*>(req.data()), name);
  uint32_t len = uint32_t(data.size());
  memcpy(req.data() + 100, &cmd, 4);
  memcpy(req.data() + 104, &len, 4);
  req.insert(req.end(), data.begin(), data.end());
  // The record's length covers the 108-byte header alone; the data is announced by the word at
  // 104. Counting 8 bytes of data in, as 116, is one of the refused cases in the device table.
  return Ioctl(fd, LUMO_IOCTL_PF, req.data(), 108);
}

// The same requests whichever way the device is reached.
void RunDeviceTable(int fd) {
  uint8_t dummy[8] = {};
  struct Case {
    const char* what;
    uint32_t cmd;
    uint32_t length;
    uint32_t want;
  };
  // These requests are expected to fail on their number or length, which is why an 8-byte dummy
  // can stand behind lengths of up to 21535. Flow requests are tried at 263 and 265, so the size
  // must match exactly and not merely reach a minimum.
  const Case plain[] = {
      {"below the table", 0, 0, HXK_FAILURE},
      {"above the table", 46, 0, HXK_FAILURE},
      {"an empty slot", 6, 0, HXK_NOT_FOUND},
      {"a filter request one byte short", LUMO_IOCTL_FILTER_LIST, 115, HXK_FAILURE},
      {"a short command-15 request", LUMO_IOCTL_FW_MESSAGE, 111, HXK_FAILURE},
      {"a flow request one byte over", LUMO_IOCTL_FLOW_DATA, 265, HXK_FAILURE},
      {"a flow request one byte short", LUMO_IOCTL_FLOW_DATA, 263, HXK_FAILURE},
      {"a threshold record of 7 bytes", LUMO_IOCTL_THRESHOLD_GET, 7, HXK_FAILURE},
      {"a memory report one byte short", LUMO_IOCTL_MEMINFO, 21535, HXK_FAILURE},
      {"a logging request with a buffer", LUMO_IOCTL_INIT_LOGGING, 4, HXK_FAILURE},
      {"an engine request with its data counted in", LUMO_IOCTL_PF, 116, HXK_FAILURE},
  };
  for (const Case& c : plain) EXPECT_EQ(Ioctl(fd, c.cmd, dummy, c.length), c.want) << c.what;

  // Firewall command messages.
  // The smallest message: no command, twelve bytes of body.
  Bytes valid = Message({});
  // 20 bytes of header and 12 of body make 32. The command count stays 0, so the body holds no
  // command to parse.
  valid.resize(32);
  reinterpret_cast<LumoMsgHeader*>(valid.data())->body_length = 12;
  EXPECT_EQ(SendMessage(fd, valid), 0u);
  Bytes bad_magic = Message({{1, 4}});
  // From here each message breaks one rule: the magic, a count of 2 with one command present, an
  // unknown code, a command claiming a byte beyond the end, a body length one too large, the wrong
  // type, and a log level body of 2 bytes.
  reinterpret_cast<LumoMsgHeader*>(bad_magic.data())->magic = 0x4F4D554D;
  Bytes short_second = Message({{1, 4}});
  reinterpret_cast<LumoMsgHeader*>(short_second.data())->count = 2;
  Bytes code95 = Message({{95, 4}});
  Bytes long_body = Message({{1, 0}});
  reinterpret_cast<LumoMsgCommand*>(long_body.data() + 20)->length = 1;
  Bytes bad_length = Message({{1, 4}});
  reinterpret_cast<LumoMsgHeader*>(bad_length.data())->body_length += 1;
  Bytes reply = Message({{1, 4}});
  reinterpret_cast<LumoMsgHeader*>(reply.data())->type = 1;
  Bytes log_level_short = Message({{kLumoLogLevelCode, 2}});
  for (Bytes* m : {&bad_magic, &short_second, &code95, &long_body, &bad_length, &reply, &log_level_short}) {
    EXPECT_EQ(SendMessage(fd, *m), HXK_FAILURE);
  }
  Bytes tiny = Message({});
  tiny.resize(31);
  EXPECT_EQ(SendMessage(fd, tiny), HXK_FAILURE) << "below the smallest message";
  Bytes by_name = Message({{1, 4}});
  // Kind 7 gets as far as a lookup by name, and the name is empty, hence "not found". Kind 3 below
  // is refused as a kind, with the general failure.
  EXPECT_EQ(SendMessage(fd, by_name, 7), HXK_NOT_FOUND) << "no filter of that name";
  Bytes bad_kind = Message({{1, 4}});
  EXPECT_EQ(SendMessage(fd, bad_kind, 3), HXK_FAILURE);

  // Engine commands through 19: the shared instance, a record shorter than
  // the command's, an unknown filter and an unknown command.
  EXPECT_EQ(SendEngine(fd, "global", DIOCSTART, {}), 0u);
  EXPECT_EQ(SendEngine(fd, "global", DIOCXBEGIN, Bytes(8)), HXK_FAILURE);
  // A transaction record announcing more elements than came with it.
  Bytes tx(24 + 72);
  const int32_t two = 2, esize = 72;
  memcpy(tx.data(), &two, 4);
  memcpy(tx.data() + 4, &esize, 4);
  EXPECT_EQ(SendEngine(fd, "global", DIOCXROLLBACK, tx), HXK_FAILURE) << "elements past the data";
  const int32_t one = 1;
  memcpy(tx.data(), &one, 4);
  EXPECT_EQ(SendEngine(fd, "global", DIOCXROLLBACK, tx), 0u);
  EXPECT_EQ(SendEngine(fd, "nic-0", DIOCSTART, {}), HXK_NOT_FOUND);
  EXPECT_EQ(SendEngine(fd, "global", 0xC0044499, Bytes(4)), HXK_NOT_FOUND) << "the engine's 19 (no such command)";

  // Thresholds: a set of the CPU threshold alone, then a get.
  uint8_t t[8] = {1, 55, 0, 77, 9, 0, 0, 0};
  EXPECT_EQ(Ioctl(fd, LUMO_IOCTL_THRESHOLD_SET, t, 8), 0u);
  uint8_t got[8] = {};
  EXPECT_EQ(Ioctl(fd, LUMO_IOCTL_THRESHOLD_GET, got, 8), 0u);
  EXPECT_EQ(got[1], 55) << "the CPU threshold set";
  EXPECT_EQ(got[3], 100) << "the memory threshold kept";
  uint32_t third;
  memcpy(&third, got + 4, 4);
  EXPECT_EQ(third, 100000u);

  // Bad user pointers: of the record itself and of its buffer.
  LumoIoctlRecord* nowhere = reinterpret_cast<LumoIoctlRecord*>(uintptr_t(16));
  // This calls hxku_ioctl directly because the Ioctl helper always passes a good record. The
  // second call has a good record of the right length, so that the buffer address is the one thing
  // wrong.
  EXPECT_EQ(hxku_ioctl(fd, LUMO_IOCTL_MEMINFO, nowhere), -1);
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_INVALID_MEMMAP));
  EXPECT_EQ(Ioctl(fd, LUMO_IOCTL_MEMINFO, reinterpret_cast<void*>(uintptr_t(16)), sizeof(lumo_mem_report)),
            uint32_t(HXK_INVALID_MEMMAP));

  // The memory report: ten heaps by name, the module heap in use; an
  // unknown version comes back untouched.
  auto report = std::make_unique<lumo_mem_report>();
  memset(report.get(), 0, sizeof *report);
  report->version = 1;
  report->heaps = 10;
  LumoIoctlRecord back{};
  ASSERT_EQ(Ioctl(fd, LUMO_IOCTL_MEMINFO, report.get(), sizeof *report, &back), 0u);
  EXPECT_EQ(back.status, 0u);
  EXPECT_EQ(report->total, 21536u);
  EXPECT_STREQ(report->heap[0].name, "lumo-module");
  EXPECT_STREQ(report->heap[9].name, "lumo-fprules");
  EXPECT_EQ(report->heap[0].max_mb, 512u) << "a 32 GiB host is in the second tier";
  EXPECT_EQ(report->heap[8].max_mb, 128u) << "the service-insertion heap keeps its sizes";
  EXPECT_GT(report->heap[0].allocs, report->heap[0].frees) << "the threshold rows live on the module heap";
  EXPECT_EQ(report->heap[0].overhead, 8u);
  // The fill pattern shows whether anything was written: the call succeeds for version 2, yet the
  // total must still read 0x5a5a5a5a.
  memset(report.get(), 0x5a, sizeof *report);
  report->version = 2;
  ASSERT_EQ(Ioctl(fd, LUMO_IOCTL_MEMINFO, report.get(), sizeof *report), 0u);
  EXPECT_EQ(report->total, 0x5a5a5a5au);
}

class LumoDeviceTest : public hxk::testing::HostFixture {};

TEST_F(LumoDeviceTest, TheTableInTheModulesOwnProcess) {
  Load("ozn-lumo");
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0);
  RunDeviceTable(fd);
  RunServiceInsertionTable(fd);
  // The log counts are exact, so they hold for one run of both tables on a fresh host. Adding or
  // repeating a bad request in either table can change them.
  EXPECT_EQ(LogCount("Data length mismatch, expected (293) provided (292)"), 2u) << "commands 1 and 3";
  EXPECT_EQ(LogCount("Invalid deployment 3, protocol 4 combo"), 1u);
  EXPECT_EQ(LogCount("Invalid Encap Protocol Specified 801"), 1u);
  EXPECT_EQ(LogCount("GRE Tunnel Could Not Be Added"), 1u) << "the eleventh source";
  EXPECT_EQ(LogCount("No IOCTL handler registered for cmd = 6"), 1u);
  // The message contains the number, so the table's request 0 doesn't add to this count.
  EXPECT_EQ(LogCount("Invalid cmd id 46, allowed (1 to 45)"), 1u);
  EXPECT_EQ(LogCount("FW ioctl command is bad: 95"), 1u);
  EXPECT_EQ(LogCount("FW ioctl command length is short of 1 cmd"), 1u);
  EXPECT_EQ(LogCount("FW ioctl command length is bad: 1"), 1u);
  EXPECT_EQ(LogCount("FW ioctl msg has wrong signature: 0x4f4d554d"), 1u);
  // Command 45 on a module loaded the ordinary way keeps its channel.
  EXPECT_EQ(Ioctl(fd, LUMO_IOCTL_INIT_LOGGING, nullptr, 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(root() / "logchannel" / "dfwpktlogchannel_ozn"));
  EXPECT_TRUE(std::filesystem::exists(root() / "logchannel" / "dlbAccessLogChannel_ozn"));
  EXPECT_EQ(LogCount("Failed to create lumo dfw log channel"), 0u);
  hxku_close(fd);
}

TEST_F(LumoDeviceTest, UnloadWaitsForTheLastHandle) {
  Load("ozn-lumo");
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0);
  // The refused unload must leave the module loaded and the handle usable for closing; the same
  // unload succeeds once the handle is closed.
  EXPECT_NE(host().unload("ozn-lumo"), HXK_OK) << "a handle is open";
  EXPECT_TRUE(host().isLoaded("ozn-lumo"));
  hxku_close(fd);
  ASSERT_EQ(host().unload("ozn-lumo"), HXK_OK);
  EXPECT_TRUE(host().liveHeaps().empty()) << "every heap is gone";
  EXPECT_LT(hxku_open("/dev/ozn-lumo", O_RDWR), 0);
}

TEST(LumoDeviceProcessTest, TheTableFromAnotherProcess) {
  ozn::testing::TempDir dir("lumo-device");
  const std::string root = dir.file("hxk");
  // The 32G matters: the memory report's check of 512 MB for the first heap depends on the host's
  // size.
  ozn::testing::WriteFile(dir.file("host.yaml"), "name: host-1\nroot: " + root +
                                                     "\npcpus: 4\nmachineMemory: 32G\n"
                                                     "modulePath: [" HXK_MODULE_DIR "]\n"
                                                     "modules: [ozn-lumo]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  // The device can be opened only after the host has loaded its modules, so the test waits for the
  // ready line first.
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  // The client side finds the host through this variable, so it must be set before the open. It is
  // removed afterwards so that later tests in this process don't look for a host that has gone.
  setenv("HXK_ROOT", root.c_str(), 1);
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0) << host.err();
  RunDeviceTable(fd);
  RunServiceInsertionTable(fd);
  hxku_close(fd);
  unsetenv("HXK_ROOT");
  // The handle is closed before the host is told to stop. The log can't be counted from this
  // process, so a clean exit code and an error output without "LEAK:", read after the exit, take
  // the place of those checks.
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
  EXPECT_EQ(host.err().find("LEAK:"), std::string::npos) << host.err();
}

}  // namespace
}  // namespace lumo::testing
