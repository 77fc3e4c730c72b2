// Between the portset layer and the event world: a thread holding a portset
// has its event posts delivered on itself, since handlers queued before them
// may wait for that portset.
#ifndef HXK_EVENT_HOLD_H
#define HXK_EVENT_HOLD_H

namespace hxk {

// Counted: true as the calling thread takes a portset, false as it lets go.
void HoldForEvents(bool held);

}  // namespace hxk

#endif
