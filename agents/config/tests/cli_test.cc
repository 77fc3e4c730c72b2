// The command socket served in this process, asked through ovs-appctl and
// through the unixctl protocol directly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

extern "C" {
#include "openvswitch/json.h"
}

#include "agents/config/cli/cli_server.h"
#include "agents/config/cli/cli_util.h"
#include "agents/config/cli/dfw_app.h"
#include "lumofw/rule_builder.h"
#include "agents/config/cli/ids_app.h"
#include "agents/config/cli/si_cli_util.h"
#include "agents/config/runtime/logger.h"
#include "common/logging/logger.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/metrics/library_log_level.h"
#include "rpc/core/library_log_level.h"
#include "rpc/net/library_log_level.h"
#include "store/client/library_log_level.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {
namespace {

// Runs a server on a socket in a temporary folder, inside the test process. Tests fill cache_
// directly, ask through ovs-appctl and can then look at the process-wide levels that a command
// changed. The members' order matters: socket_ is built from dir_, and the server goes before the
// cache and the folder.
class CliServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level commands change variables of the whole process, so their values are kept here
    // before a request can arrive and are put back in TearDown.
    savedLevel_ = cfgAgentLogLevel;
    savedRpc_ = ozn::rpc::library_log_level;
    server_.reset(new CliServer(cache_, socket_));
    server_->Start();
    // Checked right after Start, so the socket has to be listening by the time Start returns; the
    // tests send their first request without waiting.
    ASSERT_TRUE(server_->serving());
  }
  void TearDown() override {
    server_->Stop();
    // The server has to have ended before the levels are put back, or a request still in progress
    // could change them again. The structured logger is restored separately because the agent's
    // level command moves it too.
    EXPECT_TRUE(server_->Join(std::chrono::seconds(20)));
    cfgAgentLogLevel = savedLevel_;
    SetStructuredLoggerLevel(savedLevel_);
    ozn::rpc::library_log_level = savedRpc_;
  }
  // A new server on the same socket, set up by `configure` before it starts.
  void Restart(const std::function<void(CliServer&)>& configure) {
    server_->Stop();
    // The old server must be gone before the new one starts, since a second server cannot listen
    // on a path in use. The cache is kept. These ASSERTs leave only this helper, so callers wrap
    // it in ASSERT_NO_FATAL_FAILURE to stop there as well.
    ASSERT_TRUE(server_->Join(std::chrono::seconds(20)));
    server_.reset(new CliServer(cache_, socket_));
    configure(*server_);
    server_->Start();
    ASSERT_TRUE(server_->serving());
  }
  // Blocks this thread until the tool has ended, so the server has to answer from another one.
  // Output, error text and exit code are kept apart, because a refusal shows as a nonzero code
  // with its reason on the error stream.
  ozn::testing::ProcessResult Appctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ovs-appctl", "-t", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return ozn::testing::RunProcess(argv);
  }

  ozn::testing::TempDir dir_{"cfgagent-cli"};
  std::string socket_ = dir_.file("talvor/realizerd/cfgagent-cli");
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  boost::intrusive_ptr<CliServer> server_;
  int savedLevel_ = 4;
  int32_t savedRpc_ = 4;
};

TEST_F(CliServerTest, SetsAndReadsLogLevels) {
  struct Step {
    std::vector<std::string> args;
    std::string reply;
  };
  // The steps build on each other: each "from" level is what the steps before left behind. The two
  // refused values therefore still name debug as the current level, and the read after them proves
  // that nothing moved. Names are matched by case, so "DEBUG" is refused.
  const Step steps[] = {
      {{"cfgagent/get/loglevel"}, "Current cfgagent logging level is: info"},
      {{"cfgagent/set/loglevel", "debug"}, "Setting cfgagent logging level from info to debug successfully"},
      {{"cfgagent/set/loglevel", "verbose"}, "Setting cfgagent logging level from debug to verbose failed"},
      {{"cfgagent/set/loglevel", "DEBUG"}, "Setting cfgagent logging level from debug to DEBUG failed"},
      {{"cfgagent/get/loglevel"}, "Current cfgagent logging level is: debug"},
      {{"cfgagent/set-rpc/loglevel", "off"}, "Setting cfgagent rpc logging level from info to off successfully"},
      {{"cfgagent/get-rpc/loglevel"}, "Current cfgagent rpc logging level is: off"},
      {{"cfgagent/set-net/loglevel", "trace"}, "Setting cfgagent net logging level from info to trace successfully"},
      {{"cfgagent/set-velkdb/loglevel", "x"}, "Setting cfgagent velkDb logging level from info to x failed"},
      {{"cfgagent/get-metrics/loglevel"}, "Current cfgagent metrics logging level is: info"},
  };
  // The three other libraries are set to 4, which is info, so that the replies do not depend on
  // earlier tests. The guards put the old values back at the end of the scope; the rpc level is
  // restored by the fixture.
  ozn::testing::ScopedLevel net(ozn::net::library_log_level, 4);
  ozn::testing::ScopedLevel velkdb(ozn::velkdb::library_log_level, 4);
  ozn::testing::ScopedLevel metrics(ozn::metrics::library_log_level, 4);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[0]);
    auto result = Appctl(s.args);
    // A refused level name still exits with 0, as the command ran and only its text says "failed".
    // Unknown commands and wrong argument counts exit with a nonzero code instead.
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_EQ(result.out, s.reply + "\n");
  }
  EXPECT_EQ(cfgAgentLogLevel, LEVEL_DEBUG);
  EXPECT_EQ(ozn::Logger::logLevel.load(), 5) << "the structured logger follows the agent's level";
  EXPECT_EQ(ozn::rpc::library_log_level, 0);
  // A library level outside the table has no name.
  ozn::rpc::library_log_level = 9;
  // The empty name leaves two spaces between "from" and "to", and the level can still be set back
  // to a known one.
  EXPECT_EQ(Appctl({"cfgagent/set-rpc/loglevel", "info"}).out,
            "Setting cfgagent rpc logging level from  to info successfully\n");
}

TEST_F(CliServerTest, RefusesUnknownCommandsAndWrongArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // One case for each check made before a command runs: an unknown name, too many arguments and
  // too few.
  const Case cases[] = {
      {{"cfgagent/nope"}, "\"cfgagent/nope\" is not a valid command"},
      {{"cfgagent/get/loglevel", "extra"}, "\"cfgagent/get/loglevel\" command takes at most 0 arguments"},
      {{"cfgagent/set/loglevel"}, "\"cfgagent/set/loglevel\" command requires at least 1 arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto result = Appctl(c.args);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.Describe();
  }
  EXPECT_EQ(cfgAgentLogLevel, savedLevel_) << "a refused request changes nothing";
}

// One request written on the socket as the protocol has it; the reply is
// one JSON object with the result, a null error and the request's id.
TEST_F(CliServerTest, RepliesAreJsonRpc) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = R"({"id":7,"method":"cfgagent/get/loglevel","params":[]})";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[512];
  // The reply is one flat object and its text holds no brace, so the first closing brace ends it.
  // That test comes before the read, because another read on the open connection would block once
  // the reply is complete. End of file or an error ends the loop too.
  for (ssize_t n; reply.find('}') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
  ::close(fd);
  boost::property_tree::ptree tree;
  std::istringstream in(reply);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << reply;
  EXPECT_EQ(tree.get<std::string>("result"), "Current cfgagent logging level is: info\n");
  EXPECT_EQ(tree.get<int>("id"), 7);
  // The property tree keeps values as text, so a JSON null reads as the word null.
  EXPECT_EQ(tree.get<std::string>("error"), "null");
}

// A client that leaves before its replies are written costs the agent
// nothing: the replies meet a closed socket, and the server goes on.
TEST_F(CliServerTest, AClientGoneBeforeItsRepliesLeavesTheServerServing) {
  for (int round = 0; round < 5; ++round) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string requests;
    for (int id = 0; id < 50; ++id) {
      // The 50 requests are sent back to back with nothing between them, so the server has to
      // split the stream where each JSON object ends.
      requests += R"({"id":)" + std::to_string(id) + R"(,"method":"cfgagent/get/loglevel","params":[]})";
    }
    ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    ::close(fd);
  }
  // Writing to a closed socket raises SIGPIPE unless that is prevented, and its default action
  // ends the process. As the server runs in the test process, the test itself would die; reaching
  // this line with an answer shows that it does not.
  EXPECT_EQ(Appctl({"cfgagent/get/loglevel"}).exit_code, 0);
}

