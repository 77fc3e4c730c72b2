// The agent's XML configuration file: read once at start-up into one
// property tree (comments dropped, white space around values trimmed). A
// single value that is missing or does not convert as a whole takes its
// default without a word; the first of repeated keys counts.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <istream>
#include <string>

#include "common/profiling/profiling.h"

namespace CfgAgent {

// "/etc/talvor/ozn/realizerd.xml"
std::string DefaultConfigPath();

// False when the file is missing, unreadable or not well-formed XML.
bool LoadConfigFile(const std::string& path, boost::property_tree::ptree& tree);
bool ParseConfig(std::istream& in, boost::property_tree::ptree& tree);

struct AgentSettings {
  int32_t ioThreads = 0;
  int32_t workThreads = 0;
  int logLevel = 4;
  bool outputToConsole = true;
  int metricsLevel = 4;
  int netLevel = 4;
  int rpcLevel = 4;
  int velkdbLevel = 4;
  int upmLevel = 4;
  int dfwLevel = 4;
  int idsLevel = 4;
};

// `ioThreads` and `workThreads` default to the values given.
AgentSettings ReadAgentSettings(const boost::property_tree::ptree& tree, int32_t ioThreads, int32_t workThreads);
// Stores the levels into the agent's and the libraries' thresholds.
void ApplyLogSettings(const AgentSettings& settings);
ozn::ProfilerConfig ReadProfilerConfig(const boost::property_tree::ptree& tree);

}  // namespace CfgAgent
