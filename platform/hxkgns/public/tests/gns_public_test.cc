// The property client against a running hxkhost: what it writes is what the
// host's store holds (and its admin socket prints), and the snapshot reads
// the host's state bytes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/testing/hex.h"
#include "gns/gns_public.h"
#include "gns/prop_wire.h"
#include "gns/state.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_suite.h"

namespace {

// Type word handed over with the plain values these tests write. The one entry written under a
// volatile key is given 0x4 instead, and it is the one missing from a port's persistent state.
constexpr uint32_t kConfigType = 0x10;

// The client calls name a switch by its id (gns-0), admin requests name the portset (vs0), and the
// snapshot goes by alias (dvs-a), so a value written under one name and read under another has
// passed through the host. Tests that add zvPorts or switches remove them at the end; the port
// list test counts exactly two zvPorts on gns-0, and a leftover would break that count on a host
// still running.
class GnsPublicTest : public hxk::test::HostSuite<GnsPublicTest> {
 public:
  static constexpr char kHostName[] = "gns-public";
  // vs0 carries the one connected zvPort, zv-1, which the tests expect as port number 0x4000001.
  // vs0 names no class and is expected to report "vswitch"; vs1 names "other", so the snapshot
  // test can tell a default from a configured class.
  static std::string HostConfig() {
    return "portsets:\n"
           "  - {name: vs0, gnsId: gns-0, alias: dvs-a, ports: [{name: vm1.eth0, zvPort: zv-1}]}\n"
           "  - {name: vs1, class: other, gnsId: gns-1, alias: dvs-b}\n";
  }

