// Where a packet's visit ends. With no consumer process to forward to, a
// packet goes back to the datapath (or is dropped) at once.
#include "packet_access.h"

extern "C" int DoneWithPkt(PktfilUserPktDesc* d) {
  ReleasePkt(d);
  return 0;
}
