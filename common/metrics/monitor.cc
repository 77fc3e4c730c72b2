/*
 * Copies figures about the process and the host from Linux into metrics. A monitor's constructor
 * places its metrics under a fixed key path, and each Update call then makes one pass: query the
 * kernel, convert the raw figures, update the metrics. The process monitor gets its text through
 * ReadProcStatus and its byte counts through ParseStatusSize, while the host monitor works from
 * the sysinfo() structure. A failed query is logged and ends the pass, so metrics not yet reached
 * are not updated.
 */
#include "common/metrics/monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"

namespace ozn {

// The caller picks the fields by the keys it puts in the map. Other names are skipped, a key
// without a matching line keeps its value, and a repeated name keeps the last one, so true does
// not mean that every key was found.
bool ReadProcStatus(const std::string& file_name,
                    std::unordered_map<std::string, std::string>& fields) {
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2048];
  ssize_t n;
  // A signal can interrupt the read before it delivers data; only that error is retried.
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // An empty file counts as a failure too. The descriptor is already closed on this path.
  if (n <= 0) return false;

  std::string text(buf, static_cast<size_t>(n));
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string::size_type colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string name = boost::algorithm::trim_copy(line.substr(0, colon));
    auto it = fields.find(name);
    if (it != fields.end()) it->second = boost::algorithm::trim_copy(line.substr(colon + 1));
  }
  return true;
}

}  // namespace ozn

namespace ozn::metrics {

namespace detail {

// "2048 kB" gives 2048 << 10 = 2097152. Text without a space is taken as a plain number, an
// unknown unit leaves the number unscaled, and empty text makes the cast throw.
uint64_t ParseStatusSize(const std::string& text) {
  std::string::size_type space = text.find(' ');
  if (space == std::string::npos) return boost::lexical_cast<uint64_t>(text);
  uint64_t number = boost::lexical_cast<uint64_t>(text.substr(0, space));
  std::string unit = text.substr(space + 1);
  if (unit == "kB") return number << 10;
  if (unit == "mB") return number << 20;
  if (unit == "gB") return number << 30;
  return number;
}

}  // namespace detail

CurrentProcessMonitor::Metrics::Metrics(const MetricKey::Ptr& base, const tags& t)
    : uptime(base->key("uptime"), t),
      vm_peak(base->key("vm/peak"), t),
      vm_size(base->key("vm/size"), t),
      vm_hwm(base->key("vm/hwm"), t),
      vm_rss(base->key("vm/rss"), t),
      vm_swap(base->key("vm/swap"), t),
      threads(base->key("threads"), t) {}

CurrentProcessMonitor::CurrentProcessMonitor(const MetricKey::Ptr& key, const tags& t)
    : metrics_(key->key("/ozn/proc/self/status"), t) {}

void CurrentProcessMonitor::Update() {
  std::unordered_map<std::string, std::string> fields = {
      {"VmPeak", ""}, {"VmSize", ""}, {"VmHWM", ""}, {"VmRSS", ""}, {"VmSwap", ""}, {"Threads", ""},
  };
  const char* file = status_file_.c_str();
  struct stat st {};
  if (::stat(file, &st) != 0) {
    // Saved at once, because the logging calls may overwrite errno.
    int err = errno;
    OZN_METRICS_LOG(OZN_DEBUG).put("CurrentProcessMonitor: failed to get status of '%s': %i-%s",
                                   file, err, std::strerror(err));
    return;
  }
  // Updated before the file is read, so a failed read or parse does not hold back the uptime.
  metrics_.uptime->update(
      static_cast<unsigned long>(std::difftime(std::time(nullptr), st.st_ctime)));
  if (!ReadProcStatus(status_file_, fields)) {
    OZN_METRICS_LOG(OZN_DEBUG).put("CurrentProcessMonitor: failed to open and read '%s'!", file);
    return;
  }
  // A field the file lacks is still "" here and makes its conversion throw: the metrics before it
  // have been updated, those after it are skipped for this pass.
  try {
    metrics_.vm_peak->update(detail::ParseStatusSize(fields["VmPeak"]));
    metrics_.vm_size->update(detail::ParseStatusSize(fields["VmSize"]));
    metrics_.vm_hwm->update(detail::ParseStatusSize(fields["VmHWM"]));
    metrics_.vm_rss->update(detail::ParseStatusSize(fields["VmRSS"]));
    metrics_.vm_swap->update(detail::ParseStatusSize(fields["VmSwap"]));
    metrics_.threads->update(boost::lexical_cast<uint32_t>(fields["Threads"]));
  } catch (const boost::bad_lexical_cast& e) {
    OZN_METRICS_LOG(OZN_DEBUG).put("CurrentProcessMonitor: failed to parse '%s' - %s", file,
                                   e.what());
  }
}

SystemInfoMonitor::Metrics::Metrics(const MetricKey::Ptr& base, const tags& t)
    : uptime(base->key("uptime"), t),
      load_1m(base->key("load/1m-avg"), t),
      load_5m(base->key("load/5m-avg"), t),
      load_15m(base->key("load/15m-avg"), t),
      memory_total(base->key("memory/total"), t),
      memory_free(base->key("memory/free"), t),
      memory_share(base->key("memory/share"), t),
      memory_buffer(base->key("memory/buffer"), t),
      swap_total(base->key("swap/total"), t),
      swap_free(base->key("swap/free"), t),
      procs(base->key("procs"), t) {}

SystemInfoMonitor::SystemInfoMonitor(const MetricKey::Ptr& key, const tags& t)
    : metrics_(key->key("/ozn/system/info"), t) {}

void SystemInfoMonitor::Update() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) {
    int err = errno;
    OZN_METRICS_LOG(OZN_DEBUG).put("SystemInfoMonitor: failed to get sysinfo: %i-%s", err,
                                   std::strerror(err));
    return;
  }
  // sysinfo() counts memory in blocks of mem_unit bytes, so 1000 blocks of 4096 become 4096000.
  // The 64-bit type keeps the products from wrapping where unsigned long has 32 bits.
  const uint64_t unit = info.mem_unit;
  metrics_.uptime->update(static_cast<unsigned long>(info.uptime));
  // A raw load of 98304 is 1.5 * 65536 and is stored as 150.
  metrics_.load_1m->update(detail::LoadTimes100(info.loads[0]));
  metrics_.load_5m->update(detail::LoadTimes100(info.loads[1]));
  metrics_.load_15m->update(detail::LoadTimes100(info.loads[2]));
  metrics_.memory_total->update(info.totalram * unit);
  metrics_.memory_free->update(info.freeram * unit);
  metrics_.memory_share->update(info.sharedram * unit);
  metrics_.memory_buffer->update(info.bufferram * unit);
  metrics_.swap_total->update(info.totalswap * unit);
  metrics_.swap_free->update(info.freeswap * unit);
  metrics_.procs->update(info.procs);
}

}  // namespace ozn::metrics
