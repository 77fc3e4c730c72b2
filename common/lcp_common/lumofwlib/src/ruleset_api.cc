// The rule-set C functions: each builds one command, runs it and copies the
// reply out, never more than the caller offered room for.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/ruleset_api.h"

#include <cstring>
#include <memory>

#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/ruleset_query_cmds.h"

using namespace LumoFirewall;

namespace {

bool TypeAccepted(uint32_t type) { return type <= kRuleTypeMax && type != 3; }

// Builds the by-range or by-ids form of a paged query.
template <class Cmd>
std::unique_ptr<Cmd> PageQuery(marrow_port_* port, const FWRuleSetID_t& name, uint32_t type, uint32_t count,
                               uint32_t start, uint32_t* ids) {
  if (ids == nullptr) return std::make_unique<Cmd>(port, name, count, start, type);
  return std::make_unique<Cmd>(port, name, count, ids, type);
}

// Runs a paged query and copies the returned records out.
FWStatus_t FetchPage(fwlibhandle_* h, CLumoFWRuleSetPageCmd& cmd, void* arg, void* records, uint32_t* returned,
                     const char* what) {
  return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* reply, unsigned length) {
    const unsigned n = length >= cmd.getMsgSize() ? cmd.returned(reply) : 0;
    std::memcpy(records, reply + cmd.recordsAt(), size_t(n) * cmd.recordSize());
    *returned = n;
    LUMOFW_DEBUG(kLogApi, 0, "retrieved %d %s of ruleset %s\n", int(n), what,
                 NameText(ReadAt<FWRuleSetID_t>(reply)).c_str());
  });
}

// A reply shorter than its command's body is not read.
bool Whole(const CLumoFWCmd& cmd, unsigned length) { return length >= cmd.getMsgSize(); }

}  // namespace

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)
#define LUMOFW_CHECK_HANDLE() \
  LUMOFW_ENTER();             \
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE

extern "C" {

FWStatus_t FW_CreateRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                            FWRuleSetID_t jumpto, uint32_t count, const FWRule_* rules) {
  LUMOFW_CHECK_HANDLE();
  return ApiGuard(__func__, [&]() -> FWStatus_t {
    if ((count == 0) != (rules == nullptr)) return FW_STATUS_INVALID_ARGUMENT;
    auto list = std::make_unique<CLumoFWRuleList>(false);
    const auto* bytes = reinterpret_cast<const uint8_t*>(rules);
    for (uint32_t i = 0; i < count; ++i) {
      CLumoFWRule* rule =
          CLumoFWRuleFactory::newFromMsgBuf(reinterpret_cast<const FWRule_*>(bytes + size_t(i) * FW_RULE_RECORD_SIZE));
      if (rule == nullptr) return 45;  // "invalid rule": a record the rule model refuses
      list->addRule(rule);
    }
    CLumoFWCmdCreateRuleSet cmd(port, name, jumpto, list.release());
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length >= sizeof(fw_create_ruleset_body_)) {
        LUMOFW_DEBUG(kLogApi, 0, "created ruleset %s with %d rules\n", NameText(name).c_str(),
                     int(ReadAt<fw_create_ruleset_body_>(r).ruleCount));
      }
    });
  });
}

FWStatus_t FW_SetRootRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t layer3,
                             FWRuleSetID_t layer2) {
  LUMOFW_CHECK_HANDLE();
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetRootRuleSet cmd(port, layer3, layer2);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_GetRootRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t* layer3,
                             FWRuleSetID_t* layer2, uint32_t* word) {
  LUMOFW_CHECK_HANDLE();
  if (layer3 == nullptr || layer2 == nullptr || word == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetRootRuleSet cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (!Whole(cmd, length)) return;
      const auto b = ReadAt<fw_root_ruleset_body_>(r);
      *layer3 = b.layer3;
      *layer2 = b.layer2;
      *word = b.word;
    });
  });
}

FWStatus_t FW_ClearRootRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg) {
  LUMOFW_CHECK_HANDLE();
  return ApiGuard(__func__, [&] {
    CLumoFWCmdClearRootRuleSet cmd(port);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_DestroyRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name) {
  LUMOFW_CHECK_HANDLE();
  return ApiGuard(__func__, [&] {
    CLumoFWCmdDestroyRuleSet cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_DestroyAllRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* word) {
  LUMOFW_CHECK_HANDLE();
  if (word == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdDestroyAllRuleSet cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (Whole(cmd, length)) *word = ReadAt<uint32_t>(r);
    });
  });
}

FWStatus_t FW_ClearRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name, uint32_t* word) {
  LUMOFW_CHECK_HANDLE();
  if (word == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdClearRuleSet cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (Whole(cmd, length)) *word = ReadAt<fw_clear_ruleset_body_>(r).result;
    });
  });
}

