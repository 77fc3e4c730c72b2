// The engine's files of the profile store: rule files and tenant
// configurations per profile, the classification file, and debug dumps.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "agents/config/ids/ids_log.h"
#include "agents/config/ids/ids_profile.h"

namespace CfgAgent {

namespace {

namespace fs = std::filesystem;

// Directories the agent makes for the engine: readable by its group only.
constexpr mode_t kDirMode = 0750;

// The engine's tenant configuration; the three markers are filled in.
constexpr const char* kTenantTemplate =
    "%YAML 1.1\n"
    "---\n"
    "# Set the default rule path here to search for the files.\n"
    "default-rule-path: @rule_dir@\n"
    "rule-files:\n"
    " - @rule_file@\n"
    "\n"
    "classification-file: @conf_dir@/classification.config\n"
    "reference-config-file: @conf_dir@/reference.config\n"
    "\n"
    "vars:\n"
    "  # more specific is better for alert accuracy and performance\n"
    "  address-groups:\n"
    "    HOME_NET: \"any\"\n"
    "    EXTERNAL_NET: \"any\"\n"
    "\n"
    "    HTTP_SERVERS: \"$HOME_NET\"\n"
    "    SMTP_SERVERS: \"$HOME_NET\"\n"
    "    SQL_SERVERS: \"$HOME_NET\"\n"
    "    DNS_SERVERS: \"$HOME_NET\"\n"
    "    TELNET_SERVERS: \"$HOME_NET\"\n"
    "    AIM_SERVERS: \"$EXTERNAL_NET\"\n"
    "    DC_SERVERS: \"$HOME_NET\"\n"
    "    DNP3_SERVER: \"$HOME_NET\"\n"
    "    DNP3_CLIENT: \"$HOME_NET\"\n"
    "    MODBUS_CLIENT: \"$HOME_NET\"\n"
    "    MODBUS_SERVER: \"$HOME_NET\"\n"
    "    ENIP_CLIENT: \"$HOME_NET\"\n"
    "    ENIP_SERVER: \"$HOME_NET\"\n"
    "\n"
    "  port-groups:\n"
    "    HTTP_PORTS: \"80\"\n"
    "    SHELLCODE_PORTS: \"!80\"\n"
    "    ORACLE_PORTS: 1521\n"
    "    SSH_PORTS: 22\n"
    "    DNP3_PORTS: 20000\n"
    "    MODBUS_PORTS: 502\n"
    "    FILE_DATA_PORTS: \"[$HTTP_PORTS,110,143]\"\n"
    "    FTP_PORTS: 21\n";

void ReplaceAll(std::string& text, const std::string& marker, const std::string& value) {
  // The search resumes behind the inserted text, so a value that itself contains the marker is not
  // replaced again without end. The marker must not be empty, as an empty string matches at every
  // position.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

// Truncates and writes; false when the file cannot be opened or written.
bool WriteFile(const std::string& path, const std::string& content) {
  // Opening already discards the old content, so a write that fails afterwards does not leave the
  // previous file in place.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << content;
  // Small content may still sit in the stream's buffer. Flushing before the state is read lets an
  // error such as a full disk show in the result.
  out.flush();
  return static_cast<bool>(out);
}

// Makes the directory (and those above it) when missing; logs and answers
// false when it cannot.
bool EnsureDirectory(const std::string& dir) {
  // The error_code overloads keep the filesystem calls from throwing; a path that cannot be
  // examined counts as missing.
  std::error_code error;
  if (fs::is_directory(dir, error)) return true;
  fs::path made;
  // mkdir creates one level only, so the path is built up part by part: for /a/b/c the loop looks
  // at /, /a, /a/b and /a/b/c and creates those that are missing.
  for (const auto& part : fs::path(dir)) {
    made /= part;
    if (fs::is_directory(made, error)) continue;
    // EEXIST is accepted because another process may create the directory between the check and
    // this call. The process umask can narrow the mode further.
    if (::mkdir(made.c_str(), kDirMode) != 0 && errno != EEXIST) {
      IDS_LOG(LEVEL_ERROR, "ids: Couldn't create dir: %1", dir).tag("errorCode:IDSERR_INTERNAL");
      return false;
    }
  }
  return true;
}

}  // namespace

std::string IDSProfile::GetTenantConfig(const std::string& name) const {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked for Tenant %2", __func__, name);
  std::string text = kTenantTemplate;
  ReplaceAll(text, "@rule_dir@", ruleDir_);
  ReplaceAll(text, "@conf_dir@", confDir_);
  // Only the bare file name goes in, for example "p1.rules" for a profile p1; the engine finds it
  // through the default rule path filled in above.
  ReplaceAll(text, "@rule_file@", name + ".rules");
  return text;
}

bool IDSProfile::WriteProfileFiles(const std::string& name, const std::string& rules) {
  // A file that cannot be written is left: the engine then misses that
  // tenant's files, which the next change or restart writes again.
  if (EnsureDirectory(ruleDir_)) WriteFile(RuleFile(name), rules);
  // Handled apart from the rule file, so trouble with one directory does not keep the other file
  // from being written.
  if (EnsureDirectory(confDir_)) WriteFile(ConfigFile(name), GetTenantConfig(name));
  return true;
}

bool IDSProfile::RemoveTenantFiles(const std::string& name) {
  // Errors are ignored, and removing a file that does not exist is not an error in the first
  // place. Deleting a profile whose files were never written is therefore harmless.
  std::error_code error;
  fs::remove(ConfigFile(name), error);
  fs::remove(RuleFile(name), error);
  return true;
}

// Writes whatever text is held at the moment; if none has arrived yet, Persist produces an empty
// file here.
void IDSProfile::WriteClassificationConfig() {
  if (!EnsureDirectory(confDir_)) return;
  WriteFile(confDir_ + "/classification.config", classification_);
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile:: Classification config stored successfully");
}

void IDSProfile::Persist() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Invoked", __func__);
  std::error_code error;
  if (fs::exists(ruleDir_, error)) {
    const bool empty = fs::is_empty(ruleDir_, error);
    // is_empty answers false on an error, so without this check an unreadable directory would pass
    // for a filled one and nothing would be logged.
    if (error) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSProfile::%1: Cannot read rule dir %2: %3", __func__, ruleDir_, error.message())
          .tag("errorCode:IDSERR_INTERNAL");
      return;
    }
    // A single entry in the rule directory is enough to leave all files alone; files are not
    // checked one by one.
    if (!empty) return;
  } else if (!EnsureDirectory(ruleDir_)) {
    return;
  }
  WriteClassificationConfig();
  uint32_t count = 0;
  // The count is not needed here. The recompute goes through CreateProfile, so besides writing the
  // files it marks every profile as changed, and the next Finalize replaces their tenants.
  RecomputeAllProfiles(count);
}

