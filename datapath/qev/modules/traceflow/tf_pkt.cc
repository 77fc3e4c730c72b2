// Trace packets: injection from the channel and the leaf hooks at
// logical-switch ports.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "tf_int.h"

namespace ozn::traceflow {

namespace {

// The smallest Ethernet frame without its 4-byte check sequence.
constexpr hxk_uint32 kMinEthFrame = 60;
// The slot in a port's volatile data that holds the pointer to its TF_LeafChainHandles. Zero or a
// failed read counts as "no hooks inserted".
constexpr hxk_uint32 kLeafSlot = 5;
// Set in the packet attribute once LeafInput has reported the packet, so that passing another leaf
// input does not report it again.
constexpr hxk_uint64 kReceivedBit = 1;

// Reads byte by byte through Be16, so the pointer needs no alignment: 00 01 00 02 gives
// 0x00010002.
hxk_uint32 Be32(const hxk_uint8* p) { return static_cast<hxk_uint32>(Be16(p)) << 16 | Be16(p + 2); }

}  // namespace

// Checks a request, builds a packet from it and feeds that into the named port. The request holds
// the injection point at 4, the switch UUID at 8, the port UUID at 24 and the frame length at 40,
// with the frame after the header. Failures are only logged, as nothing is returned.
void InjectPkt(const hxk_uint8* req, hxk_uint32 total) {
  if (total < kInjectHeaderLen) {
    TF_FAIL(HXK_BAD_PARAM, "Inject request length %u is less than its header %u", total, kInjectHeaderLen);
    return;
  }
  hxk_uint32 point = Be32(req + 4);
  hxk_uint32 len = Be32(req + 40);
  TF_DEBUG("Inject pkt, point = %u, initial len = %u", point, len);

  char switchText[64];
  char portText[48];
  const hxk_uint8* s = req + 8;
  const hxk_uint8* p = req + 24;
  // The port lookup takes both identifiers as text, each in its own form. The switch is spaced hex
  // pairs with one dash in the middle, 47 characters; the port is the usual 36-character UUID.
  // Both fit their buffers with the terminator.
  std::snprintf(switchText, sizeof switchText,
                "%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx-"
                "%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx",
                s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
  std::snprintf(portText, sizeof portText,
                "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
  TF_DEBUG("MARROW uuid str %.*s", static_cast<int>(sizeof switchText), switchText);
  TF_DEBUG("ZVPort uuid str %.*s", static_cast<int>(sizeof portText), portText);
  hxk_SwitchPortID port = 0;
  HXK_ReturnStatus st = hxk_PortFindByGNSPortID(switchText, portText, &port);
  if (st != HXK_OK) {
    TF_FAIL(st, "Find switch port ID fail : %s", TF_STATUS(st));
    return;
  }
  // The round identifier is the frame's tail, and the loop below indexes back from len, which
  // would wrap on a shorter frame.
  if (len <= kRoundIDLen) {
    TF_FAIL(HXK_BAD_PARAM, "Invalid inject packet length");
    return;
  }
  // The frame must lie inside the request the channel delivered.
  if (len > total - kInjectHeaderLen) {
    TF_FAIL(HXK_BAD_PARAM, "Inject packet length %u exceeds the request's %u bytes", len,
            total - kInjectHeaderLen);
    return;
  }
  const hxk_uint8* frame = req + kInjectHeaderLen;
  hxk_uint64 hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = hi << 8 | frame[len - 16 + i];
    lo = lo << 8 | frame[len - 8 + i];
  }
  TF_DEBUG("Pkt uuid value %lx - %lx", static_cast<unsigned long>(hi), static_cast<unsigned long>(lo));
  if (point != 0) {
    TF_FAIL(HXK_NOT_SUPPORTED, "Unsupported packet injection point = %d", static_cast<int>(point));
    return;
  }
  if (len < kMinEthFrame) {
    st = HXK_BAD_PARAM;
    TF_FAIL(st, "Inject packet length %u is less than minimum eth frame length %u", len, kMinEthFrame);
    TF_FAIL(st, "Inject pkt portinput fail : %s", TF_STATUS(st));
    return;
  }
  hxk_Pkt* pkt = nullptr;
  st = hxk_PktAlloc(len, &pkt);
  if (st != HXK_OK) {
    TF_FAIL(st, "Failed to allocate pkt : %s", TF_STATUS(st));
    TF_FAIL(st, "Inject pkt portinput fail : %s", TF_STATUS(st));
    return;
  }
  // The length is set before the copy, which then fills exactly that many bytes.
  hxk_PktFrameLenSet(pkt, len);
  hxk_PktSrcPortIDSet(pkt, port);
  std::memcpy(hxk_PktFrameMappedPointerGet(pkt), frame, len);
  // Setting the attribute is what marks this as a trace packet for the leaf hooks. The value 0
  // leaves kReceivedBit clear, so the first leaf input reports it.
  st = ozn_PktAttrSet(pkt, tfPktAttrHandle, 0);
  if (st != HXK_OK) {
    TF_FAIL(st, "Failed to set traceflow attribute to traceflow packet : %s", TF_STATUS(st));
    hxk_PktRelease(pkt);
    TF_FAIL(st, "Inject pkt portinput fail : %s", TF_STATUS(st));
    return;
  }
  hxk_Portset* ps = nullptr;
  // Held across hxk_PortInput and released after it on success and failure alike. Up to this point
  // each failure has to release the packet itself.
  st = hxk_PortsetAcquireByPortID(port, 0, &ps);
  if (st != HXK_OK) {
    TF_FAIL(st, "Failed to acquire portset read lock : %s", TF_STATUS(st));
    hxk_PktRelease(pkt);
    TF_FAIL(st, "Inject pkt portinput fail : %s", TF_STATUS(st));
    return;
  }
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  // Must come before the port input: the leaf hooks do nothing while the window is closed, and
  // this packet would pass them unreported.
  traceflow_global_time = NowMs() + kWindowMs;
  TF_DEBUG("Before pkt inject to port %u", port);
  st = hxk_PortInput(port, &list);
  if (st == HXK_OK) {
    TF_DEBUG("Pkt injected to port %u", port);
  } else {
    TF_FAIL(st, "Failed to send traceflow packet to port input : %s", TF_STATUS(st));
    TF_FAIL(st, "Inject pkt portinput fail : %s", TF_STATUS(st));
  }
  hxk_PortsetRelease(ps);
}

namespace {

// Keeps both chain handles of one port together, as TF_DelLeafIOChain needs them to remove the
// hooks again.
struct TF_LeafChainHandles {
  hxk_IOChainHandle input;
  hxk_IOChainHandle output;
};

// Takes the trace packet at the iterator: the round identifier is located
// (a contiguous copy replaces the packet) or the packet is dropped. Null
// when dropped; the iterator then stands at the next packet.
const hxk_uint8* TraceMeta(hxk_PktListIter* it, const char* failText) {
  hxk_Pkt* copy = nullptr;
  const hxk_uint8* meta = nullptr;
  // HXK_OK means a contiguous copy was made and meta points into it; HXK_EALREADY means the packet
  // was usable as it is. In both cases meta is valid only as long as the packet now in the list.
  HXK_ReturnStatus st = PktGetMetadata(hxk_PktListIterGetPkt(it), &copy, &meta);
  if (st == HXK_OK) {
    hxk_PktListIterReplace(it, copy);
  } else if (st != HXK_EALREADY) {
    TF_FAIL(st, "%s : %s", failText, TF_STATUS(st));
    hxk_Pkt* gone = nullptr;
    hxk_PktListIterRemovePkt(it, &gone);
    hxk_PktRelease(gone);
    return nullptr;
  }
  return meta;
}

HXK_ReturnStatus LeafInput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void*) {
  if (!WindowOpen()) return HXK_OK;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    hxk_uint64 attr = 0;
    // Ordinary packets and trace packets already reported move on untouched.
    if (ozn_PktAttrGet(pkt, tfPktAttrHandle, &attr) != HXK_OK || !ozn_PktAttrIsSet(pkt, tfPktAttrHandle) ||
        (attr & kReceivedBit)) {
      hxk_PktListIterMove(&it);
      continue;
    }
    const hxk_uint8* meta = TraceMeta(&it, "leaf input get meta data fail");
    // No move here: the removal has already brought the iterator to the next packet, and moving
    // again would skip one.
    if (meta == nullptr) continue;
    // Fetched again because TraceMeta may have put a copy in the packet's place; the attribute has
    // to be set on the packet that travels on.
    pkt = hxk_PktListIterGetPkt(&it);
    // Marked before reporting. If the mark cannot be set the packet is dropped, otherwise a later
    // leaf input would report it a second time.
    HXK_ReturnStatus st = ozn_PktAttrSet(pkt, tfPktAttrHandle, attr | kReceivedBit);
    if (st != HXK_OK) {
      TF_FAIL(st, "leaf input failed to set traceflow attribute : %s", TF_STATUS(st));
      hxk_Pkt* gone = nullptr;
      hxk_PktListIterRemovePkt(&it, &gone);
      hxk_PktRelease(gone);
      continue;
    }
    TF_ReceiveObsv r{};
    r.recvFrom = TF_RECV_FROM_LOCAL;
    TF_SendReceiveObsv(meta, &r);
    TF_DEBUG("leaf input port send TF received");
    hxk_PktListIterMove(&it);
  }
  return HXK_OK;
}

HXK_ReturnStatus LeafOutput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void*) {
  if (!WindowOpen()) return HXK_OK;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    // The received bit is not looked at here: any packet with the attribute is reported and taken
    // out of the list.
    if (!ozn_PktAttrIsSet(hxk_PktListIterGetPkt(&it), tfPktAttrHandle)) {
      hxk_PktListIterMove(&it);
      continue;
    }
    const hxk_uint8* meta = TraceMeta(&it, "leaf output get meta data fail");
    if (meta == nullptr) continue;
    TF_DeliverObsv r{};
    r.portID = port;
    r.deliveredTo = 1;
    // Sent before the packet is released, because meta points into its frame. The sender copies
    // the identifier into its message.
    TF_SendDeliverObsv(meta, &r);
    TF_DEBUG("leaf output port send TF delivery");
    // Trace packets end here: never towards a guest.
    hxk_Pkt* gone = nullptr;
    hxk_PktListIterRemovePkt(&it, &gone);
    hxk_PktRelease(gone);
  }
  return HXK_OK;
}

