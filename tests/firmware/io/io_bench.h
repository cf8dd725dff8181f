// The I/O engine's bench: drives on the PAL bench's scripted physical layer (which records every
// command sent and completes one when the test says), requests built by the test with their
// logical requests, and the elevator, dispatch and time-out records reset for every case.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "firmware/io/io_path.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "pal_test.h"

namespace iotest {

inline constexpr u32 HDD_RPM = 7200;

struct request_shape {
  u16 drive = 0;
  u64 block = 0;
  u8 opcode = 0x28;  // READ(10)
  u32 blocks = 8;
  u8 originator = ORIG_HOST_IO;
  u32 request_type = 0;
  u16 wake_id = LREQ_WAKE_NONE;
  bool host = false;  // carries a host command (latency watched)
};

class io_test : public paltest::pal_test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // n SATA drives on root 0, present, with the queue-depth limit and rotation given.
  void drives(u8 n, u16 qdepth_limit, u32 rpm = HDD_RPM);
  physical_request* req(const request_shape& s);
  physical_request* req(u16 drive, u64 block) {
    return req(request_shape{.drive = drive, .block = block});
  }
  std::vector<physical_request*>& sent() { return scripted::pl(0).sent; }
  void complete(physical_request* r, u8 status = 0) { scripted::complete(r, status); }
  // Everything the elevator gives for drive d, in service order (the queues end empty).
  std::vector<physical_request*> drain(u32 d);

  std::deque<physical_request> preqs_;
  std::deque<logical_request> lreqs_;
  u8 host_header_ = 0;  // what a host request's header points at
};

// A configuration record whose units 0 .. units-1 are in use with rows of blocks_per_row blocks,
// every drive good and serving itself; the other units are unused.
std::unique_ptr<ris_record> unit_record(u32 units, u32 blocks_per_row);
u8* unit_cfg(ris_record* record, u32 unit);

// Blocks of a list of requests, for readable failures.
std::vector<u64> blocks_of(const std::vector<physical_request*>& v);

}  // namespace iotest