void IDSProfile::DumpSignatures() const {
  // Without a configured dump directory, dumps are switched off; the request is logged and nothing
  // is written.
  if (sigDumpDir_.empty()) {
    IDS_LOG(LEVEL_ERROR, "ids: _sigDumpDir in config null, not dumping sigs").tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  DumpSignaturesTo(sigDumpDir_);
}

void IDSProfile::DumpProfile(const std::string& name) const {
  if (sigDumpDir_.empty()) {
    IDS_LOG(LEVEL_ERROR, "ids: _sigDumpDir empty in config, not dumping profile info")
        .tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  DumpProfileTo(name, sigDumpDir_);
}

void IDSProfile::DumpSignaturesTo(const std::string& dir) const {
  if (dir.empty()) {
    IDS_LOG(LEVEL_ERROR, "ids: Input path empty, not dumping sigs").tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  std::string text;
  // One rule per line, in the key order of the map, whether or not a profile refers to it.
  for (const auto& [key, rule] : signatures_) text += rule + "\n";
  // The dump directory has to exist already, as WriteFile does not create directories.
  WriteFile(dir + "/dump_ids_sigs.txt", text);
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile:: Signature dumps stored successfully");
}

void IDSProfile::DumpProfileTo(const std::string& name, const std::string& dir) const {
  if (name.empty() || dir.empty()) {
    IDS_LOG(LEVEL_ERROR, "ids: Input strs empty, not dumping profile").tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  // The lookup uses the reference lists, so a profile can be dumped even if none of its signatures
  // is known yet.
  auto entry = profileSigs_.find(name);
  if (entry == profileSigs_.end()) {
    IDS_LOG(LEVEL_ERROR, "ids: Name: %1 not found in profile map,          not dumping profile", name)
        .tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  std::string text;
  // The dump lists references and not rule text: the key (2001, 3) becomes the line "2001,3".
  // Comparing it with the signature dump shows which references have no rule.
  for (const auto& [sid, rev] : entry->second) {
    text += std::to_string(static_cast<int32_t>(sid)) + "," + std::to_string(static_cast<int32_t>(rev)) + "\n";
  }
  WriteFile(dir + "/dump_" + name + ".txt", text);
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile:: Cxtx profile for %1 stored successfully", name);
}

}  // namespace CfgAgent