TEST_F(CliServerTest, SocketAndFolderAreForItsOwnerOnly) {
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // The mask drops the file type bits. The folder's mode 0750 lets its group enter and list it,
  // but connecting needs write permission on the socket, and 0600 gives that to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.file("talvor/realizerd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // A second server on the same path cannot listen (it would take the first
  // one's place); the agent runs on.
  ozn::testing::LogCapture capture;
  boost::intrusive_ptr<CliServer> second(new CliServer(cache_, socket_));
  second->Start();
  EXPECT_FALSE(second->serving());
  EXPECT_NE(capture.Stop().find("errorCode=\"LCP00701\"] Cannot create tobrin unixctl server: Address already in use"),
            std::string::npos);
  EXPECT_EQ(Appctl({"cfgagent/get/loglevel"}).exit_code, 0) << "the first one still answers";
}

namespace v = talvor::ozn::velkdb;

// Test identifiers differ only in the right half; the left one is fixed at 7. Id gives the
// serialized message, as the cache keys its rows, and IdText gives the text that the replies show
// for the same number.
UuidMsg Uuid(uint64_t n) {
  UuidMsg id;
  id.set_left(7);
  id.set_right(n);
  return id;
}
std::string Id(uint64_t n) { return Uuid(n).SerializeAsString(); }
std::string IdText(uint64_t n) { return UuidHalvesToString(7, n); }

// What ovs-appctl printed, parsed; arrays have children with empty keys.
boost::property_tree::ptree ParseJson(const std::string& text) {
  // Numbers, booleans and texts all become plain text in the tree, so 5 and "5" look the same
  // after parsing. Where the JSON type matters, the tests search the raw reply instead. Bad JSON
  // throws and so fails the test.
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Object members by name, at every depth; arrays keep their order.
boost::property_tree::ptree Sorted(boost::property_tree::ptree tree) {
  // Children are sorted first and then this level. The elements of an array all have empty keys
  // and compare equal, and as the sort is stable they stay where they were.
  for (auto& child : tree) child.second = Sorted(child.second);
  tree.sort([](const auto& a, const auto& b) { return a.first < b.first; });
  return tree;
}

// Member order is the library's: the texts are compared as parsed values.
void ExpectSameJson(const std::string& got, const std::string& want) {
  std::ostringstream a, b;
  // Both sides are written back from sorted trees, so spacing and member order do not count. An
  // empty array, an empty object and an empty text are the same empty tree here, which is why some
  // tests also compare the raw "[]" or "{}".
  boost::property_tree::write_json(a, Sorted(ParseJson(got)), false);
  boost::property_tree::write_json(b, Sorted(ParseJson(want)), false);
  EXPECT_EQ(a.str(), b.str()) << got;
}

// The dumps over one fixture: switches and ports in the config table (one
// port up, one on a switch without an administrative state, one without a
// switch), a runtime row, L2 and L3 rows.
TEST_F(CliServerTest, DumpsOfTheStateCache) {
  auto state = [](bool up) {
    v::LogSwitchConfigMsg ls;
    ls.set_admin_state_up(up);
    return ls.SerializeAsString();
  };
  // Without a switch number the identifier is left unset, and that is how port 12 below comes to
  // have no switch.
  auto port = [](std::optional<uint64_t> ls, bool up) {
    v::LogSwitchPortConfigMsg lsp;
    if (ls) *lsp.mutable_log_switch_id() = Uuid(*ls);
    lsp.set_admin_state_up(up);
    return lsp.SerializeAsString();
  };
  {
    auto* config = cache_->GetConfigTable();
    // Eight rows go in, and the remote dump must show eight. Property 0 marks the row of the
    // object itself. Ports 10 and 11 have two rows each and port 12 has one, which gives the five
    // rows of the port dump. Switch 2 gets no administrative state, and that decides the status of
    // port 11.
    config->UpdateDesiredState({VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), OPERATION_UPDATE, 0, ""),
                                VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), OPERATION_UPDATE, LS_ADMIN_STATE_UP, state(true)),
                                VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(2), OPERATION_UPDATE, 0, ""),
                                VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, Id(10), OPERATION_UPDATE, LSP_SWITCH_ID, port(1, true)),
                                VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, Id(10), OPERATION_UPDATE, LSP_ADMIN_STATE_UP,
                                                port(1, true)),
                                VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, Id(11), OPERATION_UPDATE, LSP_SWITCH_ID, port(2, true)),
                                VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, Id(11), OPERATION_UPDATE, LSP_ADMIN_STATE_UP,
                                                port(2, true)),
                                VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, Id(12), OPERATION_UPDATE, LSP_ADMIN_STATE_UP,
                                                port(std::nullopt, true))},
                               false);
    // The second identifier mixes a quote, a tab, a backslash, a control byte and a two-byte
    // character, then a NUL and an x. Its length 14 is given so that the NUL stays inside. The
    // dump must stop before the NUL, so twelve bytes come back.
    config->UpdateRuntimeState({VelkDBUpdateMsg(VIF_STATE, "vif-1", OPERATION_UPDATE, 0, ""),
                                VelkDBUpdateMsg(VIF_STATE, std::string("vif-\"2\"\t\\\x01\xc3\xa9\0x", 14),
                                                OPERATION_UPDATE, 0, "")},
                               false);
    v::LogSwitchMacEntryMsg mac;
    mac.mutable_mac()->set_mac(0x0a0b0c0d0e0fULL);
    cache_->GetL2Table()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), OPERATION_UPDATE, 0, ""),
         VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), OPERATION_UPDATE, L2_VM_MAC, mac.SerializeAsString())},
        false);
    v::LogRouterConfigMsg lr;
    lr.set_gnr_id(4);
    v::FibNextHopMsg hop;
    hop.mutable_ip()->set_ipv4(1);
    cache_->GetL3Table()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_ROUTER_CONFIG, Id(30), OPERATION_UPDATE, 0, lr.SerializeAsString()),
         VelkDBUpdateMsg(FIB, Id(31), OPERATION_APPEND, L3_FIB_NEXT_HOP, hop.SerializeAsString())},
        false);
  }

  // Checks the exit code before it parses, so a refused command reports its error text and not
  // only a parse failure.
  auto json = [&](const std::string& command) {
    auto result = Appctl({command});
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    return ParseJson(result.out);
  };
  auto rows = [](const boost::property_tree::ptree& array) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& [key, row] : array) {
      // Each array element becomes a map from member name to text. Reading a member that is absent
      // through operator[] gives an empty text, the same as an empty value.
      std::map<std::string, std::string> fields;
      for (const auto& [name, value] : row) fields[name] = value.data();
      out.push_back(fields);
    }
    return out;
  };

  auto remote = rows(json("cfgagent/config/remote"));
  ASSERT_EQ(remote.size(), 8u);
  EXPECT_EQ(remote[0]["ObjectID"], IdText(1));
  EXPECT_EQ(remote[0]["ObjectType"], "LOG_SWITCH_CONFIG");
  EXPECT_EQ(remote[0]["PropertyValue"], "") << "an object row shows no value";
  EXPECT_EQ(remote[1]["PropertyType"], PropertyTypeToString(LS_ADMIN_STATE_UP));
  EXPECT_EQ(remote[1]["PropertyValue"], "admin_state_up: true\n");
  auto local = rows(json("cfgagent/config/local"));
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[1]["ObjectID"], "vif-1") << "a runtime row's id is shown as stored";
  // The rows come in the order of their identifiers: after "vif-" the quote (0x22) sorts before
  // the digit 1 (0x31), so the odd identifier is first.
  EXPECT_EQ(local[0]["ObjectID"], "vif-\"2\"\t\\\x01\xc3\xa9") << "escaped, up to its first NUL";
  EXPECT_EQ(rows(json("cfgagent/config/lport")).size(), 5u);
  EXPECT_EQ(rows(json("cfgagent/config/mirror")).size(), 0u);

  auto l2 = rows(json("cfgagent/l2/remote"));
  ASSERT_EQ(l2.size(), 2u);
  // An L2 value is JSON carried as a string inside the JSON reply, so it is parsed a second time.
  auto value = ParseJson(l2[1]["PropertyValue"]);
  EXPECT_EQ(value.size(), 1u) << "only the fields present";
  EXPECT_EQ(value.get<std::string>("mac"), "0a:0b:0c:0d:0e:0f");
  // Called directly, with a property type for which it does not take the bytes apart: they come
  // back as they are under "value".
  EXPECT_EQ(CliServer::L2ValueToJson("raw", 399), "{\n  \"value\": \"raw\"}");
  EXPECT_TRUE(rows(json("cfgagent/l2/local")).empty());

  auto l3 = rows(json("cfgagent/l3/remote"));
  ASSERT_EQ(l3.size(), 2u);
  EXPECT_EQ(l3[0]["ObjectType"], "LOG_ROUTER_CONFIG");
  EXPECT_EQ(l3[0]["PropertyValue"], "");
  EXPECT_EQ(l3[1]["PropertyValue"], "ip {\n  ipv4: 1\n}\n");

  auto all = json("cfgagent/cache/table");
  // One reply holds all five dumps, and its counts must agree with the single dumps above.
  EXPECT_EQ(all.get_child("remote_config_cache").size(), 8u);
  EXPECT_EQ(all.get_child("local_config_cache").size(), 2u);
  EXPECT_EQ(all.get_child("local_l2_cache").size(), 0u);
  EXPECT_EQ(all.get_child("remote_l2_cache").size(), 2u);
  EXPECT_EQ(all.get_child("remote_l3_cache").size(), 2u);

  auto sizes = rows(json("cfgagent/cache/size"));
  ASSERT_EQ(sizes.size(), 5u);
  const char* names[] = {"RuntimeConfigCache", "DesiredConfigCache", "RuntimeL2Cache", "DesiredL2Cache",
                         "DesiredL3Cache"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sizes[i]["TableName"], names[i]);
  // Only empty and not empty are told apart, so the check does not depend on how many bytes a row
  // takes. The order of the names is fixed.
  EXPECT_EQ(sizes[2]["Size"], "0");
  EXPECT_NE(sizes[4]["Size"], "0");

  auto status = Appctl({"cfgagent/lport/status"});
  ASSERT_EQ(status.exit_code, 0) << status.Describe();
  auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    std::ostringstream out;
    // setw counts for the next field only, while left stays in force. The last column is padded as
    // well, so the spaces at the end of a line are part of the expected text, and an empty cell is
    // a run of blanks.
    out << std::left << std::setw(40) << a << std::setw(8) << b << std::setw(52) << c << std::setw(40) << d << "\n";
    return out.str();
  };
  // A port is up only when its own state and that of its switch are both up. Port 10 has both;
  // port 11 is up itself, but its switch 2 has no state; port 12 has no switch at all. The third
  // column stays empty for all three.
  EXPECT_EQ(status.out, line("Logical Port UUID", "Status", "MarrowSwitch ID", "Logical Switch") +
                            line(IdText(10), "up", "", IdText(1)) + line(IdText(11), "down", "", IdText(2)) +
                            line(IdText(12), "down", "", ""));
}

