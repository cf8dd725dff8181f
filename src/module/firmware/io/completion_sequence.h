// Completion sequences and XOR follow-ups: work that needs several physical requests to finish
// before its next step starts (a read-modify-write's reads before its writes, a mirrored write
// waiting for its host data, parity writes before data writes).
//
// A mapper builds such work as a sequence: member requests whose `sequence` names a head
// request, and the head (whose `sequence` names itself), which carries in sequence_count the
// members still running and is scheduled (with its next_request chain) when the last member
// finishes. A read that feeds parity also XORs its data into one or more parity buffers as soon
// as it completes: xor_multiply_count targets, the source in inline SG element 0 (address and
// length), the targets in elements 1.. (addresses).
//
// Completion (to_completion_task) calls send_dma_xor_sequence and send_dma_rxor_sequence first
// and check_for_sequence for every request whose `sequence` is set.
//
// Locking: members complete in interrupt or DMA-completion context in any order; the head's
// sequence_count is atomic and only the member that brings it to 0 goes on. Status merges into
// the head and the logical request are made under mrv_lock (taken when the caller does not hold
// it).
#pragma once

#include "kernel/types.h"

struct physical_request;

// Internal error: a malformed parity sequence.
inline constexpr u32 LU_SEQUENCE_MALFORMED = 252;

// xor_multiply_count once the XOR transfers were started.
inline constexpr u8 XOR_MULTIPLY_STARTED = 255;

// 1: the request may complete now; 0: it waits for a DMA of the sequence (completion resumes
// through recheck_sequence_on_dma_completion). A head releases its stripe lock; a member passes
// its result to the head, and the last member schedules the head, or fails the head's chain.
[[nodiscard]] u8 check_for_sequence(physical_request* preq);

// DMA completion hook: check_for_sequence again and, when it answers 1, queue_completion.
void recheck_sequence_on_dma_completion(void* preq);

// Turns an ICL-completion chain of data and parity writes into two steps: answers the first
// parity write, which goes out (with the other parity writes) first; the data writes become a
// sequence headed by the first data write, scheduled when every parity write has completed.
physical_request* resequence_parity_writes_first(physical_request* head);

// 1: the XOR transfers into the request's targets were started (completion comes back to
// to_completion_task); 0: nothing (left) to do, its staging buffer freed.
[[nodiscard]] u8 send_dma_xor_sequence(physical_request* preq);

// The read-XOR step: for a READ with driver_status < 3 and xor_read 1, XOR the data read into
// the parity buffer and answer 1 (completion comes back to to_completion_task); otherwise clear
// xor_read and answer 0.
[[nodiscard]] u8 send_dma_rxor_sequence(physical_request* preq);
