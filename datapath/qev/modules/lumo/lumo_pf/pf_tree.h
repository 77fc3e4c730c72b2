// Intrusive containers of the engine: a red-black tree and a doubly linked
// list whose links live inside the records, so that inserting never
// allocates (records come from zones and heaps of their own).
#pragma once

#include <cstdint>

namespace lumo {

// ---- list -------------------------------------------------------------------
template <class T>
struct ListLink {
  // Null at the list's ends and after remove. Two null links do not show that a record is
  // unlisted, since the sole record of a list has them too.
  T* next;
  T* prev;
};

// L names the link inside the record that this list uses, so a record with several links can be in
// several lists at once. The list owns nothing and does not check membership: adding a record
// twice through one link, or removing one that is not there, breaks the chain. There is no
// constructor, so init has to run first.
template <class T, ListLink<T> T::*L>
struct List {
  T* first;
  T* last;

  void init() { first = last = nullptr; }
  bool empty() const { return first == nullptr; }
  static T* next(T* e) { return (e->*L).next; }
  static T* prev(T* e) { return (e->*L).prev; }
  void insert_tail(T* e) {
    (e->*L).next = nullptr;
    (e->*L).prev = last;
    if (last) {
      (last->*L).next = e;
    } else {
      first = e;
    }
    last = e;
  }
  void insert_head(T* e) {
    (e->*L).prev = nullptr;
    (e->*L).next = first;
    if (first) {
      (first->*L).prev = e;
    } else {
      last = e;
    }
    first = e;
  }
  void insert_before(T* at, T* e) {
    // A null position means the end of the list.
    if (!at) {
      insert_tail(e);
      return;
    }
    T* p = (at->*L).prev;
    (e->*L).prev = p;
    (e->*L).next = at;
    (at->*L).prev = e;
    if (p) {
      (p->*L).next = e;
    } else {
      first = e;
    }
  }
  // Moves every record of other to the front of this list.
  void splice_head(List& other) {
    // An empty other has a null last, which the code below would follow.
    if (!other.first) return;
    if (first) {
      (other.last->*L).next = first;
      (first->*L).prev = other.last;
    } else {
      last = other.last;
    }
    first = other.first;
    // The records now belong to this list; other must not keep pointing at them.
    other.init();
  }
  // Unlike in insert_before, the position must not be null.
  void insert_after(T* at, T* e) {
    T* n = (at->*L).next;
    (e->*L).prev = at;
    (e->*L).next = n;
    (at->*L).next = e;
    if (n) {
      (n->*L).prev = e;
    } else {
      last = e;
    }
  }
  void remove(T* e) {
    // Both neighbours are read first, as the record's own links are cleared at the end.
    T* n = (e->*L).next;
    T* p = (e->*L).prev;
    if (n) {
      (n->*L).prev = p;
    } else {
      last = p;
    }
    if (p) {
      (p->*L).next = n;
    } else {
      first = n;
    }
    (e->*L).next = (e->*L).prev = nullptr;
  }
};

// ---- red-black tree -------------------------------------------------------
template <class T>
struct TreeLink {
  T* left;
  T* right;
  // Lets next and the repairs climb without a stack.
  T* parent;
  // 1 for red, 0 for black; a missing child counts as black.
  int red;
};

// Cmp(a, b) < 0, 0, > 0 orders the records.
template <class T, TreeLink<T> T::*L, int (*Cmp)(const T*, const T*)>
struct Tree {
  T* root;

  void init() { root = nullptr; }
  bool empty() const { return root == nullptr; }

  static TreeLink<T>& l(T* e) { return e->*L; }

  T* find(const T* key) const {
    T* n = root;
    while (n) {
      int c = Cmp(key, n);
      if (c == 0) return n;
      n = c < 0 ? l(n).left : l(n).right;
    }
    return nullptr;
  }
  // The first record not below key.
  T* nfind(const T* key) const {
    T* n = root;
    T* best = nullptr;
    while (n) {
      int c = Cmp(key, n);
      if (c == 0) return n;
      if (c < 0) {
        // A record above key is a candidate, and a closer one can be only on its left. Among 10,
        // 20 and 30, key 15 finds 20.
        best = n;
        n = l(n).left;
      } else {
        n = l(n).right;
      }
    }
    return best;
  }
  T* min() const {
    T* n = root;
    while (n && l(n).left) n = l(n).left;
    return n;
  }
  // The successor is the leftmost record of the right subtree or, without one, the first ancestor
  // reached from its left side; null after the last. When removing during a walk, fetch the
  // successor first, because remove clears the links.
  static T* next(T* n) {
    if (l(n).right) {
      n = l(n).right;
      while (l(n).left) n = l(n).left;
      return n;
    }
    T* p = l(n).parent;
    while (p && n == l(p).right) {
      n = p;
      p = l(p).parent;
    }
    return p;
  }

  // Null when inserted; the record already there (nothing inserted) else.
  T* insert(T* e) {
    T* parent = nullptr;
    // Points at the link to be filled, root included, so an empty tree needs no case of its own.
    T** slot = &root;
    while (*slot) {
      parent = *slot;
      int c = Cmp(e, parent);
      if (c == 0) return parent;
      slot = c < 0 ? &l(parent).left : &l(parent).right;
    }
    l(e).left = l(e).right = nullptr;
    l(e).parent = parent;
    // A red record leaves the number of blacks on each path unchanged, so the one thing left to
    // mend is a red parent.
    l(e).red = 1;
    *slot = e;
    insert_fixup(e);
    return nullptr;
  }

