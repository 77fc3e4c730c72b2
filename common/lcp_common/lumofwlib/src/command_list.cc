// Runs a list of firewall commands that it owns, either one at a time or packed into a shared
// message, a choice read from the library configuration. In batch mode the commands are written
// into one buffer and wait there until it is full or the list ends. A flush then sends the message
// and checks the replies in that same buffer, in the order the commands went in. Two helpers turn
// exceptions into status codes and lend a command's reply to a callback before freeing it.
#define LUMOFW_UNIT "LumoFWCmdList"
#include <ctime>
#include <cstring>

#include "lumofw/command.h"
#include "lumofw/exceptions.h"
#include "lumofw/lib_config.h"
#include "lumofw/log.h"

namespace LumoFirewall {

CLumoFWCmdList::~CLumoFWCmdList() {
  for (CLumoFWCmd* c : m_cmds) delete c;
}

unsigned CLumoFWCmdList::getMsgSize() const {
  unsigned largest = 0;
  for (CLumoFWCmd* c : m_cmds) largest = std::max(largest, c->getMsgSize());
  return largest;
}

std::string CLumoFWCmdList::toString() const {
  std::string out;
  for (CLumoFWCmd* c : m_cmds) out += c->toString() + ";\n";
  return out;
}

bool CLumoFWCmdList::toMessage(void*, unsigned, unsigned*) {
  throw CUnsupportedException("CLumoFWCmdList::toMessage is not supported! Call CLumoFWCmd::eval method instead.");
}

bool CLumoFWCmdList::addCmd(CLumoFWCmd* cmd) {
  m_cmds.push_back(cmd);
  return true;
}

bool CLumoFWCmdList::insertCmd(CLumoFWCmd* cmd) {
  m_cmds.insert(m_cmds.begin(), cmd);
  return true;
}

// Clearing the source moves ownership: left in both lists, the commands would be deleted twice by
// the destructors.
void CLumoFWCmdList::mergeCmdList(CLumoFWCmdList& other) {
  m_cmds.insert(m_cmds.end(), other.m_cmds.begin(), other.m_cmds.end());
  other.m_cmds.clear();
}

FWStatus_t CLumoFWCmdList::eval(fwlibhandle_* handle, marrow_port_* port, void* channelArgument) {
  // Asked once per process; two threads asking together read the same answer.
  static const bool batch = [] {
    bool on = false;
    CLumoFWLibConfig::GetInstance()->readConfig(CLumoFWLibConfig::kBatchCommands, &on);
    return on;
  }();
  return batch ? evalBatchCmd(handle, port, channelArgument) : evalSingleCmd(handle, port, channelArgument);
}

// Stops at the first failure it does not skip, and commands already executed stay executed. An
// empty list returns FW_STATUS_OK.
FWStatus_t CLumoFWCmdList::evalSingleCmd(fwlibhandle_* handle, marrow_port_* port, void* channelArgument) {
  FWStatus_t st = FW_STATUS_OK;
  for (CLumoFWCmd* c : m_cmds) {
    c->setMARROWPort(port, true);
    void* reply = nullptr;
    unsigned length = 0;
    st = c->execute(handle, &reply, &length, channelArgument);
    if (st == FW_STATUS_OK) {
      CLumoFWCmd::releaseCmdBuffer(handle, reply);
      continue;
    }
    // Without a port each command names its own filter: a missing one is skipped.
    if (st == FW_STATUS_PORT_NOT_FOUND && port == nullptr) continue;
    break;
  }
  return st;
}

namespace {

// The shared message of a batch and the commands waiting in it.
class Batch {
 public:
  Batch(CLumoFWLibHandle* handle, marrow_port_* port, void* argument)
      : handle_(handle), port_(port), argument_(argument) {}
  // Covers the early returns of evalBatchCmd; commands still pending are dropped, not sent.
  ~Batch() {
    if (buffer_) handle_->releaseCommandBuffer(buffer_);
  }

  FWStatus_t Add(CLumoFWCmd* c) {
    const unsigned need = c->getMsgSize() + LUMO_CMD_HDR_SIZE;
    // Widened to 64 bits so the sum cannot wrap. With 90 of 100 bytes used, a need of 20 gives 110
    // and forces a flush. At the start capacity_ is 0, so the first command allocates the buffer.
    if (uint64_t(used_) + need > capacity_) {
      if (FWStatus_t st = Flush()) return st;
      if (FWStatus_t st = MakeRoom(need)) return st;
    }
    c->setMARROWPort(port_, true);
    unsigned written = 0;
    c->toMessage(static_cast<uint8_t*>(buffer_) + used_, capacity_ - used_, &written);
    handle_->addCommand(buffer_, need);
    // Advances by the reserved size, not by written, because Flush finds the replies by calling
    // getMsgSize again; that size must not change in between.
    used_ += need;
    pending_.push_back(c);
    LUMOFW_DEBUG(kLogCmd, 0, "delay executing command %s\n", CommandName(c->getCommand()));
    return FW_STATUS_OK;
  }

