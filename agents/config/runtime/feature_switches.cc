#include "agents/config/runtime/feature_switches.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <utility>

namespace CfgAgent {

namespace {

// Table order is also the order in which names are compared.
const std::pair<const char*, bool> kSwitches[] = {
    {"MigrateToCgns", true},
    {"Container", true},
    {"PublicCloudAzure", true},
    {"Waf", false},
    {"HostProfileSupport", true},
    {"EdgeLrportArpSuppression", false},
    {"AutoTn", true},
    {"BgpLearnedAdvertisedRoutesAPIs", true},
    {"ServiceInsertion", true},
    {"Sibrel", true},
    {"CentosBareMetal", false},
    {"MicrosoftHyperV", false},
    {"SwitchingUPMProfile", false},
    {"Lb", true},
    {"QuillanOverlay", true},
    {"DirectoryService", true},
    {"QevFailcode", false},
    {"PolicyLb", true},
    {"PBR", true},
    {"PolicyFirewallIdentityConfig", false},
    {"Example", false},
    {"ApiRealizationTracking", true},
    {"OznUquillan", true},
    {"EdgeServiceInContainer", true},
    {"OznVPolicy", false},
    {"NetworkEncryption", true},
    {"InventoryContainer", true},
    {"L2EphemeralLogicalPortSynchronousDeletion", false},
    {"LSRealizationViaVUR", true},
    {"UnifiedProfileManagementSupportNSGroup", true},
    {"VirtualServerResourceLimits", false},
    {"FederationConfigOnboarding", false},
    {"RealizedBindingArpSuppression", true},
    {"KesuTraceflowEnabled", true},
    {"Mpls", false},
    {"IntrusionServices", true},
    {"ProximityRouting", true},
    {"IpDiscovery", true},
    {"OzntOnGns", true},
    {"OzntOnGnsStatelessQev", true},
    {"DirectoryServiceSyncNodes", false},
    {"NetworkEncryptionOverride", false},
    {"IpDiscoveryGroupBinding", false},
    {"MpClustering", true},
    {"Kyt", false},
    {"OznDashboardWidgetConfig", true},
    {"PaceClusterNodeDeployment", true},
    {"IdentityFirewall", true},
    {"PcgUnifiedMessaging", true},
    {"TNUpgradeToGns", true},
    {"ServiceConfig", true},
    {"BITWBridge", false},
    {"VifOperationEnhancement", true},
    {"PublicCloud", true},
    {"UnifiedMessaging", true},
    {"InventoryEdgeInstall", true},
    {"LambdaQuerying", true},
    {"EdgeSsl", true},
    {"LsRealizationViaDRAMM", false},
    {"DestinationFiltering", false},
};
constexpr size_t kCount = sizeof kSwitches / sizeof kSwitches[0];

// Created at the first load and never freed.
bool* g_table = nullptr;

bool* Table() {
  if (g_table == nullptr) {
    g_table = new bool[kCount];
    for (size_t i = 0; i < kCount; ++i) g_table[i] = kSwitches[i].second;
  }
  return g_table;
}

std::string WithoutSpace(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

}  // namespace

bool IsTrueText(const std::string& text) { return text == "True" || text == "true"; }

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ParseFeatureSwitchFile(const std::string& path) {
  std::ifstream in(path);
  ParseFeatureSwitchText(in);
}

void ParseFeatureSwitchText(std::istream& in) {
  bool* table = Table();
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    std::string name = WithoutSpace(line.substr(0, colon));
    std::string value = colon == std::string::npos ? std::string() : WithoutSpace(line.substr(colon + 1));
    if (name == "AllowOverrideOnDeploy") continue;
    for (size_t i = 0; i < kCount; ++i) {
      if (name == kSwitches[i].first) {
        table[i] = IsTrueText(value);
        break;
      }
    }
  }
}

void LoadFeatureSwitchesFrom(const std::string& path) {
  bool* table = Table();
  for (size_t i = 0; i < kCount; ++i) table[i] = kSwitches[i].second;
  if (IsRegularFile(path)) ParseFeatureSwitchFile(path);
}

void LoadFeatureSwitches() { LoadFeatureSwitchesFrom(FEATURE_SWITCH_FILE); }

bool FeatureSwitch(const std::string& name) {
  bool* table = Table();
  for (size_t i = 0; i < kCount; ++i) {
    if (name == kSwitches[i].first) return table[i];
  }
  return false;
}

bool IsFeatureSwitchOn() { return FeatureSwitch("Container"); }

std::vector<std::string> FeatureSwitchNames() {
  std::vector<std::string> names;
  for (const auto& s : kSwitches) names.emplace_back(s.first);
  return names;
}

}  // namespace CfgAgent