 protected:
  // Reads a key of gns-0 through whichever getter is passed in, so one helper serves both levels
  // and both spellings. The expected status is checked here, and a getter that hands out no value
  // yields an empty string.
  static std::string Get(HXK_ReturnStatus (*get)(const char*, const char*, void**, uint32_t*), const char* key,
                         HXK_ReturnStatus want = HXK_OK) {
    void* v = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(get("gns-0", key, &v, &len), want) << key;
    // The value is copied by length, before it is freed, because it may hold NUL bytes. A text
    // written with its terminator comes back with it: "true" written as 5 bytes equals
    // std::string("true", 5), not "true".
    std::string out(static_cast<const char*>(v), v ? len : 0);
    MARROWHXK_DataFree(v);
    return out;
  }

};

// Writes through the client and reads back twice, once through the client and once through the
// admin socket, so a value that merely stayed inside the client would not pass.
TEST_F(GnsPublicTest, WritesLandInTheHostsStoreAtTheirLevel) {
  hxk::test::AdminClient admin(host_->root() + "/host.sock");
  ASSERT_EQ(MARROWHXK_HostPropSet("gns-0", "com.talvor.vswitch.macLearning.learnStatic", "true", 5, kConfigType),
            HXK_OK);
  // The length of 5 took in the terminating NUL, so the admin reply shows 74 72 75 65 for the
  // letters and a closing 00.
  EXPECT_EQ(admin.Ask("property get vs0 com.talvor.vswitch.macLearning.learnStatic"), "ok 0x7472756500");
  EXPECT_EQ(Get(MARROWHXK_HostPropGet, "com.talvor.vswitch.macLearning.learnStatic"), std::string("true", 5));

  // A global value stays out of the host-level getter, which answers HXK_NOT_FOUND, while the
  // admin request on the portset still finds it. The two getters read one level apiece; the admin
  // read sees past that split.
  ASSERT_EQ(MARROWHXK_GlobalPropSet("gns-0", "com.talvor.vswitch.multicastFilter", "snooping", 9, kConfigType), HXK_OK);
  EXPECT_EQ(Get(MARROWHXK_GlobalPropGet, "com.talvor.vswitch.multicastFilter"), std::string("snooping", 9));
  EXPECT_EQ(Get(MARROWHXK_HostPropGet, "com.talvor.vswitch.multicastFilter", HXK_NOT_FOUND), "");
  EXPECT_EQ(admin.Ask("property get vs0 com.talvor.vswitch.multicastFilter"),
            "ok 0x" + ozn::testing::ToHex(std::string("snooping", 9)));
  ASSERT_EQ(MARROWHXK_GlobalPropClear("gns-0", "com.talvor.vswitch.multicastFilter"), HXK_OK);
  // The second clear proves that the first took the value away and did not merely report success.
  EXPECT_EQ(MARROWHXK_GlobalPropClear("gns-0", "com.talvor.vswitch.multicastFilter"), HXK_NOT_FOUND);

  const uint32_t flags = 3;
  ASSERT_EQ(MARROWHXK_PortDataSet("gns-0", "zv-1", "com.talvor.vswitch.port.security", &flags, 4, kConfigType), HXK_OK);
  // zv-1 is addressed here by its port number. The four bytes are the value 3 as a little-endian
  // word: 03 00 00 00.
  EXPECT_EQ(admin.Ask("property get port:0x4000001 com.talvor.vswitch.port.security"), "ok 0x03000000");
  void* v = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(MARROWHXK_PortDataGet("gns-0", "zv-1", "com.talvor.vswitch.port.security", &v, &len), HXK_OK);
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(std::memcmp(v, &flags, 4), 0);
  MARROWHXK_DataFree(v);
  ASSERT_EQ(MARROWHXK_PortDataClear("gns-0", "zv-1", "com.talvor.vswitch.port.security"), HXK_OK);
  // v still holds the pointer freed two calls earlier, so the null check below shows that a failed
  // get overwrites the out pointer. A caller that frees it after a failure then does not free the
  // old value twice.
  EXPECT_EQ(MARROWHXK_PortDataGet("gns-0", "zv-1", "com.talvor.vswitch.port.security", &v, &len), HXK_NOT_FOUND);
  EXPECT_EQ(v, nullptr);
}

// Walks the refusals by cause: a name the host does not know gives HXK_NOT_FOUND, a malformed
// argument HXK_BAD_PARAM, an oversized message HXK_LIMIT_EXCEEDED and an unreachable host
// HXK_NOT_INITIALIZED.
TEST_F(GnsPublicTest, RefusalsAndAMissingHost) {
  void* v = nullptr;
  uint32_t len = 0;
  // The calls run from top to bottom while the table is being built; the loop afterwards merely
  // compares statuses. One wrong answer therefore does not keep the later rows from being tried,
  // and the text in the first column says which one it was.
  struct Row {
    const char* what;
    HXK_ReturnStatus got, want;
  } rows[] = {
      {"unknown switch", MARROWHXK_HostPropSet("gns-9", "k", "1", 2, kConfigType), HXK_NOT_FOUND},
      {"unknown port", MARROWHXK_PortDataSet("gns-0", "zv-9", "k", "1", 2, kConfigType), HXK_NOT_FOUND},
      {"absent value", MARROWHXK_HostPropGet("gns-0", "no.such.key", &v, &len), HXK_NOT_FOUND},
      {"absent clear", MARROWHXK_HostPropClear("gns-0", "no.such.key"), HXK_NOT_FOUND},
      {"no key", MARROWHXK_GlobalPropSet("gns-0", nullptr, "1", 2, kConfigType), HXK_BAD_PARAM},
      {"no port", MARROWHXK_PortDataClear("gns-0", "", "k"), HXK_BAD_PARAM},
      {"no value", MARROWHXK_HostPropSet("gns-0", "k", nullptr, 2, kConfigType), HXK_BAD_PARAM},
      {"key too long", MARROWHXK_HostPropSet("gns-0", std::string(300, 'k').c_str(), "1", 2, kConfigType),
       HXK_BAD_PARAM},
      {"a port's data that is no block", MARROWHXK_PortAdd("gns-0", "zv-new", "junk", 4), HXK_BAD_PARAM},
      {"a port on no switch", MARROWHXK_PortAdd("gns-9", "zv-new", nullptr, 0), HXK_NOT_FOUND},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  MarrowDataBlock* block = nullptr;
  // The block takes its allocator from the caller. With malloc and free given here, bytes that a
  // serialize call hands out are released with free, while the block itself goes back through
  // MarrowData_Free.
  ASSERT_EQ(MarrowData_Alloc(&block, malloc, free), HXK_OK);
  void* bytes = nullptr;
  uint32_t n = 0;
  // One below the 65 format is already refused, which pins that format as the lower bound.
  EXPECT_EQ(MarrowData_Serialize(block, &bytes, &n, MARROW_VERSION_65 - 1), HXK_NOT_SUPPORTED);
  EXPECT_EQ(MarrowData_Free(block), HXK_OK);
  // The value by itself is as long as a whole message may be, so the key and switch id sent beside
  // it must push the message over the limit.
  const std::string huge(hxk::gns::kPropMessageMax, 'v');
  EXPECT_EQ(MARROWHXK_HostPropSet("gns-0", "k", huge.data(), uint32_t(huge.size()), kConfigType), HXK_LIMIT_EXCEEDED);

  // Points the client at a directory where no host listens. The variable belongs to the whole
  // process, so it has to be put back before another call; the check in between is an EXPECT,
  // which lets the restoring line run even when it fails.
  setenv("HXK_ROOT", host_->file("nowhere").c_str(), 1);
  EXPECT_EQ(MARROWHXK_HostPropSet("gns-0", "k", "1", 2, kConfigType), HXK_NOT_INITIALIZED);
  setenv("HXK_ROOT", host_->root().c_str(), 1);
  // Success here shows that the client looks at HXK_ROOT again after a failure and does not hold
  // on to the root it saw before.
  EXPECT_EQ(MARROWHXK_HostPropSet("gns-0", "k", "1", 2, kConfigType), HXK_OK) << "the host is found again";
}

// A client that sends what is no request gets HXK_BAD_PARAM; one that
// announces a message past the limit is dropped; the host serves on.
TEST_F(GnsPublicTest, TheHostRefusesDamagedRequests) {
  // Opens the property socket directly, since the client library would not send a damaged request.
  // The caller owns the descriptor and closes it.
  auto connectRaw = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte less than the field is copied, so the path stays
    // NUL-terminated whatever its length.
    std::strncpy(addr.sun_path, (host_->root() + "/gns.sock").c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A host that sends nothing makes recv fail after ten seconds instead of hanging the test run.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  int fd = connectRaw();
  // A message is a four-byte little-endian length followed by the body. This one announces a
  // single byte, 0x7f, which the host must refuse as an operation.
  const uint8_t unknownOp[] = {1, 0, 0, 0, 0x7f};
  ASSERT_EQ(send(fd, unknownOp, sizeof unknownOp, 0), ssize_t(sizeof unknownOp));
  uint8_t reply[12] = {};
  // MSG_WAITALL gathers the full 12 bytes even if they arrive in pieces. The first four are the
  // reply's own length, so the decoder is given the 8 bytes behind them.
  ASSERT_EQ(recv(fd, reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
  hxk::gns::PropReply r;
  ASSERT_TRUE(hxk::gns::DecodeReply({reply + 4, 8}, &r, nullptr));
  EXPECT_EQ(r.status, uint32_t(HXK_BAD_PARAM));

  // Announces 0x7fffffff bytes and sends none of them, on the same connection: the bad operation
  // before it cost the client an error reply but not its connection.
  const uint8_t huge[] = {0xff, 0xff, 0xff, 0x7f};
  ASSERT_EQ(send(fd, huge, sizeof huge, 0), ssize_t(sizeof huge));
  // A return of 0 means that the host closed the stream. A timeout would give -1, so a host still
  // waiting for the announced body fails this check.
  EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 0) << "dropped";
  close(fd);
  EXPECT_EQ(MARROWHXK_HostPropSet("gns-0", "k", "1", 2, kConfigType), HXK_OK);
}

// Loads the host's state into the client's snapshot and looks things up there. The lookups take no
// handle: they read whatever the latest MarrowState_ConfigDeserialize left, so a load has to come
// first.
TEST_F(GnsPublicTest, TheSnapshotReadsTheHostsState) {
  ASSERT_EQ(MARROWHXK_HostPropSet("gns-0", "com.talvor.common.host.portset", "vs0", 4, kConfigType), HXK_OK);
  void* bytes = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(MARROWHXK_StateGet(&bytes, &len), HXK_OK);
  ASSERT_EQ(MarrowState_ConfigDeserialize(bytes, len), HXK_OK);

  MarrowSwitch* sw = MarrowState_SwitchFindByAlias("dvs-a");
  ASSERT_NE(sw, nullptr);
  EXPECT_STREQ(MARROW_ClassName(sw), "vswitch");
  // The id is a fixed field of 64 bytes filled up with NULs: 5 characters of "gns-0" and 59 zeros.
  // Comparing the whole field catches stray bytes behind the name.
  EXPECT_EQ(std::string(MARROW_SwitchId(sw), 64), "gns-0" + std::string(59, '\0'));
  EXPECT_STREQ(MARROW_ClassName(MarrowState_SwitchFindByAlias("dvs-b")), "other");
  EXPECT_EQ(MarrowState_SwitchFindByAlias("vs0"), nullptr) << "a switch goes by its alias";
  MarrowData* d = nullptr;
  // The lookups answer 0 when the key is found. The value was written at host level, so the global
  // lookup below has to miss it.
  ASSERT_EQ(MarrowState_HostPropLookup("gns-0", "com.talvor.common.host.portset", &d), 0);
  EXPECT_STREQ(static_cast<const char*>(MarrowData_Data(d, nullptr)), "vs0");
  EXPECT_NE(MarrowState_GlobalPropLookup("gns-0", "com.talvor.common.host.portset", &d), 0);
  // A zvPort id counts within its switch: zv-1 is found under gns-0 and not under gns-1.
  EXPECT_NE(MarrowState_PortFind("gns-0", "zv-1"), nullptr);
  EXPECT_EQ(MarrowState_PortFind("gns-1", "zv-1"), nullptr);

  std::vector<std::string> seen;
  // The callback has no capture, so the vector travels through ctx. The host has more than one
  // switch; returning 1 at the first leaves just gns-0 in the list.
  MarrowState_SwitchForEach(
      [](MarrowSwitch* s, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(MARROW_SwitchId(s));
        return 1;
      },
      &seen);
  EXPECT_EQ(seen, std::vector<std::string>{"gns-0"}) << "a true answer ends the walk";

  // Damaged bytes leave an empty snapshot.
  static_cast<uint8_t*>(bytes)[7] = 0;
  // Byte 7 falls in the header, so the load is refused before the switches count. The earlier good
  // snapshot goes too: dvs-a was found above and is not found now.
  EXPECT_EQ(MarrowState_ConfigDeserialize(bytes, len), HXK_BAD_PARAM);
  EXPECT_EQ(MarrowState_SwitchFindByAlias("dvs-a"), nullptr);
  free(bytes);
}

// Callers spelling the calls MarrowHXK_ reach the same store: what one
// spelling writes the other reads, clears and removes.
TEST_F(GnsPublicTest, BothSpellingsReachTheSameStore) {
  // One key serves both levels and a port, so a call that reached the wrong place would show up as
  // a missing or left-over value.
  const char kKey[] = "com.talvor.vswitch.mtu";
  const uint32_t mtu = 9000;
  ASSERT_EQ(MarrowHXK_HostPropSet("gns-0", kKey, &mtu, 4, kConfigType), HXK_OK);
  // 9000 is 0x2328, stored low byte first as 28 23 00 00. The explicit length of 4 keeps the two
  // zero bytes in the expected string.
  EXPECT_EQ(Get(MARROWHXK_HostPropGet, kKey), std::string("\x28\x23\0\0", 4));
  EXPECT_EQ(MarrowHXK_HostPropClear("gns-0", kKey), HXK_OK);
  ASSERT_EQ(MARROWHXK_GlobalPropSet("gns-0", kKey, &mtu, 4, kConfigType), HXK_OK);
  EXPECT_EQ(Get(MarrowHXK_GlobalPropGet, kKey), std::string("\x28\x23\0\0", 4));
  EXPECT_EQ(MarrowHXK_GlobalPropClear("gns-0", kKey), HXK_OK);
  EXPECT_EQ(MARROWHXK_GlobalPropClear("gns-0", kKey), HXK_NOT_FOUND);

  MarrowDataBlock* block = nullptr;
  void* bytes = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(MarrowData_Alloc(&block, malloc, free), HXK_OK);
  ASSERT_EQ(MarrowData_Update(block, "com.talvor.common.port.alias", "zv-both", 8, kConfigType), HXK_OK);
  // The serialized bytes are an allocation of their own: the block is freed next while they are
  // still needed for two PortAdd calls.
  ASSERT_EQ(MarrowData_Serialize(block, &bytes, &n, MARROW_VERSION_65), HXK_OK);
  MarrowData_Free(block);
  ASSERT_EQ(MarrowHXK_PortAdd("gns-0", "zv-both", bytes, n), HXK_OK);
  EXPECT_EQ(MARROWHXK_PortAdd("gns-0", "zv-both", bytes, n), HXK_EXISTS);
  free(bytes);
  // zv-both has been added but not connected, so this also shows that port data can be written,
  // read and cleared without a connection.
  ASSERT_EQ(MarrowHXK_PortDataSet("gns-0", "zv-both", kKey, &mtu, 4, kConfigType), HXK_OK);
  void* v = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(MarrowHXK_PortDataGet("gns-0", "zv-both", "com.talvor.common.port.alias", &v, &len), HXK_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(v), len), std::string("zv-both", 8));
  MarrowHXK_DataFree(v);
  EXPECT_EQ(MarrowHXK_PortDataClear("gns-0", "zv-both", kKey), HXK_OK);
  EXPECT_EQ(MARROWHXK_PortDataClear("gns-0", "zv-both", kKey), HXK_NOT_FOUND);
  EXPECT_EQ(MarrowHXK_PortRemove("gns-0", "zv-both"), HXK_OK);
  EXPECT_EQ(MARROWHXK_PortRemove("gns-0", "zv-both"), HXK_NOT_FOUND);

  ASSERT_EQ(MarrowHXK_StateGet(&bytes, &n), HXK_OK);
  EXPECT_GT(n, 0u);
  free(bytes);
}

// A switch added by id keeps what is written to it until it takes its
// portset; it gives the portset up with its properties and is forgotten
// with its zvPorts only once it has.
TEST_F(GnsPublicTest, ASwitchJoinsAndLeavesItsPortset) {
  // Stages are taken in order: add the switch by id, write its properties, create the portset,
  // associate, add a port, dissociate, remove. The tables in between try the steps that are out of
  // turn.
  hxk::test::AdminClient admin(host_->root() + "/host.sock");
  const char kPortset[] = "com.talvor.common.host.portset";
  ASSERT_EQ(MARROWHXK_SwitchAdd("gns-2", "vswitch", 8, 110), HXK_OK);
  ASSERT_EQ(MARROWHXK_GlobalPropSet("gns-2", "com.talvor.common.alias", "dvs-c", 6, kConfigType), HXK_OK);
  // This property names the portset that the switch is to take. vs2 does not exist yet, which is
  // why associating in the table below answers HXK_NOT_FOUND although the value is set.
  ASSERT_EQ(MARROWHXK_HostPropSet("gns-2", kPortset, "vs2", 4, kConfigType), HXK_OK);
  void* v = nullptr;
  uint32_t len = 0;
  // Again the calls run while the table is built. gns-0 cannot leave its portset while zv-1 is
  // connected there, and gns-2 cannot take a port until it has joined one.
  struct Row {
    const char* what;
    HXK_ReturnStatus got, want;
  } before[] = {
      {"an id the host has", MARROWHXK_SwitchAdd("gns-0", "vswitch", 8, 110), HXK_EXISTS},
      {"an id added", MARROWHXK_SwitchAdd("gns-2", "vswitch", 8, 110), HXK_EXISTS},
      {"no class", MARROWHXK_SwitchAdd("gns-3", "", 8, 110), HXK_BAD_PARAM},
      {"no portset yet", MARROWHXK_SwitchAssociate("gns-2"), HXK_NOT_FOUND},
      {"unknown switch", MARROWHXK_SwitchAssociate("gns-9"), HXK_NOT_FOUND},
      {"not associated", MARROWHXK_SwitchDissociate("gns-2"), HXK_NOT_FOUND},
      {"connected zvPorts", MARROWHXK_SwitchDissociate("gns-0"), HXK_BUSY},
      {"no ports before it joins", MARROWHXK_PortAdd("gns-2", "zv-9", nullptr, 0), HXK_NOT_FOUND},
  };
  for (const Row& r : before) EXPECT_EQ(r.got, r.want) << r.what;
  ASSERT_EQ(admin.Ask("node set /net/create vs2 8 vswitch"), "ok");
  ASSERT_EQ(MARROWHXK_SwitchAssociate("gns-2"), HXK_OK);
  // The value written before the portset existed is now readable on it: 76 73 32 00 is "vs2" with
  // its NUL.
  EXPECT_EQ(admin.Ask("property get vs2 com.talvor.common.host.portset"), "ok 0x76733200");

  ASSERT_EQ(MARROWHXK_StateGet(&v, &len), HXK_OK);
  ASSERT_EQ(MarrowState_ConfigDeserialize(v, len), HXK_OK);
  // The bytes can go as soon as they are loaded; the lookups that follow read the snapshot and not
  // this buffer.
  free(v);
  MarrowSwitch* sw = MarrowState_SwitchFindByAlias("dvs-c");
  ASSERT_NE(sw, nullptr);
  EXPECT_STREQ(MARROW_SwitchId(sw), "gns-2");
  EXPECT_STREQ(MARROW_ClassName(sw), "vswitch");
  EXPECT_EQ(MARROW_Version(sw), 110u);

  MarrowDataBlock* block = nullptr;
  ASSERT_EQ(MarrowData_Alloc(&block, malloc, free), HXK_OK);
  ASSERT_EQ(MarrowData_Update(block, "com.talvor.common.port.alias", "zv-9", 5, kConfigType), HXK_OK);
  ASSERT_EQ(MarrowData_Serialize(block, &v, &len, MARROW_VERSION_65), HXK_OK);
  MarrowData_Free(block);
  ASSERT_EQ(MARROWHXK_PortAdd("gns-2", "zv-9", v, len), HXK_OK);
  free(v);
  // gns-3 asks for the same portset, vs2, so associating it has to fail for as long as gns-2 holds
  // it. These two statuses are not checked here; if either call failed, the rows on gns-3 would
  // not come out as expected.
  MARROWHXK_SwitchAdd("gns-3", "vswitch", 8, 110);
  MARROWHXK_HostPropSet("gns-3", kPortset, "vs2", 4, kConfigType);
  // The order of the rows matters: the refusals need gns-2 still associated, and the last row ends
  // that. zv-9 was added but not connected, so unlike zv-1 on gns-0 it does not hold the switch
  // back.
  Row joined[] = {
      {"associated again", MARROWHXK_SwitchAssociate("gns-2"), HXK_EXISTS},
      {"a portset taken", MARROWHXK_SwitchAssociate("gns-3"), HXK_BUSY},
      {"removed while associated", MARROWHXK_SwitchRemove("gns-2"), HXK_BUSY},
      {"dissociated", MARROWHXK_SwitchDissociate("gns-2"), HXK_OK},
  };
  for (const Row& r : joined) EXPECT_EQ(r.got, r.want) << r.what;
  // Finding the text at position 0 is a test of how the reply starts, since the message goes on
  // after the status name.
  EXPECT_EQ(admin.Ask("property get vs2 com.talvor.common.host.portset").rfind("error HXK_NOT_FOUND", 0), 0u)
      << "taken along";
  ASSERT_EQ(MARROWHXK_HostPropGet("gns-2", kPortset, &v, &len), HXK_OK) << "the switch keeps it";
  EXPECT_EQ(std::string(static_cast<const char*>(v), len), std::string("vs2", 4));
  MARROWHXK_DataFree(v);
  // gns-3 takes vs2, gives it up and is removed, which leaves the portset free for gns-2 to take a
  // second time below.
  EXPECT_EQ(MARROWHXK_SwitchAssociate("gns-3"), HXK_OK) << "the portset is free again";
  EXPECT_EQ(MARROWHXK_SwitchDissociate("gns-3"), HXK_OK);
  EXPECT_EQ(MARROWHXK_SwitchRemove("gns-3"), HXK_OK);

  ASSERT_EQ(MarrowHXK_SwitchRemove("gns-2"), HXK_OK);
  EXPECT_EQ(MARROWHXK_SwitchRemove("gns-2"), HXK_NOT_FOUND);
  EXPECT_EQ(MARROWHXK_HostPropGet("gns-2", kPortset, &v, &len), HXK_NOT_FOUND);
  // The same id is added afresh and joined to the same portset. If removal had left the old
  // zvPorts behind, zv-9 would now answer with its alias.
  ASSERT_EQ(MarrowHXK_SwitchAdd("gns-2", "vswitch", 8, 110), HXK_OK);
  ASSERT_EQ(MarrowHXK_HostPropSet("gns-2", kPortset, "vs2", 4, kConfigType), HXK_OK);
  ASSERT_EQ(MarrowHXK_SwitchAssociate("gns-2"), HXK_OK);
  EXPECT_EQ(MARROWHXK_PortDataGet("gns-2", "zv-9", "com.talvor.common.port.alias", &v, &len), HXK_NOT_FOUND)
      << "its zvPorts went with it";
  EXPECT_EQ(MarrowHXK_SwitchDissociate("gns-2"), HXK_OK);
  EXPECT_EQ(MARROWHXK_SwitchRemove("gns-2"), HXK_OK);
  // The portset made for this test is destroyed last, after the switch that held it has let go.
  EXPECT_EQ(admin.Ask("node set /net/portsets/vs2/destroy destroy"), "ok");
}

// A switch's zvPorts found, listed and their state read whole or as the part
// that outlives the port; that part, filled to a file's block size, makes
// the port again.
TEST_F(GnsPublicTest, AZVPortsStateIsReadAndMakesThePortAgain) {
  MarrowDataBlock* block = nullptr;
  void* bytes = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(MarrowData_Alloc(&block, malloc, free), HXK_OK);
  MarrowData_Update(block, "com.talvor.common.port.alias", "zv-saved", 9, kConfigType);
  // This entry is there to be left out: the whole state must show it and the persistent state must
  // not.
  MarrowData_Update(block, "com.talvor.common.port.volatile.status", "up", 3, 0x4);
  ASSERT_EQ(MarrowData_Serialize(block, &bytes, &n, MARROW_VERSION_100), HXK_OK);
  ASSERT_EQ(MarrowHXK_PortAdd("gns-0", "zv-saved", bytes, n), HXK_OK);
  free(bytes);
  // Written to the connected port so that its state has something to show later; the last line of
  // the test clears it again.
  const uint32_t flags = 3;
  ASSERT_EQ(MARROWHXK_PortDataSet("gns-0", "zv-1", "com.talvor.vswitch.port.security", &flags, 4, kConfigType), HXK_OK);

  struct Row {
    const char* what;
    HXK_ReturnStatus got, want;
  } rows[] = {
      {"connected", MarrowHXK_PortFind("gns-0", "zv-1"), HXK_OK},
      {"added", MarrowHXK_PortFind("gns-0", "zv-saved"), HXK_OK},
      {"no such port", MarrowHXK_PortFind("gns-0", "zv-none"), HXK_NOT_FOUND},
      {"no such switch", MarrowHXK_PortFind("gns-9", "zv-1"), HXK_NOT_FOUND},
      {"no port named", MarrowHXK_PortFind("gns-0", ""), HXK_BAD_PARAM},
      {"no state", MarrowHXK_PortStateGet("gns-0", "zv-none", &bytes, &n), HXK_NOT_FOUND},
      {"a block version unknown", MarrowHXK_PersistentPortStateGet("gns-0", "zv-1", 7, &bytes, &n), HXK_NOT_SUPPORTED},
      {"a list kind unknown", MarrowHXK_SwitchPortList("gns-0", &bytes, 2), HXK_NOT_SUPPORTED},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;

  // The list is a four-byte count, then entries from offset 8. An entry is 52 bytes: a 48-byte id
  // filled with NULs and a four-byte port number. The second entry therefore starts at 60 and its
  // number at 108.
  ASSERT_EQ(MarrowHXK_SwitchPortList("gns-0", &bytes, MARROW_PORT_LIST_ZVPORTS), HXK_OK);
  auto* list = static_cast<const uint8_t*>(bytes);
  uint32_t count = 0, number = 0;
  // The numbers are copied out with memcpy because the buffer is read through a byte pointer.
  std::memcpy(&count, list, 4);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list + 8), 48), "zv-1" + std::string(44, '\0'));
  std::memcpy(&number, list + 8 + 48, 4);
  EXPECT_EQ(number, 0x4000001u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list + 8 + 52), "zv-saved");
  std::memcpy(&number, list + 8 + 52 + 48, 4);
  EXPECT_EQ(number, 0u) << "not connected";
  free(bytes);

