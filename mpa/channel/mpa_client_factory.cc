// Which client class and which application layer serve an application type.
#include <mutex>
#include <unordered_map>

#include "mpa/channel/mpa_client_sha.h"

namespace ozn {

namespace {

struct Makers {
  std::mutex lock;
  std::unordered_map<std::string, MpaClient::Maker> byType;
};

Makers& makers() {
  static Makers* table = new Makers;
  return *table;
}

MpaClient::Maker MakerOf(const std::string& appType) {
  Makers& table = makers();
  std::lock_guard<std::mutex> lock(table.lock);
  auto it = table.byType.find(appType);
  return it == table.byType.end() ? MpaClient::Maker() : it->second;
}

}  // namespace

void MpaClient::AddMaker(const std::string& appType, Maker maker) {
  Makers& table = makers();
  std::lock_guard<std::mutex> lock(table.lock);
  table.byType[appType] = std::move(maker);
}

std::shared_ptr<MpaClient> MpaClient::CreateInstance(AsioOznProvider& provider, MpaRxCallback callback,
                                                     const std::string& appType, const std::string& appId,
                                                     int32_t clientType, uint16_t port) {
  Maker maker = MakerOf(appType);
  if (appType != MpaClientSha::kAppType && !maker) return nullptr;
  auto tnproxy = TnProxyClientCommon::getInstance();
  if (!tnproxy) return nullptr;
  if (maker) return maker(provider, tnproxy->GetFwdProvider(), std::move(callback), appType, appId, clientType, port);
  return std::make_shared<MpaClientSha::Client>(provider, tnproxy->GetFwdProvider(), std::move(callback), appType,
                                                appId, clientType, port);
}

std::shared_ptr<MpaClientAppSpecific> CreateAppLayer(const std::string& appType,
                                                     const std::shared_ptr<MpaClient>& client) {
  if (appType == MpaClientSha::kAppType) return std::make_shared<MpaClientSha>(appType, client);
  return nullptr;
}

}  // namespace ozn
