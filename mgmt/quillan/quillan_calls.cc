// The exports: their checks, their requests, one command each.
#include <cerrno>
#include <cstring>

#include "hxk/status.h"
#include "quillanmgmt/quillan_mgmt.h"

namespace {

// The switch, port, lcore and queue counts are exclusive limits, so switch 15 and port 127 are the
// last accepted. kLcoreMax is inclusive, because 63 is the last bit of the 64-bit lcore bitmap.
// kLcores also bounds the table number of a flow-table dump.
constexpr uint32_t kSwitches = 16, kPorts = 128, kLcores = 64, kQueues = 32, kLcoreMax = 63;
// Inclusive: VLAN 4094 is accepted and 4095 refused.
constexpr uint16_t kVlanMax = 4094;
// All ones has two uses here: it is refused as the start of a flow-table dump, and it is what
// Quillan_Unpin_Port sends as b.
constexpr uint32_t kNoLcore = 0xffffffffu;
// One less than the eight slots in TxUplinkIn, so the last slot goes out as zero.
constexpr uint32_t kMaxTxUplinks = 7;

// A read into the caller's buffer of at least `need` bytes.
int Read(uint32_t cmd, const void* in, uint32_t inLen, void* out, uint32_t* outLen, uint32_t need = 0) {
  // The null tests must come before *outLen is read. `need` is only a floor: a buffer that meets
  // it can still be too small, and then quillan_command answers EFBIG and stores the wanted length
  // in *outLen.
  if (out == nullptr || outLen == nullptr || *outLen < need) return EINVAL;
  return quillan_command(const_cast<void*>(in), inLen, out, outLen, cmd);
}
// A read into a fixed record of the library's own.
int ReadFixed(uint32_t cmd, const void* in, uint32_t inLen, void* out, uint32_t len) {
  // `len` is this function's own copy, so the length quillan_command stores on EFBIG does not
  // reach the caller, who sees just the return code.
  return quillan_command(const_cast<void*>(in), inLen, out, &len, cmd);
}
int Change(uint32_t cmd, const void* in, uint32_t inLen) {
  // A change has no reply, so it passes a null output with a length of zero.
  uint32_t none = 0;
  return quillan_command(const_cast<void*>(in), inLen, nullptr, &none, cmd);
}

bool SwitchOk(uint32_t sw) { return sw < kSwitches; }
// The switch test is repeated here, so a caller that uses PortOk needs no SwitchOk beside it.
bool PortOk(uint32_t sw, uint32_t port) { return sw < kSwitches && port < kPorts; }

// Bit n for each lcore n; false for one past the last.
bool Lcores(const uint32_t* lcores, uint32_t count, uint64_t* bitmap) {
  // Takes 1 to 63 entries. An empty list is refused, so a request built from this bitmap names at
  // least one lcore.
  if (lcores == nullptr || count < 1 || count >= kLcores) return false;
  *bitmap = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Tested before the shift, since shifting a 64-bit value by 64 or more is undefined. Repeats
    // merge: {0, 3, 3} gives the bitmap 9 while the caller's count stays 3. A refusal can leave
    // the bitmap half filled, and both callers then return EINVAL without using it.
    if (lcores[i] > kLcoreMax) return false;
    *bitmap |= uint64_t(1) << lcores[i];
  }
  return true;
}

// Sends the pair {sw, port} as 8 bytes. It refuses ports from 128 up, so calls that let other port
// numbers through build the pair themselves.
int PortRead(uint32_t cmd, uint32_t sw, uint32_t port, void* out, uint32_t* outLen, uint32_t need) {
  if (!PortOk(sw, port)) return EINVAL;
  const uint32_t in[2] = {sw, port};
  return Read(cmd, in, sizeof in, out, outLen, need);
}
int SwitchRead(uint32_t cmd, uint32_t sw, void* out, uint32_t* outLen, uint32_t need) {
  if (!SwitchOk(sw)) return EINVAL;
  return Read(cmd, &sw, sizeof sw, out, outLen, need);
}

