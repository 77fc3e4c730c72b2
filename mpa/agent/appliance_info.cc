// The appliance-information file the node proxy reads: the managers'
// appliance proxies as an XML tree, written beside the file it replaces,
// made durable and renamed over it, so a reader (or a crash) finds the old
// file or the whole new one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "mpa/agent/engine.h"
#include "mpa/agent/node_identity.h"
#include "mpa/busclient/mpa_log.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {

namespace {

namespace messaging = talvor::ozn::messaging;
using Tree = boost::property_tree::ptree;

constexpr const char* kWriteFailedTag = "errorCode:MPAERR_MPA_APPL_INFO_WRITE_FAILED";
constexpr const char* kMissingHostText =
    "ProcessConfig: Missing VOZ's host address and fqdn information in ApplProxyCfgMsg";

std::string UuidText(const talvor::ozn::UuidMsg& uuid) {
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(uuid.left() >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(uuid.right() >> (56 - 8 * i));
  }
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// The accepted entities of one appliance proxy; the others are logged.
Tree Entities(const messaging::ApplProxyCfgMsg& proxy) {
  Tree entities;
  for (const messaging::EntityInfoMsg& entity : proxy.entity()) {
    if (!entity.has_entity_type()) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_MISSING_ENTITY")
          .put("ProcessConfig: Missing entity type in ApplProxyCfgMsg.");
      continue;
    }
    const char* type = nullptr;
    switch (entity.entity_type()) {
      case messaging::EntityInfoMsg::ENTITY_MP: type = "MP"; break;
      case messaging::EntityInfoMsg::ENTITY_VUR: type = "VUR"; break;
      case messaging::EntityInfoMsg::ENTITY_UNKNOWN:
        MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_UNKNOWN_ENTITY")
            .put("ProcessConfig: Unknown entity type in ApplProxyCfgMsg.");
        continue;
      default:
        MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_UNRECOGNIZED_ENTITY")
            .put("ProcessConfig: If new entity types were added to EntityInfoMsg, update this switch statement "
                 "accordingly.");
        continue;
    }
    Tree one;
    one.put("type", type);
    one.put("uuid", UuidText(entity.uuid()));
    entities.add_child("entity", one);
  }
  return entities;
}

// One appliance proxy's tree; false (logged) when it cannot be used.
bool ProxyTree(const messaging::ApplProxyCfgMsg& proxy, Tree& tree) {
  if (!proxy.has_uuid()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_MISSING_HOST_UUID").put("ProcessConfig: Missing uuid for VOZ");
    return false;
  }
  const std::string uuid = UuidText(proxy.uuid());
  tree.add("uuid", uuid);
  if (!proxy.has_addr() || (!proxy.addr().has_fqdn() && proxy.addr().ip_addresses_size() == 0)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_MISSING_HOST").put("%s", kMissingHostText);
    return false;
  }
  if (proxy.addr().has_fqdn()) {
    tree.add("fqdn", proxy.addr().fqdn());
  } else {
    const uint32_t value = proxy.addr().ip_addresses(0).ipv4();
    in_addr address{htonl(value)};
    char text[INET_ADDRSTRLEN];
    if (!proxy.addr().ip_addresses(0).has_ipv4() || ::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
      MPA_LOG(OZN_INFO).put("ProcessConfig: Received invalid ipv4 address %u", value);
      return false;
    }
    tree.add("ip", text);
  }
  if (!proxy.has_port()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_MISSING_PORT")
        .put("ProcessConfig: Missing port for the VOZ with uuid = %s in its ApplProxyCfgMsg", uuid.c_str());
    return false;
  }
  tree.add("port", proxy.port());
  if (proxy.has_certificate()) {
    tree.add("ssl-enabled", true);
    tree.add("certificate", proxy.certificate());
  }
  tree.add_child("entities", Entities(proxy));
  return true;
}

// `text` into `path`, created or truncated, on the disk before it returns.
bool WriteDurably(const std::string& path, const std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  bool ok = written == text.size() && ::fsync(fd) == 0;
  if (!ok) error = std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

// The rename itself is durable once its directory is.
void SyncDirectoryOf(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool MpaMigrateHandler::ProcessConfig(messaging::ConfigurationMsg config, const std::string& path, uint32_t& count) {
  MPA_LOG(OZN_INFO).put("Serializing VOZ information");
  Tree proxies;
  for (const messaging::ApplProxyCfgMsg& proxy : config.applproxy_info()) {
    Tree one;
    if (ProxyTree(proxy, one)) proxies.add_child("appliance-proxy", one);
  }
  if (proxies.empty()) {
    MPA_LOG(OZN_INFO).put("No voz info present. Nothing to write to '%s'", path.c_str());
    count = 0;
    return true;
  }
  Tree root;
  root.put_child("appliance-info.appliance-proxies", proxies);
  MPA_LOG(OZN_INFO).put("Writing VOZ info to file '%s'", path.c_str());
  std::string error;
  try {
    std::ostringstream text;
    const auto settings = boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8");
    boost::property_tree::write_xml(text, root, settings);
    if (!WriteDurably(path, text.str(), error)) throw std::runtime_error(error);
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag(kWriteFailedTag).put("Failed to write appliance info to file '%s'", path.c_str());
    return false;
  }
  MPA_LOG(OZN_INFO).put("Successfully updated %s", path.c_str());
  count = static_cast<uint32_t>(proxies.size());
  return true;
}

bool MpaMigrateHandler::WriteApplianceInfo(const messaging::ConfigurationMsg& config, uint32_t& count) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t written = 0;
  if (!ProcessConfig(config, tmpApplianceInfoFile_, written)) return false;
  if (written == 0) {
    count = 0;
    return true;
  }
  if (!UpdateDecomState(DecomState::DECOM)) {
    std::remove(tmpApplianceInfoFile_.c_str());
    MPA_LOG(OZN_ERROR).tag(kWriteFailedTag)
        .put("Failed to write appliance info to file '%s'", applianceInfoFile_.c_str());
    return false;
  }
  if (std::rename(tmpApplianceInfoFile_.c_str(), applianceInfoFile_.c_str()) != 0) {
    MPA_LOG(OZN_ERROR).tag(kWriteFailedTag)
        .put("Failed to write appliance info to file %s. %s", applianceInfoFile_.c_str(), std::strerror(errno));
    std::remove(tmpApplianceInfoFile_.c_str());
    UpdateDecomState(DecomState::NONE);
    return false;
  }
  SyncDirectoryOf(applianceInfoFile_);
  count = written;
  return true;
}

MpaMigrateHandler SystemMigrateHandler() {
  return MpaMigrateHandler(SystemPath(kApplianceInfoFile), SystemPath(kTmpApplianceInfoFile),
                           SystemPath(kDecomStateFile));
}

bool HandOverApplianceProxies(const messaging::ConfigurationMsg* configuration, FE& engine, const char* failure) {
  MpaMigrateHandler handler = SystemMigrateHandler();
  bool qualifies = false;
  if (configuration != nullptr) {
    MPA_LOG(OZN_INFO).put("Updated broker size %d, appl-proxy size %d", configuration->brokers_size(),
                          configuration->applproxy_info_size());
    qualifies = handler.VersionCheckForMpNode(configuration->product_version()) &&
                configuration->applproxy_info_size() >= configuration->brokers_size();
  }
  if (!qualifies && !IsTransportNode(SystemPath(kIssueFile))) return true;
  uint32_t count = 0;
  if (!handler.WriteApplianceInfo(configuration != nullptr ? *configuration : messaging::ConfigurationMsg(), count)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("%s", failure);
    return false;
  }
  if (count > 0) {
    MPA_LOG(OZN_INFO).put("Serialized VOZ configuration for %d APHs", static_cast<int>(count));
    engine.PostEvent(FE::TERM, FE::kPostSeconds);
  }
  return true;
}

bool MpaMigrateHandler::IsApplianceInfoValid() {
  try {
    Tree tree;
    boost::property_tree::read_xml(applianceInfoFile_, tree);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace OznMpa
