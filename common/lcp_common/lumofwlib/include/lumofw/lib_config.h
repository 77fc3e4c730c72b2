// The library's one configuration switch: batch evaluation of command lists
// ("lumofwlib_exec_batch_cmd").
#pragma once

namespace LumoFirewall {

class CLumoFWLibConfig {
 public:
  enum Key { kBatchCommands = 0 };
  static CLumoFWLibConfig* GetInstance();
  // False when the key is unknown, the variable unset or neither true nor false.
  bool readConfig(int key, bool* value);
};

}  // namespace LumoFirewall
