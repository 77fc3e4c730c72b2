/*
 * Keeps the library's clients in a map by descriptor, beside an ordered set of the same
 * descriptors and a cached highest one. Add() and Remove() change all three under the lock, and
 * GetFDSet() hands out a copy of the set with its maximum. Remove() and Clear() close clients
 * while still holding the lock, so other threads wait until the closing is done.
 */
#include "mpa/busclient/registry.h"

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

MpaLibRegistry::MpaLibRegistry() { MPA_LOG(OZN_DEBUG).put("%sInitializing", prefix_); }

MpaLibRegistry::~MpaLibRegistry() { MPA_LOG(OZN_DEBUG).put("%sDestroying registry", prefix_); }

int MpaLibRegistry::Add(int descriptor, const std::shared_ptr<MpaLibClient>& client) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  MPA_LOG(OZN_DEBUG).put("%sAdding client to hashmap\n", prefix_);
  // The limit is tested before the duplicate check, so with 32 clients even a registered
  // descriptor throws instead of giving -1. Both exits come before any change to the registry.
  if (clients_.size() >= kMaxClients) throw RegistrySizeError();
  if (Exists(descriptor)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA139")
        .put("%sClient with same cookie id already exists in registry", prefix_);
    return -1;
  }
  clients_[descriptor] = client;
  readSet_.insert(descriptor);
  if (descriptor > fdmax_) fdmax_ = descriptor;
  MPA_LOG(OZN_DEBUG).put("%sClient %d added, fdmax now %d", prefix_, descriptor, fdmax_);
  return 0;
}

std::shared_ptr<MpaLibClient> MpaLibRegistry::Get(int descriptor) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  MPA_LOG(OZN_DEBUG).put("%sLooking up index %d", prefix_, descriptor);
  const auto found = clients_.find(descriptor);
  if (found == clients_.end()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA136").put("%sFailed to find entry at index %d", prefix_, descriptor);
    return nullptr;
  }
  return found->second;
}

bool MpaLibRegistry::Exists(int descriptor) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return clients_.count(descriptor) != 0 && readSet_.count(descriptor) != 0;
}

int MpaLibRegistry::Remove(int descriptor, bool notify) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Leaves the set first, so Exists() is already false for this descriptor while the client is
  // being closed.
  readSet_.erase(descriptor);
  int result = MPAERR_RMQCLIENTLIB_CLIENT_NOT_REGISTERED;
  // The local reference keeps the client alive through Close() and the erase. For an unknown
  // descriptor Get() logs its own error, so two error lines appear.
  if (std::shared_ptr<MpaLibClient> client = Get(descriptor)) {
    MPA_LOG(OZN_DEBUG).put("%sRemoving client with index %d", prefix_, descriptor);
    result = client->Close(notify);
    // Erased whatever Close() returned: a negative result is logged and passed on, but the client
    // is gone from the registry either way.
    clients_.erase(descriptor);
    if (result < 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("%sClient returned error code %d on close\n", prefix_,
                                                      result);
    }
    MPA_LOG(OZN_INFO).put("%sClient at index %d removed from registry", prefix_, descriptor);
  } else {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA143")
        .put("%sClient with index %d not found in registry\n", prefix_, descriptor);
  }
  TruncateMax();
  return result;
}

int MpaLibRegistry::Clear(bool notify) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  MPA_LOG(OZN_DEBUG).put("%sClosing all clients...\n", prefix_);
  // Max() is read again on each pass because Remove() lowers it. With 5 and 9 registered, removing
  // 5 leaves the maximum at 9; removing 9 makes it -1 and ends the loop.
  for (int descriptor = 0; descriptor <= Max(); ++descriptor) {
    if (!Exists(descriptor)) continue;
    MPA_LOG(OZN_DEBUG).put("%sClear removing client %d", prefix_, descriptor);
    if (Remove(descriptor, notify) < 0) {
      MPA_LOG(OZN_WARNING).put("%sCould not close client with id: %d", prefix_, descriptor);
    }
  }
  readSet_.clear();
  MPA_LOG(OZN_DEBUG).put("%sSuccessfully closed all clients", prefix_);
  fdmax_ = -1;
  return 0;
}

int MpaLibRegistry::Max() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return fdmax_;
}

void MpaLibRegistry::TruncateMax() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  int highest = -1;
  // Searches from the top down: with 4, 7 and 9 registered, removing 9 gives 7, while removing 4
  // leaves 9. With nothing left the result is -1.
  for (auto it = readSet_.rbegin(); it != readSet_.rend(); ++it) {
    if (*it <= fdmax_ && clients_.count(*it) != 0) {
      highest = *it;
      break;
    }
  }
  fdmax_ = highest;
  MPA_LOG(OZN_DEBUG).put("%sTruncated max file descriptor to %d", prefix_, fdmax_);
}

std::vector<int> MpaLibRegistry::GetFDSet(int& maxDescriptor) {
  std::vector<int> descriptors;
  GetFDSet(descriptors, maxDescriptor);
  return descriptors;
}

void MpaLibRegistry::GetFDSet(std::vector<int>& out, int& maxDescriptor) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Taken under the same lock as the set, so the two agree.
  maxDescriptor = fdmax_;
  out.assign(readSet_.begin(), readSet_.end());
}

size_t MpaLibRegistry::Count() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return clients_.size();
}

}  // namespace OznMpa