  FWStatus_t Flush() {
    if (pending_.empty()) return FW_STATUS_OK;
    const time_t began = time(nullptr);
    // The list's port even when the commands carry their own: one message,
    // one filter (none gives the all-zero identification).
    FWStatus_t st = handle_->flushCommandBuffer(buffer_, used_, port_, argument_);
    LUMOFW_LOG(kLogInfo, "execute pending cmd list of %lu commands and %u bytes in %ld seconds\n",
               (unsigned long)pending_.size(), used_, long(time(nullptr) - began));
    if (st != FW_STATUS_OK) return st;
    // If the header took 16 bytes and two commands 40 and 24, their replies would be read at
    // offsets 16 and 72.
    unsigned at = 0;
    for (CLumoFWCmd* c : pending_) {
      const unsigned size = c->getMsgSize();
      c->checkCmdReply(static_cast<uint8_t*>(buffer_) + at + LUMO_CMD_HDR_SIZE, size);
      at += LUMO_CMD_HDR_SIZE + size;
    }
    pending_.clear();
    return FW_STATUS_OK;
  }

 private:
  // Both paths give up the buffer's contents, so pending commands must be flushed first. Flush
  // leaves used_ as it was; it goes back to 0 here.
  FWStatus_t MakeRoom(unsigned need) {
    if (need <= capacity_) {
      used_ = 0;
      return handle_->resetCommandBuffer(buffer_);
    }
    if (buffer_) handle_->releaseCommandBuffer(buffer_);
    // Cleared before the new request so that, if it fails, the destructor does not release the old
    // buffer a second time.
    buffer_ = nullptr;
    capacity_ = used_ = 0;
    const unsigned capacity = std::max(need, CLumoFWCmdList::kBatchBufferSize);
    if (FWStatus_t st = handle_->getCommandBuffer(&buffer_, capacity)) {
      buffer_ = nullptr;
      return st;
    }
    capacity_ = capacity;
    return FW_STATUS_OK;
  }

  CLumoFWLibHandle* handle_;
  marrow_port_* port_;
  void* argument_;
  void* buffer_ = nullptr;
  unsigned capacity_ = 0;
  unsigned used_ = 0;
  std::vector<CLumoFWCmd*> pending_;
};

}  // namespace

FWStatus_t CLumoFWCmdList::evalBatchCmd(fwlibhandle_* handle, marrow_port_* port, void* channelArgument) {
  Batch batch(handle, port, channelArgument);
  for (CLumoFWCmd* c : m_cmds) {
    // Keeps the 32-bit sum in Add from wrapping: with a 16-byte header, a size of 4294967290 would
    // come out as 10.
    if (c->getMsgSize() > UINT32_MAX - LUMO_CMD_HDR_SIZE) return FW_STATUS_INTEGER_TOO_LARGE;
    if (FWStatus_t st = batch.Add(c)) return st;
  }
  return batch.Flush();
}

// A library exception keeps its own code; anything else the body throws becomes FW_STATUS_UNKNOWN,
// logged with the function name alone.
FWStatus_t ApiGuard(const char* function, const std::function<FWStatus_t()>& body) {
  FWStatus_t st;
  try {
    st = body();
  } catch (const CLumoFWException& e) {
    LUMOFW_LOG(kLogWarning, "error %d: %s\n", int(e.retcode()), e.what());
    st = e.retcode();
  } catch (...) {
    LUMOFW_LOG(kLogWarning, "%s: encountered internal error\n", function);
    st = FW_STATUS_UNKNOWN;
  }
  if (Verbose(kLogApi, 0)) {
    Logger(kLogDebug, "lumofw:%s %s:%s():%d %s: %s\n", g_lumofw_verbose[kLogApi].name, "LumoFWLibMain", function,
           __LINE__, function, FW_StatusToString(st));
  }
  return st;
}

FWStatus_t ExecuteAndRead(fwlibhandle_* handle, CLumoFWCmd& cmd, void* channelArgument,
                          const std::function<void(const uint8_t* reply, unsigned length)>& copy) {
  void* reply = nullptr;
  unsigned length = 0;
  if (FWStatus_t st = cmd.execute(handle, &reply, &length, channelArgument)) return st;
  // Frees the reply on return and also when copy throws, so copy must take what it needs and keep
  // no pointer into it.
  struct Release {
    CLumoFWLibHandle* h;
    void* r;
    ~Release() { CLumoFWCmd::releaseCmdBuffer(h, r); }
  } release{handle, reply};
  copy(static_cast<const uint8_t*>(reply), length);
  return FW_STATUS_OK;
}

}  // namespace LumoFirewall
