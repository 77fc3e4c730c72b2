#include "exporter/verticals/lb/dlb_reply.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

namespace ozn::exporter::dlb {

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;

template <typename Record>
Record Take(const uint8_t* at) {
  Record r;
  std::memcpy(&r, at, sizeof r);
  return r;
}

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

const char* ProtocolText(uint8_t protocol) {
  if (protocol == kTcp) return "TCP";
  if (protocol == kUdp) return "UDP";
  return "unknown";
}

// Virtual servers and members place their six counters alike: the fifth
// and sixth first, then the four in reverse.
void PlaceCounters(CounterBlock& block, uint64_t fifth, uint64_t sixth, uint64_t first, uint64_t second,
                   uint64_t third, uint64_t fourth) {
  block[0] = fifth;
  block[2] = sixth;
  block[3] = fourth;
  block[4] = third;
  block[5] = second;
  block[6] = first;
}

DlbVServerStats ParseVServerRecord(const DlbVServerRecord& r) {
  DlbVServerStats s;
  s.id = DlbUuidToText(r.id);
  s.name = Text(r.name, sizeof r.name);
  s.second = Text(r.second, sizeof r.second);
  s.protocol = ProtocolText(r.protocol);
  PlaceCounters(s.counters, r.c5, r.c6, r.c[0], r.c[1], r.c[2], r.c[3]);
  return s;
}

void ParseMemberRecord(const DlbMemberRecord& r, DlbPoolStats& pool, uint64_t sums[2]) {
  DlbMemberStats m;
  m.name = Text(r.name, sizeof r.name);
  m.second = Text(r.second, sizeof r.second);
  PlaceCounters(m.counters, r.m5, r.m6, r.m[0], r.m[1], r.m[2], r.m[3]);
  sums[0] += r.m5;
  sums[1] += r.m6;
  pool.members.push_back(std::move(m));
}

// A cursor over the records that refuses to run past their end.
struct Cursor {
  const uint8_t* at;
  size_t left;
  template <typename Record>
  bool Next(Record* r) {
    if (left < sizeof(Record)) return false;
    *r = Take<Record>(at);
    at += sizeof(Record);
    left -= sizeof(Record);
    return true;
  }
};

// A pool and the members that follow it; `member` counts the members of
// all pools so far.
bool ParsePoolRecord(Cursor& c, uint32_t member_count, uint32_t& member, DlbPoolStats& pool) {
  DlbPoolRecord r;
  if (!c.Next(&r)) return false;
  pool.id = DlbUuidToText(r.id);
  for (int i = 0; i < 4; ++i) pool.counters[6 - i] = r.p[i];
  uint64_t sums[2] = {0, 0};
  // A pool without members is followed by the next pool, not by a member.
  while ((r.flags & kPoolWithoutMembers) == 0 && member < member_count) {
    DlbMemberRecord m;
    if (!c.Next(&m)) return false;
    ParseMemberRecord(m, pool, sums);
    ++member;
    if (m.flags & kLastMember) break;
  }
  pool.counters[0] = sums[0];
  pool.counters[2] = sums[1];
  return true;
}

}  // namespace

std::string DlbUuidToText(const uint8_t (&id)[16]) {
  uint64_t w0, w1;
  std::memcpy(&w0, id, sizeof w0);
  std::memcpy(&w1, id + sizeof w0, sizeof w1);
  char text[kIdTextLen];
  snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", unsigned(w0 & 0xffffffffu), unsigned(w0 >> 48),
           unsigned(w0 >> 32 & 0xffff), unsigned(w1 >> 16 & 0xffff), unsigned(w1 & 0xffff), unsigned(w1 >> 32));
  return text;
}

uint32_t StatsDataLength(const DlbStatsRequest& sizes) {
  const uint64_t length = uint64_t(kRecordsAt) + uint64_t(sizeof(DlbVServerRecord)) * sizes.vservers +
                          uint64_t(sizeof(DlbPoolRecord)) * sizes.pools +
                          uint64_t(sizeof(DlbMemberRecord)) * sizes.members;
  return length > std::numeric_limits<uint32_t>::max() ? 0 : uint32_t(length);
}

bool ParseDlbRecords(const DlbStatsRequest& reply, const uint8_t* records, size_t length,
                     std::vector<DlbVServerStats>& vservers, std::vector<DlbPoolStats>& pools) {
  Cursor c{records, length};
  std::vector<DlbVServerStats> vs;
  std::vector<DlbPoolStats> ps;
  if (reply.flags & kVServerQuery) {
    for (uint32_t i = 0; i < reply.vservers; ++i) {
      DlbVServerRecord r;
      if (!c.Next(&r)) return false;
      vs.push_back(ParseVServerRecord(r));
    }
  }
  if (reply.flags & kPoolQuery) {
    uint32_t member = 0;
    for (uint32_t i = 0; i < reply.pools; ++i) {
      DlbPoolStats pool;
      if (!ParsePoolRecord(c, reply.members, member, pool)) return false;
      ps.push_back(std::move(pool));
    }
  }
  vservers.insert(vservers.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
  pools.insert(pools.end(), std::make_move_iterator(ps.begin()), std::make_move_iterator(ps.end()));
  return true;
}

}  // namespace ozn::exporter::dlb