HXK_ReturnStatus InsertElement(hxk_uint32 port, bool output, hxk_IOChainHandle* out) {
  char rank[64];
  // The build number becomes part of the rank, so build 123 would give TF_LEAF_INPUT.123.
  std::snprintf(rank, sizeof rank, "%s.%u", output ? "TF_LEAF_OUTPUT" : "TF_LEAF_INPUT", OZN_BUILD_NUMBER);
  hxk_IOChainInsertProps props{};
  props.moduleID = gModuleID;
  props.portID = port;
  props.name = output ? "tfLeafOutputChain" : "tfLeafInputChain";
  props.chain = output ? HXK_IOCHAIN_OUTPUT : HXK_IOCHAIN_INPUT;
  props.flags = 1;
  props.rank = rank;
  props.fn = output ? LeafOutput : LeafInput;
  return hxk_IOChainInsert(&props, out);
}

// A port that goes takes its elements with it; their record goes here.
void ForgetLeafRecord(hxk_SwitchPortID port) {
  hxk_uint64 value = 0;
  // Nothing to do if TF_DelLeafIOChain has already emptied the slot. Otherwise the slot is cleared
  // before the free, so no later read finds a dangling pointer.
  if (ozn_PortVoltaliteDataGet(port, kLeafSlot, &value) != HXK_OK || value == 0) return;
  ozn_PortVoltaliteDataUnset(port, kLeafSlot);
  Free(reinterpret_cast<TF_LeafChainHandles*>(value));
}

}  // namespace

}  // namespace ozn::traceflow

