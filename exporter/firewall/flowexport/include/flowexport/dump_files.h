// The serialised dump files read back: records back to back, each its
// length in decimal digits immediately followed by that many bytes of one
// serialised message.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvor/ozn/pace/pace_flows.pb.h"
#include "talvor/ozn/pace/pace_kifstats.pb.h"

// Calls `record` with each record's bytes in order. False, with `error`
// saying where, when the data does not parse or `record` refuses one.
bool ReadLengthPrefixed(std::string_view data, const std::function<bool(std::string_view)>& record,
                        std::string& error);

std::optional<std::vector<talvor::ozn::pace::KifStatsMsg>> ReadKifDump(std::string_view data, std::string& error);
std::optional<std::vector<talvor::ozn::pace::FlowRecordMsg>> ReadFlowDump(std::string_view data, std::string& error);
