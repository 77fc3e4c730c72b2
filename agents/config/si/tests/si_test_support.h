// What the service-insertion tests share: store messages and rows of
// policies, chains and paths (ids are small numbers in the right half),
// and a device that keeps each command as the firewall module would read
// it, entry bytes and all.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/si/si_main.h"
#include "agents/config/si/si_wire.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent::testing {

namespace v = talvor::ozn::velkdb;

inline std::string IdText(uint64_t n) { return UuidHalvesToString(0, n); }

inline void SetId(v::UuidMsg* id, uint64_t n) {
  id->set_left(0);
  id->set_right(n);
}

inline v::SiRedirectionPolicyMsg Policy(uint64_t id, uint64_t chain, v::SiFailurePolicy failure = v::ON_FAILURE_DROP) {
  v::SiRedirectionPolicyMsg m;
  SetId(m.mutable_id(), id);
  m.set_transport_type(v::NSH);
  m.set_failure_policy(failure);
  SetId(m.mutable_service_chain_uuid(), chain);
  SetId(m.mutable_service_plane_id(), 0x5e);
  return m;
}

// A chain goes by two numbers: `id` is the row's key and what a Policy refers to, `chainId` is
// what a Path refers to. Policy(1, 7) and Path(2, 3, 40) meet in Chain(7, 40).
inline v::SiServiceChainMsg Chain(uint64_t id, uint32_t chainId,
                                  v::SiServicePathSelectionPolicy selection = v::LOCAL) {
  v::SiServiceChainMsg m;
  SetId(m.mutable_id(), id);
  m.set_service_chain_id(chainId);
  m.set_path_selection_policy(selection);
  return m;
}

struct HopSpec {
  uint64_t mac;
  std::string vif;
};

// Hops are appended to what `d` already holds, so a second call on the same message adds to the
// earlier hops while the scalar fields are overwritten.
inline void SetDirection(v::SiUnidirectionalServicePathMsg* d, uint32_t spi, const std::vector<HopSpec>& hops,
                         uint32_t cross = 0, bool active = true, bool maintenance = false) {
  d->set_unidir_service_path_id(spi);
  d->set_host_cross_count(cross);
  d->set_is_active(active);
  d->set_in_maintenance_mode(maintenance);
  for (const HopSpec& h : hops) {
    auto* hop = d->add_hop();
    hop->mutable_end_point()->mutable_mac()->set_mac(h.mac);
    hop->mutable_end_point()->set_vif(h.vif);
    hop->set_can_decrement_si(true);
    hop->set_nsh_liveness_support(true);
    hop->set_action(v::REDIRECT);
  }
}

// A path of `hops` hops each way: forward SPI 100 + path, reverse 200 + path,
// hop MACs 0x0a0000000000 + path * 16 + index (reverse: + 8).
inline v::SiServicePathMsg Path(uint64_t id, uint32_t pathId, uint32_t chainId, int hops = 1, uint32_t cross = 0) {
  v::SiServicePathMsg m;
  SetId(m.mutable_id(), id);
  m.set_service_path_id(pathId);
  m.set_service_chain_id(chainId);
  std::vector<HopSpec> fwd, rev;
  // Path 3 gives forward MACs from 0x0a0000000030 and reverse MACs from 0x0a0000000038. The two
  // ranges stay apart up to 8 hops each way; a ninth forward hop would repeat the first reverse
  // MAC.
  for (int i = 0; i < hops; ++i) {
    fwd.push_back({0x0a0000000000ull + pathId * 16 + static_cast<uint64_t>(i), ""});
    rev.push_back({0x0a0000000000ull + pathId * 16 + 8 + static_cast<uint64_t>(i), ""});
  }
  SetDirection(m.mutable_forward_path(), 100 + pathId, fwd, cross);
  SetDirection(m.mutable_reverse_path(), 200 + pathId, rev, cross);
  return m;
}

// The row's key is the serialized id message and its value the whole serialized message, under
// property 0. A delete row carries the value too, since only `op` differs.
template <class Msg>
VelkDBUpdateMsg Row(uint32_t type, const Msg& msg, uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, msg.id().SerializeAsString(), op, 0, msg.SerializeAsString());
}
inline VelkDBUpdateMsg PolicyRow(const v::SiRedirectionPolicyMsg& m, uint32_t op = OPERATION_UPDATE) {
  return Row(SI_REDIRECTION_POLICY, m, op);
}
inline VelkDBUpdateMsg ChainRow(const v::SiServiceChainMsg& m, uint32_t op = OPERATION_UPDATE) {
  return Row(SI_SERVICE_CHAIN, m, op);
}
inline VelkDBUpdateMsg PathRow(const v::SiServicePathMsg& m, uint32_t op = OPERATION_UPDATE) {
  return Row(SI_SERVICE_PATH, m, op);
}