  // Fetches a port's state whole or as the lasting part, copies it into a vector and frees the
  // client's buffer, so the checks below need no clean-up of their own.
  auto state = [](const char* port, bool lasting) {
    void* b = nullptr;
    uint32_t len = 0;
    HXK_ReturnStatus st = lasting ? MarrowHXK_PersistentPortStateGet("gns-0", port, MARROW_VERSION_100, &b, &len)
                                  : MarrowHXK_PortStateGet("gns-0", port, &b, &len);
    EXPECT_EQ(st, HXK_OK) << port;
    std::vector<uint8_t> out(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + len);
    free(b);
    return out;
  };
  std::vector<hxk::gns::Prop> props;
  ASSERT_TRUE(hxk::gns::DeserializeProps(state("zv-saved", false), &props));
  EXPECT_EQ(props.size(), 2u);
  std::vector<uint8_t> saved = state("zv-saved", true);
  ASSERT_TRUE(hxk::gns::DeserializeProps(saved, &props));
  ASSERT_EQ(props.size(), 1u) << "no volatile value outlives the port";
  EXPECT_EQ(props[0].key, "com.talvor.common.port.alias");
  ASSERT_TRUE(hxk::gns::DeserializeProps(state("zv-1", false), &props));
  EXPECT_TRUE(std::any_of(props.begin(), props.end(), [](auto& p) { return p.key == "com.talvor.vswitch.port.security"; }))
      << "what was written to the connected port";

