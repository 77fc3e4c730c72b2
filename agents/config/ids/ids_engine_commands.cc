// The engine's commands: each one or two requests on the command
// connection, the "return" of every reply checked, and for some the
// "message" read. File names are escaped as JSON strings, never pasted in.
#include <cstring>

#include "agents/config/ids/ids_engine.h"
#include "agents/config/ids/ids_engine_reply.h"
#include "agents/config/ids/ids_json.h"
#include "agents/config/ids/ids_log.h"

namespace CfgAgent {

namespace {

const char* BoolText(bool value) { return value ? "true" : "false"; }

std::string TenantHandler(const char* command, uint32_t id) {
  const std::string n = std::to_string(id);
  return "{\"arguments\": {\"id\": " + n + ", \"hargs\": " + n + ", \"htype\": \"vlan\"}, \"command\": \"" + command +
         "\"}";
}

}  // namespace

bool IDSEngine::Exchange(const char* op, const std::string& request, std::string& reply) {
  reply.clear();
  if (request.size() > kMaxRequest) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Request of %2 bytes is longer than the engine takes", op,
            static_cast<unsigned long>(request.size()))
        .tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  if (!SendRecvMsg(request, reply)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Failed to send command to IDS engine", op)
        .tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  if (!ParseResponse(reply)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Received error from IDS engine", op).tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  return true;
}

// "message" of the reply when it has the kind asked for; null otherwise.
const struct json* IDSEngine::MessageOf(const char* op, const std::string& reply, JsonPtr& value, bool boolean) {
  value = ParseJsonContainer(reply);
  if (!value || value->type != JSON_OBJECT) {
    IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invalid JSON response %2", op, reply);
    return nullptr;
  }
  if (!boolean) return JsonMember(value.get(), "message", JSON_INTEGER);
  const struct json* message = JsonMember(value.get(), "message", JSON_TRUE);
  return message != nullptr ? message : JsonMember(value.get(), "message", JSON_FALSE);
}

bool IDSEngine::ExchangeBool(const char* op, const std::string& request, bool& out) {
  std::string reply;
  JsonPtr value;
  if (!Exchange(op, request, reply)) return false;
  const struct json* message = MessageOf(op, reply, value, true);
  if (message == nullptr) return false;
  out = message->type == JSON_TRUE;
  return true;
}

bool IDSEngine::ExchangeInteger(const char* op, const std::string& request, long long& out) {
  std::string reply;
  JsonPtr value;
  if (!Exchange(op, request, reply)) return false;
  const struct json* message = MessageOf(op, reply, value, false);
  if (message == nullptr) return false;
  out = message->integer;
  return true;
}

bool IDSEngine::createTenant(uint32_t tenantId, const std::string& configFile) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked for TID %2, configFile %3", __func__, tenantId, configFile);
  const std::string n = std::to_string(tenantId);
  std::string reply;
  return Exchange(__func__,
                  "{\"command\": \"register-tenant\", \"arguments\": {\"id\": " + n +
                      ", \"filename\": " + JsonQuote(configFile) + "}}",
                  reply) &&
         Exchange(__func__, TenantHandler("register-tenant-handler", tenantId), reply);
}

bool IDSEngine::deleteTenant(uint32_t tenantId) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked for TID %2", __func__, tenantId);
  std::string reply;
  return Exchange(__func__, TenantHandler("unregister-tenant-handler", tenantId), reply) &&
         Exchange(__func__,
                  "{\"command\": \"unregister-tenant\", \"arguments\": {\"id\": " + std::to_string(tenantId) + "}}",
                  reply);
}

bool IDSEngine::listTenants(TenantTable& tenants) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", __func__);
  tenants.clear();
  std::string reply;
  if (!Exchange(__func__, "{\"command\": \"list-tenants\"}", reply)) return false;
  if (!ParseTenantList(reply, tenants)) return false;
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Found %2 tenants", __func__, static_cast<unsigned long>(tenants.size()));
  return true;
}

bool IDSEngine::dumpCounters(std::string& text) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", __func__);
  return Exchange(__func__, "{\"command\": \"dump-counters\"}", text);
}

bool IDSEngine::getUptime(uint64_t& uptime) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", __func__);
  long long value = 0;
  if (!ExchangeInteger(__func__, "{\"command\": \"uptime\"}", value)) return false;
  uptime = static_cast<uint32_t>(value);
  return true;
}

bool IDSEngine::getAlertLog(bool& enabled) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", __func__);
  if (!ExchangeBool(__func__, "{\"command\": \"get-alertlog\"}", enabled)) return false;
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Returned %2", __func__, enabled);
  return true;
}

bool IDSEngine::setAlertLog(bool enable) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked with enable %2", __func__, enable);
  bool ignored = false;
  return ExchangeBool(__func__,
                      std::string("{\"command\": \"set-alertlog\", \"arguments\": {\"enable\": ") +
                          BoolText(enable) + "}}",
                      ignored);
}

bool IDSEngine::getLogLevel(uint32_t& level) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", __func__);
  long long value = 0;
  if (!ExchangeInteger(__func__, "{\"command\": \"get-loglevel\"}", value)) return false;
  level = static_cast<uint32_t>(value);
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Returned %2", __func__, level);
  return true;
}

bool IDSEngine::setLogLevel(int32_t level) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked with level %2", __func__, level);
  long long ignored = 0;
  return ExchangeInteger(
      __func__, "{\"command\": \"set-loglevel\", \"arguments\": {\"level\": " + std::to_string(level) + "}}",
      ignored);
}

bool IDSEngine::WriteIdsEvtSyslog(bool enable) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked with enable %2", __func__, enable);
  bool returned = false;
  if (!ExchangeBool(__func__,
                    std::string("{\"command\": \"write-idsevt-syslog\", \"arguments\": {\"enable\": ") +
                        BoolText(enable) + "}}",
                    returned)) {
    return false;
  }
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: returned value in response: %2", __func__, returned);
  return true;
}

bool IDSEngine::GetIdsEvtSyslog(bool& enabled) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", __func__);
  if (!ExchangeBool(__func__, "{\"command\": \"get-idsevt-syslog\"}", enabled)) return false;
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Returned %2", __func__, enabled);
  return true;
}

}  // namespace CfgAgent