// One command as the device got it: its code and its one entry's bytes.
struct SentCommand {
  uint32_t code;
  std::string entry;

  template <class T>
  T As() const {
    // A wrong size is reported but does not stop the test: the smaller of the two sizes is copied
    // and the rest of `out` stays zero. Copying also avoids reading a T in place from bytes that
    // may not be aligned for it.
    T out{};
    EXPECT_EQ(entry.size(), sizeof(T)) << "command " << code;
    std::memcpy(&out, entry.data(), std::min(entry.size(), sizeof(T)));
    return out;
  }
};

inline uint32_t EntrySize(uint32_t code) {
  switch (code) {
    case SI_CMD_ADD_CHAIN_ENTRIES:
      return sizeof(SiChainEntry);
    case SI_CMD_ADD_NSH_ENTRIES:
      return sizeof(SiNshEntry);
    case SI_CMD_DELETE_CHAIN_ENTRIES:
      return sizeof(SiChainDelEntry);
    case SI_CMD_DELETE_NSH_ENTRIES:
      return sizeof(SiNshDelEntry);
    case SI_CMD_FAIL_UNFAIL_SPI:
      return sizeof(SiFailUnfailEntry);
    default:
      return 0;
  }
}

// Reads the argument as the module does; a command whose code is in
// `failing` answers -1 with errno EIO.
class RecordingDevice {
 public:
  // Copies the entry bytes during the call, so a recorded command stays readable after the
  // caller's buffers are gone. For deletes the length comes from EntrySize; other commands state
  // it in their header, and it is compared with EntrySize.
  int operator()(unsigned request, void* argument) {
    const auto* arg = static_cast<const SiCommandArg*>(argument);
    EXPECT_EQ(arg->command, request);
    EXPECT_EQ(arg->reserved0 | arg->reserved1, 0u);
    EXPECT_EQ(arg->reserved2, 0u);
    SentCommand sent{request, {}};
    const bool deletes = request == SI_CMD_DELETE_CHAIN_ENTRIES || request == SI_CMD_DELETE_NSH_ENTRIES;
    if (deletes) {
      EXPECT_EQ(arg->headerLength, sizeof(SiDelEntryHeader));
      SiDelEntryHeader header;
      std::memcpy(&header, reinterpret_cast<const void*>(arg->header), sizeof header);
      EXPECT_EQ(header.count, 1u);
      sent.entry.assign(reinterpret_cast<const char*>(header.entries), EntrySize(request));
    } else {
      EXPECT_EQ(arg->headerLength, sizeof(SiEntryHeader));
      SiEntryHeader header;
      std::memcpy(&header, reinterpret_cast<const void*>(arg->header), sizeof header);
      EXPECT_EQ(header.count, 1u);
      EXPECT_EQ(header.entrySize, EntrySize(request));
      sent.entry.assign(reinterpret_cast<const char*>(header.entries), header.entrySize);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the failure check, so a command that answers -1 still shows up in Take().
    commands_.push_back(sent);
    for (uint32_t code : failing) {
      if (code == request) {
        errno = EIO;
        return -1;
      }
    }
    return 0;
  }

  std::vector<SentCommand> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SentCommand> out;
    out.swap(commands_);
    return out;
  }
  // Empties the whole list, not just this code's commands: after one add and one delete, asking
  // for the delete code returns the delete, and the add is gone.
  std::vector<SentCommand> Take(uint32_t code) {
    std::vector<SentCommand> out;
    for (SentCommand& c : Take()) {
      if (c.code == code) out.push_back(std::move(c));
    }
    return out;
  }

  // Read under the mutex during each command but written directly by the test, so change it only
  // while no command is running.
  std::vector<uint32_t> failing;

 private:
  std::mutex mutex_;
  std::vector<SentCommand> commands_;
};

// Taking the array by reference keeps its size, which bounds the scan: a field filled to its last
// byte without a terminating zero gives all its bytes and nothing beyond.
inline std::string PolicyIdOf(const char (&field)[kSiUuidTextSize]) {
  return std::string(field, strnlen(field, sizeof field));
}

// One pass, with the locks the processing loop holds.
inline bool RunPass(SIMain& app) {
  // The cache lock is taken before the global mutex; code that holds both must keep one order, or
  // two threads can each wait for the other. The global mutex is recursive, so the pass may lock
  // it again.
  std::lock_guard<std::mutex> cache(app.cacheLock());
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  return app.processUpdates();
}

}  // namespace CfgAgent::testing
