#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include <boost/property_tree/xml_parser.hpp>

#include "proxy/config_manager.h"
#include "proxy/file_lock.h"
#include "proxy/proxy_log.h"
#include "proxy/velkdb_session.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy {

namespace pt = boost::property_tree;

namespace {

std::string CalendarText(time_t when) {
  char text[64] = "";
  struct tm parts;
  if (localtime_r(&when, &parts) != nullptr) std::strftime(text, sizeof text, "%c", &parts);
  return text;
}

std::string XmlText(const pt::ptree& tree) {
  std::ostringstream out;
  pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
  return out.str();
}

}  // namespace

bool ConfigManager::IsMaintenanceModeLocked() const {
  if (controllerTree_.empty()) {
    PRX_LOG(OZN_INFO).put("_controllerNode is NULL");
    return false;
  }
  return controllerTree_.get<bool>("config.maintenanceMode", false);
}

bool ConfigManager::IsMaintenanceMode() {
  Lock lock(mutex_);
  return IsMaintenanceModeLocked();
}

bool ConfigManager::SetMaintenanceModeFlag(bool mode) {
  Lock lock(mutex_);
  if (controllerTree_.empty()) {
    PRX_LOG(OZN_INFO).put("_controllerNode is NULL");
    return false;
  }
  controllerTree_.put("config.maintenanceMode", mode ? "true" : "false");
  return true;
}

bool ConfigManager::ChangeModeLocked(bool mode) {
  if (!mode) {
    WriteControllerInfo();
    if (!LoadControllerInfo(std::string())) {
      PRX_LOG(OZN_INFO).put("Controller List reload failed");
      return false;
    }
    ConfigReplay(true);
  } else {
    ClearControllerList();
    WriteControllerInfo();
  }
  return true;
}

bool ConfigManager::SetMaintenanceMode(bool mode) {
  const bool current = IsMaintenanceMode();
  PRX_LOG(OZN_INFO).put("Current maintenance mode: %d, Config mode: %d", current, mode);
  if (current == mode) return true;
  if (!SetMaintenanceModeFlag(mode)) {
    PRX_LOG(OZN_INFO).put("Set Maintenance Mode Flag failed");
    return false;
  }
  for (int attempt = 1;; ++attempt) {
    try {
      PRX_LOG(OZN_INFO).put("Locking controller-info file");
      FileLock fileLock(controllerInfoFile_, FileLock::Mode::EXCLUSIVE);
      heldLock_ = &fileLock;
      const bool changed = ChangeModeLocked(mode);
      heldLock_ = nullptr;
      return changed;
    } catch (const std::system_error& e) {
      heldLock_ = nullptr;
      PRX_LOG(OZN_WARNING).put("Exception in locking controller-info: %s", e.what());
      if (attempt >= kLockAttempts) {
        // Nothing was changed on disk or in the list: neither is the mode.
        SetMaintenanceModeFlag(current);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void ConfigManager::WriteControllerInfo() {
  pt::ptree tree;
  {
    Lock lock(mutex_);
    tree = controllerTree_;
  }
  if (controllerInfoFile_.empty() || tree.empty()) return;
  const char* file = controllerInfoFile_.c_str();
  try {
    // Under the writers' lock: the one a maintenance-mode change holds, or our own.
    const std::string text = XmlText(tree);
    if (heldLock_ != nullptr) {
      heldLock_->WriteAll(text);
    } else {
      FileLock(controllerInfoFile_, FileLock::Mode::EXCLUSIVE).WriteAll(text);
    }
    PRX_LOG(OZN_INFO).put("Write controller info to file %s", file);
  } catch (const std::exception& e) {
    LogWriteFailure(e.what());
  }
}

void ConfigManager::LogWriteFailure(const std::string& error) const {
  const char* file = controllerInfoFile_.c_str();
  PRX_LOG(OZN_ERROR).tag("errorCode:PRX0701").put("Failed to write controller info to file %s, error: %s", file,
                                                  error.c_str());
  if (::access(file, F_OK) != 0) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0702").put("File %s does not exist", file);
  } else if (::access(file, W_OK) != 0) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0703").put("No write permission for file %s", file);
  }
  struct stat status;
  if (::stat(file, &status) == 0) {
    PRX_LOG(OZN_INFO).put(
        "Get file %s stat, st_mode: %lu, uid: %ld,  gid: %ld, size: %ld, last access: %s, last modify: %s, last "
        "status change: %s",
        file, static_cast<unsigned long>(status.st_mode), static_cast<long>(status.st_uid),
        static_cast<long>(status.st_gid), static_cast<long>(status.st_size), CalendarText(status.st_atime).c_str(),
        CalendarText(status.st_mtime).c_str(), CalendarText(status.st_ctime).c_str());
  }
}

void ConfigManager::ClearControllerList() {
  {
    Lock lock(mutex_);
    if (velkdbClient_) velkdbClient_->MarkVurSessionsDisconnected();
    vurConfigs_.clear();
    BuildVurEndpointList();
  }
  ConfigReplay(true);
}

void ConfigManager::ConfigReplay(bool isReload) {
  PRX_LOG(OZN_DEBUG).put("ConfigReplay isOznaReload %d", isReload);
  if (!isReload) return;
  {
    Lock lock(mutex_);
    if (!controllerListCallback_ || provider_ == nullptr) return;
  }
  if (anySslEnabled_) BuildClientSecurityContexts();
  Lock lock(mutex_);
  if (listeningMode_ && vurCertificatesCallback_) provider_->dispatcher().Post(vurCertificatesCallback_);
  provider_->dispatcher().Post(controllerListCallback_);
}

}  // namespace ozn::OznProxy
