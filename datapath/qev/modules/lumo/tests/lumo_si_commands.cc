// Requests of the service-insertion commands through the device, and what
// the count and list commands then show of them.
#include "lumo_si_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumo_si.h"

namespace lumo::testing {
namespace {

uint32_t Ioctl(int fd, uint32_t cmd, void* data, uint32_t length, LumoIoctlRecord* back = nullptr) {
  LumoIoctlRecord rec{cmd, 0, length, reinterpret_cast<uintptr_t>(data)};
  int r = hxku_ioctl(fd, cmd, &rec);
  if (back) *back = rec;
  return r == 0 ? 0 : hxku_last_status();
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  memset(field, 0, N);
  memcpy(field, text.data(), std::min(text.size(), N));
}

struct Instance {
  std::string id;
  uint32_t deployment;
  uint32_t protocol;
  std::string addr;
  uint32_t encap = kLumoGreEncapEthernet;
};

SIInstanceRequest InstanceRequest(const Instance& i) {
  SIInstanceRequest r{};
  Put(r.id, i.id);
  Put(r.name, "svc " + i.id);
  r.slot = 3;
  r.deployment = i.deployment;
  r.protocol = i.protocol;
  Put(r.addrText, i.addr);
  if (i.protocol == kSiProtoGre) {
    r.opt.gre.key = 0x1234;
    r.opt.gre.flags = 0x2000;
    r.opt.gre.encap = i.encap;
    Put(r.opt.gre.gwMac, "0:50:56:aa:bb:cc");
    r.opt.gre.flip = 1;
  } else if (i.protocol == kSiProtoMacRed) {
    r.opt.macred.flip = 1;
    Put(r.opt.macred.dstGwMac, "0:50:56:dd:ee:ff");
  }
  return r;
}

uint32_t Add(int fd, const Instance& i, uint32_t cmd = 1) {
  SIInstanceRequest r = InstanceRequest(i);
  return Ioctl(fd, cmd, &r, sizeof r);
}

uint32_t Destroy(int fd, const std::string& id, uint32_t force = 0) {
  SIInstanceRequest r{};
  Put(r.id, id);
  r.force = force;
  return Ioctl(fd, 3, &r, sizeof r);
}

uint32_t Count(int fd, uint32_t cmd) {
  uint8_t req[116] = {};
  EXPECT_EQ(Ioctl(fd, cmd, req, cmd == 4 ? 48 : 116), 0u);
  uint32_t n;
  memcpy(&n, req + (cmd == 4 ? 32 : 100), 4);
  return n;
}

// Command 5 with room for `room` entries: the entries written, and the
// request as it came back.
std::vector<SIInstanceRequest> ListInstances(int fd, uint32_t room, SIListRequest* back) {
  std::vector<SIInstanceRequest> entries(room ? room : 1);
  SIListRequest req{};
  req.count = room;
  req.addr = reinterpret_cast<uintptr_t>(entries.data());
  EXPECT_EQ(Ioctl(fd, 5, &req, sizeof req), 0u);
  *back = req;
  entries.resize(req.bytes / sizeof(SIInstanceRequest));
  return entries;
}

// One instance by id (command 5 with count 0); false when the request came
// back without it.
bool OneInstance(int fd, const std::string& id, SIInstanceRequest* out) {
  SIListRequest req{};
  Put(req.id, id);
  memset(out, 0x5a, sizeof *out);
  req.addr = reinterpret_cast<uintptr_t>(out);
  EXPECT_EQ(Ioctl(fd, 5, &req, sizeof req), 0u);
  return req.count == 1 && req.bytes == sizeof *out;
}

void LengthsAreChecked(int fd) {
  uint8_t buf[400] = {};
  struct Case {
    uint32_t cmd;
    uint32_t length;
  };
  const Case cases[] = {{1, 292}, {1, 294}, {2, 0}, {3, 292}, {4, 47}, {5, 49}, {8, 291}, {9, 293}, {10, 291},
                        {11, 115}, {12, 117}, {16, 29}, {17, 31}, {18, 0}, {23, 99}, {24, 101}};
  for (const Case& c : cases) {
    EXPECT_EQ(Ioctl(fd, c.cmd, buf, c.length), uint32_t(HXK_FAILURE)) << c.cmd << " with " << c.length;
  }
  EXPECT_EQ(Ioctl(fd, 1, reinterpret_cast<void*>(uintptr_t(16)), sizeof(SIInstanceRequest)),
            uint32_t(HXK_INVALID_MEMMAP))
      << "a record the caller does not have";
  EXPECT_EQ(Count(fd, 4), 0u) << "nothing made by a refused request";
}

// Deployment and protocol pairs, and addresses by protocol.
void InstancesAreCreated(int fd) {
  struct Case {
    Instance i;
    uint32_t want;
  };
  const Case cases[] = {
      {{"svc-l2-gre", 3, 4, "10.0.0.1"}, HXK_FAILURE},
      {{"svc-gre", 4, 4, "10.0.0.1"}, 0},
      {{"svc-none", 4, 11, ""}, 0},
      {{"svc-kerlan", 7, 2, ""}, 0},
      {{"svc-gricom", 1, 1, ""}, 0},
      {{"svc-gricom-gre", 1, 4, "10.0.0.1"}, HXK_FAILURE},
      {{"svc-l3-kerlan", 4, 2, ""}, HXK_FAILURE},
      {{"svc-bad-v4", 4, 4, "10.0.0.300"}, HXK_FAILURE},
      {{"svc-v6", 4, 5, "fe80::1"}, 0},
      {{"svc-bad-v6", 4, 7, "fe80:::1"}, HXK_FAILURE},
      {{"svc-mac", 3, 3, "0:50:56:11:22:33"}, 0},
      {{"svc-bad-mac", 3, 3, "0:50:56:11:22"}, HXK_FAILURE},
      {{"svc-bad-encap", 4, 4, "10.0.0.2", 0x0801}, HXK_FAILURE},
  };
  for (const Case& c : cases) EXPECT_EQ(Add(fd, c.i), c.want) << c.i.id;
  EXPECT_EQ(Count(fd, 4), 6u) << "a refused create leaves no instance";
  EXPECT_EQ(Add(fd, {"svc-gre", 4, 11, ""}), uint32_t(HXK_EXISTS));

  SIInstanceRequest e;
  ASSERT_TRUE(OneInstance(fd, "svc-gre", &e));
  EXPECT_STREQ(e.name, "svc svc-gre");
  EXPECT_EQ(e.slot, 3u);
  EXPECT_EQ(e.protocol, 4u) << "the second create changed nothing";
  EXPECT_STREQ(e.addrText, "10.0.0.1");
  EXPECT_EQ(e.opt.gre.key, 0x1234u);
  EXPECT_EQ(e.opt.gre.encap, uint32_t(kLumoGreEncapEthernet));
  EXPECT_STREQ(e.opt.gre.gwMac, "00:50:56:aa:bb:cc");
  EXPECT_EQ(e.refCount, 0u);
  ASSERT_TRUE(OneInstance(fd, "svc-mac", &e));
  EXPECT_STREQ(e.opt.macred.dstGwMac, "00:50:56:dd:ee:ff");
  EXPECT_FALSE(OneInstance(fd, "svc-nowhere", &e));

  SIListRequest back;
  std::vector<SIInstanceRequest> all = ListInstances(fd, 10, &back);
  EXPECT_EQ(back.count, 10u) << "the room is not rewritten";
  EXPECT_EQ(back.bytes, 6u * 293);
  std::vector<std::string> ids;
  for (const SIInstanceRequest& r : all) ids.emplace_back(r.id);
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(ListInstances(fd, 2, &back).size(), 2u) << "no more than the room";
  SIListRequest nowhere{};
  nowhere.count = 3;
  nowhere.addr = 16;
  EXPECT_EQ(Ioctl(fd, 5, &nowhere, sizeof nowhere), 0u) << "entries the caller cannot take are only logged";
  EXPECT_EQ(nowhere.bytes, 3u * 293);
}

// The instance's agent bears its id; agents of their own come and go.
void AgentsAreControlled(int fd) {
  char name[100] = "svc-gre";
  EXPECT_EQ(Ioctl(fd, 23, name, sizeof name), uint32_t(HXK_EXISTS)) << "the instance's agent";
  Put(name, "agent-x");
  EXPECT_EQ(Ioctl(fd, 23, name, sizeof name), 0u);
  EXPECT_EQ(Ioctl(fd, 23, name, sizeof name), uint32_t(HXK_EXISTS));
  EXPECT_EQ(Ioctl(fd, 24, name, sizeof name), 0u);
  EXPECT_EQ(Ioctl(fd, 24, name, sizeof name), uint32_t(HXK_FAILURE)) << "gone";
}

SPProfileRequest ProfileRequest(const std::string& filter, const std::string& profile, const std::string& instance,
                                const std::string& vendor = "", const std::string& provided = "") {
  SPProfileRequest r{};
  Put(r.filterName, filter);
  Put(r.profileId, profile);
  Put(r.instanceId, instance);
  Put(r.vendorTemplate, vendor);
  Put(r.vendorProvided, provided);
  return r;
}

std::vector<SPProfileRequest> ListProfiles(int fd, uint32_t room, SPListRequest* back) {
  std::vector<SPProfileRequest> entries(room);
  SPListRequest req{};
  req.count = room;
  req.addr = reinterpret_cast<uintptr_t>(entries.data());
  EXPECT_EQ(Ioctl(fd, 12, &req, sizeof req), 0u);
  *back = req;
  entries.resize(req.bytes / sizeof(SPProfileRequest));
  return entries;
}

void ProfilesAreKept(int fd) {
  const uint32_t before = Count(fd, 11);
  SPProfileRequest a = ProfileRequest("vm7.eth0", "prof-a", "svc-gre", "tmpl-1", "prov-1");
  EXPECT_EQ(Ioctl(fd, 8, &a, sizeof a), 0u);
  SPProfileRequest b = ProfileRequest("vm8.eth0", "prof-b", "svc-mac");
  EXPECT_EQ(Ioctl(fd, 9, &b, sizeof b), 0u);
  EXPECT_EQ(Count(fd, 11), before + 2);

  // An unknown instance fails after the profile id has been replaced.
  SPProfileRequest stray = ProfileRequest("vm8.eth0", "prof-c", "svc-nowhere");
  EXPECT_EQ(Ioctl(fd, 8, &stray, sizeof stray), uint32_t(HXK_NOT_FOUND));
  // Only a vendor template: the other half goes empty.
  SPProfileRequest half = ProfileRequest("vm7.eth0", "prof-a", "svc-gre", "tmpl-2");
  EXPECT_EQ(Ioctl(fd, 8, &half, sizeof half), 0u);

  SPListRequest back;
  std::vector<SPProfileRequest> all = ListProfiles(fd, before + 5, &back);
  EXPECT_EQ(back.count, before + 5) << "the room is not rewritten";
  ASSERT_EQ(all.size(), before + 2);
  int seen = 0;
  for (const SPProfileRequest& p : all) {
    if (std::string(p.filterName) == "vm7.eth0") {
      ++seen;
      EXPECT_STREQ(p.profileId, "prof-a");
      EXPECT_STREQ(p.instanceId, "svc-gre");
      EXPECT_STREQ(p.vendorTemplate, "tmpl-2");
      EXPECT_STREQ(p.vendorProvided, "");
    } else if (std::string(p.filterName) == "vm8.eth0") {
      ++seen;
      EXPECT_STREQ(p.profileId, "prof-c");
      EXPECT_STREQ(p.instanceId, "svc-mac");
    }
  }
  EXPECT_EQ(seen, 2);

  // One profile by filter name: its ids, no templates.
  SPProfileRequest one;
  memset(&one, 0x5a, sizeof one);
  SPListRequest req{};
  Put(req.filterName, "vm7.eth0");
  req.addr = reinterpret_cast<uintptr_t>(&one);
  EXPECT_EQ(Ioctl(fd, 12, &req, sizeof req), 0u);
  EXPECT_EQ(req.count, 1u);
  EXPECT_STREQ(one.profileId, "prof-a");
  EXPECT_STREQ(one.vendorTemplate, "");
  Put(req.filterName, "vm9.eth0");
  req.count = 0;
  EXPECT_EQ(Ioctl(fd, 12, &req, sizeof req), 0u);
  EXPECT_EQ(req.count, 0u) << "no profile of that filter";

  for (SPProfileRequest* p : {&a, &b}) EXPECT_EQ(Ioctl(fd, 10, p, sizeof *p), 0u);
  EXPECT_EQ(Ioctl(fd, 10, &a, sizeof a), uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Count(fd, 11), before);
}

// A replace keeps the id and takes the new transport; a replace whose
// address does not parse leaves no instance.
void InstancesAreReplaced(int fd) {
  EXPECT_EQ(Add(fd, {"svc-gre", 4, 4, "10.0.0.9"}, 2), 0u);
  SIInstanceRequest e;
  ASSERT_TRUE(OneInstance(fd, "svc-gre", &e));
  EXPECT_STREQ(e.addrText, "10.0.0.9");
  EXPECT_EQ(Add(fd, {"svc-new", 4, 11, ""}, 2), 0u) << "a replace of nothing creates";
  EXPECT_EQ(Add(fd, {"svc-gre", 4, 4, "10.0.0"}, 2), 0u) << "a short dotted address is one";
  EXPECT_EQ(Add(fd, {"svc-gre", 4, 4, "ten.0.0.1"}, 2), uint32_t(HXK_FAILURE));
  EXPECT_FALSE(OneInstance(fd, "svc-gre", &e));
}

void InstancesAreDestroyed(int fd) {
  SIListRequest back;
  for (const SIInstanceRequest& r : ListInstances(fd, 20, &back)) EXPECT_EQ(Destroy(fd, r.id), 0u) << r.id;
  EXPECT_EQ(Destroy(fd, "svc-new"), uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Count(fd, 4), 0u);
}

void TunnelsAreAdded(int fd) {
  LumoGreRequest r{};
  r.tunnel = 0x0a000001;
  r.encap = kLumoGreEncapErspan;
  for (uint32_t source = 1; source <= kLumoGreTunnelSlots + 1; ++source) {
    r.source = source;
    EXPECT_EQ(Ioctl(fd, 16, &r, sizeof r), 0u) << "a full table is only logged";
  }
  EXPECT_EQ(Ioctl(fd, 17, &r, sizeof r), 0u);
  EXPECT_EQ(Ioctl(fd, 18, &r, sizeof r), 0u);
}

}  // namespace

void RunServiceInsertionTable(int fd) {
  LengthsAreChecked(fd);
  InstancesAreCreated(fd);
  AgentsAreControlled(fd);
  ProfilesAreKept(fd);
  InstancesAreReplaced(fd);
  InstancesAreDestroyed(fd);
  TunnelsAreAdded(fd);
}

}  // namespace lumo::testing