TEST_F(CliServerTest, DumpsOfEmptyTables) {
  for (const char* command : {"cfgagent/config/local", "cfgagent/l2/remote", "cfgagent/l3/remote"}) {
    SCOPED_TRACE(command);
    auto result = Appctl({command});
    EXPECT_EQ(result.out, "[]\n");
  }
  // The joined dump keeps its five members even when every table is empty.
  EXPECT_EQ(ParseJson(Appctl({"cfgagent/cache/table"}).out).size(), 5u);
  auto status = Appctl({"cfgagent/lport/status"});
  EXPECT_EQ(status.out.find("Logical Port UUID"), 0u);
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 1) << "the header alone";
}

// The logical-switch and routing-domain views over one fixture, and every
// refusal with its error text.
TEST_F(CliServerTest, SwitchingAndRoutingViews) {
  // Builds a message with just the field that its row is about, so a view has to collect a switch
  // from several rows.
  auto ls = [](auto set) {
    v::LogSwitchConfigMsg m;
    set(m);
    return m.SerializeAsString();
  };
  // Address family and MAC are optional so that one property can hold both an IPv4 entry with a
  // MAC and an IPv6 entry without one.
  auto ipEntry = [](std::optional<uint32_t> ip4, const std::string& ip6, std::optional<uint64_t> mac) {
    v::LogSwitchIpEntryMsg m;
    if (ip4) m.mutable_ip()->set_ipv4(*ip4);
    if (!ip6.empty()) m.mutable_ip()->set_ipv6(ip6);
    if (mac) m.mutable_mac()->set_mac(*mac);
    return m.SerializeAsString();
  };
  auto vtep = [](uint32_t ip, std::optional<int> binding) {
    v::LogSwitchVtepEntryMsg m;
    m.mutable_vtep_ip()->set_ipv4(ip);
    m.mutable_segment_id()->set_ipv4(0x0a000000);
    m.mutable_vtep_label()->set_label(9);
    if (binding) m.set_tn_binding_type(static_cast<v::TransportBindingType>(*binding));
    return m.SerializeAsString();
  };
  // Sixteen address bytes, 2 + 13 + 1, put together with explicit lengths because most of them are
  // zero.
  const std::string fe80(std::string("\xfe\x80", 2) + std::string(13, '\0') + "\x01");
  const uint32_t U = OPERATION_UPDATE;
  // Switch 2 is stored before switch 1 and the object row of switch 1 comes last, yet the reply
  // lists 1 and then 2, so it follows the identifiers. Switch 2 has no object row and is listed
  // all the same. The row with property 15 carries VNI 1; the view must pass over it, or switch 1
  // would lose its 5001.
  cache_->GetConfigTable()->UpdateDesiredState(
      {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(2), U, LS_VLAN, ls([](auto& m) { m.set_vlan(20); })),
       VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(2), U, LS_REPLICATION_MODE, ls([](auto& m) {
                         m.set_replication_mode(static_cast<v::LogSwitchReplicationMode>(1));
                       })),
       VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(2), U, LS_TRANSPORT_BINDING, ls([](auto& m) {
                         m.set_transport_binding(static_cast<v::TransportBindingType>(4));
                       })),
       VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), U, LS_VNI, ls([](auto& m) { m.set_vni(5001); })),
       VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), U, LS_SWITCH_NAME, ls([](auto& m) { m.set_switch_name("web"); })),
       VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), U, 15, ls([](auto& m) { m.set_vni(1); })),
       VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), U, 0, "")},
      false);
  // Both VM IP entries sit under one property. The ARP view fills the IPv4 one and the ND view the
  // IPv6 one, and each leaves an empty object in the other's place: {entry},{} against {},{entry}.
  // The two routing domains differ in binding: 4 shows as VXLAN and 0 as INVALID.
  cache_->GetL2Table()->UpdateDesiredState(
      {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), U, 0, ""),
       VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), U, L2_VM_IP, ipEntry(0x0a000001, "", 0x0200ab12cd34ULL)),
       VelkDBUpdateMsg(LOG_SWITCH_CONFIG, Id(1), U, L2_VM_IP, ipEntry(std::nullopt, fe80, std::nullopt)),
       VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, Id(40), U, 0, ""),
       VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, Id(40), U, L2_VTEP, vtep(0x0a000002, 4)),
       VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, Id(41), U, 0, ""),
       VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, Id(41), U, L2_VTEP, vtep(0x0a000003, 0))},
      false);
  // The local DR VTEP object without a VTEP entry.
  cache_->GetL2Table()->UpdateRuntimeState({VelkDBUpdateMsg(ROUTING_DOMAIN_VTEP, Id(50), U, 0, "")}, false);

  // A case has either a reply or an error, and a non-empty error selects the check. Malformed text
  // and an unknown switch are refused alike by the switch query, but the per-switch tables tell
  // them apart: a well-formed unknown identifier gets an empty object and only bad text is an
  // error.
  struct Case {
    std::vector<std::string> args;
    std::string reply;  // the JSON, compact
    std::string error;  // or the refusal
  } cases[] = {
      {{"cfgagent/statecache/logicalswitches"},
       R"([{"switch_name":"web","uuid":")" + IdText(1) + R"(","vni":5001},{"replication_mode":"source node","uuid":")" +
           IdText(2) + R"(","vlan_id":20}])",
       ""},
      {{"cfgagent/statecache/logicalswitch", "vni", "5001"},
       R"({"switch_name":"web","uuid":")" + IdText(1) + R"(","vni":5001})", ""},
      {{"cfgagent/statecache/logicalswitch", "vlan", "20"},
       R"({"replication_mode":"source node","uuid":")" + IdText(2) + R"(","vlan_id":20})", ""},
      {{"cfgagent/statecache/logicalswitch", "uuid", IdText(2)},
       R"({"replication_mode":"source node","uuid":")" + IdText(2) + R"(","vlan_id":20})", ""},
      {{"cfgagent/statecache/logicalswitch", "vni", "abc"}, "", "Query logical switch fail"},
      {{"cfgagent/statecache/logicalswitch", "vni", "99"}, "", "Query logical switch fail"},
      {{"cfgagent/statecache/logicalswitch", "name", "web"}, "", "Query logical switch fail"},
      {{"cfgagent/statecache/logicalswitch", "uuid", IdText(3)}, "", "Query logical switch fail"},
      {{"cfgagent/statecache/L2arp", IdText(1)}, R"({"remote_cache":[{"ip":"10.0.0.1","mac":"02:00:ab:12:cd:34"},{}]})",
       ""},
      {{"cfgagent/statecache/L2ND", IdText(1)},
       R"({"remote_cache":[{},{"ip":"fe80:0000:0000:0000:0000:0000:0000:0001"}]})", ""},
      {{"cfgagent/statecache/L2mac", IdText(3)}, "{}", ""},
      {{"cfgagent/statecache/L2arp", "x"}, "", "Query logical switch ARP Table fail"},
      {{"cfgagent/statecache/L2mac", "x"}, "", "Query logical switch MAC Table fail"},
      {{"cfgagent/statecache/L2vtep", "x"}, "", "Query logical switch VTEP Table fail"},
      {{"cfgagent/statecache/routing-domains"},
       R"({"remote_vteps":[{"encap_type":"VXLAN","segment_id":"10.0.0.0","uuid":")" + IdText(40) +
           R"(","vtep_ip":"10.0.0.2"},{"encap_type":"INVALID","segment_id":"10.0.0.0","uuid":")" + IdText(41) +
           R"(","vtep_ip":"10.0.0.3"}]})",
       ""},
      {{"cfgagent/statecache/routing-domain-uuid", IdText(40)},
       R"({"remote_vteps":[{"encap_type":"VXLAN","segment_id":"10.0.0.0","vtep_ip":"10.0.0.2"}]})", ""},
      {{"cfgagent/statecache/routing-domain-uuid", IdText(1)}, "", "Query RD VTEPs uuid fail"},
      {{"cfgagent/statecache/routing-domain-uuid", "x"}, "", "Query Routing Domain fail"},
      {{"cfgagent/statecache/dr-vtep"}, R"({"local_vtep":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : ""));
    auto result = Appctl(c.args);
    if (!c.error.empty()) {
      EXPECT_NE(result.exit_code, 0);
      EXPECT_NE(result.err.find(c.error), std::string::npos) << result.Describe();
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.Describe();
    ExpectSameJson(result.out, c.reply);
  }
}

