// The character devices of the flow cache and the flow-monitoring modules,
// "fc", "ipfix" and "latency", served in this process and by hxkhost in
// another: one table of requests, where short buffers and bad pointers give
// a status and nothing is written, and the refusal of bad property values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/hex.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_fc.h"
#include "ozn_ipfix.h"
#include "ozn_latency.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/admin_client.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Both modes set up the same switch, port and modules and then run the same tests. kInProcess
// builds an hxk::Host inside the test, kHostProgram starts hxkhost and talks to it through its
// admin socket.
enum class Mode { kInProcess, kHostProgram };

constexpr uint64_t kBad = 0x10;  // no page there
// Fill value of the output buffer before a request. A byte that still holds it afterwards counts
// as not written.
constexpr uint8_t kUntouched = 0xa5;

// A value the module accepts, used as it is or as the base of a bad one. The empty initializer
// leaves virtualObsLen at 0, so no observation id has to follow the record.
Bytes IpfixProp() {
  IpfixOznPortProp p{};
  p.idleFlowTimeout = 15;
  p.activeFlowTimeout = 60;
  p.samplingRate = 100000;
  p.collectorCount = 0;
  Bytes b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  return b;
}

Bytes LatencyProp() {
  LatPortProp p{0, LAT_SAMPLING_RATE, 10};
  Bytes b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  return b;
}

// Which pointers are set tells the mode: host_ and scope_ in process, program_ and admin_ with the
// host program. SetProperty and TearDown branch on these pointers and not on GetParam.
class DevicesTest : public ::testing::TestWithParam<Mode> {
 protected:
  // The names must agree between the two branches and with the request table: switch "ps1", its
  // GNS id "gns-1" and the port id "1001" are what the test later writes into its input buffers.
  void SetUp() override {
    dir_ = std::make_unique<ozn::testing::TempDir>("flow-devices");
    const std::string root = dir_->file("hxk");
    if (GetParam() == Mode::kInProcess) {
      hxk::HostConfig c;
      c.root = root;
      c.manualClock = true;
      host_ = std::make_unique<hxk::Host>(c);
      scope_ = std::make_unique<hxk::Host::Scope>(*host_);
      std::string error;
      for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-ipfix", "oznt-latency"}) ASSERT_EQ(host_->load(m, {}, &error), HXK_OK) << error;
      hxk::net::PortsetOptions o;
      o.name = "ps1";
      o.gnsId = "gns-1";
      hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
      // The port id is added to the switch's GNS id before the port that carries it as gnsPortId
      // connects.
      hxk_GNSAddZVPort("gns-1", "1001");
      hxk::net::PortOptions po{"vm1", false, nullptr};
      po.gnsPortId = "1001";
      port_ = hxk::net::Switch::Get().ConnectPort(ps, po);
    } else {
      ozn::testing::WriteFile(dir_->file("host.yaml"), "root: " + root + "\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                                       "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-ipfix, oznt-latency]\n"
                                                       "portsets:\n"
                                                       "  - name: ps1\n"
                                                       "    gnsId: gns-1\n"
                                                       "    ports: [{name: vm1, zvPort: '1001'}]\n");
      program_ = std::make_unique<ozn::testing::Subprocess>(
          std::vector<std::string>{HXKHOST_PATH, "--config", dir_->file("host.yaml")});
      // The admin socket and the devices are used right after this, so the ready line has to come
      // first. A failed wait shows the program's stderr.
      ASSERT_TRUE(program_->WaitForOutput("hxkhost ready", 60s)) << program_->err();
      ::setenv("HXK_ROOT", root.c_str(), 1);
      admin_ = std::make_unique<hxk::test::AdminClient>(root + "/host.sock");
      ASSERT_TRUE(admin_->connected());
      // The host program connects the port from its configuration, so no call here returns an id.
      // The known first id stands in for what ConnectPort gives in the other mode.
      port_ = 0x4000001;  // the first port connected
    }
  }
  // Undoes SetUp from the port inwards: the properties first, then the modules, then the host. The
  // statuses of the two clears are ignored, since a test may have left nothing to clear.
  void TearDown() override {
    SetProperty(IPFIX_PORT_PROP_KEY, {});
    SetProperty(LAT_PORT_PROP_KEY, {});
    if (program_) {
      // Switch data goes on the modules' helpers; then they may unload.
      for (const char* m : {"oznt-latency", "oznt-ipfix"})
        EXPECT_TRUE(ozn::testing::Eventually([&] { return admin_->Ask(std::string("unload ") + m) == "ok"; }, 30s)) << m;
      program_->Kill(SIGTERM);
      ASSERT_TRUE(program_->Wait(60s));
      EXPECT_EQ(program_->exit_code(), 0) << program_->err();
      ::unsetenv("HXK_ROOT");
    }
    if (host_) {
      // The switch goes before the modules. Unloading is tried again for up to 30 seconds, because
      // a module can still be in use for a while after its data was released.
      hxk::net::Switch::Get().Reset();
      std::string error;
      EXPECT_TRUE(ozn::testing::Eventually([&] { return host_->unloadAll(&error) == HXK_OK; }, 30s)) << error;
    }
    // The scope was built on *host_, so it has to end before the host does.
    scope_.reset();
    host_.reset();
  }
  // Writes (or with no bytes clears) the port's property; the status.
  HXK_ReturnStatus SetProperty(const char* key, const Bytes& value) {
    // Gives one status for both modes, so the tests compare the same HXK codes whether the store
    // was called directly or asked over the socket.
    if (host_) {
      return value.empty() ? hxk_GNSPortDataClear(port_, key)
                           : hxk_GNSPortDataSet(port_, key, value.data(), static_cast<uint32_t>(value.size()),
                                                HXK_GNS_PROP_POLICY);
    }
    char target[32];
    std::snprintf(target, sizeof target, "port:%#x", port_);
    // An empty value becomes "property clear port:0x4000001 <key>". The bytes 01 02 become
    // "property set port:0x4000001 <key> 0x0102".
    std::string request = value.empty() ? std::string("property clear ") + target + " " + key
                                        : std::string("property set ") + target + " " + key + " 0x" +
                                              ozn::testing::ToHex(value.data(), value.size());
    std::string reply = admin_->Ask(request);
    if (reply == "ok") return HXK_OK;
    // An error reply starts with the status name and may go on with text, so just its beginning is
    // compared. A reply that fits none of the three names is itself a test failure.
    for (uint32_t st : {HXK_BAD_PARAM, HXK_NOT_FOUND, HXK_FAILURE})
      if (reply.rfind(std::string("error ") + hxk_StatusName(st), 0) == 0) return st;
    ADD_FAILURE() << reply;
    return HXK_FAILURE;
  }

  // Members are destroyed in reverse order: scope_ goes before host_, and the directory holding
  // the host's root goes last.
  std::unique_ptr<ozn::testing::TempDir> dir_;
  std::unique_ptr<hxk::Host> host_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  std::unique_ptr<ozn::testing::Subprocess> program_;
  std::unique_ptr<hxk::test::AdminClient> admin_;
  hxk_PortID port_ = 0;
};

