// Per-vNIC interface statistics of the firewall for the export cycle in
// progress: one message per filter, handed to the broker sink at the
// cycle's end, and written once to a dump file on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "flowexport/pace_components.h"
#include "lumofw/kif_cmds.h"
#include "lumofw/locks.h"
#include "talvor/ozn/pace/pace_kifstats.pb.h"

// The firewall's statistics record of one filter, as the rule library
// reads it; the fields up to the rule count are exported.
using KifStatsRecord = LumoFirewall::FWKifStat_;
inline constexpr size_t kKifStatsExported = offsetof(KifStatsRecord, tables);
static_assert(kKifStatsExported == 1860);

// What the table keeps of a vNIC filter.
struct KifFilter {
  std::string vmUuid;
  uint32_t vnicIndex = 0;
  std::string vifId;
};

class CDFWKifStats {
 public:
  using KifStatsMsg = talvor::ozn::pace::KifStatsMsg;

  CDFWKifStats() = default;
  CDFWKifStats(const CDFWKifStats&) = delete;
  CDFWKifStats& operator=(const CDFWKifStats&) = delete;

  bool SetEnabled(bool enable);
  bool StartCycle();
  bool EndCycle();
  bool SetDump(bool now, bool json, const std::string& path);
  bool ClearDump();
  // `size` is what was read of the record: one short of the exported
  // fields is refused.
  void AddKifStats(const KifFilter* filter, const void* record, size_t size);
  // Hands the table to the sink (none: nothing to export to) and writes an
  // armed dump; the table stays until EndCycle.
  bool Export(const std::shared_ptr<IPaceRecordSink>& sink);

  size_t Size();
  std::shared_ptr<KifStatsMsg> Find(const std::string& vif_id);

  static void FillKifStatsMsg(const KifStatsRecord& record, KifStatsMsg& msg);
  static talvor::ozn::pace::ActionType ToActionType(int code);
  static talvor::ozn::pace::DropReason ToDropReason(int index);
  static const char* ActionTypeName(talvor::ozn::pace::ActionType type);
  static const char* DropReasonName(talvor::ozn::pace::DropReason reason);
  static void ToJson(std::ostream& out, const KifStatsMsg& msg);

 private:
  void WriteDumpEntry(std::ostream& out, const KifStatsMsg& msg, bool first);

  std::map<std::string, std::shared_ptr<KifStatsMsg>> kifTable_;
  Locks::Mutex lock_;
  bool exportEnabled_ = false;
  bool cycleInProgress_ = false;
  bool dumpPending_ = false;
  bool dumpJson_ = false;
  std::string dumpPath_;
};
