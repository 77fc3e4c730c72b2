// Process-wide constants of the agent that several components compare
// against or hand to the host. Settings overwritten at start-up live with
// their owners (runtime/configuration.h, runtime/logger.h).
#pragma once

namespace CfgAgent {

constexpr const char* AGENT_NAME = "realizerd";
constexpr const char* CONFIG_DIR = "/etc/talvor/ozn/";
constexpr const char* RPC_LISTEN_ENDPOINT = "tcp://127.0.0.1:4097";
constexpr const char* NODE_PROXY_RPC_ENDPOINT = "tcp://127.0.0.1:4096";
constexpr const char* SYSLOG_IDENTITY = "cfgAgent";
constexpr unsigned PRODUCT_VERSION_MAJOR = 2;
constexpr unsigned PRODUCT_VERSION_MINOR = 3;
// "build { number: %u, change: %s } %s %s" of this build.
constexpr unsigned BUILD_NUMBER = 4294967295u;
constexpr const char* BUILD_CHANGE = "unknown";
constexpr const char* BUILD_LABEL = "redacted";

constexpr const char* GLOBAL_REPLICATION_RD_ID = "00000000-0000-0000-0000-000000000000";
constexpr const char* DEFAULT_REPLICATION_MARKER = "0.0.0.1";
constexpr const char* SOURCE_REPLICATION_MARKER = "0.0.0.2";
constexpr const char* SFW_FILTER_FAIL_CLOSED = "1:talvor-sfw:failClosed";
constexpr const char* SI_FILTER_FAIL_OPEN = "12:talvor-si:failOpen";

}  // namespace CfgAgent
