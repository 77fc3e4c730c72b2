// hoststat-agent: the statistics exporter daemon. Builds its long-lived
// objects in a fixed order, hands the verticals to the aggregation-service
// manager and exits with the manager's result.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "agents/config/runtime/feature_switches.h"
#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/agg_service_mgr.h"
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"
#include "exporter/aggsvc/transport/agg_svc_mpa_client.h"
#include "exporter/core/alarm_manager.h"
#include "exporter/core/common_cli_server.h"
#include "exporter/core/velkdb_client_exporter.h"
#include "exporter/firewall/dfw_vertical.h"
#include "exporter/firewall/fw_threads.h"
#include "exporter/firewall/fw_wiring.h"
#include "exporter/verticals/bridge/bridge_exporter.h"
#include "exporter/verticals/l2/l2_exporter.h"
#include "exporter/verticals/l3/l3_exporter.h"
#include "exporter/verticals/lb/dlb_exporter.h"
#include "exporter/verticals/node/qev_host_node_status_vertical.h"
#include "exporter/verticals/test/test_vertical.h"
#include "exporter/verticals/tnode/transport_node_status_reporter.h"

namespace ozn::exporter {
namespace {

std::shared_ptr<VelkDbClientExporter> g_velkDbClientExporter;

// The start-up SIGUSR1 toggle: the handler changes the threshold at once and
// leaves the line to an ordinary thread.
std::atomic<int> toggledTo{0};
std::atomic<bool> startingUp{true};

void SigUser1Handler(int number) {
  if (number != SIGUSR1) return;
  const int32_t level = Logger::logLevel.load();
  const int32_t next = level == OZN_INFO ? OZN_DEBUG : OZN_INFO;
  Logger::logLevel.store(next);
  if (level >= OZN_INFO) toggledTo.store(next);
}

void ReportToggles() {
  while (startingUp) {
    const int next = toggledTo.exchange(0);
    if (next == OZN_DEBUG) {
      AGG_LOG(OZN_INFO).put("[Core][%s] Changing log level to LVL_VERBOSE", "SigUser1Handler");
    } else if (next == OZN_INFO) {
      AGG_LOG(OZN_INFO).put("[Core][%s] Changing log level to LVL_INFO", "SigUser1Handler");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void StartVelkdbClientMonitor() {
  try {
    std::thread([] {
      auto holder = g_velkDbClientExporter;
      if (!holder) return;
      AGG_LOG(OZN_INFO).put("[Core][%s] velkdb client starting monitor", "VelkdbClientMonitorThread");
      holder->provider().Run(1);
    }).detach();
  } catch (const std::system_error& e) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPAERR_INTERNAL_ERROR")
        .put("[Core][%s] Launching exporter velkdb client monitor thread failed with errno(%s).",
             "StartVelkdbClientMonitor", e.what());
    return;
  }
  AGG_LOG(OZN_INFO).put("[Core][%s] Launching exporter velkdb client monitor thread completed.",
                        "StartVelkdbClientMonitor");
}

std::string DaemonName(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "";
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t begin = 0;
  size_t end = name.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(name[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(name[end - 1]))) --end;
  return name.substr(begin, end - begin);
}

// Where a lab moves the local endpoints, shortens the firewall's passes or
// reads the log from standard output; the daemon itself takes none.
void ApplyLabSettings() {
  if (std::getenv("OZN_EXPORTER_LOG_CONSOLE") != nullptr) oznLogConsoleOutput = true;
  if (const char* port = std::getenv("OZN_EXPORTER_AGENT_PORT")) AggSvcMpaClient::SetAgentPort(uint16_t(std::atoi(port)));
  if (const char* root = std::getenv("OZN_EXPORTER_CONFIG_ROOT")) AggServiceMgr::SetConfigRoot(root);
  if (const char* socket = std::getenv("OZN_EXPORTER_CLI_SOCKET")) CommonCliServer::SetSocketPath(socket);
  if (const char* seconds = std::getenv("OZN_EXPORTER_FW_PASS_SECONDS"))
    firewall::SetPassInterval(std::chrono::seconds(std::atoi(seconds)));
}

VerticalList BuildVerticals() {
  VerticalList verticals;
  // Follows the store's controller sessions from here, before the store
  // client starts; the switching vertical reads them.
  auto transportNode = std::make_shared<TransportNodeStatusReporter>(
      g_velkDbClientExporter, std::make_shared<PnicBondReporter>(), std::make_shared<TunnelReporter>());
  verticals.push_back(std::make_shared<L2Exporter>(g_velkDbClientExporter->client(), transportNode));
  verticals.push_back(std::make_shared<BridgeExporter>());
  verticals.push_back(std::make_shared<QevHostNodeStatusVertical>("HostNodeStatusVertical"));
  verticals.push_back(transportNode);
  verticals.push_back(std::make_shared<L3Exporter>());
  verticals.push_back(std::make_shared<DlbExporter>());
  verticals.push_back(std::make_shared<firewall::DFWVerticalImpl>(firewall::kRuleStatsVertical));
  // A lab's counters file brings back the vertical that answers from it.
  if (const char* counters = std::getenv("OZN_EXPORTER_TEST_COUNTERS")) {
    verticals.push_back(std::make_shared<TestVertical>(counters));
  }
  return verticals;
}

int Run(int argc, char** argv) {
  struct sigaction toggle {};
  toggle.sa_handler = SigUser1Handler;
  sigemptyset(&toggle.sa_mask);
  if (sigaction(SIGUSR1, &toggle, nullptr) != 0) {
    AGG_LOG(OZN_WARNING).put("[Core][%s] Cannot register handler to change log level", "main");
  }
  std::thread toggles(ReportToggles);
  CfgAgent::LoadFeatureSwitches();
  ApplyLabSettings();
  const char* store = std::getenv("OZN_EXPORTER_STORE_ENDPOINT");
  g_velkDbClientExporter = std::make_shared<VelkDbClientExporter>(store != nullptr ? store
                                                                                   : VelkDbClientExporter::kEndpoint);
  AGG_LOG(OZN_INFO).put("[Core][%s] velkdb client is created", "main");
  StartVelkdbClientMonitor();
  firewall::SetFirewallParts(firewall::ProcessFirewallParts(g_velkDbClientExporter));
  firewall::dfwRegisterCLI();
  StartExporterCommonCli();
  AlarmManager::CreateInstance();
  VerticalList verticals = BuildVerticals();
  const std::string name = DaemonName(argc > 0 ? argv[0] : nullptr);
  try {
    AggServiceMgr::Init(verticals);
  } catch (const VerticalInitException& e) {
    AGG_LOG(OZN_FATAL).tag("errorCode:MPA12101").put("[Core][%s] Invalid vertical list: %s", "main", e.what());
    startingUp = false;
    toggles.join();
    return EXIT_FAILURE;
  }
  // The firewall's store monitor registers before the store client starts;
  // its threads start once the verticals are in place.
  if (firewall::dfwStatsInit(g_velkDbClientExporter->client()) != 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12101").put("[Core][%s] dfwStatsInit() failed", "main");
  } else if (firewall::dfwStatsStart(false) != 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12101").put("[Core][%s] dfwStatsStart() failed", "main");
  }
  g_velkDbClientExporter->client()->Start();
  // The managers' calls through the node proxy reach these applications.
  MpaClientAggService::RegisterApplications();
  startingUp = false;
  toggles.join();
  const int32_t rc = AggServiceMgr::GetInstance()->Start(name);
  firewall::dfwStatsStop();
  verticals.clear();
  return rc;
}

}  // namespace
}  // namespace ozn::exporter

int main(int argc, char** argv) { return ozn::exporter::Run(argc, argv); }
