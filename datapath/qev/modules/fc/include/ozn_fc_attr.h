// The flow cache's records that leave the module: the flow attribute the
// slow path records on a packet (read by the enhanced datapath's slow path
// as well) and the prepared outer header of a Geneve encapsulation.
#pragma once

#include "ozn_fc.h"

// The prepared outer header of a Geneve encapsulation (104 bytes).
struct __attribute__((packed)) FC_GNL2EncapActionData {
  hxk_uint16 mtu;
  hxk_uint16 vtepVlanID;
  hxk_uint8 udpPortsInHash;
  hxk_uint8 isUntrustedDscp;
  hxk_uint16 optLen;
  FC_GNL2ActionContext actCtx;
  hxk_uint8 zero[6];
  hxk_uint8 hdr[58];  // Ethernet, IPv4, UDP, Geneve and the VTEP label option
};
static_assert(sizeof(FC_GNL2EncapActionData) == 104);
constexpr hxk_uint32 kEncapTemplateLen = 58;

/* ---- the flow attribute: what the slow path records ---- */
struct FC_ClientDataAttr {
  FC_VSwitchLookupEntryActionData vsLookupData;
  FC_GNL2TrafficMarkActionData gnl2TmData;
  FC_OverlayVNIActionData vniData;
  FC_VSwitchVlanActionData vlanData;
  union {
    FC_GNL2EncapActionDataAttr encap;
    FC_GNL2DecapActionData decap;
  } encapDecap;
  FC_GNRActionData gnrData;
  FC_LUMOActionData lumoData;
  FC_IPFIXActionData ipfixIngressData;
  FC_IPFIXActionData ipfixEgressData;
  FC_KCPActionData kcpData;
};

struct FC_ActionEntityAttr {
  FC_ClientDataAttr clientData;
  hxk_uint32 actionsBitMap;
  FC_ReplData replData;
};

enum : hxk_int32 { FC_FE_ATTR_FLAGS_MULTI_PORT = 1, FC_FE_ATTR_FLAGS_IMPL_FC = 2 };

struct FC_FlowEntryAttr {
  FC_FlowKey key;
  hxk_int32 flags;
  FC_ActionEntityAttr actionEntity;
  hxk_uint64 created;
  hxk_uint64 confGen;
  hxk_uint16 numConfDports;
};
