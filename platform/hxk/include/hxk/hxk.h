/* The kernel interface for modules, all families. */
#ifndef HXK_HXK_H
#define HXK_HXK_H

#include "hxk/clock.h"
#include "hxk/config.h"
#include "hxk/containers.h"
#include "hxk/event.h"
#include "hxk/heap.h"
#include "hxk/helper.h"
#include "hxk/lock.h"
#include "hxk/log.h"
#include "hxk/logchannel.h"
#include "hxk/module.h"
#include "hxk/pcpu.h"
#include "hxk/rcu.h"
#include "hxk/slab.h"
#include "hxk/status.h"
#include "hxk/timer.h"
#include "hxk/types.h"
#include "hxk/util.h"
#include "hxk/world.h"

#endif