  // The record must be in this tree. x is what moves into the vacated place and may be null, so
  // its parent is tracked separately for the repair.
  void remove(T* z) {
    T* y = z;
    int yred = l(y).red;
    T* x;
    T* xparent;
    if (!l(z).left) {
      x = l(z).right;
      xparent = l(z).parent;
      transplant(z, l(z).right);
    } else if (!l(z).right) {
      x = l(z).left;
      xparent = l(z).parent;
      transplant(z, l(z).left);
    } else {
      // With two children the successor takes z's place. It is relinked rather than copied over,
      // since the links live inside the records and other pointers to them must stay good.
      y = l(z).right;
      while (l(y).left) y = l(y).left;
      yred = l(y).red;
      x = l(y).right;
      // The successor is z's own child and keeps its right subtree, so x hangs below y itself.
      if (l(y).parent == z) {
        xparent = y;
      } else {
        xparent = l(y).parent;
        transplant(y, l(y).right);
        l(y).right = l(z).right;
        l(l(y).right).parent = y;
      }
      transplant(z, y);
      l(y).left = l(z).left;
      l(l(y).left).parent = y;
      // With z's colour taken over, the only place that can lack a black is the one y left.
      l(y).red = l(z).red;
    }
    if (!yred) remove_fixup(x, xparent);
    l(z).left = l(z).right = l(z).parent = nullptr;
  }

 private:
  static bool red(T* n) { return n && l(n).red; }
  // Moves x's right child, which must exist, above x; the order of the records does not change.
  void rotate_left(T* x) {
    T* y = l(x).right;
    l(x).right = l(y).left;
    if (l(y).left) l(l(y).left).parent = x;
    l(y).parent = l(x).parent;
    if (!l(x).parent) {
      root = y;
    } else if (x == l(l(x).parent).left) {
      l(l(x).parent).left = y;
    } else {
      l(l(x).parent).right = y;
    }
    l(y).left = x;
    l(x).parent = y;
  }
  void rotate_right(T* x) {
    T* y = l(x).left;
    l(x).left = l(y).right;
    if (l(y).right) l(l(y).right).parent = x;
    l(y).parent = l(x).parent;
    if (!l(x).parent) {
      root = y;
    } else if (x == l(l(x).parent).right) {
      l(l(x).parent).right = y;
    } else {
      l(l(x).parent).left = y;
    }
    l(y).right = x;
    l(x).parent = y;
  }
  // Puts v, which may be null, in u's place below u's parent. The children of u are left for the
  // caller to attach.
  void transplant(T* u, T* v) {
    T* p = l(u).parent;
    if (!p) {
      root = v;
    } else if (u == l(p).left) {
      l(p).left = v;
    } else {
      l(p).right = v;
    }
    if (v) l(v).parent = p;
  }
  void insert_fixup(T* z) {
    while (red(l(z).parent)) {
      T* p = l(z).parent;
      // Exists because the parent is red and the root is black.
      T* g = l(p).parent;
      if (p == l(g).left) {
        T* u = l(g).right;
        if (red(u)) {
          // A red uncle allows recolouring alone, but the grandparent may now clash with its own
          // parent, so the loop goes on from there.
          l(p).red = 0;
          l(u).red = 0;
          l(g).red = 1;
          z = g;
        } else {
          // An inner grandchild is first turned into an outer one, so that the single rotation
          // below settles it.
          if (z == l(p).right) {
            z = p;
            rotate_left(z);
            p = l(z).parent;
          }
          l(p).red = 0;
          l(g).red = 1;
          rotate_right(g);
        }
      } else {
        T* u = l(g).left;
        if (red(u)) {
          l(p).red = 0;
          l(u).red = 0;
          l(g).red = 1;
          z = g;
        } else {
          if (z == l(p).left) {
            z = p;
            rotate_right(z);
            p = l(z).parent;
          }
          l(p).red = 0;
          l(g).red = 1;
          rotate_left(g);
        }
      }
    }
    // The climb may have coloured the root red; blackening it adds one black to each path alike.
    l(root).red = 0;
  }
  // The paths through x are one black short. The parent is passed in because x may be null.
  void remove_fixup(T* x, T* parent) {
    while (x != root && !red(x)) {
      if (x == l(parent).left) {
        T* w = l(parent).right;
        // A red sibling is rotated away first, so the cases below deal with a black one.
        if (red(w)) {
          l(w).red = 0;
          l(parent).red = 1;
          rotate_left(parent);
          w = l(parent).right;
        }
        if (!red(l(w).left) && !red(l(w).right)) {
          // Making the sibling red evens out the two sides and hands the shortage up to the
          // parent.
          l(w).red = 1;
          x = parent;
          parent = l(x).parent;
        } else {
          if (!red(l(w).right)) {
            l(l(w).left).red = 0;
            l(w).red = 1;
            rotate_right(w);
            w = l(parent).right;
          }
          l(w).red = l(parent).red;
          l(parent).red = 0;
          if (l(w).right) l(l(w).right).red = 0;
          rotate_left(parent);
          // The shortage is settled, and this lets the last line blacken the root.
          x = root;
          break;
        }
      } else {
        T* w = l(parent).left;
        if (red(w)) {
          l(w).red = 0;
          l(parent).red = 1;
          rotate_right(parent);
          w = l(parent).left;
        }
        if (!red(l(w).right) && !red(l(w).left)) {
          l(w).red = 1;
          x = parent;
          parent = l(x).parent;
        } else {
          if (!red(l(w).left)) {
            l(l(w).right).red = 0;
            l(w).red = 1;
            rotate_left(w);
            w = l(parent).left;
          }
          l(w).red = l(parent).red;
          l(parent).red = 0;
          if (l(w).left) l(l(w).left).red = 0;
          rotate_right(parent);
          x = root;
          break;
        }
      }
    }
    // A red x turned black makes up for the missing one.
    if (x) l(x).red = 0;
  }
};

}  // namespace lumo
