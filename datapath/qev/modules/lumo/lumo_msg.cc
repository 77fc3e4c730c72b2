// Checks of firewall command messages and the commands the module answers
// itself.
#include "lumo_msg.h"

#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

// Checks the header and then walks the commands, each a LumoMsgCommand followed by its own length
// of body bytes. Nothing is executed or altered here; the first failed check ends the walk with
// HXK_FAILURE.
HXK_ReturnStatus LUMOFWValidateMessage(const uint8_t* msg, uint32_t length) {
  if (length < kLumoMsgMin) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl msg is too small: %d\n", int(length));
    return HXK_FAILURE;
  }
  const auto* h = reinterpret_cast<const LumoMsgHeader*>(msg);
  if (h->magic != kLumoMsgMagic) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl msg has wrong signature: 0x%08x\n", h->magic);
    return HXK_FAILURE;
  }
  // The stated body length must equal the bytes received after the header exactly, because the
  // walk below takes it as its bound.
  if (h->body_length != length - sizeof(LumoMsgHeader)) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl msg has wrong body length\n");
    return HXK_FAILURE;
  }
  if (h->type != 0) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl msg has wrong type\n");
    return HXK_FAILURE;
  }
  if (h->category != 1) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl msg has wrong category\n");
    return HXK_FAILURE;
  }
  uint64_t remaining = h->body_length;
  const uint8_t* at = msg + sizeof(LumoMsgHeader);
  for (uint32_t i = 0; i < h->count; ++i) {
    // A whole command header must remain before its code and length are read through the cast.
    if (remaining < sizeof(LumoMsgCommand)) {
      hxk_LogLevel(gLumo.log, 4, "FW ioctl command length is short of %d cmd\n", int(i));
      return HXK_FAILURE;
    }
    const auto* c = reinterpret_cast<const LumoMsgCommand*>(at);
    hxk_LogLevel(gLumo.log, 6, "#%d cmd: %u, len: %u\n", int(i), unsigned(c->code), c->length);
    if (c->code < 1 || c->code > kLumoMsgMaxCode) {
      hxk_LogLevel(gLumo.log, 4, "FW ioctl command is bad: %u\n", unsigned(c->code));
      return HXK_FAILURE;
    }
    // remaining covers the command header by now, so the subtraction cannot wrap. If 10 bytes
    // remain after that header, a length of 10 passes and 11 is refused.
    if (remaining - sizeof(LumoMsgCommand) < c->length) {
      hxk_LogLevel(gLumo.log, 4, "FW ioctl command length is bad: %u\n", c->length);
      return HXK_FAILURE;
    }
    // remaining and at move by the same amount, so at + remaining stays the end of the body.
    remaining -= sizeof(LumoMsgCommand) + c->length;
    at += sizeof(LumoMsgCommand) + c->length;
  }
  return HXK_OK;
}

namespace {

enum : uint32_t { kComponentDatapath = 1, kComponentControl = 2, kMaxDatapathLevel = 6 };

// Body: 0 component (24 bits) | 3 level (low 4 bits).
HXK_ReturnStatus SetLogLevel(const LumoMsgCommand* c) {
  // The body is read whole: a shorter one would be read past its end.
  if (c->length < 4) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl command length is bad: %u\n", c->length);
    return HXK_FAILURE;
  }
  // The component is little-endian: body bytes 01 00 00 03 give component 1, the datapath, and
  // level 3.
  uint32_t component = c->body[0] | uint32_t(c->body[1]) << 8 | uint32_t(c->body[2]) << 16;
  int level = c->body[3] & 0x0f;
  if (component == kComponentDatapath) {
    if (level > int(kMaxDatapathLevel)) {
      hxk_LogLevel(gLumo.log, 4, "Unsupported Level (%d) for changing log level\n", level);
      // An unsupported level or component is only logged and still answers HXK_OK; a body that is
      // too short is the one failure.
      return HXK_OK;
    }
    // One datapath level is applied to three handles, so the plain and the throttled datapath
    // loggers stay in step.
    hxk_LogSetCurrentLogLevel(gLumo.logDatapath, level);
    hxk_LogSetCurrentLogLevel(gLumo.logDatapathThr, level);
    hxk_LogSetCurrentLogLevel(LUMOPelixLogDatapathThrottled, level);
    hxk_LogLevel(gLumo.log, 4, "Log Level Changed (%d)  for DP Component\n", level);
  } else if (component == kComponentControl) {
    hxk_LogSetCurrentLogLevel(gLumo.log, level);
    hxk_LogLevel(gLumo.log, 4, "Log Level Changed (%d)  for CP Component\n", level);
  } else {
    hxk_LogLevel(gLumo.log, 4, "Unsupported Component (%d) for changing log level\n", int(component));
  }
  return HXK_OK;
}

}  // namespace

namespace {

// Callback for the filter lookups in LUMOFWImpl, with the command as arg. It leaves the handler's
// result in the command's status and returns the handler's own status to the lookup. If it runs
// more than once for a command, the last result is the one that stays.
HXK_ReturnStatus LUMOFWImplIter(LumoSolution* solution, LumoPktfilFilter* filter, void* arg) {
  auto* c = static_cast<LumoMsgCommand*>(arg);
  uint32_t result = 0;
  // The conversion layer gives the solutions their command handler; until
  // one has it the command is answered as unsupported, not as done.
  HXK_ReturnStatus st = HXK_NOT_SUPPORTED;
  if (solution && solution->ops.processIoctl) {
    // The handler may be given a null engine, when the callback is called without a filter.
    st = solution->ops.processIoctl(filter ? filter->engine : nullptr, c->code, c->body, c->length, &result);
  } else {
    result = HXK_NOT_SUPPORTED;
  }
  hxk_LogLevel(gLumo.log, 6, "called processIoctl for cmd %d: status = %d, result = %d\n", int(c->code), int(st),
               int(result));
  c->status = result;
  return st;
}

}  // namespace

// Sends the command to the filters that the port identifies: by filter name, by VIF, or by VM and
// VNIC index. Other kinds reach no filter, and there only the log level command is carried out.
HXK_ReturnStatus LUMOFWImpl(const LumoFilterPort& port, LumoMsgCommand* command) {
  // The identification's texts need not be terminated.
  char text[sizeof port.text + 1] = {};
  char agent[sizeof port.agent + 1] = {};
  memcpy(text, port.text, sizeof port.text);
  memcpy(agent, port.agent, sizeof port.agent);
  switch (port.Kind()) {
    case 7:
      hxk_LogLevel(gLumo.log, 6, "Filter (%s) Agent (%s)\n", text, agent);
      return LUMOPktfilConfigFilterByName(agent, text, LUMOFWImplIter, command);
    case 8:
      hxk_LogLevel(gLumo.log, 6, "VIF (%s) Agent (%s)\n", text, agent);
      return LUMOPktfilConfigFilterByVIF(agent, text, LUMOFWImplIter, command);
    case 1:
      hxk_LogLevel(gLumo.log, 6, "VMID (%s) VNIC index (%d)\n", text, int(port.Vnic()));
      LUMOPktfilGetFiltersByVNIC(agent, text, port.Vnic(), LUMOFWImplIter, command);
      // The outcome for this kind is found in command->status, since HXK_OK is returned whatever
      // the handlers answered.
      return HXK_OK;
    default:
      // Changing the log level concerns the whole module, so it needs no filter.
      if (command->code == kLumoLogLevelCode) return SetLogLevel(command);
      hxk_LogLevel(gLumo.log, 4, "Unsupported port type %d for command %d\n", int(port.Kind()), int(command->code));
      return HXK_OK;
  }
}

}  // namespace lumo
