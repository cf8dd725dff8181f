/*
 * Answers the driver's CISS commands in place of the real firmware. Link-time wrappers pass each
 * command to the installed instance, where handle() records it and then swallows, holds or answers
 * it. answer() tries the error rule, messages, the reply rule and the device table in that order,
 * and finish() returns the command through the driver's completion. install() must come first,
 * since copying and finishing use the pointers it stores. The mutex guards the log and the lists
 * of kept commands; completions run without it, so a completion may submit again.
 */
#include "fw_double.h"

#include "firmware/io/io_tasks.h"
#include "hw/scsi_cdb.h"

#include <algorithm>
#include <cstring>

namespace fwd {

// Null means that no double is installed, and the wrappers then call the firmware's own entries.
firmware* firmware::current = nullptr;

namespace {

constexpr u32 BLOCK = 512;

// Writes the high byte first: 8191 becomes 00 00 1F FF.
void put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
void put_be64(u8* p, u64 v) {
  put_be32(p, static_cast<u32>(v >> 32));
  put_be32(p + 4, static_cast<u32>(v));
}

// Builds a CHECK CONDITION with fixed-format sense data. Byte 7 counts the bytes after the first
// eight, so 10 there matches the total of 18.
error_answer check_condition(u8 key, u8 asc, u8 ascq) {
  error_answer e;
  e.command_status = 1;
  e.scsi_status = 2;
  e.sense_len = 18;
  e.sense[0] = 0x70;
  e.sense[2] = key;
  e.sense[7] = 10;
  e.sense[12] = asc;
  e.sense[13] = ascq;
  return e;
}

}  // namespace

firmware::firmware() {
  device v1;
  v1.lun = VOLUME_1;
  v1.raid_level = 3;
  for (int i = 0; i < 16; ++i) v1.device_id[i] = static_cast<u8>(0xA0 + i);
  // 8,192 blocks of 512 bytes give each volume 4 MiB of zeros.
  v1.data.assign(VOLUME_BLOCKS * BLOCK, 0);
  device v2;
  v2.lun = VOLUME_2;
  v2.raid_level = 2;
  for (int i = 0; i < 16; ++i) v2.device_id[i] = static_cast<u8>(0xB0 + i);
  v2.data.assign(VOLUME_BLOCKS * BLOCK, 0);
  device dvd;
  dvd.lun = OPTICAL;
  dvd.devtype = 5;
  // The name is padded to 16 characters because the INQUIRY reply copies exactly 16 bytes from it.
  dvd.model = "DVD-ROM DRIVE   ";
  // Tests pick devices by index, so volume 1 has to stay at 0 and volume 2 at 1.
  devices = {v1, v2, dvd};
}

void firmware::install(void (*complete)(ciss_command_list*), void* (*buffer_addr)(u64, u32, u32)) {
  complete_ = complete;
  buffer_addr_ = buffer_addr;
  current = this;
}

void firmware::new_command(ciss_command_list* c) { current->handle(c); }

}  // namespace fwd

// The test program is linked with the firmware's intake and stage-one entries wrapped: while a
// double is installed it answers, otherwise the firmware's own entry does.
extern "C" void __real__Z15CISS_NewCommandP17ciss_command_list(ciss_command_list* c);
// The linker wraps symbols by their mangled names, so these are spelled out mangled and declared
// extern "C" to keep them from being mangled again.
extern "C" void __wrap__Z15CISS_NewCommandP17ciss_command_list(ciss_command_list* c) {
  if (fwd::firmware::current)
    fwd::firmware::new_command(c);
  else
    __real__Z15CISS_NewCommandP17ciss_command_list(c);
}
extern "C" void __real__Z23raid_application_definev();
extern "C" void __wrap__Z23raid_application_definev() {
  if (!fwd::firmware::current) {
    __real__Z23raid_application_definev();
    return;
  }
  // The double stands for the whole firmware: stage one starts nothing and reports it ready.
  ++fwd::firmware::current->application_define_calls;
  parse_ready_to_accept_cmd.store(1);
}

