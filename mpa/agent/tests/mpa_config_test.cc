// The agent's configuration file: what loads, what is refused and with
// which text, and the broker cluster written back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/mpa_config.h"

namespace OznMpa {
namespace {

// The last twelve digits are lower case on purpose: both cases must load, and the cluster test
// expects the text back in upper case.
const std::string kDigits64 = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

using Entry = std::map<std::string, std::string>;

// A broker entry that loads as it stands. Values are plain text here, since Json adds the quotes
// for brokers.
Entry Master() {
  return {{"BrokerIpAddress", "10.0.0.5"}, {"BrokerPort", "5671"}, {"BrokerVirtualHost", "/"},
          {"BrokerSslCertThumbprint", kDigits64}, {"BrokerIsMaster", "TRUE"}};
}

// Top-level values are pasted in as they are and must bring their own quotes, while broker values
// are quoted here. The exception is a broker value of exactly true, written bare to give a JSON
// boolean. The entry Other is foreign to the agent and shows whether unknown settings survive a
// rewrite.
std::string Json(const std::vector<Entry>& brokers, const Entry& top) {
  std::string out = "{";
  for (const auto& [k, v] : top) out += "\"" + k + "\": " + v + ", ";
  out += "\"Other\": {\"kept\": \"yes\"}, \"RmqBrokerCluster\": [";
  for (size_t i = 0; i < brokers.size(); ++i) {
    out += i ? ", {" : "{";
    bool first = true;
    for (const auto& [k, v] : brokers[i]) {
      out += (first ? "\"" : ", \"") + k + "\": " + (v == "true" ? v : "\"" + v + "\"");
      first = false;
    }
    out += "}";
  }
  return out + "]}";
}

Entry Credentials() {
  return {{"AccountName", "\"agent\""}, {"SharedSecret", "\"s3cret\""}, {"RmqClientType", "\"HOST\""}};
}

// Takes the entry by value, so calls can be nested and the original stays as it was. An existing
// key is overwritten and a new one added.
Entry With(Entry e, const std::string& key, const std::string& value) {
  e[key] = value;
  return e;
}
Entry Without(Entry e, const std::string& key) {
  e.erase(key);
  return e;
}

TEST(MpaConfig, WhatLoadsAndWhatIsRefused) {
  const std::string v127(127, 'v');
  // Each case departs from the complete configuration in one point, so its message can have only
  // one cause. Limits are tested from both sides: 127 characters load and 128 do not, 63 and 64
  // digits load, 62 and 65 do not. A port needs a leading number above zero, so 5671x loads but x1
  // does not.
  struct Case {
    const char* name;
    std::vector<Entry> brokers;
    Entry top;
    const char* failure;  // null: loads
  } cases[] = {
      {"complete", {Master()}, Credentials(), nullptr},
      {"63 thumbprint digits", {With(Master(), "BrokerSslCertThumbprint", kDigits64.substr(1))}, Credentials(), nullptr},
      {"62 thumbprint digits", {With(Master(), "BrokerSslCertThumbprint", kDigits64.substr(2))}, Credentials(),
       "Unable to convert thumbprint from string to bytes"},
      {"65 thumbprint digits", {With(Master(), "BrokerSslCertThumbprint", kDigits64 + "0")}, Credentials(),
       "Unable to convert thumbprint from string to bytes"},
      {"thumbprint with a colon", {With(Master(), "BrokerSslCertThumbprint", "00:" + kDigits64.substr(3))},
       Credentials(), "Unable to convert thumbprint from string to bytes"},
      {"127-character value", {With(Master(), "BrokerVirtualHost", v127)}, Credentials(), nullptr},
      {"128-character value", {With(Master(), "BrokerVirtualHost", v127 + "v")}, Credentials(),
       "Configuration value is too large"},
      {"128-character account", {Master()}, With(Credentials(), "AccountName", "\"" + v127 + "a\""),
       "Bad/missing broker username for AccountName"},
      {"no password", {Master()}, Without(Credentials(), "SharedSecret"), "Bad/missing broker password for SharedSecret"},
      {"no client type", {Master()}, Without(Credentials(), "RmqClientType"), "Bad/missing client type for RmqClientType"},
      {"port 0", {With(Master(), "BrokerPort", "0")}, Credentials(), "Bad/empty port number: 0 in config file"},
      {"port -1", {With(Master(), "BrokerPort", "-1")}, Credentials(), "Bad/empty port number: -1 in config file"},
      {"port without digits", {With(Master(), "BrokerPort", "x1")}, Credentials(), "Bad/empty port number: x1 in config file"},
      {"empty port", {With(Master(), "BrokerPort", "")}, Credentials(), "Bad/empty port number: <empty> in config file"},
      {"port with trailing letters", {With(Master(), "BrokerPort", "5671x")}, Credentials(), nullptr},
      {"no address and no name", {Without(Master(), "BrokerIpAddress")}, Credentials(),
       "Failed to get broker entry details. Error (No such node (BrokerIpAddress))"},
      {"no master flag", {Without(Master(), "BrokerIsMaster")}, Credentials(),
       "Failed to get broker entry details. Error (No such node (BrokerIsMaster))"},
      {"master address not an address", {With(Master(), "BrokerIpAddress", "broker.local")}, Credentials(),
       "Bad master ip address: broker.local"},
      {"no broker", {}, Credentials(), "At least 1 broker need in configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no file is left over from the one before.
    ozn::testing::TempDir dir;
    const std::string path = dir.Write("mpaconfig.json", Json(c.brokers, c.top));
    if (c.failure == nullptr) {
      // The braces matter: with parentheses the statement would declare a variable named path and
      // load nothing.
      EXPECT_NO_THROW(MpaConfig{path});
      continue;
    }
    try {
      MpaConfig config(path);
      // Without this a configuration that loads by mistake would pass, as the text is compared
      // only in the catch block.
      ADD_FAILURE() << "loaded";
    } catch (const ConfigException& e) {
      EXPECT_STREQ(e.what(), c.failure);
    }
  }
  ozn::testing::TempDir dir;
  EXPECT_THROW(MpaConfig{dir.file("missing.json")}, ConfigException);
  dir.Write("nokey.json", "{\"AccountName\": \"a\"}");
  try {
    MpaConfig config(dir.file("nokey.json"));
  } catch (const ConfigException& e) {
    EXPECT_STREQ(e.what(), "Unable to find MPA config paramater: RmqBrokerCluster");
  }
}

TEST(MpaConfig, ClusterOrderNamesAndCredentials) {
  ozn::testing::TempDir dir;
  // The odd spelling shows that the flag is read without regard to case.
  Entry named = With(With(Master(), "BrokerFqdn", "localhost"), "BrokerIsMaster", "fAlSe");
  named["BrokerIpAddress"] = "1.2.3.4";  // the name wins
  // Exactly true, which Json writes as a bare boolean, where the other flags are strings.
  Entry literal = With(With(Master(), "BrokerIpAddress", "10.0.0.7"), "BrokerIsMaster", "true");
  // Same address and port as the first entry. Differing only in the master flag does not make it
  // another broker.
  Entry duplicate = With(Master(), "BrokerIsMaster", "FALSE");
  const std::string path = dir.Write(
      "mpaconfig.json", Json({Master(), named, literal, duplicate},
                             With(Credentials(), "SharedSecret", "\"s3\\\"cr\\\"et\"")));
  MpaConfig config(path);
  auto cluster = config.GetBrokerCluster();
  ASSERT_EQ(cluster->Count(), 3u);  // the duplicate of the first is skipped
  uint32_t cursor = 0;
  EXPECT_EQ(cluster->Next(cursor)->GetIpAddress(), "10.0.0.7");  // the last master is first
  EXPECT_EQ(cluster->Next(cursor)->GetIpAddress(), "10.0.0.5");
  const auto member = cluster->Next(cursor);
  EXPECT_EQ(member->GetIpAddress(), "127.0.0.1");
  EXPECT_EQ(member->GetFqdn(), "localhost");
  EXPECT_EQ(ThumbprintToString(*member), "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
  // The file holds this value with two escaped quotation marks inside; they are dropped on
  // loading.
  EXPECT_EQ(config.GetSharedSecret(), "s3cret");
  EXPECT_EQ(config.GetAccountName(), "agent");
  EXPECT_EQ(config.GetClientType(), "HOST");
}

TEST(MpaConfig, ClusterIsWrittenBackPrivatelyAndWhole) {
  ozn::testing::TempDir dir;
  Entry named = With(With(Master(), "BrokerFqdn", "localhost"), "BrokerIsMaster", "FALSE");
  // The master is second in the file, so the order found after writing shows that the cluster's
  // order is used and not the file's.
  const std::string path = dir.Write("mpaconfig.json", Json({named, Master()}, Credentials()));
  ::chmod(path.c_str(), 0644);
  MpaConfig config(path);
  ASSERT_TRUE(config.SerializeBrokerCluster(kBrokerClusterKey));

  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mode was 0644 before the write. The file contains the shared secret, so it must come back
  // readable by its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // No temporary file may stay behind next to the configuration, as it would hold the same secret.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(path, tree);
  // Rewriting replaces the broker list only; settings the agent does not know and the credentials
  // are carried over.
  EXPECT_EQ(tree.get<std::string>("Other.kept"), "yes");
  EXPECT_EQ(tree.get<std::string>("SharedSecret"), "s3cret");
  EXPECT_EQ(std::prev(tree.end())->first, "RmqBrokerCluster");
  // Name and address joined by a bar, so an empty half stays visible. A broker known by name is
  // written without its resolved address, which leaves the name to be resolved anew at the next
  // load.
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& [_, entry] : tree.get_child("RmqBrokerCluster")) {
    written.emplace_back(entry.get<std::string>("BrokerFqdn") + "|" + entry.get<std::string>("BrokerIpAddress"),
                         entry.get<std::string>("BrokerIsMaster"));
  }
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{{"|10.0.0.5", "TRUE"},
                                                                        {"localhost|", "FALSE"}}));
  // What was written loads again.
  EXPECT_TRUE(config.ReloadConfig());

  // A reload that fails keeps what was loaded.
  ozn::testing::WriteFile(path, "{ not json");
  // The new content is refused as a whole: the account and both brokers are still those of the
  // last good load.
  EXPECT_FALSE(config.ReloadConfig());
  EXPECT_EQ(config.GetAccountName(), "agent");
  EXPECT_EQ(config.GetBrokerCluster()->Count(), 2u);
  // Writing starts from the file's present content to keep the other settings, so a file that does
  // not parse stops it.
  EXPECT_THROW(config.SerializeBrokerCluster(kBrokerClusterKey), ConfigException);

  // An empty cluster is written as such, and does not load.
  ozn::testing::WriteFile(path, Json({Master()}, Credentials()));
  // The file was made readable again just before, because writing would otherwise throw as it did
  // above.
  config.SetBrokerCluster(std::make_shared<RmqBrokerCluster>());
  ASSERT_TRUE(config.SerializeBrokerCluster(kBrokerClusterKey));
  // Writing accepts an empty cluster but loading demands at least one broker, so success in
  // writing does not mean the file can be loaded.
  EXPECT_FALSE(config.ReloadConfig());
}

}  // namespace
}  // namespace OznMpa