using namespace ozn::traceflow;

// Calling this twice for a port is harmless, as a filled slot returns HXK_OK at once. Otherwise it
// inserts both hooks or none: every failure undoes the steps before it.
extern "C" HXK_ReturnStatus TF_InsLeafIOChain(hxk_uint32 port) {
  hxk_uint64 existing = 0;
  if (ozn_PortVoltaliteDataGet(port, kLeafSlot, &existing) == HXK_OK && existing != 0) {
    TF_LOG(3, "Leaf IOChain of port %u is there already", port);
    return HXK_OK;
  }
  auto* rec = static_cast<TF_LeafChainHandles*>(Alloc(sizeof(TF_LeafChainHandles)));
  if (rec == nullptr) {
    TF_FAIL(HXK_NO_MEMORY, "Alloc leaf IOChain record of port %u fail : %s", port, TF_STATUS(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  // With the output hook in first, there is no moment when the input hook works on this port
  // without the one that stops trace packets.
  HXK_ReturnStatus st = InsertElement(port, true, &rec->output);
  if (st != HXK_OK) {
    TF_FAIL(st, "Insert leaf output IOChain of port %u fail : %s", port, TF_STATUS(st));
    Free(rec);
    return st;
  }
  st = InsertElement(port, false, &rec->input);
  if (st != HXK_OK) {
    TF_FAIL(st, "Insert leaf input IOChain of port %u fail : %s", port, TF_STATUS(st));
    hxk_IOChainRemove(rec->output);
    Free(rec);
    return st;
  }
  // The slot is filled last, so a record found there has both handles set. From here the record
  // belongs to the port, and ForgetLeafRecord frees it if the port goes away first.
  st = ozn_PortVoltaliteDataSet(port, kLeafSlot, reinterpret_cast<hxk_uint64>(rec), ForgetLeafRecord);
  if (st != HXK_OK) {
    TF_FAIL(st, "Set leaf IOChain data of port %u fail : %s", port, TF_STATUS(st));
    hxk_IOChainRemove(rec->input);
    hxk_IOChainRemove(rec->output);
    Free(rec);
    return st;
  }
  TF_DEBUG("Leaf IOChain of port %u inserted", port);
  return HXK_OK;
}

extern "C" void TF_DelLeafIOChain(hxk_uint32 port) {
  hxk_uint64 value = 0;
  HXK_ReturnStatus st = ozn_PortVoltaliteDataGet(port, kLeafSlot, &value);
  if (st != HXK_OK || value == 0) {
    TF_FAIL(st, "Get leaf IOChain data of port %u fail : %s", port, TF_STATUS(st));
    return;
  }
  auto* rec = reinterpret_cast<TF_LeafChainHandles*>(value);
  st = hxk_IOChainRemove(rec->output);
  // A failed removal is logged and the remaining steps still run.
  if (st != HXK_OK) TF_FAIL(st, "Remove leaf output IOChain of port %u fail : %s", port, TF_STATUS(st));
  st = hxk_IOChainRemove(rec->input);
  if (st != HXK_OK) TF_FAIL(st, "Remove leaf input IOChain of port %u fail : %s", port, TF_STATUS(st));
  rec->output = nullptr;
  rec->input = nullptr;
  // The slot is emptied before the record is freed, so that a later insert on this port starts
  // afresh.
  st = ozn_PortVoltaliteDataUnset(port, kLeafSlot);
  if (st != HXK_OK) TF_FAIL(st, "Unset leaf IOChain data of port %u fail : %s", port, TF_STATUS(st));
  Free(rec);
}