// The applications' views through their sources; without sources the
// replies are empty arrays.
TEST_F(CliServerTest, ApplicationViews) {
  // The server made in SetUp has no sources, so this runs before Restart supplies them.
  for (const char* command : {"cfgagent/config/lsportlist", "cfgagent/config/uplink", "cfgagent/l2/routingdomain"}) {
    EXPECT_EQ(Appctl({command}).out, "[]\n") << command;
  }
  CliAppSources sources;
  sources.localPorts = [](std::map<std::string, CliLocalPort>& out) {
    // p2 goes in first and p1 must come out first, because the source fills an ordered map.
    out["p2"] = {"ls2", "hs", true};
    out["p1"] = {"ls1", "hs", false};
  };
  sources.uplinks = [](std::list<CliUplink>& out) { out.push_back({"u1", "hs", "vmnic0", "uplink1"}); };
  sources.routingDomains = [](std::map<std::string, std::list<std::string>>& out) {
    // The keys and the switches are serialized identifiers, which the view has to turn into text.
    // The second domain has no switches and must still appear, with an empty list.
    out[Id(60)] = {Id(1), Id(2)};
    out[Id(61)] = {};
  };
  // The sources go in between construction and start, before a request can reach the new server.
  ASSERT_NO_FATAL_FAILURE(Restart([&](CliServer& s) { s.SetAppSources(sources); }));

  struct Case {
    const char* command;
    std::string reply;
  } cases[] = {
      {"cfgagent/config/lsportlist",
       R"([{"PortID":"p1","LogicalSwitchID":"ls1","HostSwitchID":"hs","OutOfSync":"false"},)"
       R"({"PortID":"p2","LogicalSwitchID":"ls2","HostSwitchID":"hs","OutOfSync":"true"}])"},
      {"cfgagent/config/uplink", R"([{"PortID":"u1","HostSwitchID":"hs","ClientName":"vmnic0","Alias":"uplink1"}])"},
      {"cfgagent/l2/routingdomain",
       R"([{"RoutingDomainID":")" + IdText(60) + R"(","LogicalSwitchList":[{"LogicalSwitchID":")" + IdText(1) +
           R"("},{"LogicalSwitchID":")" + IdText(2) + R"("}]},{"RoutingDomainID":")" + IdText(61) +
           R"(","LogicalSwitchList":[]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = Appctl({c.command});
    ASSERT_EQ(result.exit_code, 0) << result.Describe();
    ExpectSameJson(result.out, c.reply);
  }
  // Searched in the raw reply, since the parsed comparison above cannot tell "true" from true.
  EXPECT_NE(Appctl({"cfgagent/config/lsportlist"}).out.find(R"("OutOfSync":"true")"), std::string::npos)
      << "a text, not a JSON boolean";
}

// An intrusion-detection application standing in for the real one: fixed
// answers, and what it was asked.
class FakeIds : public ozn::RefCounted<FakeIds, IDSApp> {
 public:
  // The two sides answer differently, so a command that passes the wrong engine flag shows in its
  // reply. The same idea is used for the profiles and the log levels.
  void getStatus(bool engine, bool& status, uint64_t& uptime) override {
    status = !engine;
    uptime = engine ? 0 : 42;
  }
  void getProfiles(bool engine, std::set<std::string>& names) override {
    names = engine ? std::set<std::string>{} : std::set<std::string>{"tenant-b", "tenant-a"};
  }
  // Records each name and fails for tenant-b alone, so a dump of all profiles has to report
  // failure although tenant-a succeeded.
  bool DumpProfile(const std::string& name) override {
    dumped.push_back(name);
    return name != "tenant-b";
  }
  bool DumpSignatures() override { return true; }
  // 6 is the engine's notice level. 42 stands for no level and has to be shown as "unknown".
  void GetEngineLogLevel(bool engine, uint32_t& level) override { level = engine ? 6 : 42; }
  // Succeeds for the application and fails for the engine, which covers both results. The recorded
  // calls show which names were turned into a number and which were refused beforehand.
  bool SetEngineLogLevel(bool engine, uint32_t level) override {
    levels.push_back({engine, level});
    return !engine;
  }
  void GetEngineAlertLog(bool& enabled) override { enabled = alertLog; }
  // The only setting here that is kept, so the cases can switch it on, read it, switch it off and
  // read it again.
  bool SetEngineAlertLog(bool enabled) override {
    alertLog = enabled;
    return true;
  }
  void GetSyslogStatus(bool& enabled) override { enabled = false; }
  bool SetSyslogStatus(bool) override { return false; }
  void GetEngineGlobalStats(std::string& text) override { text = R"({"counters":{"pkts":7}})"; }

  std::vector<std::string> dumped;
  std::vector<std::pair<bool, uint32_t>> levels;
  bool alertLog = false;
};

