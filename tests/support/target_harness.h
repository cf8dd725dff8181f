// A command through the firmware's host transport as the driver would send it, and fixture
// configuration records with volumes.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "firmware/host/ciss_host.h"
#include "firmware/ris/record/ris.h"
#include "kernel/types.h"
#include "ztest.h"

namespace tgt {

inline constexpr u32 ERR_SIZE = 272;

struct command {
  u8 err[ERR_SIZE] = {};
  u8* block = nullptr;
  std::vector<u8> data;         // the host buffer of the single SG element
  ztest::host_mapping mapping;  // of data, as the driver maps a command's buffer

  explicit command(u32 data_length = 0);
  ~command();
  command(const command&) = delete;
  command& operator=(const command&) = delete;

  u8* at(u32 offset) { return block + offset; }
  command& lun(std::initializer_list<u8> bytes);
  command& volume(u8 unit) { return lun({unit, 0, 0, 0x40, 0, 0, 0, 0}); }
  command& controller() { return lun({0, 0, 0, 0, 0, 0, 0, 0}); }
  command& cdb(std::initializer_list<u8> bytes);
  // Submits and runs PARSE's intake until the command completes.
  command& run();

  bool error_written() { return zbytes::le32(at(CL_TAG)) & CISS_TAG_ERROR; }
  u16 status() { return error_written() ? zbytes::le16(err + EI_CMD_STATUS) : 0; }
  u32 residual() { return zbytes::le32(err + EI_RESIDUAL); }
  u8 scsi_status() { return err[EI_SCSI_STATUS]; }
  u8 sense_length() { return err[EI_SENSE_LENGTH]; }
  const u8* sense() { return err + EI_SENSE; }
};

// Expects CHECK CONDITION with fixed-format sense key/ASC/ASCQ.
void expect_check_condition(command& c, u8 key, u8 asc, u8 ascq, u16 cmd_status = 1);

// A zeroed record with one entry per unit marked UNUSED.
struct fixture_ris {
  std::unique_ptr<ris_record> r = std::make_unique<ris_record>();
  fixture_ris();
  u8* ld(u32 unit) { return r->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG; }
  u8* entry(u32 unit) { return r->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE; }
  // A RAID 5 volume of `blocks` blocks in state 0 over drives 0..members-1.
  fixture_ris& volume(u32 unit, u64 blocks, u32 members = 3);
  void install();
};

class target_test : public ztest::virtual_clock_test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace tgt
