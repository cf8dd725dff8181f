/*
 * Boots an emulated machine with the driver loaded in-process, installs a configuration record
 * built from volume descriptions, and drives SCSI load on the resulting disks. volume_rig::start
 * runs the bring-up in a fixed order, and stop takes it down in reverse. Disks are matched to
 * units by an identifier that build_record writes and volume() looks for in inquiry replies. A
 * command_load then keeps its slots busy: send submits a command, and its completion calls send
 * again until stopping is set.
 */
#include "volume_rig.h"

#include <cstring>
#include <thread>

#include "firmware/io/io_tasks.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"

int init_module();
void cleanup_module();

namespace zbench {

namespace {
constexpr u8 PAGE_83_MARK = 0x60;
}

// Overwrites the whole record, so nothing from an earlier configuration survives. Unit numbers
// must differ and stay below RIS_UNITS, since each one selects its own slot.
void build_record(ris_record* r, const std::vector<volume_desc>& units) {
  std::memset(r->bytes, 0, sizeof r->bytes);
  std::memcpy(r->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
  for (u32 u = 0; u < RIS_UNITS; ++u)
    r->bytes[RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG + LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
  for (const volume_desc& v : units) {
    u8* d = r->bytes + RIS_LOGICAL + v.unit * RIS_LOGICAL_SIZE + LOGICAL_CFG;
    const u32 n = static_cast<u32>(v.drives.size());
    d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
    d[LD_DATA_DISTRIBUTION_MODE] = v.distribution;
    d[LD_FAULT_TOLERANCE_MODE] = v.fault_tolerance;
    d[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(n);
    d[LD_PRIMARY_DRIVE_COUNT] = v.primary;
    d[LD_NUM_PARITY_GROUPS] = 1;
    d[LD_DRIVES_PER_PARITY_GROUP] = static_cast<u8>(n);
    // Members beyond the data drives count as parity: 3 drives with 2 primary give 1.
    d[LD_PARITY_DRIVE_COUNT] = static_cast<u8>(n - v.primary);
    for (u32 m = 0; m < n; ++m) d[LD_DRIVE_MAP + m] = v.drives[m];
    for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
    zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, v.strip);
    // A row covers the data members only: 2 primary drives with a strip of 128 give 256 blocks.
    zbytes::put_le32(d + LD_BLOCKS_PER_ROW, u32{v.primary} * v.strip);
    zbytes::put_le64(d + LD_OFFSET_TO_DATA, 0);
    zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, v.blocks_per_drive);
    zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, v.blocks_per_drive * v.primary);
    d[LD_PAGE_83_DATA] = PAGE_83_MARK;
    // Unit 2 gets bytes 33 and 34. The pairs are distinct for units 0 to 15; at 16 the byte wraps
    // to unit 0's values.
    d[LD_PAGE_83_DATA + 1] = static_cast<u8>(v.unit * 16 + 1);
    d[LD_PAGE_83_DATA + 2] = static_cast<u8>(v.unit * 16 + 2);
  }
  r->bytes[RIS_LOGICAL_UNIT_COUNT] = static_cast<u8>(units.size());
}

// On a failure, whatever was already brought up stays up, and the flags and pointers set so far
// tell stop() what to undo.
bool volume_rig::start(const std::string& dir, u32 drives, u64 drive_blocks,
                       const std::vector<volume_desc>& units, std::string* why) {
  auto fail = [&](const std::string& text) {
    *why = text;
    return false;
  };
  emu::machine_desc d;
  d.var_dir = dir;
  std::string err;
  std::vector<std::string> lines = {"board = ahci-6"};
  // Whole MiB only, the remainder is dropped: 4194304 blocks become 2048M.
  const u64 mib = drive_blocks * 512 >> 20;
  for (u32 p = 0; p < drives; ++p)
    lines.push_back("drive = 0:" + std::to_string(p) + " size=" + std::to_string(mib) + "M memory");
  for (const std::string& l : lines)
    if (!emu::parse_machine_line(l, &d, &err)) return fail(err);
  m = std::make_unique<emu::machine>(std::move(d));
  if (!m->boot(&err)) return fail(err);
  if (init_module() != 0) return fail("init_module failed");
  loaded = true;
  // Polls for about two minutes at 10 ms a round before giving up.
  for (int i = 0; i < 12000 && !parse_ready_to_accept_cmd.load(); ++i) msleep(10);
  if (!parse_ready_to_accept_cmd.load()) return fail("the firmware never became ready");
  for (int i = 0; i < 3000 && !dev; ++i) {
    for (int n = 0; n < 8 && !dev; ++n)
      if (chrdev_open(("zorva" + std::to_string(n)).c_str(), &dev) != 0) dev = nullptr;
    if (!dev) msleep(10);
  }
  if (!dev) return fail("no character device");
  build_record(config.get(), units);
  if (!ris_install(config.get())) return fail("the configuration record was refused");
  for (unsigned n = 0; n < 8 && !host; ++n) host = scsi_host_lookup(n);
  if (!host) return fail("no SCSI host");
  // Running out of rounds here is no failure; the lookup of each unit at the end decides.
  for (int i = 0; i < 1000 && !scsi_scan_done(host); ++i) msleep(10);
  {
    // The block limits the admin credentials to the rescan.
    cred_scope admin(cred{0, 0, true});
    if (chrdev_ioctl(dev, ZORVA_IOCTL_REVALIDVOLS, 0, false) != 0) return fail("rescan failed");
  }
  for (const volume_desc& v : units)
    if (!volume(v.unit)) return fail("unit " + std::to_string(v.unit) + " did not appear");
  return true;
}

// Each handle is cleared once released, so a partial start or a second call skips those steps.
void volume_rig::stop() {
  if (dev) chrdev_release(dev);
  dev = nullptr;
  if (loaded) cleanup_module();
  loaded = false;
  if (m) m->shutdown();
  m.reset();
  ris_uninstall();
}

// Asks each disk for its device identification page and searches the reply for the unit's three
// bytes. A match also sets the queue depth to 32.
scsi_device* volume_rig::volume(u32 unit) {
  if (!host) return nullptr;
  const u8 id[3] = {PAGE_83_MARK, static_cast<u8>(unit * 16 + 1), static_cast<u8>(unit * 16 + 2)};
  std::vector<scsi_device*> devs(64);
  const int n = scsi_host_devices(host, devs.data(), static_cast<int>(devs.size()));
  for (int i = 0; i < n; ++i) {
    if (devs[i]->type != 0) continue;
    const u8 cdb[6] = {0x12, 0x01, 0x83, 0, 64, 0};
    // Zeroed afresh for each disk, so a short reply cannot match bytes left by the previous one.
    std::vector<u8> reply(64, 0);
    scatterlist sg{};
    sg_set_buf(&sg, reply.data(), 64);
    if (scsi_execute(devs[i], cdb, 6, DMA_FROM_DEVICE, &sg, 1, 64, nullptr, nullptr,
                     SCSI_DEFAULT_TIMEOUT_TICKS, 0) != 0)
      continue;
    if (std::search(reply.begin(), reply.end(), id, id + 3) != reply.end()) {
      scsi_change_queue_depth(devs[i], 32);
      return devs[i];
    }
  }
  return nullptr;
}

// Answers from the record, not the disk; after build_record an unconfigured unit gives 0.
u64 volume_rig::volume_blocks(u32 unit) const {
  return zbytes::le64(config->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG +
                      LD_BLOCKS_ON_VOLUME);
}

namespace {

void send(command_slot* sl);

void complete_and_resend(scsi_cmnd* c, void* ctx) {
  auto* sl = static_cast<command_slot*>(ctx);
  command_load* s = sl->owner;
  if (c->result != 0) s->failed.fetch_add(1);
  scsi_cmd_free(c);
  s->finished.fetch_add(1);
  if (s->stopping.load()) {
    // Must be the last touch of the load: once the count reaches zero, stop() returns and the
    // owner may destroy it.
    s->in_flight.fetch_sub(1);
    return;
  }
  send(sl);
}

void send(command_slot* sl) {
  command_load* s = sl->owner;
  const u64 lba = s->next_lba(sl->index);
  scsi_cmnd* c = scsi_cmd_alloc(s->volume);
  // The 16-byte read and write commands carry a 64-bit block address, at byte 2, and a 32-bit
  // length, at byte 10.
  u8 cdb[16] = {static_cast<u8>(s->write ? 0x8A : 0x88)};
  zbytes::put_be64(cdb + 2, lba);
  zbytes::put_be32(cdb + 10, s->blocks);
  std::memcpy(c->cmnd, cdb, sizeof cdb);
  c->cmd_len = sizeof cdb;
  c->sc_data_direction = s->write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
  const u32 bytes = s->blocks * 512;
  sg_init_table(sl->sg, 1);
  sg_set_buf(&sl->sg[0], sl->data.data(), bytes);
  c->sglist = sl->sg;
  c->sg_count = 1;
  c->request_bufflen = bytes;
  c->timeout_ticks = SCSI_DEFAULT_TIMEOUT_TICKS;
  c->allowed = 0;
  // A refused command gets no completion here, so the slot retires itself; otherwise stop() would
  // wait forever.
  if (scsi_submit(c, complete_and_resend, sl) != 0) {
    scsi_cmd_free(c);
    s->failed.fetch_add(1);
    s->in_flight.fetch_sub(1);
  }
}

}  // namespace

void command_load::run(unsigned depth) {
  // Set before the first send, because completions and refused commands count down from it at
  // once.
  in_flight = depth;
  for (unsigned i = 0; i < depth; ++i) {
    auto sl = std::make_unique<command_slot>();
    sl->owner = this;
    sl->index = i;
    sl->data.assign(u64{blocks} * 512, static_cast<u8>(0x5A + i));
    // Slots are held by pointer, so growing the vector leaves the addresses given to commands
    // valid.
    slots.push_back(std::move(sl));
  }
  for (auto& sl : slots) send(sl.get());
}

void command_load::stop() {
  stopping = true;
  while (in_flight.load() != 0) std::this_thread::yield();
}

}  // namespace zbench
