/*
 * Supplies zeroed command blocks, counts their completions through one shared controller record,
 * and resets the global I/O state between tests.
 */
#include "test_blocks.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "firmware/host/ciss_host.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "interface/ciss.h"
#include "glue/zorva.h"

namespace {

zorva_ctlr_info* stand_in() {
  static zorva_ctlr_info* h = [] {
    auto* r = new zorva_ctlr_info{};
    OS_InitializeSpinLock(&r->lock);
    return r;
  }();
  return h;
}

}  // namespace

u8* test_block_new(u8* err_info) {
  // The 64-byte alignment leaves the low six bits of the address used as the tag clear.
  void* p = std::aligned_alloc(64, sizeof(ciss_command_list));
  std::memset(p, 0, sizeof(ciss_command_list));
  auto* c = static_cast<ciss_command_list*>(p);
  c->err_info = err_info;
  c->ctlr = stand_in();
  c->kind = 0;
  c->slot = -1;
  c->err_desc_len = CISS_ERR_INFO_SIZE;
  c->set_tag(reinterpret_cast<u64>(c));
  return static_cast<u8*>(p);
}

void test_block_free(u8* block) { std::free(block); }

// Nothing here raises the counter, so each completion takes it below zero: after three it reads -3
// and this answers 3.
s32 test_blocks_completed() { return -atomic_read(&stand_in()->commands_outstanding); }

void test_io_path_fresh() {
  // Released first, while HostTransport still holds its state; the placement news then overwrite
  // the globals without running destructors.
  ciss_transport_release();
  new (&HostTransport) host_transport_vars{};
  new (&ParseVars) parse_vars{};
  new (&IoPathVars) io_path_vars{};
  new (&CompletionVars) completion_vars{};
}
