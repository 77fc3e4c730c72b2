// Until the exporter tools' command-socket client is joined in, the
// configuration agent cannot be asked: every query fails, so the vertical
// reports its ports as unqueryable rather than empty.
#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/l2/logical_exporter_util.h"

namespace ozn::exporter {

bool QueryRealizerdCli(const std::vector<std::string>& args, size_t, std::string&) {
  AGG_LOG(OZN_DEBUG).put("[ExporterTools][%s] No command-socket client for %s", "QueryRealizerdCli",
                         args.empty() ? "" : args[0].c_str());
  return false;
}

}  // namespace ozn::exporter
