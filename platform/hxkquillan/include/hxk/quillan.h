/* The hypervisor's enhanced-datapath service, host side.
 *
 * Packet buffers ("mbufs") carry DPDK's field meanings in a struct of our
 * own; they come from one pool per host whose memory is a memfd mapping, so
 * a buffer's address stays valid for any thread of the host. A buffer has one
 * owner at a time; conversion to a kernel packet copies the frame and frees
 * the buffer. Pool calls are thread-safe. */
#ifndef HXK_QUILLAN_H
#define HXK_QUILLAN_H

#include <stdint.h>

#include "hxk/pkt.h"
#include "hxk/port.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXK_QUILLAN_MBUF_HEADROOM 128u
#define HXK_QUILLAN_MBUF_DATA 2048u

typedef struct hxk_QuillanMbuf {
  uint8_t* bufAddr;   /* start of the buffer, headroom included */
  uint16_t dataOff;   /* frame start inside the buffer */
  uint16_t refcnt;
  uint16_t nbSegs;
  uint16_t bufLen;
  uint64_t olFlags;   /* bit 0: vlanTci holds a tag to insert */
  uint32_t packetType;
  uint32_t pktLen;
  uint16_t dataLen;   /* first segment */
  uint16_t vlanTci;
  uint32_t srcPortID;
  uint64_t txOffload; /* l2 len bits 0-6, l3 len 16-23 (see the module) */
  uint32_t segID;     /* overlay segment id, valid with olFlags bit 8 */
  uint16_t privSize;  /* private area of the buffer (kept on clones) */
  uint8_t indirect;   /* bufAddr is another buffer's area, held by a reference on it */
  uint8_t pad;
  struct hxk_QuillanMbuf* next; /* next segment; a free releases the whole chain */
} hxk_QuillanMbuf;

static inline uint8_t* hxk_QuillanMbufData(hxk_QuillanMbuf* m) { return m->bufAddr + m->dataOff; }

/* Creates the host's pool on first call; HXK_EXISTS afterwards. The sizes
 * are MB of buffers per GB of host memory. */
HXK_ReturnStatus hxk_QuillanMbufPoolCreate(uint32_t minMBPerGB, uint32_t maxMBPerGB, uint32_t cacheA,
                                           uint32_t cacheB);
HXK_ReturnStatus hxk_QuillanMbufPoolDestroy(void);
/* Null when the pool is missing or empty, or size exceeds a buffer. */
hxk_QuillanMbuf* hxk_QuillanMbufAlloc(uint32_t lcore, uint32_t size);
void hxk_QuillanMbufFree(hxk_QuillanMbuf* m, uint32_t lcore);
void hxk_QuillanMbufFreeBulk(hxk_QuillanMbuf** mbufs, uint32_t count);
/* The buffer whose data area holds `data` (what an indirect buffer shares),
 * null outside the pool. */
hxk_QuillanMbuf* hxk_QuillanMbufOwnerOf(const uint8_t* data);
/* Folded one's-complement sum of the IPv6 pseudo-header (addresses of 16
 * bytes, upper-layer length, next header), not complemented. */
uint16_t hxk_NetCsumIPv6Pseudo(const uint8_t* src, const uint8_t* dst, uint8_t proto, uint32_t len);
uint32_t hxk_QuillanMbufInUse(void);
/* Converts count buffers (each freed) onto list; returns how many converted.
 * The rest stay with the caller. */
uint32_t hxk_QuillanMbufsToPktList(hxk_QuillanMbuf** mbufs, uint32_t count, hxk_PktList* list);
/* A buffer holding a copy of pkt's frame (VLAN and source port kept). */
HXK_ReturnStatus hxk_QuillanMbufFromPkt(hxk_Pkt* pkt, uint32_t lcore, hxk_QuillanMbuf** out);

/* Memory affinities (NUMA nodes) the enhanced datapath may use; lcores and
 * devices map onto them. The host has one node (affinity value 1) unless a
 * test sets others. */
