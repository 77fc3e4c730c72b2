/*
 * Publishes the capacity, free and available space of a fixed list of paths as metrics. The
 * constructor makes one PathMonitor per path, each holding its handles below /ozn/system/fs.
 * Update() then asks the file system about each path in turn and stores the answers through those
 * handles.
 */
#include <boost/system/error_code.hpp>

#include "common/core/filesystem.h"
#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"
#include "common/metrics/monitor.h"

namespace ozn::metrics {

FileSystemMonitor::PathMonitor::Metrics::Metrics(const MetricKey::Ptr& base, const tags& t)
    : capacity(base->key("capacity"), t),
      free(base->key("free"), t),
      available(base->key("available"), t) {}

// The path is split at its slashes like any key path: "/var/log" puts the handles below
// fs/var/log, and "/" has no components, so they sit directly below fs.
FileSystemMonitor::PathMonitor::PathMonitor(const std::string& path, const MetricKey::Ptr& base,
                                            const tags& t)
    : path_(path), metrics_(base->key(path), t) {}

void FileSystemMonitor::PathMonitor::Update(filesystem::FileSystem& fs) {
  boost::system::error_code ec;
  filesystem::space_info space = fs.Space(path_, ec);
  if (ec) {
    OZN_METRICS_LOG(OZN_DEBUG).put("FileSystemMonitor: failed to get space info for '%s': %i-%s",
                                   path_.c_str(), ec.value(), ec.message().c_str());
    // The handles keep their last values, and the other paths are still updated.
    return;
  }
  metrics_.capacity->update(space.capacity);
  metrics_.free->update(space.free);
  metrics_.available->update(space.available);
}

FileSystemMonitor::FileSystemMonitor(const std::vector<std::string>& paths,
                                     const MetricKey::Ptr& key, const tags& t)
    : filesystem_(filesystem::make_filesystem()) {
  MetricKey::Ptr base = key->key("/ozn/system/fs");
  for (const std::string& path : paths)
    paths_.push_back(std::make_unique<PathMonitor>(path, base, t));
}

FileSystemMonitor::~FileSystemMonitor() = default;

void FileSystemMonitor::Update() {
  for (const auto& path : paths_) path->Update(*filesystem_);
}

}  // namespace ozn::metrics