TEST_F(CliServerTest, IntrusionDetectionCommands) {
  // No application: every command but the profile statistics says so.
  const std::pair<std::vector<std::string>, std::string> without[] = {
      {{"ids/get/status"}, R"({"ids_status" : {"result" : "invalid input"}})"},
      {{"ids/set/engine/alertlog", "enable"}, R"({"ids_setenginealertlog_status" : {"result" : "invalid input"}})"},
      {{"ids/get/engine/globalstats"}, R"({"ids_engine_globalstats" : {"result" : "invalid input"}})"},
      {{"ids/get/engine/profilestats", "x"},
       R"({"ids_getengineprofile_stats" : {"result" : "not yet implemented"}})"},
  };
  // A missing application is reported in the reply text with exit code 0, unlike the firewall and
  // service path commands, which fail. These texts are compared exactly, spaces around the colon
  // included.
  for (const auto& [args, reply] : without) {
    SCOPED_TRACE(args[0]);
    auto result = Appctl(args);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_EQ(result.out, reply + "\n");
  }

  boost::intrusive_ptr<FakeIds> ids(new FakeIds);
  // The test keeps its own reference, so it can read what the application was asked after the
  // commands have run.
  ASSERT_NO_FATAL_FAILURE(Restart([&](CliServer& s) { s.SetIdsApp(ids); }));

  struct Case {
    std::vector<std::string> args;
    std::string reply;  // compared as parsed JSON
  } cases[] = {
      {{"ids/get/status"}, R"({"ids_status":{"status":true,"uptime":42}})"},
      {{"ids/get/engine/status"}, R"({"ids_engine_status":{"status":false,"uptime":0}})"},
      {{"ids/get/profiles"}, R"({"ids_profiles":[{"profile_id":"tenant-a"},{"profile_id":"tenant-b"}]})"},
      {{"ids/get/engine/profiles"}, R"({"ids_engine_profiles":[]})"},
      {{"ids/dump/profiles"}, R"({"ids_dumpprofile_status":{"result":false}})"},
      {{"ids/dump/profiles", "tenant-a"}, R"({"ids_dumpprofile_status":{"result":true}})"},
      {{"ids/dump/signatures"}, R"({"ids_dumpsignatures_status":{"result":true}})"},
      {{"ids/get/loglevel"}, R"({"ids_loglevel":{"level":"unknown"}})"},
      {{"ids/get/engine/loglevel"}, R"({"ids_engine_loglevel":{"level":"notice"}})"},
      {{"ids/set/loglevel", "debug"}, R"({"ids_setloglevel_status":{"result":true}})"},
      {{"ids/set/loglevel", "notice"}, R"({"ids_setloglevel_status" : {"result" : "invalid input"}})"},
      {{"ids/set/engine/loglevel", "notice"}, R"({"ids_setengineloglevel_status":{"result":false}})"},
      {{"ids/set/engine/loglevel", "Debug"}, R"({"ids_setengineloglevel_status" : {"result" : "invalid input"}})"},
      {{"ids/set/engine/alertlog", "enable"},
       R"({"ids_setenginealertlog_status":{"result":true},"NOTE":"This feature to write IDS events to fast.log has )"
       R"(a heavy memory consumption, must be used solely for debugging!"})"},
      {{"ids/get/engine/alertlog"}, R"({"ids_engine_alertlog":{"enabled":"true"}})"},
      {{"ids/set/engine/alertlog", "off"}, R"({"ids_setenginealertlog_status":{"result":true}})"},
      {{"ids/get/engine/alertlog"}, R"({"ids_engine_alertlog":{"enabled":"false"}})"},
      {{"ids/set/engine/syslogstatus", "enable"},
       R"({"ids_setsyslog_status":{"result":false},"NOTE":"This feature to write IDS events to syslog has a heavy )"
       R"(memory consumption, must be used solely for debugging!"})"},
      {{"ids/get/engine/syslogstatus"}, R"({"ids_engine_syslog_status":{"enabled":"false"}})"},
      {{"ids/get/engine/globalstats"}, R"({"counters":{"pkts":7}})"},
  };
  // The cases run in order and share the application's state: the alert log reads below depend on
  // the set commands before them. "enable" adds a note on memory use even when the application
  // refuses, as the syslog case shows, while "off" adds none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto result = Appctl(c.args);
    ASSERT_EQ(result.exit_code, 0) << result.Describe();
    ExpectSameJson(result.out, c.reply);
  }
  // The dump without a name asked for both profiles, in sorted order, and went on to tenant-b; the
  // last entry is the dump by name.
  EXPECT_EQ(ids->dumped, (std::vector<std::string>{"tenant-a", "tenant-b", "tenant-a"}));
  // Four set commands leave two records. "notice" is a level for the engine only, and "Debug" is
  // refused for its case; both were turned down before the application was called.
  EXPECT_EQ(ids->levels, (std::vector<std::pair<bool, uint32_t>>{{false, 5}, {true, 6}}));
  // Flags are texts, the results JSON booleans.
  EXPECT_NE(Appctl({"ids/get/engine/alertlog"}).out.find(R"("enabled":"false")"), std::string::npos);
  EXPECT_NE(Appctl({"ids/dump/signatures"}).out.find(R"("result":true)"), std::string::npos);
}

// Service insertion with one chain (7) of two paths and one (8) without any.
class FakeSi : public ozn::RefCounted<FakeSi, SIApp> {
 public:
  // Path a holds the edge cases. Its forward count is 2 while a third hop is filled in, so the
  // extra one must not be shown. Its reverse count is 40 where the reply must stop at 16. The two
  // forward hops differ in every value, so a mixed-up field shows.
  FakeSi() {
    a.pathId = 1;
    a.chainId = 7;
    a.isSelected = 1;
    a.ccpPathId = "ccp-1";
    a.forwardHopCount = 2;
    a.forward.pathId = 11;
    a.forward.isActive = 1;
    a.forward.hops[0] = {0x0200ab12cd34ULL, "vif-a", 1, 0, 1, 0, 1, 0};
    a.forward.hops[1] = {0x1, "vif-b", 0, 1, 0, 1, 0, 7};
    a.forward.hops[2].vifId = "beyond the count";
    a.reverseHopCount = 40;  // more than a path holds
    b.pathId = 2;
    b.chainId = 7;
  }
  // Chain 8 succeeds with an empty list, while a chain other than 7 and 8 fails, so "no paths" and
  // "no such chain" can be told apart. The mode is recorded before the chain is looked at, so a
  // refused chain leaves a trace too.
  bool GetOrderedServicePaths(std::list<SiServicePath>& paths, uint32_t chain, uint32_t mode) override {
    modes.push_back(mode);
    if (chain == 8) return true;
    if (chain != 7) return false;
    paths = {a, b};
    return true;
  }
  // Chain 8 fails here, although the ordered query accepts it: a chain without paths has none
  // selected.
  bool GetSelectedServicePath(SiServicePath& path, uint32_t chain) override {
    if (chain != 7) return false;
    path = a;
    return true;
  }
  SiServicePath a, b;
  std::vector<uint32_t> modes;
};

TEST_F(CliServerTest, ServicePathCommands) {
  auto noApp = Appctl({"si/get-selected-service-path", "7"});
  EXPECT_NE(noApp.exit_code, 0);
  EXPECT_NE(noApp.err.find("service insertion is not running"), std::string::npos) << "answered, not left waiting";

  boost::intrusive_ptr<FakeSi> si(new FakeSi);
  ASSERT_NO_FATAL_FAILURE(Restart([&](CliServer& s) { s.SetSiApp(si); }));

  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"si/get-ordered-service-paths", "0"}, "Query Service Path fail"},
      {{"si/get-ordered-service-paths", "12x"}, "Query Service Path fail"},
      {{"si/get-ordered-service-paths", "4294967296"}, "Query Service Path fail"},
      {{"si/get-ordered-service-paths", "9"}, "Query Service Path fail"},
      {{"si/get-ordered-service-paths", "7", "standby"}, "Query Service Path: invalid option"},
      {{"si/get-selected-service-path", "-0"}, "Query Service Path fail"},
      {{"si/get-selected-service-path", "8"}, "Query Service Path fail"},
  };
  // The chain number has to be whole, not zero and within 32 bits: "12x" has a tail, 4294967296 is
  // 2^32 and one too large, and "-0" is zero again. "standby" is refused for its option and has an
  // error text of its own.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args[1]);
    auto result = Appctl(r.args);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find(r.error), std::string::npos) << result.Describe();
  }
  // Mode 0 is what a request without an option passes on. The refused texts and the bad option
  // left no entry, so they are checked before the application is asked. Only the ordered query
  // records modes.
  EXPECT_EQ(si->modes, std::vector<uint32_t>{0}) << "only the unknown chain 9 reached the application";

  EXPECT_EQ(Appctl({"si/get-ordered-service-paths", "8", "active"}).out, R"({"si_ordered_service_paths":[]})"
                                                                          "\n");
  // A leading plus sign is accepted in the chain number, and the option reaches the application as
  // mode 2, which is checked further down.
  auto ordered = Appctl({"si/get-ordered-service-paths", "+7", "maintenance-mode"});
  ASSERT_EQ(ordered.exit_code, 0) << ordered.Describe();
  auto paths = ParseJson(ordered.out).get_child("si_ordered_service_paths");
  ASSERT_EQ(paths.size(), 2u);
  const auto& first = paths.front().second;
  EXPECT_EQ(first.get<std::string>("vur_path_id"), "ccp-1");
  EXPECT_EQ(first.get<int>("fwd_len"), 2);
  EXPECT_EQ(first.get<int>("fwd_path_id"), 11);
  EXPECT_EQ(first.get<int>("is_selected"), 1);
  const auto& hops = first.get_child("fwd_hop_list");
  ASSERT_EQ(hops.size(), 2u) << "exactly the forward hop count";
  const auto& hop0 = hops.front().second;
  EXPECT_EQ(hop0.get<std::string>("mac"), "02:00:ab:12:cd:34");
  EXPECT_EQ(hop0.get<std::string>("vif"), "vif-a");
  EXPECT_EQ(hop0.get<int>("is_active_from_dp"), 1);
  EXPECT_EQ(hop0.get<int>("is_active_from_vur"), 0);
  EXPECT_EQ(hop0.get<std::string>("svm_action"), "redirect");
  EXPECT_EQ(hop0.get<std::string>("svm_mode"), "compatible");
  // The second hop covers the other action and a mode without a name, which is shown as "unknown"
  // and not dropped.
  const auto& hop1 = std::next(hops.begin())->second;
  EXPECT_EQ(hop1.get<std::string>("svm_action"), "copy");
  EXPECT_EQ(hop1.get<std::string>("svm_mode"), "unknown");
  EXPECT_EQ(first.get_child("rev_hop_list").size(), 16u) << "a count past the array stops at its end";
  EXPECT_EQ(si->modes.back(), 2u);

  auto selected = Appctl({"si/get-selected-service-path", "7"});
  ASSERT_EQ(selected.exit_code, 0) << selected.Describe();
  EXPECT_EQ(ParseJson(selected.out).get<int>("si_selected_service_path.path_id"), 1);
  // Checked in the raw text, because the parsed value would be the same for 1 and "1".
  EXPECT_NE(selected.out.find(R"("is_selected":1)"), std::string::npos) << "flags are integers";

  uint32_t id = 0;
  // A minus sign is accepted and the value wraps modulo 2^32, so -1 becomes the largest chain
  // number. Spaces, a sign alone, a hexadecimal prefix and trailing characters are all refused.
  EXPECT_TRUE(SiCliUtil::ParseChainId("-1", id));
  EXPECT_EQ(id, 0xffffffffu);
  for (const char* bad : {"", "+", "1 ", " 1", "0x10", "1-"}) EXPECT_FALSE(SiCliUtil::ParseChainId(bad, id)) << bad;
}

