/* RARP announcements: a 60-byte broadcast RARP frame sourced from a MAC
 * address, put into the input of the port that owns the address so that
 * the physical network learns where the address lives. Every module that
 * uses them compiles ozn_rarp.cc into itself (and requires the core
 * module, whose packet flag marks the frame as the switch's own). */
#ifndef OZN_RARP_H
#define OZN_RARP_H

#include "hxk/pkt.h"

HXK_EXTERN_C_BEGIN

#define OZN_RARP_FRAME_LEN 60u

/* The broadcast address the announcements go to. */
extern const hxk_uint8 oznEthBcastAddr[6];

/* Writes the whole frame (every byte defined). Returns 0. */
int OZNARP_FillRARPPkt(hxk_uint8 frame[OZN_RARP_FRAME_LEN], const hxk_uint8 mac[6]);
/* A new packet holding the frame, marked with core packet flag 2. */
HXK_ReturnStatus OZNARP_CreateRARPPkt(const hxk_uint8 mac[6], hxk_Pkt** out);
/* Creates the frame and queues it on the input of portID, as if the port
 * had sent it. */
HXK_ReturnStatus OZNARP_SendRARP(hxk_uint32 portID, const hxk_uint8 mac[6]);

HXK_EXTERN_C_END

#endif