TEST_P(DevicesTest, BadPropertyValuesAreRefused) {
  EXPECT_EQ(SetProperty(IPFIX_PORT_PROP_KEY, Bytes(183, 0)), HXK_BAD_PARAM);
  Bytes longId = IpfixProp();
  // The length is stored low byte first: 0x052a is 5 * 256 + 42 = 1322. As many bytes are appended
  // below, so the value agrees with its own length field and the length itself is what gets
  // refused.
  longId[offsetof(IpfixOznPortProp, virtualObsLen)] = 0x2a;  // 1322 bytes
  longId[offsetof(IpfixOznPortProp, virtualObsLen) + 1] = 0x05;
  longId.resize(longId.size() + 1322, 'o');
  EXPECT_EQ(SetProperty(IPFIX_PORT_PROP_KEY, longId), HXK_BAD_PARAM);
  EXPECT_EQ(SetProperty(LAT_PORT_PROP_KEY, Bytes(8, 1)), HXK_BAD_PARAM);
  Bytes rejected = LatencyProp();
  // One byte of an accepted value is changed, so the refusal comes from the sampling kind and not
  // from the size.
  rejected[1] = LAT_SAMPLING_REJECTED;
  EXPECT_EQ(SetProperty(LAT_PORT_PROP_KEY, rejected), HXK_BAD_PARAM);
  // The unchanged values pass, which shows that the refusals above came from what was altered in
  // them.
  EXPECT_EQ(SetProperty(IPFIX_PORT_PROP_KEY, IpfixProp()), HXK_OK);
  EXPECT_EQ(SetProperty(LAT_PORT_PROP_KEY, LatencyProp()), HXK_OK);
}