// The network-services views: without sources empty (the IPFIX port query
// its "N/A" object), then over a small fixture.
TEST_F(CliServerTest, NetworkServiceViews) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;  // compared as parsed JSON
  };
  const Case empty[] = {
      {{"cfgagent/config/corvanehxk"}, "[]"},
      {{"cfgagent/bfd"}, "[]"},
      {{"cfgagent/ipfix-switch/profile/all"}, "[]"},
      {{"cfgagent/ipfix-switch/profile/lport", IdText(10)}, R"([{"ProfileUuid":"N/A"}])"},
  };
  // Takes this to reach Appctl and serves both rounds, before the sources are set and after.
  auto check = [this](const Case& c) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto result = Appctl(c.args);
    ASSERT_EQ(result.exit_code, 0) << result.Describe();
    ExpectSameJson(result.out, c.reply);
  };
  for (const auto& c : empty) check(c);

  // Sets only some fields, so the replies also show that unset ones are printed as 0. The flow
  // limit 2^33 = 8589934592 does not fit 32 bits and would be cut by a narrower conversion.
  auto profile = [](uint64_t id, double probability, std::vector<v::IpfixSwitchProfileMsg::SampleLocation> where) {
    v::ProfileMsg p;
    *p.mutable_id() = Uuid(id);
    p.set_profile_type(v::IPFIX_SWITCH);
    auto* ipfix = p.mutable_ipfix_switch_profile();
    ipfix->set_active_flow_timeout(60);
    ipfix->set_max_flows(1ULL << 33);
    ipfix->set_probability(probability);
    *ipfix->mutable_collector_profile() = Uuid(90);
    for (auto w : where) ipfix->add_sample_location(w);
    return p;
  };
  std::vector<std::pair<uint32_t, std::string>> asked;
  CliAppSources sources;
  sources.corvaneHxknics = [](std::list<CorvaneHxknicConfig>& out) {
    out.push_back({"port-1", "corvaneHxknic-0", "hs-1", 0x0a000105, 0xffffff00});
  };
  // The reference count in the reply is the number of identifier pairs: 2 for the first session
  // and 0 for the second, whose empty list must still be shown.
  sources.bfdSessions = [](std::list<BfdSessionRecord>& out) {
    out.push_back({0x0a000001, 0x0a000002, {{Id(1), Id(2)}, {Id(3), Id(4)}}});
    out.push_back({0x0a000001, 0x0a000003, {}});
  };
  // Records each query and answers for ports 10 and 11 only. Another identifier leaves the list
  // empty, which has to produce the "N/A" object.
  sources.ipfixProfileByEntity = [&](uint32_t type, const std::string& id, std::vector<v::ProfileMsg>& out) {
    asked.emplace_back(type, id);
    if (id == Id(10)) {
      out.push_back(profile(80, 100, {v::IpfixSwitchProfileMsg::UPLINK, v::IpfixSwitchProfileMsg::VNIC}));
    }
    if (id == Id(11)) out.push_back(profile(81, 99.9, {v::IpfixSwitchProfileMsg::UPLINK}));
  };
  sources.ipfixEffectiveProfiles = [&](std::vector<ozn::upm::ProfileUpdate>& out) {
    ozn::upm::ProfileUpdate u;
    u.entity_type = ozn::upm::ENTITY_LSP;
    u.id = Id(10);
    // Profile 80 is applied to a container, a switch and a port, and gives one row for each: port
    // 20, switch 21, container 22, whatever the order they were added in. Profile 83 is applied to
    // nothing and the second update holds no profile, so neither adds a row.
    v::ProfileMsg p = profile(80, 1, {});
    auto* to = p.mutable_ipfix_switch_profile()->mutable_applied_to();
    *to->add_container() = Uuid(22);
    *to->add_logical_switch() = Uuid(21);
    *to->add_logical_switch_port() = Uuid(20);
    u.new_profiles = {p, profile(83, 1, {})};
    out.push_back(u);
    u.id = Id(12);
    u.new_profiles.clear();  // nothing to show
    out.push_back(u);
  };
  ASSERT_NO_FATAL_FAILURE(Restart([&](CliServer& s) { s.SetAppSources(sources); }));

  // Builds the expected object for a profile made above. The probability is a whole number here:
  // 99.9 is cut to 99, not rounded to 100.
  auto ipfix = [](uint64_t id, int probability, const char* where) {
    return R"({"ProfileUuid":")" + IdText(id) + R"(","ActiveFlowTimeout":60,"IdleTimeout":0,"MaxFlows":8589934592,)"
           R"("ObservationDomainId":0,"Priority":0,"Probability":)" + std::to_string(probability) +
           R"(,"CollectorUuid":")" + IdText(90) + R"(","SampleLocation":")" + where + R"("})";
  };
  auto applied = [](uint64_t to) {
    return R"({"ProfileUuid":")" + IdText(80) + R"(","ApplyTo":")" + IdText(to) + R"(","CalculatedLSP":")" +
           IdText(10) + R"("})";
  };
  const Case cases[] = {
      {{"cfgagent/config/corvanehxk"},
       R"([{"VIF":"corvaneHxknic-0","HostSwitchID":"hs-1","IP":"10.0.1.5","IPMask":"255.255.255.0"}])"},
      {{"cfgagent/bfd"},
       R"([{"localIP":"10.0.0.1","remoteIP":"10.0.0.2","sessionTypeList":[{"localID":")" + IdText(1) +
           R"(","remoteID":")" + IdText(2) + R"("},{"localID":")" + IdText(3) + R"(","remoteID":")" + IdText(4) +
           R"("}],"refCount":2},{"localIP":"10.0.0.1","remoteIP":"10.0.0.3","sessionTypeList":[],"refCount":0}])"},
      {{"cfgagent/ipfix-switch/profile/lport", IdText(10)}, "[" + ipfix(80, 100, "Uplink,Vnic") + "]"},
      {{"cfgagent/ipfix-switch/profile/lport", IdText(11)}, "[" + ipfix(81, 99, "Vnic") + "]"},
      {{"cfgagent/ipfix-switch/profile/lport", "not-a-uuid"}, R"([{"ProfileUuid":"N/A"}])"},
      {{"cfgagent/ipfix-switch/profile/all"}, "[" + applied(20) + "," + applied(21) + "," + applied(22) + "]"},
  };
  for (const auto& c : cases) check(c);
  // The three port queries after the restart. The one before it ran without sources and left no
  // record.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], (std::pair<uint32_t, std::string>{1, Id(10)})) << "asked for the logical port";
  UuidMsg zero;
  // Both halves are set although they are zero: the message tracks presence, and an untouched one
  // would serialize to an empty string and not match.
  zero.set_left(0);
  zero.set_right(0);
  EXPECT_EQ(asked[2].second, zero.SerializeAsString()) << "bad text reads as the all-zero identifier";
  EXPECT_NE(Appctl({"cfgagent/bfd"}).out.find(R"("refCount":2)"), std::string::npos) << "an integer";
  EXPECT_NE(Appctl({"cfgagent/ipfix-switch/profile/lport", IdText(11)}).out.find(R"("Probability":99,)"),
            std::string::npos);
}