  // Kept in a file filled to 512 bytes, handed back whole.
  const size_t unfilled = saved.size();
  saved.resize(512, 0);
  // The block still held both entries from the start. Serializing it to exactly the unfilled size
  // shows that loading replaced them, and that the padding was taken for no entry.
  ASSERT_EQ(MarrowData_Deserialize(block, saved.data(), uint32_t(saved.size())), HXK_OK);
  ASSERT_EQ(MarrowData_Serialize(block, &bytes, &n, MARROW_VERSION_65), HXK_OK);
  EXPECT_EQ(n, unfilled);
  free(bytes);
  MarrowData_Free(block);
  // The port has to be gone first, or the next adds could be refused because it exists and not
  // because of their bytes.
  ASSERT_EQ(MarrowHXK_PortRemove("gns-0", "zv-saved"), HXK_OK);
  // A single non-zero byte at the very end of the fill is enough for a refusal, so the padding is
  // checked to its last byte.
  saved[511] = 1;
  EXPECT_EQ(MarrowHXK_PortAdd("gns-0", "zv-saved", saved.data(), uint32_t(saved.size())), HXK_BAD_PARAM)
      << "the fill is zeros";
  saved[511] = 0;
  ASSERT_EQ(MarrowHXK_PortAdd("gns-0", "zv-saved", saved.data(), uint32_t(saved.size())), HXK_OK);
  EXPECT_EQ(state("zv-saved", true), std::vector<uint8_t>(saved.begin(), saved.begin() + unfilled));
  EXPECT_EQ(MarrowHXK_PortRemove("gns-0", "zv-saved"), HXK_OK);
  EXPECT_EQ(MARROWHXK_PortDataClear("gns-0", "zv-1", "com.talvor.vswitch.port.security"), HXK_OK);
}

}  // namespace
