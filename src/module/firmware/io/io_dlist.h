// One idiom for the I/O engine's doubly linked lists of physical requests (the time-out list,
// the drive's in-flight list, the scheduler's wait list): the links are two members of the
// request named by the caller, the list is a head and a tail. The caller holds the list's lock.
#pragma once

#include "firmware/runtime/physical_request.h"

using preq_link = physical_request* physical_request::*;

// Links r between `before` (null: r becomes the head) and before's successor.
template <preq_link Prev, preq_link Next>
void preq_dlist_insert_after(physical_request*& head, physical_request*& tail,
                             physical_request* before, physical_request* r) {
  r->*Prev = before;
  r->*Next = before ? before->*Next : head;
  if (r->*Next) {
    (r->*Next)->*Prev = r;
  } else {
    tail = r;
  }
  if (before) {
    before->*Next = r;
  } else {
    head = r;
  }
}

template <preq_link Prev, preq_link Next>
void preq_dlist_append(physical_request*& head, physical_request*& tail, physical_request* r) {
  preq_dlist_insert_after<Prev, Next>(head, tail, tail, r);
}

// Unlinks r; its successor (predecessor) becomes the head (tail) when r was one.
template <preq_link Prev, preq_link Next>
void preq_dlist_unlink(physical_request*& head, physical_request*& tail, physical_request* r) {
  if (r->*Prev) {
    (r->*Prev)->*Next = r->*Next;
  } else if (head == r) {
    head = r->*Next;
  }
  if (r->*Next) {
    (r->*Next)->*Prev = r->*Prev;
  } else if (tail == r) {
    tail = r->*Prev;
  }
  r->*Prev = r->*Next = nullptr;
}
