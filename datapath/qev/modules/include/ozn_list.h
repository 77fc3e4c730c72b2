/* Circular doubly linked lists with the link inside the object, for the
 * modules' queues, wheels and export lists. An unlinked link has null
 * pointers; a head links to itself when the list is empty. No locking. */
#ifndef OZN_LIST_H
#define OZN_LIST_H

#include <stddef.h>

typedef struct ozn_ListLink {
  struct ozn_ListLink* next;
  struct ozn_ListLink* prev;
} ozn_ListLink;

static inline void ozn_ListInit(ozn_ListLink* head) { head->next = head->prev = head; }
static inline int ozn_ListEmpty(const ozn_ListLink* head) { return head->next == head; }
static inline int ozn_ListLinked(const ozn_ListLink* link) { return link->next != NULL; }

static inline void ozn_ListAppend(ozn_ListLink* head, ozn_ListLink* link) {
  link->next = head;
  link->prev = head->prev;
  head->prev->next = link;
  head->prev = link;
}

static inline void ozn_ListUnlink(ozn_ListLink* link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link->prev = NULL;
}

/* Moves every link of `from` to the end of `to`; `from` is left empty. */
static inline void ozn_ListSplice(ozn_ListLink* to, ozn_ListLink* from) {
  if (ozn_ListEmpty(from)) return;
  from->next->prev = to->prev;
  to->prev->next = from->next;
  from->prev->next = to;
  to->prev = from->prev;
  ozn_ListInit(from);
}

#endif