// The request records are packed because their bytes are handed over as they lie in memory, with
// sizeof as the length. This one is four 32-bit words and the bitmap at offset 16.
struct __attribute__((packed)) FlowStatsIn {
  uint32_t sw, count, arg, zero;
  uint64_t lcores;
};
struct __attribute__((packed)) FpoStatsIn {
  uint32_t sw, count;
  uint64_t lcores;
};
// The padding is spelled out: the flag sits at offset 12 and three more bytes round the record up
// to 16.
struct __attribute__((packed)) FlowTableIn {
  uint32_t sw, table, start;
  uint8_t flag, pad[3];
};
struct __attribute__((packed)) QueueIn {
  uint32_t sw, port;
  uint16_t flag, queue;
};
struct __attribute__((packed)) MigrateIn {
  uint32_t sw, port, a, b, flag;
};
// The uplinks start at offset 12, after two words and four single bytes, which gives 12 + 32 = 44
// bytes.
struct __attribute__((packed)) TxUplinkIn {
  uint32_t sw, port;
  uint8_t mode, count, pad[2];
  uint32_t uplinks[8];
};
struct __attribute__((packed)) MacIn {
  uint32_t sw, port;
  uint8_t mac[6];
  uint16_t vlan;
};
// Packing matters here: 1 + 4 + 4 is 9 bytes, where natural alignment would put three bytes after
// `first` and make it 12.
struct __attribute__((packed)) LroIn {
  uint8_t first;
  uint32_t second, third;
};
struct __attribute__((packed)) LroSetIn {
  uint8_t first;
  uint32_t second, third;
  uint8_t value;
};
struct __attribute__((packed)) AffinityIn {
  char device[32];
  uint32_t affinity;
};
// A field added or resized would silently change the length sent with the command, so each
// record's size is pinned at compile time.
static_assert(sizeof(FlowStatsIn) == 24 && sizeof(FpoStatsIn) == 16 && sizeof(FlowTableIn) == 16);
static_assert(sizeof(QueueIn) == 12 && sizeof(MigrateIn) == 20 && sizeof(TxUplinkIn) == 44);
static_assert(sizeof(MacIn) == 16 && sizeof(LroIn) == 9 && sizeof(LroSetIn) == 10 && sizeof(AffinityIn) == 36);

}  // namespace