HXK_ReturnStatus hxk_QuillanGetNumMemAffinities(uint32_t* count);
HXK_ReturnStatus hxk_QuillanGetMemAffinities(uint64_t* list, uint32_t capacity, uint32_t* count);
HXK_ReturnStatus hxk_QuillanGetMemAffinityFromCtxID(uint32_t lcore, uint64_t* affinity);

/* The memory affinity of an uplink's device: the host's first node unless
 * a test placed the device elsewhere; HXK_BAD_PARAM for no device. */
HXK_ReturnStatus hxk_QuillanGetMemAffinityFromDevice(hxk_Uplink device, uint64_t* affinity);

/* The world of the VM behind a port (HXK_NOT_FOUND for ports without one). */
HXK_ReturnStatus hxk_QuillanPortGetVMWorldID(hxk_PortID port, uint32_t* worldID);
/* A VM's enhanced-datapath properties as the hypervisor keeps them, each a
 * list of 64-bit values: 0 the VM's home memory affinities (values of the
 * list above), 1 one value, all ones for a latency-sensitive VM. The size
 * is the number of values; a read copies them all or, with less room than
 * that, nothing (HXK_BUF_TOO_SMALL). HXK_NOT_FOUND for a VM or property the
 * host does not know. */
#define HXK_QUILLAN_VMPROP_NUMA_HOME 0u
#define HXK_QUILLAN_VMPROP_LATENCY 1u
HXK_ReturnStatus hxk_QuillanGetVMPropValSize(uint32_t worldID, uint32_t prop, uint32_t* size);
HXK_ReturnStatus hxk_QuillanGetVMPropVal(uint32_t worldID, uint32_t prop, uint64_t* values, uint32_t capacity,
                                         uint32_t* count);

/* An uplink's capabilities, by kernel capability number (below 128): whether
 * the uplink behind a port has one, and its data (copied into len bytes;
 * HXK_NOT_FOUND when the uplink lacks it, HXK_BUF_TOO_SMALL when the data
 * does not fit). Capability 21, the receive filters, carries the driver's
 * filter apply and remove functions, in that order. */
#define HXK_QUILLAN_CAP_RX_FILTER 21u
#define HXK_QUILLAN_CAP_GENEVE_OFFLOAD 38u
/* The transmit capabilities' data: 9 and 10 one parameter set each, 26
 * (encapsulation offload) two values, 38 the Geneve offload's limits. A
 * limit of 0 is no limit; the option limit counts only with flag bit 6. */
#define HXK_QUILLAN_CAP_TX_PARAMS_A 9u
#define HXK_QUILLAN_CAP_TX_PARAMS_B 10u
#define HXK_QUILLAN_CAP_ENCAP_OFFLOAD 26u
#define HXK_QUILLAN_GENEVE_OPTLEN_LIMIT 0x40u
typedef struct hxk_QuillanTxParams {
  uint32_t value[3];
} hxk_QuillanTxParams;
typedef struct hxk_QuillanEncapOffload {
  uint32_t value[2];
} hxk_QuillanEncapOffload;
typedef struct hxk_QuillanGeneveOffload {
  uint32_t maxHeaderLen; /* outer and inner headers together */
  uint32_t flags;
  uint32_t maxOptionLen; /* bytes of Geneve options */
} hxk_QuillanGeneveOffload;
HXK_ReturnStatus hxk_QuillanUplinkCheckCapability(hxk_PortID port, uint32_t cap, hxk_Bool* has);
HXK_ReturnStatus hxk_QuillanUplinkGetCapabilityData(hxk_PortID port, uint32_t cap, void* data, uint32_t len);

/* Processor features the module requires or selects code by. */
int hxk_CpuHasSSE42(void);
int hxk_CpuHasCRC32x64(void);

/* The DPDK environment: started once per process, on first call. */
HXK_ReturnStatus hxk_QuillanEnvInit(void);

/* Registration of the module's operations record (its layout is the
 * module's; the host reads the handlers by offset). */
typedef uint64_t hxk_QuillanOpsHandle;
HXK_ReturnStatus hxk_QuillanModOpsRegister(void* ops, hxk_QuillanOpsHandle* handle);
HXK_ReturnStatus hxk_QuillanModOpsUnregister(hxk_QuillanOpsHandle handle);
/* The registered record, or null. */
void* hxk_QuillanModOpsGet(void);

