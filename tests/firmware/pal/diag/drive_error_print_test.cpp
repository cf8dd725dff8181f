// Console lines for failed drive commands: what is printed, what the filters keep quiet, and the
// sense dump.
#include <cstring>
#include <memory>

#include "firmware/io/io_path.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/pal_diag.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "pal_test.h"

namespace {

using paltest::pal_test;
using namespace scripted;

constexpr const char* FAILURE_LINE = "Fatal PR=0x[0-9a-f]{8} D000 Op=";

class drive_error_print_test : public pal_test {
 protected:
  void SetUp() override {
    pal_test::SetUp();
    boot();
    sata_drives_on_scan(1);
    ASSERT_EQ(scan(), 0u);
    drive_params[0].drive_present = 1;
    full_queues = 0;
    verbose_drive_failure = 0;
  }
  physical_request* request(std::initializer_list<u8> cdb, u32 request_type = 0) {
    logicals_.push_back(std::make_unique<logical_request>());
    reqs_.push_back(std::make_unique<physical_request>());
    physical_request* r = reqs_.back().get();
    r->logical = logicals_.back().get();
    r->logical->request_type = request_type;
    r->actual_drive = 0;
    r->originator_code = ORIG_HOST_IO;
    const std::vector<u8> bytes(cdb);
    preq_adopt_cdb(r, bytes);  // as a CDB built elsewhere reaches the drive layer
    r->cdb_length = static_cast<u8>(bytes.size());
    return r;
  }
  static void sense(physical_request* r, u8 key, u8 asc, u8 ascq = 0) {
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_CHECK;
    r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
    r->iop_sense_byte_0 = 0xF0;
    r->iop_sense_key = key;
    r->iop_sense_addl_length = 10;
    r->iop_sense_code = asc;
    r->iop_sense_qual = ascq;
  }
  std::vector<std::unique_ptr<physical_request>> reqs_;
  std::vector<std::unique_ptr<logical_request>> logicals_;
};

TEST_F(drive_error_print_test, a_task_set_full_storm_prints_one_line_per_500_failures) {
  drive_params[0].accel_io_path_enabled = 1;
  for (int i = 0; i < 1000; ++i) {
    physical_request* r = request({0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0});
    ASSERT_EQ(queue_drive_request(r), QDR_SENT);
    complete(r, 4, SCSI_STATUS_TASK_SET_FULL);
  }
  EXPECT_EQ(log_count(FAILURE_LINE), 2u);
  EXPECT_EQ(log_count("S=28 "), 2u);
  // Without the accelerated path or queue-depth learning every failure is a line of its own.
  drive_params[0].accel_io_path_enabled = 0;
  for (int i = 0; i < 3; ++i) {
    physical_request* r = request({0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0});
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_scsi_status = SCSI_STATUS_TASK_SET_FULL;
    print_drive_error(r);
  }
  EXPECT_EQ(log_count(FAILURE_LINE), 5u);
}

TEST_F(drive_error_print_test, a_mode_sense_6_failure_prints_nothing_in_the_kernel_log) {
  physical_request* r = request({0x1A, 0, 0x08, 0, 0xFF, 0});
  sense(r, 5, 0x24);
  ASSERT_EQ(queue_drive_request(r), QDR_SENT);
  complete(r, 4, SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(log_count("PR=0x|KCQ=|Drive SN|Sense Data"), 0u);
}

struct filter_case {
  const char* name;
  std::vector<u8> cdb;
  u8 key, asc, ascq;
  u32 request_type;
  bool printed;
};

TEST_F(drive_error_print_test, expected_failures_stay_quiet_and_the_rest_print_a_line) {
  const filter_case cases[] = {
      {"read error", {0x28, 0, 0, 0, 0x12, 0x34, 0, 0, 8, 0}, 3, 0x11, 0, 0, true},
      {"inquiry of a probe", {0x12, 0, 0, 0, 36, 0}, 5, 0x24, 0, 1, false},
      {"vendor vpd page", {0x12, 1, 0xC2, 0, 36, 0}, 5, 0x24, 0, 0, false},
      {"block characteristics page", {0x12, 1, 0xB1, 0, 36, 0}, 5, 0x20, 0, 0, false},
      {"test unit ready not ready", {0, 0, 0, 0, 0, 0}, 2, 0x04, 0x01, 0, false},
      {"test unit ready aborted", {0, 0, 0, 0, 0, 0}, 0x0B, 0x47, 0, 0, true},
      {"sanitize in progress", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 2, 0x04, 0x1B, 0, false},
      {"sanitize support query",
       {0xA3, 0x0C, 0x01, 0x48, 0, 0, 0, 0, 2, 0, 0, 0},
       5,
       0x24,
       0,
       0,
       false},
      {"read capacity 16",
       {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
       5,
       0x24,
       0,
       0,
       false},
      {"log sense", {0x4D, 0, 0x58, 0, 0, 0, 0, 0x10, 0, 0}, 5, 0x24, 0, 0, true},
  };
  for (const filter_case& c : cases) {
    SCOPED_TRACE(c.name);
    const u64 mark = klog_last_seq();
    physical_request* r = request({});
    preq_adopt_cdb(r, c.cdb);
    r->cdb_length = static_cast<u8>(c.cdb.size());
    r->logical->request_type = c.request_type;
    sense(r, c.key, c.asc, c.ascq);
    print_drive_error(r);
    EXPECT_EQ(klog_contains(FAILURE_LINE, mark), c.printed);
  }
}

TEST_F(drive_error_print_test,
       a_reservation_conflict_and_commands_lost_to_an_adapter_reset_stay_quiet) {
  physical_request* r = request({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0});
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = IOP_ERR_CHECK;
  r->iop_scsi_status = SCSI_STATUS_RESERVATION_CONFLICT;
  print_drive_error(r);
  PalIoVars.adapter_reset_recovery = 1;
  physical_request* lost = request({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0});
  lost->driver_status = DRIVER_STATUS_FAILED;
  lost->iop_error = IOP_ERR_COMRESET;
  print_drive_error(lost);
  EXPECT_FALSE(log_has(FAILURE_LINE));
  PalIoVars.adapter_reset_recovery = 0;
  print_drive_error(lost);
  EXPECT_TRUE(log_has("Fatal PR=.* D000 Op=2a PLErr=00 IopErr=0e S=00 "));
}

TEST_F(drive_error_print_test, medium_and_range_errors_name_the_blocks_of_the_cdb) {
  physical_request* r10 = request({0x28, 0, 0x00, 0x12, 0x34, 0x56, 0, 0x00, 0x08, 0});
  sense(r10, 3, 0x11);
  print_drive_error(r10);
  EXPECT_TRUE(log_has(" KCQ=3:11:00"));
  EXPECT_TRUE(log_has(" LBA=0x123456 Cnt=0x8$"));

  physical_request* r16 =
      request({0x88, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0, 0, 0, 0x10, 0, 0});
  sense(r16, 3, 0x11);
  print_drive_error(r16);
  EXPECT_TRUE(log_has(" LBA=0x123456789 Cnt=0x10$"));

  physical_request* range = request({0x2A, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0x01, 0});
  sense(range, 5, 0x21);
  print_drive_error(range);
  EXPECT_TRUE(log_has(" KCQ=5:21:00"));
  EXPECT_TRUE(log_has(" LBA=0x7FFFFFFF Cnt=0x1 DrvCap=0x[0-9A-F]+ MetaLBA=0x[0-9A-F]+$"));
  EXPECT_TRUE(log_has(" Bad CDB:"));
}

TEST_F(drive_error_print_test, a_pass_through_failure_is_one_line_without_sense) {
  physical_request* r = request({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0});
  r->originator_code = ORIG_PASS_THROUGH;
  sense(r, 3, 0x11);
  verbose_drive_failure = 1;
  print_drive_error(r);
  EXPECT_EQ(log_count(FAILURE_LINE), 1u);
  EXPECT_FALSE(log_has("KCQ=|Drive SN"));
}

TEST_F(drive_error_print_test, the_sense_dump_reaches_the_kernel_log_only_when_verbose) {
  std::memcpy(drive_params[0].serial_number, "ZSN-0001", 8);
  physical_request* r = request({0x28, 0, 0, 0, 0x12, 0x34, 0, 0, 0x08, 0});
  sense(r, 3, 0x11);
  r->iop_sense_align[37] = 0xEE;  // the 56th byte
  print_sense_data(r);
  EXPECT_FALSE(log_has("Drive SN"));

  verbose_drive_failure = 1;
  print_sense_data(r);
  EXPECT_TRUE(log_has("Drive SN: ZSN-0001"));
  EXPECT_TRUE(log_has("CDB=0x28000000123400000800"));
  EXPECT_TRUE(log_has("CC Sense Data--"));
  EXPECT_TRUE(log_has("00: F0 00 03 00 00 00 00 0A 00 00 00 00 11 00"));
  EXPECT_TRUE(log_has("1C: 00 00 .* EE"));
}

}  // namespace
