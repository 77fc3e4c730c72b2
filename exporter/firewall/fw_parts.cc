/*
 * Keeps one process-wide set of firewall parts behind a mutex; callers get a copy and work on it
 * after the lock is released.
 */
#include "exporter/firewall/fw_parts.h"

#include <mutex>

namespace ozn::exporter::firewall {
namespace {

std::mutex partsLock;
FirewallParts& Parts() {
  static FirewallParts parts;
  return parts;
}

}  // namespace

void SetFirewallParts(FirewallParts parts) {
  std::lock_guard<std::mutex> lock(partsLock);
  Parts() = std::move(parts);
}

FirewallParts GetFirewallParts() {
  std::lock_guard<std::mutex> lock(partsLock);
  return Parts();
}

}  // namespace ozn::exporter::firewall
