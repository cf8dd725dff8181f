// The drive firmware update request a drive holds in its reserved area, as the host's commands
// read and change it: the record's checks (its sizes, offsets and three CRC-32s, the command
// list's end, the drive's identity) through the request's info, and the status change that loads
// the record, checks the step and stores it back. The record lies on the bench drive's medium
// (held flat at the update area), planted whole for every input.
//
// Input: u8 drive (of the bench's four), u8 flags (bit 0 the identity's revision not checked,
// bit 1 the CRCs made right after the patches, bit 2 a status change asked), u8 the status asked,
// then patches of the record (u16 offset, u8 length, bytes) over a request built for the drive.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/bkgnd/drive_fw_update.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/reserved_area.h"
#include "fuzz_machine.h"
#include "fw_update_record.h"
#include "kernel/log.h"
#include "load_bench.h"
#include "load_scenarios.h"
#include "ris_decoder.h"

namespace {

using zfuzz::load::DRIVES;
constexpr u32 RECORD = fwrec::SEGMENT;
constexpr u32 FLAT_BYTES = 2 * fwrec::SEGMENT;  // the record and the firmware data after it
constexpr u8 NO_REVISION_CHECK = 0x01, RESEAL = 0x02, CHANGE = 0x04;
// The record's CRC-32s: the header's (over bytes 12-47) at 8, the descriptor's (48-91) at 20,
// the image's (92 on, its length at 28) at 32.
void reseal(u8* b) {
  zbytes::put_le32(b + 20, fwrec::crc32_model(b + 48, 44));
  const u32 image_length = zbytes::le32(b + 28);
  if (image_length <= RECORD - 92) zbytes::put_le32(b + 32, fwrec::crc32_model(b + 92, image_length));
  zbytes::put_le32(b + 8, fwrec::crc32_model(b + 12, 36));
}

std::string text(const char* p, size_t n) { return std::string(p, n); }

class request_bench : public zfuzz::load::start_bench {
 public:
  request_bench() : start_bench("fw_request") {}

  void open() {
    boot();
    const u64 place = reserved_sector(reserved_place::fw_update);
    for (u32 d = 0; d < DRIVES; ++d) {
      drivetest::fake_drive& f = drivetest::fakes[d];
      f.logs = false;
      f.medium.clear();
      f.flat_first = found_[d].blocks - ris_model::RESERVED_BLOCKS + place;
      f.flat.assign(FLAT_BYTES, 0);
      // An armed request made for this drive: its vendor, product, revision and serial number.
      const drive_parms& p = found_[d];
      fwrec::request r;
      r.vendor = text(reinterpret_cast<const char*>(p.inquiry_data) + 8, 8);
      r.product = text(reinterpret_cast<const char*>(p.inquiry_data) + 16, 16);
      r.made_for = text(reinterpret_cast<const char*>(p.inquiry_data) + 32, 4);
      r.serial = text(p.serial_number, 20);
      r.installs = "ZF99";
      r.status = 0x01;
      r.script = {fwrec::entry{'S', {0x3B, 0x0E, 0, 0, 0, 0, 0, 0, 0x10, 0}, 0, 0x1000},
                  fwrec::entry{'C', {}, 0, 0, 1, 1, 100}};
      r.data.assign(0x1000, 0x5A);
      base_[d] = fwrec::encode(r);
      base_[d].resize(FLAT_BYTES);
    }
    start_loop([this] { act(); });
  }

  void one(const u8* data, size_t size) {
    zfuzz::input in(data, size);
    drive_ = in.byte() % DRIVES;
    flags_ = in.byte();
    status_ = in.byte();
    for (u32 d = 0; d < DRIVES; ++d) std::memcpy(drivetest::fakes[d].flat.data(), base_[d].data(), FLAT_BYTES);
    u8* b = drivetest::fakes[drive_].flat.data();
    while (!in.empty()) {
      const u32 at = in.u16_() % RECORD;
      const auto bytes = in.view(std::min<u32>(in.byte(), RECORD - at));
      std::memcpy(b + at, bytes.data(), bytes.size());
    }
    if (flags_ & RESEAL) reseal(b);
    run_once();
    ddff_reset_state();
    put_back_start();
  }

 private:
  // In PARSE: the request's info as the host reads it, then the status change it asks.
  void act() {
    u32 length = static_cast<u32>(info_.size());
    (void)ddff_get_info(info_.data(), &length, drive_, 0, (flags_ & NO_REVISION_CHECK) ? 1 : 0);
    if (length > info_.size()) __builtin_trap();
    if (flags_ & CHANGE) {
      const std::array<u8, DDFF_ERROR_INFO_SIZE> error{};
      (void)ddff_set_status_word(nullptr, drive_, 0, status_, error.data(), true);
    }
  }

  std::array<std::vector<u8>, DRIVES> base_;
  std::array<u8, RECORD> info_{};
  u32 drive_ = 0;
  u8 flags_ = 0, status_ = 0;
};

request_bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("ZORVA_FUZZ_ECHO")) klog_set_echo(nullptr);
  bench = new request_bench;
  bench->open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  bench->one(data, size);
  return 0;
}
