/* What the router shares with the modules and tools around it: the virtual
 * MAC every host's router answers with, so that a VM keeps its gateway's MAC
 * wherever it runs. */
#ifndef OZN_GNR_COMMON_H
#define OZN_GNR_COMMON_H

/* Locally administered unicast (first byte 0x02). */
#define GNR_COMMON_VMAC_INIT {0x02, 0x50, 0x56, 0x56, 0x44, 0x52}

#ifdef __cplusplus
constexpr unsigned char GNR_COMMON_VMAC[6] = GNR_COMMON_VMAC_INIT;
#endif

#endif