/* A portset handed to the enhanced datapath. Only a portset the host set up
 * for it (hxk_QuillanIsEnabled) can be activated: the module's switch is
 * created with the portset's name and MTU, and from then on
 * hxk_QuillanSwitchCommandLocked on the portset reaches that switch. Ports
 * attached through hxk_QuillanPortAttach are reached the same way by
 * hxk_QuillanPortCommand, until detached or the portset deactivated.
 * Commands reach the module with direction 0. */
HXK_ReturnStatus hxk_QuillanPortsetActivate(hxk_Portset* ps, uint32_t numPorts, void** switchHandle);
HXK_ReturnStatus hxk_QuillanPortsetDeactivate(hxk_Portset* ps);
/* attachOut starts with the module's port handle (attach output form). */
HXK_ReturnStatus hxk_QuillanPortAttach(hxk_Portset* ps, hxk_PortID port, uint32_t kind, void* attachInfo,
                                       void* attachOut);
HXK_ReturnStatus hxk_QuillanPortDetach(hxk_PortID port);

/* Posted on the portset (synchronously) after a port attached to or
 * detached from the enhanced datapath; types 5 and 6 (a port's NUMA
 * information came or went) are posted by whoever learns of it. */
#define HXK_QUILLAN_PORTSET_EVENT "talvor.quillan.portset.event"
#define HXK_QUILLAN_EVENT_PORT_ATTACHED 3u
#define HXK_QUILLAN_EVENT_PORT_DETACHED 4u
#define HXK_QUILLAN_EVENT_NUMA_INFO 5u
#define HXK_QUILLAN_EVENT_NUMA_INFO_GONE 6u
typedef struct hxk_QuillanPortsetEvent {
  uint32_t type;
  uint32_t length; /* 4: the port id that follows */
  uint32_t portID;
} hxk_QuillanPortsetEvent;

/* An lcore world: it adds fast path `lcore` to the switch through the
 * registered switch command (so the lcore's world storage is its own), then
 * runs the fast-path body until the lcore is released or the world is
 * stopped. The add's status comes back through *addStatus once known. */
typedef struct hxk_QuillanLcore hxk_QuillanLcore;
HXK_ReturnStatus hxk_QuillanLcoreStart(void* switchHandle, uint32_t lcore, hxk_QuillanLcore** out);
/* The add's result, waiting for it. */
HXK_ReturnStatus hxk_QuillanLcoreAddStatus(hxk_QuillanLcore* lc);
/* Stops the world (after the module released the lcore, or at once) and
 * frees the record. */
void hxk_QuillanLcoreStop(hxk_QuillanLcore* lc);

#ifdef __cplusplus
}

#include <initializer_list>

namespace hxk::quillan {
/* Test controls: processor features seen by the module (-1 the real ones),
 * the node list, and a registration that fails. */
void SetCpuFeatures(int sse42, int crc32x64);
void SetMemAffinities(const uint64_t* list, uint32_t count);
void FailNextRegistration(HXK_ReturnStatus st);
/* A VM property as raw values (null forgets it; count 0 leaves it empty),
 * a VM with both properties (its home affinities, latency sensitivity),
 * the VM behind a port (world 0 forgets the port), and the memory affinity
 * of an uplink device by name (0 puts it back on the first node). */
void SetVMProp(uint32_t worldID, uint32_t prop, const uint64_t* values, uint32_t count);
void SetVM(uint32_t worldID, std::initializer_list<uint64_t> homeAffinities, bool latencySensitive);
void SetPortVM(hxk_PortID port, uint32_t worldID);
void SetDeviceMemAffinity(const char* device, uint64_t affinity);
/* What the uplink behind a port reports: a capability with its data, or
 * (data null) the capability taken away. */
void SetUplinkCapability(hxk_PortID port, uint32_t cap, const void* data, uint32_t len);
}  // namespace hxk::quillan
#endif

#endif
