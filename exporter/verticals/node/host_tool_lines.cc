/*
 * Feeds a tool's listing to a callback line by line, so that the callers hold only the parsing.
 * The callback runs while the tool's stream is still open, and the tool's end is checked after the
 * last line.
 */
#include "exporter/verticals/node/host_tool_lines.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tools/tool_stream.h"

namespace ozn::exporter::node {

bool ForEachToolLine(const char* op, const std::string& command, int headings,
                     const std::function<void(const std::string&)>& onLine) {
  ToolStream stream;
  const int32_t opened = stream.Open(command);
  if (opened != 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12105").put("[%s][%s] Pipe open failed with error %u", kVerticalLabel, op,
                                                     unsigned(opened));
    return false;
  }
  std::string line;
  for (int skipped = 0; stream.ReadLine(line);) {
    // Headings are counted before the length check, so an over-long heading uses up its place
    // without a log line.
    if (skipped < headings) {
      ++skipped;
      continue;
    }
    // A cut line would give tokens the tool never printed.
    if (stream.Truncated()) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA12102").put("[%s][%s] Line of %s longer than %zu bytes skipped",
                                                       kVerticalLabel, op, command.c_str(), ToolStream::kMaxLine);
      continue;
    }
    onLine(line);
  }
  int32_t status = 0;
  const int32_t closed = stream.Close(status);
  if (closed != 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12105").put("[%s][%s] unable to close fd of %s: %u, %u", kVerticalLabel, op,
                                                     command.c_str(), unsigned(closed), unsigned(status));
  }
  // A failed close still gives true, because the callback already has the lines.
  return true;
}

}  // namespace ozn::exporter::node