extern "C" {

int Quillan_Get_Switch_List(void* out, uint32_t* outLen) { return Read(0xeded1001, nullptr, 0, out, outLen); }
int Quillan_Get_Port_List(uint32_t sw, void* out, uint32_t* outLen) { return SwitchRead(0xeded1002, sw, out, outLen, 0); }
int Quillan_Get_Port_Stats(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  return PortRead(0xeded1003, sw, port, out, outLen, 128);
}
int Quillan_Get_Port_Stats_Slowpath(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  return PortRead(0xeded1004, sw, port, out, outLen, 128);
}
int Quillan_Dump_Port_MAC_Table(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  // Only the switch is checked and the port goes through as given; PortRead would refuse ports
  // from 128 up.
  if (!SwitchOk(sw)) return EINVAL;
  const uint32_t in[2] = {sw, port};
  return Read(0xeded1006, in, sizeof in, out, outLen, 16);
}
int Quillan_Dump_Switch_MAC_Table(uint32_t sw, void* out, uint32_t* outLen) {
  return SwitchRead(0xeded1007, sw, out, outLen, 16);
}
int Quillan_Get_Flow_Stats(uint32_t sw, const uint32_t* lcores, uint32_t count, uint32_t arg, void* out,
                           uint32_t* outLen) {
  uint64_t bitmap = 0;
  if (!SwitchOk(sw) || !Lcores(lcores, count, &bitmap)) return EINVAL;
  const FlowStatsIn in{sw, count, arg, 0, bitmap};
  // The floor follows the number of entries passed, not the distinct lcores: 3 entries need 8 +
  // 144 = 152 bytes. With at most 63 entries it stays at 3032, far from overflow.
  return Read(0xeded1008, &in, sizeof in, out, outLen, 8 + 48 * count);
}
int Quillan_Dump_Flow_Table(uint32_t sw, uint32_t table, uint32_t start, void* out, uint32_t* outLen, uint8_t flag) {
  if (!SwitchOk(sw) || table >= kLcores || start == kNoLcore) return EINVAL;
  const FlowTableIn in{sw, table, start, flag, {}};
  return Read(0xeded1009, &in, sizeof in, out, outLen, 20);
}
int Quillan_Get_Port_Conf(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  return PortRead(0xeded100a, sw, port, out, outLen, 248);
}
int Quillan_Get_Port_Tx_Uplink(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  return PortRead(0xeded100b, sw, port, out, outLen, 2);
}
int Quillan_Get_Mirror_Conf(uint32_t sw, void* out, uint32_t* outLen) { return SwitchRead(0xeded100c, sw, out, outLen, 8); }
int Quillan_Get_Uplink_Stats(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  return PortRead(0xeded100d, sw, port, out, outLen, 192);
}
int Quillan_Get_Uplink_Priv_Stats_Len(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  return PortRead(0xeded100e, sw, port, out, outLen, 4);
}
int Quillan_Get_Uplink_Priv_Stats(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  return PortRead(0xeded100f, sw, port, out, outLen, 0);
}
int Quillan_Get_Uplink_Queue_Stats(uint32_t sw, uint32_t port, uint16_t queue, bool flag, void* out,
                                   uint32_t* outLen) {
  if (!PortOk(sw, port) || queue >= kQueues) return EINVAL;
  // The record holds the flag before the queue, the reverse of the argument order. Both are
  // 16-bit, so a swap would compile without complaint.
  const QueueIn in{sw, port, uint16_t(flag ? 1 : 0), queue};
  return Read(0xeded1010, &in, sizeof in, out, outLen, 192);
}
int Quillan_Get_Panic_On_Tx_Hang(uint32_t sw, uint32_t* out) { return ReadFixed(0xeded1011, &sw, 4, out, 4); }
int Quillan_Get_Port_TesQ_Info(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  const uint32_t in[2] = {sw, port};
  return quillan_command(const_cast<uint32_t*>(in), sizeof in, out, outLen, 0xeded1012);
}
int Quillan_List_Dev_Affinity(void* out, uint32_t* outLen) { return quillan_command(nullptr, 0, out, outLen, 0xeded1013); }
int Quillan_GetLBWeights(void* out) {
  // The two weight calls answer a null pointer with HXK_BAD_PARAM, not EINVAL, and callers have to
  // compare with that.
  if (out == nullptr) return HXK_BAD_PARAM;
  return ReadFixed(0xeded1014, nullptr, 0, out, 32);
}
int Quillan_DumpLBSnapshot(const void* in, void* out, uint32_t* outLen) {
  return quillan_command(const_cast<void*>(in), 4, out, outLen, 0xeded1015);
}
int Quillan_GetCurrentLBData(const void* in, uint32_t inLen, uint32_t out[6]) {
  // Negative here, while a failure of the command itself comes back as a positive errno value.
  if (out == nullptr) return -EINVAL;
  uint32_t reply[7] = {};
  const int rc = ReadFixed(0xeded1016, in, inLen, reply, sizeof reply);
  // The reply is seven words and the first is dropped, so out[0] is reply[1]. It is copied only on
  // success; after a failure the caller's array is unchanged.
  if (rc == 0) std::memcpy(out, reply + 1, 6 * sizeof(uint32_t));
  return rc;
}
int Quillan_GetSwitchNUMATeam(const void* in, uint32_t inLen, uint8_t* out) {
  if (out == nullptr) return -EINVAL;
  uint8_t reply[8] = {};
  const int rc = ReadFixed(0xeded1017, in, inLen, reply, sizeof reply);
  // Only byte 4 of the 8-byte reply is handed on, and only on success.
  if (rc == 0) *out = reply[4];
  return rc;
}
int Quillan_GetSwitchBurstSize(const char* name, uint32_t* out) {
  if (name == nullptr || out == nullptr) return -EINVAL;
  // All 128 bytes are sent whatever the name's length, so the buffer is zeroed first: a
  // three-letter name is followed by 125 zeros.
  char in[128] = {};
  std::memcpy(in, name, strnlen(name, sizeof in));
  return ReadFixed(0xeded1018, in, sizeof in, out, 4);
}
int Quillan_Dump_LB_PortStats(uint32_t sw, void* out, uint32_t* outLen) {
  return quillan_command(&sw, 4, out, outLen, 0xeded1019);
}
int Quillan_GetLRO(uint8_t first, uint32_t second, uint32_t third, uint32_t* out) {
  // It is `second` that is held to the switch limit; `first` and `third` pass unchecked.
  if (second >= kSwitches || out == nullptr) return EINVAL;
  const LroIn in{first, second, third};
  return ReadFixed(0xeded101a, &in, sizeof in, out, 4);
}
int Quillan_Get_FPO_Stats(uint32_t sw, const uint32_t* lcores, uint32_t count, void* out, uint32_t* outLen) {
  uint64_t bitmap = 0;
  if (!SwitchOk(sw) || !Lcores(lcores, count, &bitmap)) return EINVAL;
  const FpoStatsIn in{sw, count, bitmap};
  // The same scheme as the flow statistics with 56 bytes an entry: 2 entries need 120.
  return Read(0xeded101b, &in, sizeof in, out, outLen, 8 + 56 * count);
}
int Quillan_Get_FPO_Uplink_Status(uint32_t sw, uint32_t port, void* out, uint32_t* outLen) {
  return PortRead(0xeded101c, sw, port, out, outLen, 40);
}
int Quillan_Get_Flow_Timeout(uint32_t* out) { return ReadFixed(0xeded101d, nullptr, 0, out, 4); }
int Quillan_Get_LCore_ID_Bitmap(uint32_t sw, uint64_t* out) { return ReadFixed(0xeded101e, &sw, 4, out, 8); }

int Quillan_Migrate_Port(uint32_t sw, uint32_t port, uint32_t a, uint32_t b, bool flag) {
  if (!PortOk(sw, port)) return EINVAL;
  const MigrateIn in{sw, port, a, b, flag ? 1u : 0u};
  return Change(0xeded2001, &in, sizeof in);
}
// A migration with a = 0 and b all ones; the range checks are the ones in Quillan_Migrate_Port.
int Quillan_Unpin_Port(uint32_t sw, uint32_t port, bool flag) { return Quillan_Migrate_Port(sw, port, 0, kNoLcore, flag); }
int Quillan_Set_Port_Tx_Uplink(uint32_t sw, uint32_t port, uint8_t mode, uint8_t count, const uint32_t* uplinks) {
  // A null list is fine when count is 0. The count must be checked before the copy below, which
  // would otherwise run past the eight slots.
  if (!PortOk(sw, port) || count > kMaxTxUplinks || (count != 0 && uplinks == nullptr)) return EINVAL;
  // Zeroed first so that the padding and the unused slots carry zeros and not stack contents.
  TxUplinkIn in{};
  in.sw = sw;
  in.port = port;
  in.mode = mode;
  in.count = count;
  if (count) std::memcpy(in.uplinks, uplinks, count * sizeof(uint32_t));
  return Change(0xeded2003, &in, sizeof in);
}
int Quillan_Reset_Port(uint32_t sw, uint32_t port) {
  if (!PortOk(sw, port)) return EINVAL;
  const uint32_t in[2] = {sw, port};
  return Change(0xeded2004, in, sizeof in);
}
int Quillan_Set_Uplink_MAC_Learn(uint32_t uplink, bool learn) {
  const uint32_t in[2] = {uplink, learn ? 1u : 0u};
  return Change(0xeded2005, in, sizeof in);
}
int Quillan_Clear_Port_MAC_Table(uint32_t sw, uint32_t port) {
  if (!SwitchOk(sw)) return EINVAL;
  const uint32_t in[2] = {sw, port};
  return Change(0xeded2006, in, sizeof in);
}
int Quillan_Clear_Switch_MAC_Table(uint32_t sw) {
  if (!SwitchOk(sw)) return EINVAL;
  return Change(0xeded2007, &sw, sizeof sw);
}
int Quillan_MAC_Entry_Ops(uint32_t sw, uint32_t port, const uint8_t mac[6], uint16_t vlan, bool add) {
  if (!SwitchOk(sw) || vlan > kVlanMax || mac == nullptr) return EINVAL;
  // An array member cannot be initialised from a pointer, so the address starts as zeros and is
  // copied in next.
  MacIn in{sw, port, {}, vlan};
  std::memcpy(in.mac, mac, 6);
  // Adding and removing send the same record; the command number alone tells them apart.
  return Change(add ? 0xeded2008 : 0xeded2009, &in, sizeof in);
}
int Quillan_Clear_Switch_Flow_Table(uint32_t sw) { return Change(0xeded200a, &sw, sizeof sw); }
int Quillan_Enable_Switch_Flow_Cache(uint32_t sw, uint32_t enable) {
  const uint32_t in[2] = {sw, enable};
  return Change(0xeded200b, in, sizeof in);
}
int Quillan_Set_Panic_On_Tx_Hang(uint32_t sw, uint32_t panic) {
  const uint32_t in[2] = {sw, panic};
  return Change(0xeded200c, in, sizeof in);
}
int Quillan_Set_Dev_Affinity(const char* device, uint32_t affinity) {
  AffinityIn in{};
  // A null device is allowed and goes out as 32 zero bytes.
  if (device) std::memcpy(in.device, device, strnlen(device, sizeof in.device));
  in.affinity = affinity;
  return Change(0xeded200d, &in, sizeof in);
}
int Quillan_SetLBWeights(const void* in) {
  if (in == nullptr) return HXK_BAD_PARAM;
  // Reads 32 bytes from the caller, the same size Quillan_GetLBWeights writes, so a block read
  // there can be edited and sent back.
  return Change(0xeded200e, in, 32);
}
int Quillan_ResetLBWeights(void) { return Change(0xeded200f, nullptr, 0); }
int Quillan_SetLRO(uint8_t first, uint32_t second, uint32_t third, uint8_t value) {
  if (second >= kSwitches) return EINVAL;
  const LroSetIn in{first, second, third, value};
  return Change(0xeded2010, &in, sizeof in);
}
int Quillan_Set_Flow_Timeout(uint32_t timeout) { return Change(0xeded2011, &timeout, sizeof timeout); }
int Quillan_Init_Mbuf_Fastslabs(void) { return Change(0xeded2012, nullptr, 0); }

}  // extern "C"
