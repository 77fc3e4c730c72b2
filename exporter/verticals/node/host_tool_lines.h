// The vertical's listing commands, read as a text stream a line at a time.
#pragma once

#include <functional>
#include <string>

namespace ozn::exporter::node {

inline constexpr const char* kVerticalLabel = "QevHostNodeStatusVertical";

// Runs `command`, drops `headings` lines and hands every further line to
// `onLine`; a line cut at the stream's bound is dropped with a line. False
// when the command could not be opened; opening and closing failures are
// logged under `op`.
bool ForEachToolLine(const char* op, const std::string& command, int headings,
                     const std::function<void(const std::string&)>& onLine);

}  // namespace ozn::exporter::node