// An ioctl argument record of either layout, with room around its buffers
// to see that nothing is written where it must not be.
struct Request {
  // One row of the table. A pointer of 0 stands for a real buffer, so a row cannot ask for a null
  // pointer. With badRecord the address of the record itself is the bad one.
  const char* name;
  const char* device;
  uint32_t cmd;
  uint32_t inLen;
  uint64_t inPtr;  // 0: the row's input buffer
  uint32_t outLen;
  uint64_t outPtr;  // 0: the row's output buffer
  bool badRecord;
  uint32_t status;
};

TEST_P(DevicesTest, ShortBuffersAndBadPointersGetAStatusAndNothingWritten) {
  ASSERT_EQ(SetProperty(IPFIX_PORT_PROP_KEY, IpfixProp()), HXK_OK);
  ASSERT_EQ(SetProperty(LAT_PORT_PROP_KEY, LatencyProp()), HXK_OK);
  const uint32_t e2e = LAT_E2E_OUT_LEN;
  const uint32_t fcStats = sizeof(FC_CacheStats);
  // Many failing rows repeat a passing one with a single change: "ipfix output of 191" is "ipfix
  // switch" with one byte less room. The status then points at that change.
  const Request rows[] = {
      {"fc stats", "fc", FC_IOCMD_GET_FLOW_CACHE_STATS, 0, 0, fcStats, 0, false, HXK_OK},
      {"fc stats output short", "fc", FC_IOCMD_GET_FLOW_CACHE_STATS, 0, 0, fcStats - 1, 0, false, HXK_BAD_PARAM},
      {"fc stats bad output", "fc", FC_IOCMD_GET_FLOW_CACHE_STATS, 0, 0, fcStats, kBad, false, HXK_INVALID_MEMMAP},
      {"fc bad record", "fc", FC_IOCMD_GET_FLOW_CACHE_STATS, 0, 0, fcStats, 0, true, HXK_INVALID_MEMMAP},
      {"fc unknown command", "fc", 99, 0, 0, 0, 0, false, HXK_NOT_SUPPORTED},
      {"ipfix switch", "ipfix", IPFIX_IOCTL_GET_STATS, 176, 0, 192, 0, false, HXK_OK},
      {"ipfix port", "ipfix", IPFIX_IOCTL_GET_GRANULAR_STATS, 176, 0, 192, 0, false, HXK_OK},
      {"ipfix output of 191", "ipfix", IPFIX_IOCTL_GET_STATS, 176, 0, 191, 0, false, HXK_BAD_PARAM},
      {"ipfix input of 175", "ipfix", IPFIX_IOCTL_GET_STATS, 175, 0, 192, 0, false, HXK_BAD_PARAM},
      {"ipfix bad input", "ipfix", IPFIX_IOCTL_GET_STATS, 176, kBad, 192, 0, false, HXK_INVALID_MEMMAP},
      {"ipfix bad output", "ipfix", IPFIX_IOCTL_GET_STATS, 176, 0, 192, kBad, false, HXK_INVALID_MEMMAP},
      {"ipfix bad record", "ipfix", IPFIX_IOCTL_GET_STATS, 176, 0, 192, 0, true, HXK_INVALID_MEMMAP},
      {"ipfix unknown command", "ipfix", 0x1003, 176, 0, 192, 0, false, HXK_NOT_SUPPORTED},
      {"latency switch", "latency", LAT_IOCTL_GET_SWITCH_STATS, 176, 0, 24, 0, false, HXK_OK},
      {"latency vNIC", "latency", LAT_IOCTL_GET_VNIC_STATS, 176, 0, 96, 0, false, HXK_OK},
      {"latency switch output of 23", "latency", LAT_IOCTL_GET_SWITCH_STATS, 176, 0, 23, 0, false, HXK_BAD_PARAM},
      {"latency ring input of 2", "latency", LAT_IOCTL_GET_E2E_DATA, 2, 0, e2e, 0, false, HXK_BAD_PARAM},
      {"latency ring output short", "latency", LAT_IOCTL_GET_E2E_DATA, 1, 0, e2e - 1, 0, false, HXK_BAD_PARAM},
      {"latency ring bad output", "latency", LAT_IOCTL_GET_E2E_DATA, 1, 0, e2e, kBad, false, HXK_INVALID_MEMMAP},
      {"latency vNIC bad input", "latency", LAT_IOCTL_GET_VNIC_STATS, 176, kBad, 96, 0, false, HXK_INVALID_MEMMAP},
      {"latency period of 3 bytes", "latency", LAT_IOCTL_SET_AGGR_DURATION, 3, 0, 0, 0, false, HXK_BAD_PARAM},
      {"latency bad record", "latency", LAT_IOCTL_GET_SWITCH_STATS, 176, 0, 24, 0, true, HXK_INVALID_MEMMAP},
      {"latency unknown command", "latency", 0x3001, 0, 0, 0, 0, false, HXK_NOT_SUPPORTED},
  };
  for (const Request& r : rows) {
    SCOPED_TRACE(r.name);
    const bool ipfix = std::string(r.device) == "ipfix";
    const bool fc = std::string(r.device) == "fc";
    // Fresh buffers for each row, so nothing carries over from the last one. A ring request, the
    // one that asks for LAT_E2E_OUT_LEN bytes, still has 64 bytes behind its room to show an
    // overrun.
    Bytes in(512, 0), out(e2e + 64, kUntouched);
    // IPFIX_IOCTL_GET_STATS names the switch by its portset name, the other requests get its GNS
    // id. The port id goes to offset 128, within the 176 bytes that the statistics rows pass.
    std::strcpy(reinterpret_cast<char*>(in.data()), ipfix && r.cmd == IPFIX_IOCTL_GET_STATS ? "ps1" : "gns-1");
    std::strcpy(reinterpret_cast<char*>(in.data()) + 128, "1001");
    const bool latency = !ipfix && !fc;
    // This and the next line replace the first letter of the name. Rows with these two commands
    // pass 1 to 3 bytes of input, so the name is of no use to them.
    if (latency && r.cmd == LAT_IOCTL_GET_E2E_DATA) in[0] = 1;  // peek
    if (latency && r.cmd == LAT_IOCTL_SET_AGGR_DURATION) in[0] = 5;
    uint64_t inPtr = r.inPtr ? r.inPtr : reinterpret_cast<uint64_t>(in.data());
    uint64_t outPtr = r.outPtr ? r.outPtr : reinterpret_cast<uint64_t>(out.data());
    // All three layouts are filled and one is passed on. The latency record puts each pointer
    // after its length, while the other two have both lengths first.
    IPFIXIOCtlData ipfixData{r.inLen, r.outLen, inPtr, outPtr};
    FCIOCtlData fcData{r.inLen, r.outLen, inPtr, outPtr};
    LatIoctlData lat{r.inLen, inPtr, r.outLen, outPtr};
    void* record = ipfix ? static_cast<void*>(&ipfixData) : fc ? static_cast<void*>(&fcData) : static_cast<void*>(&lat);
    if (r.badRecord) record = reinterpret_cast<void*>(kBad);
    int fd = hxku_open(("/dev/" + std::string(r.device)).c_str(), 0);
    ASSERT_GE(fd, 0) << errno;
    int result = hxku_ioctl(fd, r.cmd, record);
    // The status is read before hxku_close makes another library call. The return value must agree
    // with it: 0 exactly when the status is HXK_OK.
    EXPECT_EQ(hxku_last_status(), r.status);
    EXPECT_EQ(result == 0, r.status == HXK_OK);
    hxku_close(fd);
    size_t written = 0;
    for (uint8_t b : out) written += b != kUntouched;
    if (r.status != HXK_OK) {
      EXPECT_EQ(written, 0u) << "nothing written on a failure";
    }
    // A success writes within the length it was given.
    for (size_t i = r.outLen; i < out.size(); ++i) ASSERT_EQ(out[i], kUntouched) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DevicesTest, ::testing::Values(Mode::kInProcess, Mode::kHostProgram),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return i.param == Mode::kInProcess ? std::string("InProcess") : std::string("HostProgram");
                         });

}  // namespace
