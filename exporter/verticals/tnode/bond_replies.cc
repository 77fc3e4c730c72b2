#include "exporter/verticals/tnode/bond_replies.h"

#include <cstring>

#include "ozn_kcp.h"
#include "switchmgmt/vshxk.h"

namespace ozn::exporter::bonds {

static_assert(sizeof(VSLAGStatus) == kSwitchLagHeadLen && sizeof(VSUplinkEntry) == kUplinkEntryLen &&
              sizeof(VSListHeader) == kUplinkListHeadLen);
static_assert(sizeof(KCP_PSTeamHead) == kTeamHeadLen && sizeof(KCP_Uplinks) == kTeamUplinkLen &&
              sizeof(KCP_LAGs) == kTeamLagLen && KCP_LAG_MAX_UPLINKS == kMaxLagMembers);

namespace {

// The record at `at`, copied out (replies carry no alignment).
template <typename T>
T RecordAt(const uint8_t* reply, size_t at) {
  T record;
  std::memcpy(&record, reply + at, sizeof record);
  return record;
}

std::vector<std::string> MemberNames(const uint8_t* names, uint32_t count) {
  std::vector<std::string> members;
  for (uint32_t m = 0; m < count; ++m) members.push_back(FieldText(names + m * kMemberNameLen, kMemberNameLen));
  return members;
}

}  // namespace

std::string FieldText(const void* field, size_t width) {
  const char* text = static_cast<const char*>(field);
  return std::string(text, strnlen(text, width));
}

const char* ReadSwitchUplinks(const uint8_t* reply, size_t length, uint32_t capacity,
                              std::vector<UplinkPort>* out) {
  if (length < kUplinkListHeadLen) return "reply shorter than its header";
  const auto head = RecordAt<VSListHeader>(reply, 0);
  if (head.numEntries > capacity) return "more uplinks returned than asked for";
  if (kUplinkListHeadLen + size_t(head.numEntries) * kUplinkEntryLen > length) return "uplinks beyond the reply";
  out->clear();
  for (uint32_t i = 0; i < head.numEntries; ++i) {
    const auto entry = RecordAt<VSUplinkEntry>(reply, kUplinkListHeadLen + size_t(i) * kUplinkEntryLen);
    out->push_back({FieldText(entry.name, sizeof entry.name), entry.portID});
  }
  return nullptr;
}

const char* ReadSwitchLags(const uint8_t* reply, size_t length, std::vector<Lag>* out) {
  if (length < 4) return "reply shorter than its count";
  const auto count = RecordAt<uint32_t>(reply, 0);
  if (count > kMaxLags) return "more than 32 LAGs";
  std::vector<Lag> lags;
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kSwitchLagHeadLen > length) return "LAG entry beyond the reply";
    const auto head = RecordAt<VSLAGStatus>(reply, at);
    if (head.numUplinks > kMaxLagMembers) return "LAG with more than 32 members";
    const size_t names = size_t(head.numUplinks) * kMemberNameLen;
    if (at + kSwitchLagHeadLen + names > length) return "LAG members beyond the reply";
    lags.push_back({FieldText(head.name, sizeof head.name), 0,
                    MemberNames(reply + at + kSwitchLagHeadLen, head.numUplinks)});
    at += kSwitchLagHeadLen + names;
  }
  *out = std::move(lags);
  return nullptr;
}

const char* ReadTeamList(const uint8_t* reply, size_t length, uint32_t uplinkCapacity, uint32_t lagCapacity,
                         std::vector<TeamUplink>* uplinks, std::vector<Lag>* lags) {
  if (length < kTeamHeadLen) return "reply shorter than its header";
  const auto head = RecordAt<KCP_PSTeamHead>(reply, 0);
  if (head.numUplinks > uplinkCapacity || head.numLAGs > lagCapacity) return "more entries returned than asked for";
  if (head.numLAGs > kMaxLags) return "more than 32 LAGs";
  const size_t lagsAt = kTeamHeadLen + size_t(head.numUplinks) * kTeamUplinkLen;
  if (lagsAt + size_t(head.numLAGs) * kTeamLagLen > length) return "entries beyond the reply";
  std::vector<TeamUplink> readUplinks;
  std::vector<Lag> readLags;
  for (uint32_t i = 0; i < head.numUplinks; ++i) {
    const auto uplink = RecordAt<KCP_Uplinks>(reply, kTeamHeadLen + size_t(i) * kTeamUplinkLen);
    readUplinks.push_back({FieldText(uplink.name, sizeof uplink.name), uplink.state});
  }
  for (uint32_t i = 0; i < head.numLAGs; ++i) {
    const auto lag = RecordAt<KCP_LAGs>(reply, lagsAt + size_t(i) * kTeamLagLen);
    if (lag.numUplinks > kMaxLagMembers) return "LAG with more than 32 members";
    readLags.push_back({FieldText(lag.name, sizeof lag.name), lag.state,
                        MemberNames(reinterpret_cast<const uint8_t*>(lag.uplinks), lag.numUplinks)});
  }
  *uplinks = std::move(readUplinks);
  *lags = std::move(readLags);
  return nullptr;
}

const char* ReadPortsetNames(const uint8_t* reply, size_t length, uint32_t capacity, std::vector<std::string>* out) {
  if (length < 4) return "reply shorter than its count";
  const auto count = RecordAt<uint32_t>(reply, 0);
  if (count > capacity) return "more portsets returned than asked for";
  if (4 + size_t(count) * kPortsetNameLen > length) return "portsets beyond the reply";
  out->clear();
  for (uint32_t i = 0; i < count; ++i) out->push_back(FieldText(reply + 4 + i * kPortsetNameLen, kPortsetNameLen));
  return nullptr;
}

}  // namespace ozn::exporter::bonds