// An object of the rule library that only has its text.
class FakeObject : public LumoFirewall::ILumoFWObject {
 public:
  // The commands print rule library objects through toString alone, so the other overrides give
  // fixed answers that the tests do not look at.
  explicit FakeObject(std::string text) : text_(std::move(text)) {}
  unsigned getMsgSize() const override { return 0; }
  int getType() const override { return LumoFirewall::kObjAttribute; }
  std::string toString() const override { return text_; }
  bool toMessage(void*, unsigned, unsigned*) override { return false; }

 private:
  std::string text_;
};

// A rule of the library, at a position when one is given.
std::unique_ptr<LumoFirewall::CLumoFWRule> LibraryRule(uint32_t number, int position) {
  LumoFirewall::CLumoFWRuleBuilder b;
  b.setId(number);
  // The position becomes part of the rule's text, as in " at 3", and -1 gives a text without one.
  // The expected replies are built with -1, and the rules held by the application with 3 and 4.
  b.setPosition(position);
  b.setType(true);
  b.setAction(LumoFirewall::FW_ACTION_ACCEPT, "");
  return std::unique_ptr<LumoFirewall::CLumoFWRule>(b.buildRule());
}

// The untyped list of a walk, each pointer converted from `Base`.
template <class Base, class... T>
std::list<void*> Objects(T*... objects) {
  // The pointer goes to Base first and only then to void. Whoever takes it out of the list casts
  // back to Base, and that is valid only if the void pointer was made from a Base pointer; with
  // several bases the addresses may differ.
  return {static_cast<void*>(static_cast<Base*>(objects))...};
}

// A firewall application with VIFs vif-1 (rules, addresses, a profile, a
// container) and vif-3 (no sets), and a filter without a VIF between them.
class FakeDfw : public ozn::RefCounted<FakeDfw, DfwApp>, public DfwFilterView, public DfwSpanView {
 public:
  using Object = LumoFirewall::ILumoFWObject;
  // The reply shows the number above the low eight bits as the port: (5 << 8) | 0x7f comes out as
  // "5", so the low bits have to be dropped. The filter without a VIF must be missing from the VIF
  // list.
  FakeDfw() {
    filters["f1"] = {"vif-1", (5u << 8) | 0x7f, 0x0050560a0b0cULL};
    filters["f2"] = {"", 9u << 8, 0};
    filters["f3"] = {"vif-3", 12u << 8, 0x1};
  }
  // The application is its own filter and span view, so these references live as long as it does.
  DfwFilterView& GetFilterRepo() override { return *this; }
  DfwSpanView& GetSpanConfig() override { return *this; }
  // Kind 1 yields nothing, and GetFilters below yields filters for kind 0 only, so a command that
  // asks for another kind shows up as an empty list.
  void GetVifs(int kind, std::map<std::string, DfwFilterRecord>& out) override {
    out = kind == 1 ? std::map<std::string, DfwFilterRecord>{} : filters;
  }
  void GetFilters(std::map<std::string, DfwFilterRecord>& out, int kind) override {
    if (kind == 0) out.insert(filters.begin(), filters.end());
  }
  void GetFirewallStatus(bool& on) override { on = enabled; }
  void GetRuleComponents(std::set<std::string>& out, uint32_t type) override {
    if (type == 0) out = {"vm-b", "vm-a"};
  }
  bool GetRules(const std::string& vif, DfwCliContext& c) override {
    if (vif != "vif-1") return false;
    // One callback for each rule set, and the && ends the walk when a callback returns false. The
    // second set is empty and must still be listed with its identifier.
    return c.callback(Objects<LumoFirewall::CLumoFWRule>(rules[0].get(), rules[1].get()), "rs-1", c.out) &&
           c.callback({}, "rs-2", c.out);
  }
  bool GetAddrsets(const std::string& vif, DfwCliContext& c) override {
    if (vif != "vif-1") return false;
    // The first address is passed twice and the reply must list it once.
    return c.callback(Objects<Object>(&addresses[0], &addresses[1], &addresses[0]), "as-1", c.out);
  }
  bool GetProfiles(const std::string& vif, DfwCliContext& c) override {
    if (vif != "vif-1" && vif != "vif-3") return false;
    // vif-3 returns true without a callback: the VIF is known and has no profiles, which gives an
    // empty list. An unknown VIF returns false, and the reply then is an empty object.
    return vif == "vif-3" || c.callback(Objects<Object>(&attributes[0], &attributes[1]), "pr-1", c.out);
  }
  bool GetContainers(const std::string& vif, DfwCliContext& c, bool all) override {
    // Records each question, with a star for the query over all containers. The filter without a
    // VIF arrives as an empty name and gets false at the end of this method, which is what stops
    // the walk over all VIFs.
    containersAsked.push_back(all ? "*" : vif);
    if (all) return c.callback(Objects<Object>(&elements[0]), "c-1", c.out) &&
                      c.callback(Objects<Object>(&elements[1]), "c-2", c.out);
    if (vif == "vif-1") return c.callback(Objects<Object>(&elements[0]), "c-1", c.out);
    return vif == "vif-3";
  }
  bool GetCounters(DfwCliContext& c) override {
    uint64_t n = 0;
    for (const char* name : {"last update process time (ms)", "maximum update process time (ms)",
                             "dfw update counter", "barrier update counter", "global address update counter",
                             "fastpath update counter", "idfw update counter", "ids update counter"}) {
      // The increment happens before either branch is read, so the counters are 1, 2, then 2^40
      // for the third, then 4 to 8. The large one shows that counters are not cut to 32 bits.
      c.counterCallback(name, n++ == 2 ? 1ULL << 40 : n, c.out);
    }
    return true;
  }

  std::map<std::string, DfwFilterRecord> filters;
  bool enabled = true;
  std::unique_ptr<LumoFirewall::CLumoFWRule> rules[2] = {LibraryRule(1001, 3), LibraryRule(1002, 4)};
  FakeObject addresses[2] = {FakeObject("10.0.0.0/8"), FakeObject("2001:db8::1")};
  FakeObject attributes[2] = {FakeObject("tcp_strict"), FakeObject("dns")};
  FakeObject elements[2] = {FakeObject("ip 10.1.1.1"), FakeObject("vif vif-1")};
  std::vector<std::string> containersAsked;
};

