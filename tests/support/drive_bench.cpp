/*
 * Plays the drives behind the firmware's PAL layer, so drive code runs without hardware. A request
 * given to fake_send is answered at once from the fake_drive its actual_drive selects, then handed
 * back through pal_hisr. The answer depends on the command's opcode and on the switches a test set
 * in that fake_drive; block data lives in its flat run or its sparse medium. The fixture prepares
 * memory and the completion task in SetUp, boot_with_sata then routes requests here, and
 * in_task_as runs a test's body as a firmware task.
 */
#include "drive_bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/drive/ctrlr_mode.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/shram.h"
#include "firmware/runtime/xrram.h"
#include "kernel/mem.h"

namespace drivetest {

namespace {

constexpr u32 XRRAM_BYTES = 4u << 20;

// One slot for all tasks, because task_entry takes no argument. A new in_task_as replaces the
// body, so the one before must have ended by then.
std::function<void()> task_body;
void task_entry() { task_body(); }

// Finished drive requests that are not completed inline (internal commands among them) are
// completed by CMPLT, as on the controller.
std::atomic<bool> completion_task_ended{true};
// The flag starts out true and is cleared just before the thread is created, so TearDown does not
// wait for a task that a failed SetUp never made.
void completion_entry() {
  Complete_Task();
  completion_task_ended = true;
}

void be16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
void be32(u8* p, u32 v) {
  be16(p, v >> 16);
  be16(p + 2, v);
}

// Fails the request with fixed-format sense data: 0xF0 is response code 0x70 with the
// information-valid bit, and the 10 in byte 7 makes 18 bytes in all. Key, ASC and ASCQ go to bytes
// 2, 12 and 13.
void check_condition(physical_request* r, u8 key, u8 asc, u8 ascq) {
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = IOP_ERR_CHECK;
  r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
  u8* s = &r->iop_sense_byte_0;
  std::memset(s, 0, PREQ_SENSE_SIZE);
  s[0] = 0xF0;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
}

// Copies a reply into the request's first element, as far as both allow.
void reply(physical_request* r, const std::vector<u8>& data) {
  const physical_transfer& t = r->physical_transfer;
  if (t.sg_count == 0) return;
  u8* buffer = reinterpret_cast<u8*>(t.sg_array[0].address);
  const u32 n = std::min<u32>(t.sg_array[0].length, static_cast<u32>(data.size()));
  if (buffer && n) std::memcpy(buffer, data.data(), n);
  // An 18-byte reply to a 96-byte element ends as short data with a residual of 78. A reply longer
  // than the element is cut and the status stays as it was.
  if (n < t.sg_array[0].length) {
    r->driver_status = DRIVER_STATUS_DATA;
    r->iop_error = IOP_ERR_DATA_SHORT;
    r->iop_residual = t.sg_array[0].length - n;
  }
}

// The data elements of a request as one run of bytes.
struct data_elements {
  physical_request* r;
  template <typename F>
  void each(F f) const {
    const physical_transfer& t = r->physical_transfer;
    u64 at = 0;
    for (u32 i = 0; i < t.sg_count && i < PREQ_SG_INLINE; ++i) {
      f(reinterpret_cast<u8*>(t.sg_array[i].address), t.sg_array[i].length, at);
      at += t.sg_array[i].length;
    }
  }
};

// How many bytes of a read at `lba` the drive brings.
u64 read_reach(const fake_drive& d, u64 lba) {
  // The limit applies only to a read that starts exactly at short_read_block; one that merely
  // crosses it is whole. All ones means no limit.
  return lba == d.short_read_block ? d.short_read_bytes : ~u64{0};
}

// A read's bytes into one data element at `at` of the transfer, no further than `reach`.
void deliver(u64 reach, u8* p, const u8* from, u32 n, u64 at) {
  if (at >= reach) return;
  // With a reach of 700, an element of 512 bytes at offset 512 gets 188 bytes and the rest of it
  // is left untouched.
  std::memcpy(p, from, static_cast<size_t>(std::min<u64>(n, reach - at)));
}

// A read that brought less than it asked for ends with a length mismatch.
void end_short_read(u64 reach, physical_request* r, u32 count) {
  const u64 total = static_cast<u64>(count) * 512;
  if (reach >= total) return;
  // For 8 blocks and a reach of 1024 the residual is 4096 - 1024 = 3072.
  r->driver_status = DRIVER_STATUS_DATA;
  r->iop_error = IOP_ERR_DATA_SHORT;
  r->iop_residual = static_cast<u32>(total - reach);
}

// A transfer wholly inside the drive's flat blocks, as the sparse medium would run it: a write
// stores the elements that fit and zeros past the last, a read fills the elements that fit.
bool on_flat(fake_drive& d, physical_request* r, u64 lba, u32 count, bool write) {
  const u64 blocks = d.flat.size() / 512;
  // Compares by subtraction so that a huge lba or count cannot wrap past the check. A transfer
  // only partly inside the flat blocks goes wholly to the sparse medium.
  if (blocks == 0 || lba < d.flat_first || lba - d.flat_first > blocks ||
      count > blocks - (lba - d.flat_first))
    return false;
  u8* base = d.flat.data() + (lba - d.flat_first) * 512;
  const u64 total = static_cast<u64>(count) * 512;
  u64 stored = 0;
  data_elements{r}.each([&](u8* p, u32 n, u64 at) {
    // An element that would pass the command's length is skipped whole, not clipped. Elements
    // follow one another, so the stored bytes are an unbroken run from the start and `stored` is
    // its end.
    if (at + n > total) return;
    if (write)
      std::memcpy(base + at, p, n);
    else
      deliver(read_reach(d, lba), p, base + at, n, at);
    stored = at + n;
  });
  if (write) std::memset(base + stored, 0, total - stored);
  if (!write) end_short_read(read_reach(d, lba), r, count);
  return true;
}

void read_write(fake_drive& d, physical_request* r) {
  const u8* c = r->cdb;
  // The 16-byte commands carry the lba in bytes 2-9 and the count in 10-13, the 10-byte ones in
  // 2-5 and 7-8, high byte first.
  const bool sixteen = c[0] == 0x88 || c[0] == 0x8A;
  u64 lba = 0;
  u32 count = 0;
  if (sixteen) {
    for (int i = 0; i < 8; ++i) lba = lba << 8 | c[2 + i];
    for (int i = 0; i < 4; ++i) count = count << 8 | c[10 + i];
  } else {
    for (int i = 0; i < 4; ++i) lba = lba << 8 | c[2 + i];
    count = static_cast<u32>(c[7]) << 8 | c[8];
  }
  const bool write = c[0] == 0x2A || c[0] == 0x8A;
  if (write) {
    ++d.writes;
    // The hook runs before the write is stored or refused, and refused writes are counted too.
    // Busy answers are used up first: with busy_writes at 2, the third write is the first that can
    // be stored or meet write_fails.
    if (d.on_write) d.on_write();
    if (d.busy_writes) {
      --d.busy_writes;
      r->driver_status = DRIVER_STATUS_FAILED;
      r->iop_error = IOP_ERR_CHECK;
      r->iop_scsi_status = SCSI_STATUS_BUSY;
      return;
    }
    if (d.write_fails) {
      check_condition(r, 3, 0x0C, 0);
      return;
    }
  }
  if (on_flat(d, r, lba, count, write)) return;
  // Starts as zeros, so blocks never written read as zeros and a write with too little data is
  // padded.
  std::vector<u8> bytes(static_cast<size_t>(count) * 512, 0);
  if (write) {
    data_elements{r}.each([&](u8* p, u32 n, u64 at) {
      if (at + n <= bytes.size()) std::memcpy(&bytes[at], p, n);
    });
    for (u32 b = 0; b < count; ++b)
      d.medium[lba + b].assign(bytes.begin() + b * 512, bytes.begin() + (b + 1) * 512);
    return;
  }
  for (u32 b = 0; b < count; ++b) {
    auto it = d.medium.find(lba + b);
    if (it != d.medium.end()) std::memcpy(&bytes[b * 512], it->second.data(), 512);
  }
  data_elements{r}.each([&](u8* p, u32 n, u64 at) {
    if (at + n <= bytes.size()) deliver(read_reach(d, lba), p, &bytes[at], n, at);
  });
  end_short_read(read_reach(d, lba), r, count);
}

// READ LONG(10) and WRITE LONG(10): the whole long sector of one block, its length in bytes
// 7-8 of the command.
void read_write_long(fake_drive& d, physical_request* r) {
  const u8* c = r->cdb;
  u64 lba = 0;
  for (int i = 0; i < 4; ++i) lba = lba << 8 | c[2 + i];
  const u32 asked = static_cast<u32>(c[7]) << 8 | c[8];
  if (asked != d.long_sector_bytes) {
    check_condition(r, 5, 0x24, 0);
    u8* s = &r->iop_sense_byte_0;
    s[0] |= 0x80;  // information valid
    s[2] |= 0x20;  // ILI
    // Requested minus actual length, in two's complement: asking 512 of a 520-byte sector gives
    // 0xFFFFFFF8, which is -8.
    const u32 surplus = asked - d.long_sector_bytes;
    for (int i = 0; i < 4; ++i) s[3 + i] = static_cast<u8>(surplus >> (24 - 8 * i));
    return;
  }
  std::vector<u8>& stored = d.long_sectors[lba];
  // The first access fills the sector with a pattern that differs by block: at lba 16, byte 0 is
  // 16 and byte 1 is 17. It is then kept, so later reads match and writes persist.
  if (stored.empty()) {
    stored.resize(d.long_sector_bytes);
    for (u32 i = 0; i < d.long_sector_bytes; ++i) stored[i] = static_cast<u8>(i + lba);
  }
  if (c[0] == 0x3F) {
    data_elements{r}.each([&](u8* p, u32 n, u64 at) {
      if (at + n <= stored.size()) std::memcpy(&stored[at], p, n);
    });
    return;
  }
  reply(r, stored);
}

// ATA strings put the first character of each pair in the word's high byte, so "AB" is stored as
// B, A. Short strings are padded with spaces.
void put_identify_string(u8* words, u32 first_word, const std::string& s, u32 chars) {
  for (u32 i = 0; i < chars; i += 2) {
    const char a = i < s.size() ? s[i] : ' ';
    const char b = i + 1 < s.size() ? s[i + 1] : ' ';
    words[2 * (first_word + i / 2)] = static_cast<u8>(b);
    words[2 * (first_word + i / 2) + 1] = static_cast<u8>(a);
  }
}

void answer(fake_drive& d, physical_request* r) {
  const u8* c = r->cdb;
  // Success is the starting point; the cases below change it only for errors or short data, so a
  // bare return means good status.
  r->driver_status = DRIVER_STATUS_GOOD;
  r->iop_error = IOP_ERR_DONE;
  r->iop_scsi_status = SCSI_STATUS_GOOD;
  if (d.logs) {
    d.cdbs.emplace_back(c, c + 16);
    d.first_element_lengths.push_back(
        r->physical_transfer.sg_count ? r->physical_transfer.sg_array[0].length : 0);
    d.sg_counts.push_back(r->physical_transfer.sg_count);
    d.ticks.push_back(jiffies_get());
  }
  // Counts silent and refused commands as well, since both checks come after it.
  ++d.served;
  if (!d.answers) {
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_SELECTION_TIMEOUT;
    return;
  }
  if (d.refuse_response) {
    check_condition(r, d.refuse_key, d.refuse_asc, d.refuse_ascq);
    // Replaces the first sense byte so that a test can choose the response code and the valid bit.
    // A refuse_response of 0 turns refusal off.
    r->iop_sense_byte_0 = static_cast<u8>(d.refuse_response | (d.refuse_info_valid ? 0x80 : 0));
    return;
  }
  std::vector<u8> out;
  switch (c[0]) {
    case 0x00:
      // Sense 2/04/02 asks for a START UNIT, which is what clears not_ready in case 0x1B.
      if (d.not_ready) check_condition(r, 2, 4, 2);
      return;
    case 0x03:
      out.assign(18, 0);
      out[0] = 0x70;
      out[7] = 10;
      reply(r, out);
      return;
    case 0x12: {
      if (!(c[1] & 1)) {
        // At least 60 bytes while filling, so the fixed fields fit even when inquiry_length is
        // small; the resize then cuts it. The copies read 8, 16 and 4 bytes, so the strings must
        // be at least that long.
        out.assign(std::max<u32>(d.inquiry_length, 60), 0);
        out[0] = d.peripheral;
        out[4] = static_cast<u8>(d.inquiry_length - 5);
        std::memcpy(&out[8], d.vendor.data(), 8);
        std::memcpy(&out[16], d.product.data(), 16);
        std::memcpy(&out[32], d.revision.data(), 4);
        out.resize(d.inquiry_length);
        reply(r, out);
        return;
      }
      const u8 page = c[2];
      if (page == 0x80) {
        std::string s = d.serial;
        // `served` already includes this command: with vpd80_grow at 2, the third command served
        // gets 6 extra characters. The page therefore changes length between reads.
        s.append(d.vpd80_grow * d.served, 'X');
        out.assign(4 + s.size(), 0);
        out[1] = 0x80;
        out[3] = static_cast<u8>(s.size());
        std::memcpy(&out[4], s.data(), s.size());
        reply(r, out);
        return;
      }
      if (page == 0x89) {
        out.assign(572, 0);
        out[1] = 0x89;
        be16(&out[2], 568);
        // The identify data starts at byte 60 of the page, so word n has its low byte at w[2 * n]
        // and its high byte at w[2 * n + 1].
        u8* w = &out[60];
        put_identify_string(w, 23, d.firmware, 8);
        put_identify_string(w, 27, d.product, 40);
        w[2 * 75] = static_cast<u8>(d.queue_depth_word);
        w[2 * 76 + 1] = d.ncq ? 0x01 : 0;  // word 76 bit 8
        w[2 * 76] = 0x08;                  // 6 Gb/s
        w[2 * 83 + 1] = 0x04;              // 48-bit
        w[2 * 86 + 1] = 0x04;
        w[2 * 82] = 0x21;  // SMART, write cache
        w[2 * 85] = 0x01;
        w[2 * 217] = static_cast<u8>(d.rotation);
        w[2 * 217 + 1] = static_cast<u8>(d.rotation >> 8);
        w[2 * 168] = 3;
        reply(r, out);
        return;
      }
      check_condition(r, 5, 0x24, 0);
      return;
    }
    case 0x1A:
      out.assign(66, 0);
      out[0] = 65;
      out[3] = 8;
      // The page follows a 4-byte header and an 8-byte block descriptor, hence offset 12. It
      // echoes whichever page code was asked for.
      out[12] = c[2] & 0x3F;
      out[13] = 18;
      reply(r, out);
      return;
    case 0x15:
    case 0x1B:
      if (c[0] == 0x1B && (c[4] & 1)) d.not_ready = false;
      if (c[0] == 0x1B && (c[4] & 1) && d.stop_answering_tur_after_start) d.answers = false;
      return;
    case 0x25:
      out.assign(8, 0);
      // Reports the last block, not the count: 1000 blocks give 999. Larger drives saturate at
      // 0xFFFFFFFF, which sends the caller to READ CAPACITY(16).
      be32(&out[0], d.blocks - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(d.blocks - 1));
      be32(&out[4], d.block_size);
      reply(r, out);
      return;
    case 0x9E:
      if (d.rc16_illegal) {
        check_condition(r, 5, 0x20, 0);
        return;
      }
      out.assign(32, 0);
      be32(&out[0], static_cast<u32>((d.blocks - 1) >> 32));
      be32(&out[4], static_cast<u32>(d.blocks - 1));
      be32(&out[8], d.block_size);
      reply(r, out);
      return;
    case 0x4D:
      out.assign(8, 0);
      be16(&out[2], 4);
      out[4] = 0x00;
      out[5] = 0x10;
      out[6] = 0x2F;
      out[7] = 0x36;
      reply(r, out);
      return;
    case 0x85:
      out.assign(512, 0);
      reply(r, out);
      return;
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A:
      if (!d.stores) {
        check_condition(r, 5, 0x20, 0);
        return;
      }
      read_write(d, r);
      return;
    case 0x3E:
    case 0x3F:
      if (!d.long_sector_bytes) {
        check_condition(r, 5, 0x20, 0);
        return;
      }
      read_write_long(d, r);
      return;
    default:
      check_condition(r, 5, 0x20, 0);
      return;
  }
}

u32 fake_send(pal_root* root, pal_phy_request* pr) {
  auto* r = static_cast<physical_request*>(pr->UserCmdPtr);
  answer(fakes[r->actual_drive], r);
  // Completes the request before the send returns, so no drive delay exists between the two.
  root->vcallout.pal_hisr(root, pr);
  return 0;
}

}  // namespace

std::vector<u8> opcodes(const fake_drive& d) {
  std::vector<u8> v;
  for (const auto& c : d.cdbs) v.push_back(c[0]);
  return v;
}

void drive_test::SetUp() {
  pal_test::SetUp();
  if (std::getenv("DRIVE_TEST_ECHO")) klog_add_echo(stderr);
  fakes.clear();
  if (!region_) region_ = static_cast<u8*>(vzalloc(CONTROLLER_MEM_XRRAM_OFFSET + XRRAM_BYTES));
  ASSERT_NE(region_, nullptr);
  SHRAM_START = region_;
  set_xrram_start_address(region_ + CONTROLLER_MEM_XRRAM_OFFSET);
  set_xrram_size_in_bytes(XRRAM_BYTES);
  ASSERT_EQ(MEM_Init(nullptr), 0u);
  XRRAM_Init();
  drive_init();
  CtrlrModeVars.all_connectors_raid = 1;  // as start-up leaves it until the controller modes land
  ASSERT_EQ(OS_event_flags_create(&CompletionVars.cmplt_event, "CMPLT"), OS_SUCCESS);
  // Cleared before the thread exists; clearing it later could erase the mark of a task that had
  // already ended.
  completion_task_ended = false;
  ASSERT_EQ(
      OS_thread_create(&task[TASK_CMPLT], "CMPLT", completion_entry, 0, nullptr, 0, 0, 0, 0, 0),
      OS_SUCCESS);
  OS_thread_resume(&task[TASK_CMPLT]);
}

void drive_test::TearDown() {
  threads_should_stop = 1;
  OS_thread_stop();
  // Waits for the test bodies and the completion task before the tables go, because they may still
  // be using them.
  ztest::wait_for(
      [this] { return tasks_done_.load() == tasks_started_ && completion_task_ended.load(); }, 200);
  rtos_release_tables();  // the next case creates its task's mailbox anew
  pal_test::TearDown();
}

void drive_test::boot_with_sata(u8 sata) {
  boot();
  sata_drives_on_scan(sata);
  PALRoot[0].CallIn.send_request = fake_send;
  for (u8 i = 0; i < sata; ++i) fakes[i];
}

void drive_test::in_task_as(u32 index, std::function<void()> body, unsigned ticks_max, bool wait) {
  task_body = [this, body = std::move(body)] {
    body();
    tasks_done_.fetch_add(1);
  };
  const char* name = get_thread_name_by_id(index);
  ASSERT_EQ(OS_queue_create(&mailbox[index], name, TASK_MSG_SIZE, nullptr, 0), OS_SUCCESS);
  ASSERT_EQ(OS_thread_create(&task[index], name, task_entry, 0, nullptr, 0, 0, 0, 0, 0),
            OS_SUCCESS);
  const u32 target = ++tasks_started_;
  OS_thread_resume(&task[index]);
  if (!wait) return;
  // The count equals the target only once every body started so far has ended. Without `wait`,
  // TearDown does the waiting, so whatever the body captured must live until then.
  ASSERT_TRUE(ztest::wait_for([this, target] { return tasks_done_.load() == target; }, ticks_max));
}

bool drive_test::lockup_raised(u32 code) {
  return ztest::wait_for([code] { return current_lockup_code.load() == code; }, 200);
}

}  // namespace drivetest
