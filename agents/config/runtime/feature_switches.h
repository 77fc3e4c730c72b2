// Named on/off feature switches: built-in defaults, overridden by the lines
// "name: value" of the switch file. Loaded once at start-up, before other
// threads exist; read-only after that.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace CfgAgent {

constexpr const char* FEATURE_SWITCH_FILE = "/opt/talvor/ozn/featureswitch/conf/switches.yaml";

// Builds the table with its defaults and applies the switch file.
void LoadFeatureSwitches();
// The same from another file (tests, tools).
void LoadFeatureSwitchesFrom(const std::string& path);
// Applies the lines of one file to the table: every white-space character is
// removed from the name (the text before the first ':') and from the value;
// a name matching no switch is ignored. Nothing is logged, nothing fails.
void ParseFeatureSwitchFile(const std::string& path);
void ParseFeatureSwitchText(std::istream& in);
bool IsTrueText(const std::string& text);
bool IsRegularFile(const std::string& path);
// The "Container" switch (child VIF attachments).
bool IsFeatureSwitchOn();
// A switch's value; false for a name the table does not hold.
bool FeatureSwitch(const std::string& name);
// Table order.
std::vector<std::string> FeatureSwitchNames();

}  // namespace CfgAgent