FWStatus_t FW_SetRuleSetJump(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                             FWRuleSetID_t jumpto) {
  LUMOFW_CHECK_HANDLE();
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetRuleSetJump cmd(port, name, jumpto);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_GetRuleSetJump(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                             FWRuleSetID_t* jumpto) {
  LUMOFW_CHECK_HANDLE();
  if (jumpto == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetRuleSetJump cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (Whole(cmd, length)) *jumpto = ReadAt<fw_ruleset_jump_body_>(r).target;
    });
  });
}

FWStatus_t FW_ClearRuleSetJump(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name) {
  LUMOFW_CHECK_HANDLE();
  return ApiGuard(__func__, [&] {
    CLumoFWCmdClearRuleSetJump cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_GetRuleSetCount(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* count) {
  LUMOFW_CHECK_HANDLE();
  if (count == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetRuleSetCount cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (Whole(cmd, length)) *count = ReadAt<uint32_t>(r);
    });
  });
}

FWStatus_t FW_GetRuleSetList(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t count, uint32_t start,
                             FWRuleSetID_t* names, uint32_t* returned) {
  LUMOFW_CHECK_HANDLE();
  if (returned == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&]() -> FWStatus_t {
    if (count == 0 || names == nullptr) return FW_STATUS_INVALID_ARGUMENT;
    CLumoFWCmdGetRuleSetList cmd(port, count, start);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      const unsigned n = Whole(cmd, length) ? cmd.returned(r) : 0;
      std::memcpy(names, r + cmd.headSize(), size_t(n) * sizeof(FWRuleSetID_t));
      *returned = n;
    });
  });
}

FWStatus_t FW_GetRuleCountOfRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                                    uint32_t type, uint32_t* count) {
  LUMOFW_CHECK_HANDLE();
  if (count == nullptr || !TypeAccepted(type)) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetRuleCountOfRuleSet cmd(port, name, type);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (Whole(cmd, length)) *count = ReadAt<fw_ruleset_rule_count_body_>(r).count;
    });
  });
}

FWStatus_t FW_GetRuleSetInfo(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                             FWRuleSetInfo_t* info) {
  LUMOFW_CHECK_HANDLE();
  if (info == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetRuleSetInfo cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (!Whole(cmd, length)) return;
      const auto b = ReadAt<fw_ruleset_info_body_>(r);
      *info = FWRuleSetInfo_t{b.count, 0, b.realization, b.generation};
    });
  });
}

FWStatus_t FW_GetRuleOfRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name, uint32_t type,
                               uint32_t count, uint32_t start, uint32_t* ids, FWRule_* records, uint32_t* returned) {
  LUMOFW_CHECK_HANDLE();
  if (returned == nullptr || !TypeAccepted(type)) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&]() -> FWStatus_t {
    if (count == 0 || records == nullptr) return FW_STATUS_INVALID_ARGUMENT;
    auto cmd = PageQuery<CLumoFWCmdGetRuleOfRuleSet>(port, name, type, count, start, ids);
    return FetchPage(h, *cmd, arg, records, returned, "rules");
  });
}

FWStatus_t FW_GetStatOfRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name, uint32_t type,
                               uint32_t count, uint32_t start, uint32_t* ids, void* records, uint32_t* returned) {
  LUMOFW_CHECK_HANDLE();
  if (returned == nullptr || !TypeAccepted(type)) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&]() -> FWStatus_t {
    if (count == 0 || records == nullptr) return FW_STATUS_INVALID_ARGUMENT;
    auto cmd = PageQuery<CLumoFWCmdGetStatOfRuleSet>(port, name, type, count, start, ids);
    return FetchPage(h, *cmd, arg, records, returned, "stats");
  });
}

FWStatus_t FW_GetDlbOfRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name, uint32_t type,
                              uint32_t count, uint32_t start, uint32_t* ids, void* records, uint32_t* returned) {
  LUMOFW_CHECK_HANDLE();
  if (returned == nullptr || !TypeAccepted(type)) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&]() -> FWStatus_t {
    if (count == 0 || records == nullptr) return FW_STATUS_INVALID_ARGUMENT;
    auto cmd = PageQuery<CLumoFWCmdGetDlbOfRuleSet>(port, name, type, count, start, ids);
    return FetchPage(h, *cmd, arg, records, returned, "dlbinfo");
  });
}

FWStatus_t FW_GetRuleString(const FWRule_* rules, uint32_t count, char* buffer, uint32_t size, uint32_t form) {
  LUMOFW_ENTER();
  if (rules == nullptr || count == 0 || buffer == nullptr || size == 0) return FW_STATUS_INVALID_ARGUMENT;
  try {
    return RuleRecordsText(rules, count, buffer, size, form);
  } catch (const CLumoFWException& e) {
    LUMOFW_LOG(kLogWarning, "error %d: %s\n", int(e.retcode()), e.what());
    return e.retcode();
  } catch (...) {
    return FW_STATUS_UNKNOWN;
  }
}

}  // extern "C"
