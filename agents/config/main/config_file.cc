#include "agents/config/main/config_file.h"

#include <boost/property_tree/xml_parser.hpp>
#include <fstream>

#include "agents/config/runtime/logger.h"
#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"
#include "rpc/core/library_log_level.h"
#include "rpc/net/library_log_level.h"
#include "store/client/library_log_level.h"
#include "upm/library_log_level.h"

namespace CfgAgent {

std::string DefaultConfigPath() { return std::string("/etc/talvor/ozn/") + "realizerd" + ".xml"; }

bool LoadConfigFile(const std::string& path, boost::property_tree::ptree& tree) {
  std::ifstream in(path);
  return in && ParseConfig(in, tree);
}

bool ParseConfig(std::istream& in, boost::property_tree::ptree& tree) {
  namespace xml = boost::property_tree::xml_parser;
  try {
    boost::property_tree::ptree read;
    xml::read_xml(in, read, xml::no_comments | xml::trim_whitespace);
    tree.swap(read);
    return true;
  } catch (const boost::property_tree::ptree_error&) {
    return false;
  }
}

AgentSettings ReadAgentSettings(const boost::property_tree::ptree& tree, int32_t ioThreads, int32_t workThreads) {
  AgentSettings s;
  s.ioThreads = tree.get<int32_t>("config.cfgAgent.workGroup.ioThreads", ioThreads);
  s.workThreads = tree.get<int32_t>("config.cfgAgent.workGroup.workThreads", workThreads);
  s.logLevel = tree.get<int>("config.log.level", LEVEL_INFO);
  s.outputToConsole = tree.get<bool>("config.log.outputToConsole", true);
  s.metricsLevel = tree.get<int>("config.log.metrics", LEVEL_INFO);
  s.netLevel = tree.get<int>("config.log.net", LEVEL_INFO);
  s.rpcLevel = tree.get<int>("config.log.rpc", LEVEL_INFO);
  s.velkdbLevel = tree.get<int>("config.log.velkdb", LEVEL_INFO);
  s.upmLevel = tree.get<int>("config.log.upm", LEVEL_INFO);
  s.dfwLevel = tree.get<int>("config.log.dfw", LEVEL_INFO);
  s.idsLevel = tree.get<int>("config.log.ids", LEVEL_INFO);
  return s;
}

void ApplyLogSettings(const AgentSettings& s) {
  cfgAgentLogLevel = s.logLevel;
  cfgAgentLogConsoleOutput = s.outputToConsole;
  ozn::StoreLogLevel(ozn::metrics::library_log_level, s.metricsLevel);
  ozn::StoreLogLevel(ozn::net::library_log_level, s.netLevel);
  ozn::StoreLogLevel(ozn::rpc::library_log_level, s.rpcLevel);
  ozn::StoreLogLevel(ozn::velkdb::library_log_level, s.velkdbLevel);
  ozn::StoreLogLevel(ozn::upm::library_log_level, s.upmLevel);
  cfgAgentDfwLogLevel = s.dfwLevel;
  cfgAgentIdsLogLevel = s.idsLevel;
}

ozn::ProfilerConfig ReadProfilerConfig(const boost::property_tree::ptree& tree) {
  ozn::ProfilerConfig c;
  c.profile_prefix = tree.get<std::string>("config.profiler.prof_prefix", "");
  c.cpu_profile_interval = tree.get<uint32_t>("config.profiler.cpu_prof_interval", 0);
  c.mem_profile_interval = tree.get<uint32_t>("config.profiler.mem_prof_interval", 0);
  c.mem_stats_interval = tree.get<uint32_t>("config.profiler.mem_stats_interval", 0);
  c.mem_release_interval = tree.get<uint32_t>("config.profiler.mem_release_interval", 0);
  return c;
}

}  // namespace CfgAgent