TEST_F(CliServerTest, FirewallCommands) {
  // No application: answered with an error, not left waiting.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"dfw/vif"}, {"dfw/rules", "vif-1"}, {"dfw/vifcontainers", "all"}, {"dfw/counters"}}) {
    // The firewall commands fail with a nonzero exit when no application is set, whether they take
    // an argument or not.
    auto result = Appctl(args);
    EXPECT_NE(result.exit_code, 0) << args[0];
    EXPECT_NE(result.err.find("the firewall is not running"), std::string::npos) << result.Describe();
  }

  boost::intrusive_ptr<FakeDfw> dfw(new FakeDfw);
  ASSERT_NO_FATAL_FAILURE(Restart([&](CliServer& s) { s.SetDfwApp(dfw); }));

  // The texts the rules have without a position.
  const std::string rulesets = R"([{"rules":[")" + LibraryRule(1001, -1)->toString() + R"(",")" +
                               LibraryRule(1002, -1)->toString() + R"("],"uuid":"rs-1"},{"rules":[],"uuid":"rs-2"}])";
  struct Case {
    std::vector<std::string> args;
    std::string reply;  // compared as parsed JSON
  } cases[] = {
      {{"dfw/vif", "ignored"},
       R"({"dfw_vif_list":[{"vif_id":"vif-1","mac":"00:50:56:0a:0b:0c","port_number":"5"},)"
       R"({"vif_id":"vif-3","mac":"00:00:00:00:00:01","port_number":"12"}]})"},
      {{"dfw/exclude"}, R"({"dfw_vif_exclude":{"exclude_list":["vm-a","vm-b"]}})"},
      {{"dfw/switch"}, R"({"dfw_switch":{"fw_status":"enabled"}})"},
      {{"dfw/rules", "vif-1", "ignored"}, R"({"dfw_vif_rules":[{"uuid":"vif-1","rulesets":)" + rulesets + "}]}"},
      {{"dfw/rules", "vif-9"}, "{}"},
      {{"dfw/addrsets", "vif-1"},
       R"({"dfw_vif_addrsets":[{"uuid":"vif-1","addrsets":[{"addresses":["10.0.0.0/8","2001:db8::1"],)"
       R"("uuid":"as-1"}]}]})"},
      {{"dfw/addrsets", "vif-3"}, "{}"},
      {{"dfw/profiles", "vif-1"},
       R"({"dfw_vif_profiles":[{"uuid":"vif-1","profiles":[{"attributes":["tcp_strict","dns"],"uuid":"pr-1"}]}]})"},
      {{"dfw/profiles", "vif-3"}, R"({"dfw_vif_profiles":[{"uuid":"vif-3","profiles":[]}]})"},
      {{"dfw/vifcontainers", "all"},
       R"({"dfw_vif_containers":[{"vif_uuid":"vif-1","containers":[{"container":["ip 10.1.1.1"],"uuid":"c-1"}]}]})"},
      {{"dfw/vifcontainers", "vif-3"}, R"({"dfw_vif_containers":[{"vif_uuid":"vif-3","containers":[]}]})"},
      {{"dfw/vifcontainers", "vif-9"}, R"({"dfw_vif_containers":[]})"},
      {{"dfw/containers"},
       R"({"dfw_containers":[{"container":["ip 10.1.1.1"],"uuid":"c-1"},{"container":["vif vif-1"],"uuid":"c-2"}]})"},
      {{"dfw/counters"},
       R"x({"DFW counters":[{"last update process time (ms)":1},{"maximum update process time (ms)":2},)x"
       R"({"dfw update counter":1099511627776},{"barrier update counter":4},)"
       R"({"global address update counter":5},{"fastpath update counter":6},{"idfw update counter":7},)"
       R"({"ids update counter":8}]})"},
  };
  // Extra arguments are accepted and ignored by the commands that are given one here, such as
  // dfw/vif, while dfw/rules without its VIF is refused at the end of this test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto result = Appctl(c.args);
    ASSERT_EQ(result.exit_code, 0) << result.Describe();
    ExpectSameJson(result.out, c.reply);
  }
  // Compared as raw text, because the parsed comparison would also accept an empty array.
  EXPECT_EQ(Appctl({"dfw/rules", "vif-3"}).out, "{}\n");
  EXPECT_NE(Appctl({"dfw/vif"}).out.find(R"("port_number":"5")"), std::string::npos) << "a text";
  EXPECT_NE(Appctl({"dfw/counters"}).out.find(R"({"dfw update counter":1099511627776})"), std::string::npos);
  // "all" walked the filters in order and stopped at the one without a VIF.
  EXPECT_EQ(dfw->containersAsked, (std::vector<std::string>{"vif-1", "", "vif-3", "vif-9", "*"}));
  // The replies showed the rules without a position, so the command has to remove it from a copy;
  // these objects belong to the application and must come back unchanged.
  EXPECT_NE(dfw->rules[0]->toString().find(" at 3"), std::string::npos) << "the cache's rules keep theirs";

  // The server holds this same object, so a change made here shows in the next reply without a
  // restart.
  dfw->enabled = false;
  EXPECT_EQ(Appctl({"dfw/switch"}).out, R"({"dfw_switch":{"fw_status":"disabled"}})"
                                        "\n");
  dfw->filters.clear();
  EXPECT_EQ(Appctl({"dfw/vif"}).out, R"({"dfw_vif_list":[]})"
                                     "\n");
  auto refused = Appctl({"dfw/rules"});
  EXPECT_NE(refused.err.find("requires at least 1 arguments"), std::string::npos) << refused.Describe();
}

TEST_F(CliServerTest, SwitchingViewsOfEmptyTables) {
  EXPECT_EQ(Appctl({"cfgagent/statecache/logicalswitches"}).out, "[]\n");
  // An empty table is an error for the two VTEP views, while the switch list answers with an empty
  // array. An object without a VTEP entry is a third case: the test of the filled tables expects
  // an empty list for it.
  EXPECT_NE(Appctl({"cfgagent/statecache/dr-vtep"}).err.find("Query Local DR VTEP fail"), std::string::npos);
  EXPECT_NE(Appctl({"cfgagent/statecache/routing-domains"}).err.find("Query RD VTEPs fail"), std::string::npos);
}

TEST(CliUtilTest, IdentifierAddressAndLevelTexts) {
  UUIDType<UuidMsg> id(5, 6);
  EXPECT_TRUE(StringToUuid("01234567-89ab-cdef-fedc-ba9876543210", id));
  EXPECT_EQ(id.left, 0x0123456789abcdefULL);
  EXPECT_EQ(id.right, 0xfedcba9876543210ULL);
  for (const char* bad : {"0123456789abcdeffedcba9876543210", "01234567-89ab-cdef-fedc-ba987654321",
                          "01234567-89ab-cdef-fedc-ba9876543210x", ""}) {
    SCOPED_TRACE(bad);
    // The value 5, 6 is a marker: a refused text must leave the output as it was. StringToUuidMsg
    // has no result to report failure with, so it sets both halves to zero instead.
    UUIDType<UuidMsg> kept(5, 6);
    EXPECT_FALSE(StringToUuid(bad, kept));
    EXPECT_EQ(kept, (UUIDType<UuidMsg>(5, 6)));
    UuidMsg msg;
    StringToUuidMsg(bad, msg);
    EXPECT_TRUE(msg.has_left() && msg.has_right());
    EXPECT_EQ(msg.left() | msg.right(), 0u);
  }
  // What a stream read as a uuid is what is read now.
  const std::string good = "01234567-89ab-cdef-fedc-ba9876543210";
  // The texts vary case, spaces, braces, dashes and length, and one has a NUL inside. What is
  // right for each is not written down but asked from the Boost stream operator below.
  for (const std::string& text :
       {good, std::string("01234567-89AB-CDEF-FEDC-BA9876543210"), " \t" + good, good + " ", good + "\n",
        std::string("0 1234567 -89ab-cdef-fedc-ba98765432 10"), "{" + good + "}", good.substr(0, 35) + "g",
        std::string("01234567-89ab-cdef-fedc-ba98765432\0" "0", 36), std::string("0123456789ab-cdef-fedc-ba9876543210"),
        std::string("01234567--89ab-cdef-fedc-ba9876543210"), std::string(" "), std::string("-")}) {
    SCOPED_TRACE(text);
    boost::uuids::uuid streamed{};
    std::istringstream in(text);
    in >> streamed;
    // Reading has to succeed and use up the whole text. With a newline after the identifier, peek
    // returns that newline and not the end, so the text counts as bad.
    const bool want = !in.fail() && in.peek() == std::char_traits<char>::eof();
    UUIDType<UuidMsg> got(5, 6);
    EXPECT_EQ(StringToUuid(text, got), want);
    if (want) {
      // Every variant is made from the same digits, so one expected value serves for all that are
      // accepted.
      EXPECT_EQ(got, (UUIDType<UuidMsg>(0x0123456789abcdefULL, 0xfedcba9876543210ULL)));
    } else {
      EXPECT_EQ(got, (UUIDType<UuidMsg>(5, 6)));
    }
  }
  EXPECT_EQ(Ipv4ToString(0xc0a80001), "192.168.0.1");
  talvor::ozn::velkdb::MacAddressMsg mac;
  // An unset address gives an empty text and not zeros, so a view can leave the member out.
  EXPECT_EQ(MacAddressMsgToString(mac), "");
  mac.set_mac(0xaabbccddeeffULL);
  EXPECT_EQ(MacAddressMsgToString(mac), "aa:bb:cc:dd:ee:ff");
  talvor::ozn::velkdb::IpAddressMsg ip;
  EXPECT_EQ(IpAddressMsgToString(ip), "");
  EXPECT_EQ(LogLevelToString(7), "");
  // An unknown name gives -1, and names are matched by case. A number without a name, such as 7
  // above, gives an empty text.
  EXPECT_EQ(LogLevelFromString("Info"), -1);
  EXPECT_EQ(LogLevelFromString("trace"), 6);
}

TEST(CliUtilTest, JsonStringsReadAsTheLibrarysOwn) {
  std::string every;
  // Every byte value but 0, which would end the C string handed to the library. The bytes from 128
  // up do not form valid UTF-8 in this order, so the treatment of broken sequences is compared
  // too.
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  for (const std::string& text : {std::string(), std::string("plain"), std::string("a\"b\\c/d"), every,
                                  std::string("ab\0cd", 5)}) {
    SCOPED_TRACE(text);
    std::string ours;
    AppendJsonString(ours, text);
    // The library sees the text only up to its first NUL, so for the five bytes "ab", NUL, "cd" it
    // writes "ab", and AppendJsonString has to stop there as well although it is given the full
    // length.
    EXPECT_EQ(ours, CliServer::JsonText(json_string_create(text.c_str())));
  }
}

}  // namespace
}  // namespace CfgAgent
