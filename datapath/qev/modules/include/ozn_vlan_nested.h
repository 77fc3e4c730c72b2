/* Nested 802.1Q tags: moving a tag between a packet's VLAN metadata and its
 * frame. Every module that uses them compiles ozn_vlan_nested.cc into
 * itself.
 *
 * Neither helper releases the packet it is given. When the tag could not be
 * changed in place (a shared frame), *out is a new partial copy carrying the
 * change, which the caller puts in the packet's place; on failure *out is
 * null and the caller still owns only its packet. */
#ifndef OZN_VLAN_NESTED_H
#define OZN_VLAN_NESTED_H

#include "hxk/pkt.h"

HXK_EXTERN_C_BEGIN

/* Writes vlanID and priority into the frame as an 802.1Q tag. */
HXK_ReturnStatus OZN_VLANPktInsertNestedTag(hxk_Pkt* pkt, hxk_Pkt** out, hxk_uint16 vlanID, hxk_uint8 priority);
/* Takes the frame's first tag out and puts its VLAN id and priority into
 * the packet's metadata (the drop-eligible bit is not kept). HXK_NOT_FOUND
 * for an untagged frame. */
HXK_ReturnStatus OZN_VLANPktStripNestedTag(hxk_Pkt* pkt, hxk_Pkt** out);
/* Whether the frame's Ethernet header says 802.1Q; an unreadable header
 * counts as untagged. */
hxk_Bool OZN_VLANPktHasTag(hxk_Pkt* pkt);

HXK_EXTERN_C_END

#endif
