#include "mpa/agent/node_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "mpa/busclient/mpa_log.h"
#include "talvor/ozn/core_types.pb.h"

namespace OznMpa {

namespace {

constexpr const char* kIssueTag = "errorCode:MPAERR_MPA_CHECK_OZN_ISSUE";
constexpr const char* kNodeTypeKey = "node-type";
const char* const kMpNodeTypes[] = {"ozn-corlan", "vestry-corlan"};
const char* const kTransportNodeTypes[] = {"ozn-pellum", "ozn-qev", "ozn-morrow", "ozn-farhold", "ozn-plinth",
                                           "ozn-keelbox"};
constexpr uint32_t kHandOverMajor = 4;

bool Names(const std::string& line, const char* const* kinds, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (line.find(kinds[i]) != std::string::npos) return true;
  }
  return false;
}

// Walks the node-type lines; `decide` answers true (done, the result) or
// false (go on), with the result in `result`.
template <typename Decide>
bool ReadNodeType(const std::string& path, Decide decide) {
  try {
    if (!std::filesystem::exists(path)) {
      MPA_LOG(OZN_ERROR).tag(kIssueTag).put("%s does not exist", path.c_str());
      return false;
    }
    MPA_LOG(OZN_DEBUG).put("Reading OZN issue file: %s", path.c_str());
    std::ifstream in(path);
    std::string line;
    bool result = false;
    while (std::getline(in, line)) {
      if (line.find(kNodeTypeKey) == std::string::npos) continue;
      if (decide(line, result)) return result;
    }
    return false;
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag(kIssueTag).put("Error checking node type in %s. %s", path.c_str(), e.what());
    return false;
  }
}

const char* StateName(DecomState state) { return state == DecomState::DECOM ? "DECOM" : "NONE"; }

}  // namespace

std::mutex MpaMigrateHandler::mutex_;

bool IsMpNode(const std::string& issueFile) {
  return ReadNodeType(issueFile, [](const std::string& line, bool& result) {
    result = Names(line, kMpNodeTypes, std::size(kMpNodeTypes));
    return result;
  });
}

bool IsTransportNode(const std::string& issueFile) {
  return ReadNodeType(issueFile, [](const std::string& line, bool& result) {
    result = Names(line, kTransportNodeTypes, std::size(kTransportNodeTypes));
    return true;
  });
}

MpaMigrateHandler::MpaMigrateHandler(std::string applianceInfoFile, std::string tmpApplianceInfoFile,
                                     std::string decomStateFile)
    : applianceInfoFile_(std::move(applianceInfoFile)),
      tmpApplianceInfoFile_(std::move(tmpApplianceInfoFile)),
      decomStateFile_(std::move(decomStateFile)) {}

bool MpaMigrateHandler::VersionCheckForMpNode(const talvor::ozn::ProductVersionMsg& version) {
  MPA_LOG(OZN_INFO).put("VersionCheckForMpNode: isMp %d, major %u:%d, build %u:%d", gIsMpNode ? 1 : 0,
                        version.major(), kMpaMajor, version.build_number(), gOznBuildNumber);
  if (!gIsMpNode) return false;
  if (version.major() < static_cast<uint32_t>(kMpaMajor)) return false;
  if (version.major() == kHandOverMajor) return static_cast<int32_t>(version.build_number()) >= gOznBuildNumber;
  return true;
}

bool MpaMigrateHandler::UpdateDecomState(DecomState state) {
  std::string error;
  if (state == DecomState::DECOM) {
    // Only a marker that exists stops the next start: a failed create is a
    // failed update.
    const int fd = ::open(decomStateFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = std::strerror(errno);
    } else {
      if (::fsync(fd) != 0) error = std::strerror(errno);
      ::close(fd);
    }
  } else {
    std::error_code code;
    std::filesystem::remove(decomStateFile_, code);
    if (code) error = code.message();
  }
  if (!error.empty()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_UPDATE_DECOM_STATE")
        .put("Failed to update MPA decom state to: %s. %s", StateName(state), error.c_str());
    return false;
  }
  MPA_LOG(OZN_INFO).put("Updated legacy MPA decom state to: %s", StateName(state));
  return true;
}

bool MpaMigrateHandler::IsDecommissioned() {
  std::error_code code;
  const bool exists = std::filesystem::exists(decomStateFile_, code);
  if (!exists && code && code != std::errc::no_such_file_or_directory) {
    MPA_LOG(OZN_WARNING).put("Error checking decom state: %s", code.message().c_str());
  }
  return exists;
}

}  // namespace OznMpa