namespace fwd {

std::vector<seen_command> firmware::seen() const {
  std::lock_guard<std::mutex> g(m_);
  return seen_;
}

size_t firmware::held_count() const {
  std::lock_guard<std::mutex> g(m_);
  return held_.size();
}

size_t firmware::swallowed_count() const {
  std::lock_guard<std::mutex> g(m_);
  return swallowed_.size();
}

size_t firmware::count_cdb0(u8 opcode) const {
  std::lock_guard<std::mutex> g(m_);
  return std::count_if(seen_.begin(), seen_.end(),
                       [&](const seen_command& s) { return s.cdb[0] == opcode; });
}

void firmware::release_held() {
  std::vector<ciss_command_list*> list;
  {
    std::lock_guard<std::mutex> g(m_);
    // The list is taken and the flag cleared under one lock, then the commands are answered
    // unlocked. A command submitted by a completion is thus answered and not held again.
    list.swap(held_);
    hold = false;
  }
  for (ciss_command_list* c : list) {
    // Only the address and CDB are rebuilt here and the other fields stay zero, so rules can judge
    // a held command by these two alone.
    seen_command s{};
    std::memcpy(s.lun.data(), c->lun_addr, 8);
    std::memcpy(s.cdb.data(), c->request.cdb, 16);
    answer(c, s);
  }
}

void firmware::release_swallowed() {
  std::vector<ciss_command_list*> list;
  {
    std::lock_guard<std::mutex> g(m_);
    list.swap(swallowed_);
    swallow = nullptr;
  }
  // The commands finish with success but without data; neither the rules nor the table are
  // consulted.
  for (ciss_command_list* c : list) finish(c, nullptr);
}

void firmware::forget_swallowed() {
  std::lock_guard<std::mutex> g(m_);
  swallowed_.clear();
  swallow = nullptr;
}

device* firmware::find(const std::array<u8, 8>& lun) {
  for (device& d : devices)
    if (d.lun == lun) return &d;
  // The pointer returned above refers into the devices vector and is valid only until that vector
  // changes.
  return nullptr;
}

void firmware::handle(ciss_command_list* c) {
  seen_command s{};
  std::memcpy(s.lun.data(), c->lun_addr, 8);
  std::memcpy(s.cdb.data(), c->request.cdb, 16);
  s.type_attr_dir = c->request.type_attr_dir;
  s.tag = c->tag();
  s.slot = (s.tag & CISS_TAG_SLOT) != 0;
  s.sg_total = c->sg_total;
  if (ciss_dir_of(c->request.type_attr_dir) == CISS_XFER_WRITE && c->sg_in_list) {
    // Records at most 64 bytes and only from the first segment: a first segment of 4,096 bytes
    // leaves 64 in the log.
    s.data_out.assign(std::min<u32>(c->sg[0].length, 64), 0);
    copy_out(c, s.data_out.data(), static_cast<u32>(s.data_out.size()));
  }
  {
    std::lock_guard<std::mutex> g(m_);
    // Recording comes before the decision, so swallowed and held commands show up in seen() too.
    seen_.push_back(s);
    // The predicate runs with the mutex held and must not call the double's locking methods, as
    // std::mutex is not recursive.
    if (swallow && swallow(s)) {
      swallowed_.push_back(c);
      return;
    }
    if (hold) {
      held_.push_back(c);
      return;
    }
  }
  answer(c, s);
}

// Spreads the data over the segments and returns the bytes placed. 96 bytes into two segments of
// 64 go as 64 and 32; data beyond the last segment is dropped. A segment without an address is
// skipped but still counted.
u32 firmware::copy_in(ciss_command_list* c, const u8* data, u32 len) {
  u32 done = 0;
  for (u32 i = 0; i < c->sg_in_list && done < len; ++i) {
    auto* p = static_cast<u8*>(buffer_addr_(c->tag(), 1, i));
    const u32 n = std::min(c->sg[i].length, len - done);
    if (p) std::memcpy(p, data + done, n);
    done += n;
  }
  return done;
}

u32 firmware::copy_out(ciss_command_list* c, u8* data, u32 len) {
  u32 done = 0;
  for (u32 i = 0; i < c->sg_in_list && done < len; ++i) {
    auto* p = static_cast<u8*>(buffer_addr_(c->tag(), 1, i));
    const u32 n = std::min(c->sg[i].length, len - done);
    if (p) std::memcpy(data + done, p, n);
    done += n;
  }
  return done;
}

void firmware::answer(ciss_command_list* c, const seen_command& s) {
  error_answer e;
  // The error rule comes before the message case, so a test can also fail or observe a reset.
  if (error_rule && error_rule(s, &e)) {
    finish(c, &e);
    return;
  }
  const u8* cdb = c->request.cdb;
  u32 want = 0;
  for (u32 i = 0; i < c->sg_in_list; ++i) want += c->sg[i].length;
  const bool message = (c->request.type_attr_dir & 7) == CISS_TYPE_MSG;
  if (message) {
    finish(c, nullptr);
    return;
  }
  std::vector<u8> reply;
  if (reply_rule && reply_rule(s, &reply)) {
    // A reply from the rule ends in success even if it is shorter than the buffers; the underrun
    // check is for table replies.
    copy_in(c, reply.data(), static_cast<u32>(reply.size()));
    finish(c, nullptr);
    return;
  }
  if (s.lun == CONTROLLER) {
    switch (cdb[0]) {
      case 0x12:
        reply.assign(64, 0);
        reply[0] = 0x0C;
        reply[2] = 5;
        std::memcpy(&reply[8], "QX      ", 8);
        std::memcpy(&reply[16], "KESTRINE LUMARC ", 16);
        std::memcpy(&reply[32], revision, 4);
        break;
      case 0xC2:
      case 0xC3: {
        std::vector<std::array<u8, 8>> luns;
        // Disks go into the 0xC2 report and other types into 0xC3. The standard table gives two
        // volumes for the first, and the optical drive plus physical_drive for the second.
        for (const device& d : devices)
          if ((cdb[0] == 0xC2) == (d.devtype == 0)) luns.push_back(d.lun);
        if (cdb[0] == 0xC3) luns.push_back(physical_drive);
        reply.assign(8 + luns.size() * 8, 0);
        // The length leaves out the 8-byte header: two volumes give 16 in a 24-byte reply.
        put_be32(reply.data(), static_cast<u32>(luns.size() * 8));
        for (size_t i = 0; i < luns.size(); ++i) std::memcpy(&reply[8 + i * 8], luns[i].data(), 8);
        break;
      }
      case 0x00:
      case 0x27:
        break;
      default: {
        const error_answer cc = check_condition(5, 0x20, 0);
        finish(c, &cc);
        return;
      }
    }
  } else {
    device* d = find(s.lun);
    // A volume erased from the table ends here, as does any address that was never in it.
    if (!d) {
      error_answer inv;
      inv.command_status = 4;
      finish(c, &inv);
      return;
    }
    switch (cdb[0]) {
      case 0x12:
        // Bit 0 selects a vital product data page. Pages other than 0x83 and 0xC1 return zeros
        // after their page code.
        if (cdb[1] & 1) {
          reply.assign(64, 0);
          reply[1] = cdb[2];
          if (cdb[2] == 0x83) std::memcpy(&reply[8], d->device_id.data(), 16);
          if (cdb[2] == 0xC1) reply[8] = d->raid_level;
        } else {
          reply.assign(96, 0);
          reply[0] = static_cast<u8>(d->devtype);
          reply[2] = d->devtype == 5 ? 0 : 5;
          // The additional length counts the bytes after byte 4: 96 - 5 = 91.
          reply[4] = 91;
          std::memcpy(&reply[8], "QX      ", 8);
          std::memcpy(&reply[16], d->model, 16);
          std::memcpy(&reply[32], revision, 4);
        }
        break;
      case 0x00:
        break;
      case 0x25:
        reply.assign(8, 0);
        // READ CAPACITY returns the last block address and not the count, so 8,192 blocks give
        // 8191.
        put_be32(reply.data(), static_cast<u32>(d->data.size() / BLOCK - 1));
        put_be32(reply.data() + 4, BLOCK);
        break;
      case 0x9E:
        reply.assign(32, 0);
        put_be64(reply.data(), d->data.size() / BLOCK - 1);
        put_be32(reply.data() + 8, BLOCK);
        break;
      case hw::SCSI_READ_10:
      case hw::SCSI_READ_16:
      case hw::SCSI_WRITE_10:
      case hw::SCSI_WRITE_16: {
        const hw::scsi_rw_cdb rw = hw::scsi_rw_decode(std::span<const u8>(cdb, 16));
        const u64 lba = rw.lba;
        const u32 blocks = rw.count;
        // A transfer may end exactly at the end of the volume: block 8191 with count 1 passes,
        // with count 2 it gets sense 5/0x21.
        if ((lba + blocks) * BLOCK > d->data.size()) {
          const error_answer cc = check_condition(5, 0x21, 0);
          finish(c, &cc);
          return;
        }
        const u32 bytes = blocks * BLOCK;
        if (cdb[0] == 0x28 || cdb[0] == 0x88)
          copy_in(c, d->data.data() + lba * BLOCK, bytes);
        else
          copy_out(c, d->data.data() + lba * BLOCK, bytes);
        finish(c, nullptr);
        return;
      }
      default: {
        const error_answer cc = check_condition(5, 0x20, 0);
        finish(c, &cc);
        return;
      }
    }
  }
  const u32 n = copy_in(c, reply.data(), static_cast<u32>(reply.size()));
  // A short reply is reported with the bytes left unfilled: 24 bytes into a 4,096-byte buffer give
  // a residual of 4,072. A reply cut to fit the buffers counts as success.
  if (n < want) {
    error_answer under;
    under.command_status = 2;
    under.residual = want - n;
    finish(c, &under);
    return;
  }
  finish(c, nullptr);
}

void firmware::finish(ciss_command_list* c, const error_answer* e) {
  if (e) {
    // The error record is looked up with the tag as submitted, before the error bit is added to
    // it.
    auto* ei = static_cast<ciss_error_info*>(buffer_addr_(c->tag(), 2, 0));
    if (ei) {
      ei->command_status = e->command_status;
      ei->scsi_status = e->scsi_status;
      ei->sense_len = e->sense_len;
      ei->residual_cnt = e->residual;
      std::memcpy(ei->sense_info, e->sense.data(), sizeof ei->sense_info);
    }
    c->set_tag(c->tag() | CISS_TAG_ERROR);
  }
  // The error data and tag must be complete by now, and c must not be used afterwards, because the
  // completion may free the block.
  complete_(c);
}

}  // namespace fwd
