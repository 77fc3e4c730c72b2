// A daemon that watches one feature through the event-monitoring C
// interface, run by the tests as a child process.
// Usage: ozn_test_event_daemon <definitions> <customisations> <trap script>
//        <provider endpoint> <feature id> <source id> [command...]
// Prints "config <id> <disabled> <threshold>" per configuration record,
// "daemon: linked" once the alarms provider's stub is there, then reads
// commands from standard input, one per line:
//   sample <type id> <last entity byte> <0|1> [context]  -> "<n>: status <code>"
//   delete <type id> <last entity byte>                  -> "<n>: deleted"
//   wait <milliseconds>
// where n counts the commands from 1. Commands given as arguments run
// instead of standard input, and the daemon then stops.
//   quit
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger.h"
#include "common/testing/wait.h"
#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/event_logger.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/event_source_c.h"

namespace {

// One write per line: the logger prints to the console from other threads,
// and a line written in several writes can have a log record inside it.
void Say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

int32_t PrintConfig(EventTypeCfgSampleChg* records, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    Say("config " + std::to_string(records[i].eventTypeId) + " " + std::to_string(records[i].isDisabled) + " " +
        std::to_string(records[i].threshold));
  }
  return 0;
}

EventEntityUuid Entity(int last) {
  EventEntityUuid entity;
  for (int i = 0; i < 16; ++i) entity.bytes[i] = static_cast<uint8_t>(0x10 + i);
  entity.bytes[15] = static_cast<uint8_t>(last);
  return entity;
}

bool Linked(EventSourceHandle* handle) {
  auto* source = reinterpret_cast<ozn::monitoring::EventSource*>(handle);
  for (const auto& reporter : source->reporting().reporters()) {
    if (auto* provider = dynamic_cast<ozn::monitoring::ProviderReporter*>(reporter.get())) {
      return bool(provider->communicator().stub());
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: " << argv[0] << " definitions customisations trap endpoint feature source" << std::endl;
    return 2;
  }
  oznLogConsoleOutput = true;
  // The threshold the event records will set, from the first record on.
  ozn::monitoring::EventLogger::AdjustLogLevel();
  auto& settings = ozn::monitoring::DefaultMonitoringSettings();
  settings.definitions_path = argv[1];
  settings.customisations_path = argv[2];
  settings.trap_command = {argv[3]};
  settings.provider_endpoint = argv[4];
  SourceIdentity identity{argv[6], static_cast<uint16_t>(std::atoi(argv[5]))};
  EventSourceHandle* handle = EventSource_CreateEx(&identity);
  if (handle == nullptr) {
    std::cerr << "no event source" << std::endl;
    return 1;
  }
  if (EventSource_SetConfigCallback(handle, PrintConfig) != 0 || EventSource_Start(handle) != 0) {
    std::cerr << "start failed" << std::endl;
    EventSource_Destroy(handle);
    return 1;
  }
  ozn::testing::Eventually([&] { return Linked(handle); });
  Say(Linked(handle) ? "daemon: linked" : "daemon: not linked");
  std::vector<std::string> given(argv + 7, argv + argc);
  size_t next = 0;
  auto read = [&](std::string& line) {
    if (given.empty()) return bool(std::getline(std::cin, line));
    if (next == given.size()) return false;
    line = given[next++];
    return true;
  };
  std::string line;
  int n = 0;
  while (read(line)) {
    std::istringstream in(line);
    std::string command;
    int type = 0, entity = 0, sample = 0;
    in >> command;
    ++n;
    if (command == "sample") {
      in >> type >> entity >> sample;
      std::string context;
      std::getline(in >> std::ws, context);
      const int32_t status = EventSource_SetEventInstanceSample(handle, static_cast<uint16_t>(type), Entity(entity),
                                                                sample != 0, context.empty() ? nullptr : context.c_str());
      Say(std::to_string(n) + ": status " + std::to_string(status));
    } else if (command == "delete") {
      in >> type >> entity;
      const EventEntityUuid gone = Entity(entity);
      EventSource_UpdateDeletedEntities(handle, static_cast<uint16_t>(type), &gone, 1);
      Say(std::to_string(n) + ": deleted");
    } else if (command == "wait") {
      int ms = 0;
      in >> ms;
      // The script's own pause between commands.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (command == "quit") {
      break;
    }
  }
  EventSource_Destroy(handle);
  Say("daemon: stopped");
  return 0;
}
