// The service-insertion device's commands: a 32-byte argument naming an
// entry header, which names one entry.
#include <cerrno>
#include <cstring>

#include "agents/config/si/si_main.h"
#include "agents/config/si/si_log.h"

namespace CfgAgent {

namespace {

constexpr uint32_t kOneEntry = 1;

uint64_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

const char* FailText(uint8_t fail) { return fail != 0 ? "FAIL_SPI" : "UNFAIL_SPI"; }

}  // namespace

int SIMain::SendCommand(uint32_t command, const void* entry, uint32_t entrySize) {
  SiEntryHeader header{kOneEntry, entrySize, Address(entry)};
  SiCommandArg arg{command, 0, sizeof header, 0, Address(&header), 0};
  return deviceIoctl_(command, &arg);
}

int SIMain::SendDeleteCommand(uint32_t command, const void* entry) {
  SiDelEntryHeader header{kOneEntry, Address(entry)};
  SiCommandArg arg{command, 0, sizeof header, 0, Address(&header), 0};
  return deviceIoctl_(command, &arg);
}

bool SIMain::setChainEntries(const SiChainEntry* entry) {
  if (entry == nullptr) return false;
  if (SendCommand(SI_CMD_ADD_CHAIN_ENTRIES, entry, sizeof *entry) != 0) {
    SI_LOG(LEVEL_ERROR, "SIApp: Failed to set chain entry: %1", std::strerror(errno)).tag("errorCode:LCP01711");
    return false;
  }
  SI_LOG(LEVEL_INFO, "SIApp: sent %1 chain entries to DP", kOneEntry);
  return true;
}

bool SIMain::deleteChainEntries(const SiChainDelEntry* entry) {
  if (entry == nullptr) return false;
  if (SendDeleteCommand(SI_CMD_DELETE_CHAIN_ENTRIES, entry) != 0) {
    SI_LOG(LEVEL_ERROR, "SIApp: Failed to delete chain entry: %1", std::strerror(errno)).tag("errorCode:LCP01712");
    return false;
  }
  SI_LOG(LEVEL_INFO, "SIApp: delete for %1 chain entries sent to DP", kOneEntry);
  return true;
}

bool SIMain::setNshEntries(const SiNshEntry* entry) {
  if (entry == nullptr) return false;
  if (SendCommand(SI_CMD_ADD_NSH_ENTRIES, entry, sizeof *entry) != 0) {
    SI_LOG(LEVEL_ERROR, "SIApp: Failed to set nsh entry: %1", std::strerror(errno)).tag("errorCode:LCP01713");
    return false;
  }
  SI_LOG(LEVEL_INFO, "SIApp: sent %1 nsh entries to DP", kOneEntry);
  return true;
}

bool SIMain::deleteNshEntries(const SiNshDelEntry* entry) {
  if (entry == nullptr) return false;
  if (SendDeleteCommand(SI_CMD_DELETE_NSH_ENTRIES, entry) != 0) {
    SI_LOG(LEVEL_ERROR, "SIApp: Failed to delete nsh entry: %1", std::strerror(errno)).tag("errorCode:LCP01714");
    return false;
  }
  SI_LOG(LEVEL_INFO, "SIApp: delete for %1 nsh entries sent to DP", kOneEntry);
  return true;
}

bool SIMain::setFailUnfailSpi(const SiFailUnfailEntry* entry) {
  if (entry == nullptr) return false;
  if (SendCommand(SI_CMD_FAIL_UNFAIL_SPI, entry, sizeof *entry) != 0) {
    SI_LOG(LEVEL_ERROR, "SIApp: Failed to send %1 entry: %2", FailText(entry->fail), std::strerror(errno))
        .tag("errorCode:SIERR_FAILUNFAIL_SPI_ENTRY");
    return false;
  }
  SI_LOG(LEVEL_INFO, "SIApp: sent %1 %2 ioctl to DP", kOneEntry, FailText(entry->fail));
  return true;
}

}  // namespace CfgAgent
