// The SATA drive's command set: one 256-row table by opcode, a dispatcher that applies the
// drive-wide rules (power, latched NCQ error, sanitize in progress, injected faults) and the
// handlers. Anything without a row aborts with ABRT.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "hw/ata.h"
#include "hw/ahci_regs.h"
#include "kernel/time.h"
#include "sata_internal.h"

namespace emu {

// Emulates a SATA disk behind a table of plain function pointers: a command comes in as a register
// set and leaves as a filled-in result. op_queue vets the tag of a queued command, op_plan works
// out delays and injected hangs, and op_execute takes the drive's mutex and enters run_command,
// which picks a handler from the opcode table. Handlers move data through the caller's callbacks
// with the mutex released, so drive state may change between two pieces of one transfer. The
// sata_drive_* functions at the end configure, inspect and power the same object under the same
// mutex. Sanitize completion and the standby timer have no thread of their own; a later call that
// polls them applies what has fallen due.
struct sata_drive : sata::drive {};

namespace sata {
namespace {

using namespace hw;

// ---- Results
// -------------------------------------------------------------------------------------

constexpr u8 STS_ERROR = ATA_STS_GOOD | ATA_STS_ERR;
// ERR is set along with DF, so a queued write that ends in a device fault also passes the
// ATA_STS_ERR test in run_command and latches the NCQ error.
constexpr u8 STS_FAULT = ATA_STS_GOOD | ATA_STS_DF | ATA_STS_ERR;

// Leaves lba, count and the pio flags alone. Handlers may therefore set pio before calling this,
// but an error value has to be stored afterwards because it is zeroed here.
void good(ata_result* r) {
  r->end = ata_end::done;
  r->status = ATA_STS_GOOD;
  r->error = 0;
}

// The lba defaults to 0 and overwrites what was there, so a caller with its own value to report
// must pass it or store it after the call. The count field is left as it was.
void fail(ata_result* r, u8 error, u64 lba = 0) {
  r->end = ata_end::done;
  r->status = STS_ERROR;
  r->error = error;
  r->lba = lba;
}

// What one command carries through its handler. The members are mostly references into
// run_command's arguments, so an exec must not outlive that call.
struct exec {
  drive& d;
  std::unique_lock<std::mutex>& lk;  // d.mu, dropped while data moves
  const ata_command& cmd;
  unsigned tag;
  const ata_data_path& data;
  ata_result* res;
  bool queued;
};

// Refuses a command and counts the refusal. Handlers call it before changing drive state where
// they can, so that a refused command leaves the settings as they were.
void abort_cmd(exec& e) {
  ++e.d.counters.aborted;
  fail(e.res, ATA_ERR_ABRT);
}

// Data moves without the drive's lock: the port takes its own lock for DMA, and the port may
// call into the drive while holding it.
bool move(exec& e, void* buf, size_t len, bool to_host) {
  // The caller must hold the lock here and gets it back on return. Values read from the drive
  // before the call may be stale afterwards, because other threads can run in between.
  e.lk.unlock();
  ata_xfer_status st =
      to_host ? e.data.to_host(e.data.ctx, buf, len) : e.data.from_host(e.data.ctx, buf, len);
  e.lk.lock();
  // Power may have been cut while the lock was free. The transfer then counts as aborted even if
  // the callback reported success, which keeps a handler from going on with a drive that is off.
  if (!e.d.powered) st = ata_xfer_status::aborted;
  if (st == ata_xfer_status::ok) return true;
  // A failed transfer ends the command as a transport error, with no ATA status of its own.
  // Callers just return on false, since the result is already filled in.
  e.res->end = ata_end::transport;
  e.res->xfer = st;
  return false;
}

// The const_cast is needed because move takes one pointer type for both directions; with to_host
// true the buffer is handed to the to_host callback.
bool move_to_host(exec& e, const void* src, size_t len) {
  return move(e, const_cast<void*>(src), len, true);
}

bool move_from_host(exec& e, void* dst, size_t len) { return move(e, dst, len, false); }

// ---- Fault rules
// ------------------------------------------------------------------------------------

// How each media command addresses the medium. Injected faults and the handlers read the same
// row, so a command that reads sectors meets media-error rules whichever form it takes.
enum : u8 {
  MEDIA_READ = 1u << 0,    // reads sectors
  MEDIA_WRITE = 1u << 1,   // writes sectors
  MEDIA_OTHER = 1u << 2,   // addresses sectors without moving them
  MEDIA_LBA28 = 1u << 3,   // LBA 27:24 in the device field, an 8-bit count (0: 256)
  MEDIA_QUEUED = 1u << 4,  // the count is in the features field
};

// Opcodes not named here keep 0, which means "not a media command" to the predicates below. A new
// read or write opcode needs an entry here as well as in make_table, or span_of would decode it as
// a plain 48-bit command and fault rules for reads and writes would pass it by.
constexpr std::array<u8, 256> make_media_table() {
  std::array<u8, 256> t{};
  // READ VERIFY counts as a read although no data goes to the host, so media-error rules hit it
  // too.
  for (u8 op : {ATA_CMD_READ_SECTORS, ATA_CMD_READ_MULTIPLE, ATA_CMD_READ_DMA, ATA_CMD_READ_VERIFY})
    t[op] = MEDIA_READ | MEDIA_LBA28;
  for (u8 op : {ATA_CMD_READ_SECTORS_EXT, ATA_CMD_READ_MULTIPLE_EXT, ATA_CMD_READ_DMA_EXT,
                ATA_CMD_READ_VERIFY_EXT})
    t[op] = MEDIA_READ;
  for (u8 op : {ATA_CMD_WRITE_SECTORS, ATA_CMD_WRITE_MULTIPLE, ATA_CMD_WRITE_DMA})
    t[op] = MEDIA_WRITE | MEDIA_LBA28;
  for (u8 op : {ATA_CMD_WRITE_SECTORS_EXT, ATA_CMD_WRITE_MULTIPLE_EXT,
                ATA_CMD_WRITE_MULTIPLE_FUA_EXT, ATA_CMD_WRITE_DMA_EXT, ATA_CMD_WRITE_DMA_FUA_EXT})
    t[op] = MEDIA_WRITE;
  t[ATA_CMD_READ_FPDMA_QUEUED] = MEDIA_READ | MEDIA_QUEUED;
  t[ATA_CMD_WRITE_FPDMA_QUEUED] = MEDIA_WRITE | MEDIA_QUEUED;
  t[ATA_CMD_WRITE_UNCORRECTABLE_EXT] = MEDIA_OTHER;
  return t;
}

constexpr std::array<u8, 256> kMedia = make_media_table();

bool is_media_opcode(u8 op) { return kMedia[op] != 0; }
bool is_read_opcode(u8 op) { return (kMedia[op] & MEDIA_READ) != 0; }
bool is_write_opcode(u8 op) { return (kMedia[op] & MEDIA_WRITE) != 0; }

// A rule with no range of its own: it starts at 0 and its count is the all-ones value, which
// stands for "to the end".
bool full_range(const sata_fault_rule& r) { return r.lba_first == 0 && r.lba_count == ~0ull; }

// The count is 32 bits wide because a count field of 0 can mean 65536 sectors, one more than a u16
// holds.
struct media_span {
  u64 lba;
  u32 sectors;
};

// The sectors a media command addresses.
media_span span_of(const ata_command& c) {
  // Only meaningful for opcodes that have a media row; for others the flags are 0 and the fields
  // are read as a plain 48-bit address and count.
  const u8 f = kMedia[c.command];
  if (f & MEDIA_LBA28) {
    constexpr u64 LBA_23_0 = 0xFFFFFF;  // the LBA fields; 27:24 come from the device field
    // With 0x123456 in the LBA fields and 2 in the low device bits the address becomes 0x2123456.
    // Stray bits above 23 in the LBA fields are masked off first, so they cannot leak into the
    // result.
    const u64 lba = (c.lba & LBA_23_0) | static_cast<u64>(c.device & ATA_DEV_LBA28_HIGH_MASK) << 24;
    const u8 n = static_cast<u8>(c.count);
    // Only the low byte of the count matters in this form: 0x0108 means 8 sectors, and 0x0100
    // means 256.
    return {lba, n ? n : 256u};
  }
  // Queued commands carry their tag in the count field, so their sector count has to come from
  // features.
  const u16 n = (f & MEDIA_QUEUED) ? c.features : c.count;
  return {c.lba, n ? n : 65536u};
}

// Does the rule apply to the command? For media commands the rule's range must overlap the
// command's sectors; other commands only meet rules without a range.
bool rule_matches(const sata_fault_rule& r, const ata_command& c) {
  if (r.opcode != SATA_ANY_OPCODE && r.opcode != c.command) return false;
  // These kinds need a command that touches the medium in the right way, even when the rule names
  // an opcode or accepts them all. The remaining kinds have no such limit and fall through to the
  // range check.
  switch (r.kind) {
    case sata_fault_kind::media_error:
      if (!is_read_opcode(c.command)) return false;
      break;
    case sata_fault_kind::write_fault:
      if (!is_write_opcode(c.command)) return false;
      break;
    case sata_fault_kind::id_not_found:
      if (!is_media_opcode(c.command)) return false;
      break;
    case sata_fault_kind::not_ready:
      if (!is_media_opcode(c.command)) return false;
      break;
    default:
      break;
  }
  // Commands without sectors cannot overlap a range, so a rule limited to certain LBAs passes them
  // by.
  if (!is_media_opcode(c.command)) return full_range(r);
  const media_span m = span_of(c);
  // Both ends are inclusive. A rule for 8 sectors at 100 covers 100 to 107; a command for 8
  // sectors at 96 covers 96 to 103, and the two overlap because 96 <= 107 and 100 <= 103.
  const u64 first = m.lba, last = m.lba + m.sectors - 1;
  // The all-ones count is handled apart because adding it to a non-zero first LBA would wrap
  // around.
  const u64 rlast = r.lba_count == ~0ull ? ~0ull : r.lba_first + r.lba_count - 1;
  return first <= rlast && r.lba_first <= last;
}

// Finds and consumes the first live rule of a kind that applies.
fault_slot* take_fault(drive& d, sata_fault_kind kind, const ata_command& c) {
  for (auto& f : d.faults) {
    if (f.spent || f.rule.kind != kind || !rule_matches(f.rule, c)) continue;
    ++f.hits;
    ++d.counters.fault_hits;
    // A spent rule stays in the list instead of being erased. That keeps its hit count readable
    // and the indexes of later rules unchanged for sata_drive_rule_hits.
    if (f.rule.once) f.spent = true;
    return &f;
  }
  return nullptr;
}

// ---- Media commands
// ----------------------------------------------------------------------------------

bool in_range(const drive& d, u64 lba, u32 n) {
  // Written as a subtraction so that a large lba cannot overflow a sum. With 1000 sectors, lba 996
  // and n 8, the test is 8 <= 4 and fails; the first half guarantees that the subtraction does not
  // go below 0.
  return lba < d.cfg.capacity_sectors && n <= d.cfg.capacity_sectors - lba;
}

// Checks range and injected media faults; false when the command already has its answer.
bool media_checks(exec& e, u64 lba, u32 n) {
  drive& d = e.d;
  // The range comes first, so a command beyond the end of the disk does not use up a once-only
  // fault rule. The order of the checks below likewise decides which error wins when several rules
  // match.
  if (!in_range(d, lba, n)) {
    ++d.counters.id_not_found;
    fail(e.res, ATA_ERR_IDNF, lba);
    return false;
  }
  if (fault_slot* f = take_fault(d, sata_fault_kind::id_not_found, e.cmd)) {
    ++d.counters.id_not_found;
    // Reports the first sector that both the command and the rule cover. For a rule at 100, a
    // command starting at 96 reports 100, while one starting at 104 reports 104.
    fail(e.res, ATA_ERR_IDNF, std::max(lba, f->rule.lba_first));
    return false;
  }
  // rule_matches lets this kind apply to other commands too, but it is taken only here, so in
  // effect it hits media commands that passed the checks above.
  if (fault_slot* f = take_fault(d, sata_fault_kind::icrc, e.cmd)) {
    (void)f;
    ++d.counters.icrc_errors;
    // Kept apart from the emulator's own counter: crc_errors is the drive's figure, and
    // sata_drive_add_crc_errors can raise it without a command failing.
    ++d.crc_errors;
    fail(e.res, ATA_ERR_ICRC | ATA_ERR_ABRT, lba);
    return false;
  }
  if (take_fault(d, sata_fault_kind::not_ready, e.cmd)) {
    ++d.counters.not_ready;
    fail(e.res, ATA_ERR_NM, lba);
    return false;
  }
  // Reached only when the checks have passed, so a command refused above leaves the power mode as
  // it was.
  d.pmode = power_mode::active;  // the medium spins up for access
  return true;
}

// Runs after media_checks, which has already shown that lba + n stays within the capacity. An
// injected error is looked for before the sectors recorded as unreadable.
bool read_checks(exec& e, u64 lba, u32 n) {
  drive& d = e.d;
  if (fault_slot* f = take_fault(d, sata_fault_kind::media_error, e.cmd)) {
    ++d.counters.media_errors;
    fail(e.res, ATA_ERR_UNC, std::max(lba, f->rule.lba_first));
    return false;
  }
  // The set is ordered, so lower_bound gives the lowest bad sector at or after lba, and that is
  // the one the host hears about. With 50 and 105 marked, a read of 8 sectors at 100 finds 105,
  // which is below 108, and fails there.
  const auto it = d.uncorrectable.lower_bound(lba);
  if (it != d.uncorrectable.end() && *it < lba + n) {
    ++d.counters.media_errors;
    fail(e.res, ATA_ERR_UNC, *it);
    return false;
  }
  return true;
}

// Large transfers move in pieces of at most this many bytes.
constexpr size_t XFER_PIECE = 128 * 1024;

// One buffer per thread, because the drive's lock is free while data moves: a buffer kept in the
// drive could be overwritten by another thread's command in the middle of a transfer.
thread_local std::vector<u8> t_buffer;

// Grows and does not shrink, and keeps old contents, so callers must fill what they send. A later
// call on the same thread that needs more room may move the storage and make earlier pointers
// invalid.
u8* buffer(size_t len) {
  if (t_buffer.size() < len) t_buffer.resize(len);
  return t_buffer.data();
}

// Checks the whole span first, then repeats "read a piece under the lock, move it with the lock
// dropped". An error in a later piece ends the command after earlier pieces have already reached
// the host.
void do_read(exec& e, u64 lba, u32 n) {
  drive& d = e.d;
  if (!media_checks(e, lba, n) || !read_checks(e, lba, n)) return;
  const u32 ss = sector_size(d);
  // With 512-byte sectors a piece is 256 sectors, with 4096-byte sectors 32. The lower bound of 1
  // keeps the loop moving forward should a sector ever be larger than a piece.
  const u32 per = static_cast<u32>(std::max<size_t>(1, XFER_PIECE / ss));
  u8* buf = buffer(static_cast<size_t>(std::min(n, per)) * ss);
  for (u32 done = 0; done < n;) {
    const u32 k = std::min(per, n - done);
    if (!medium_read(d, lba + done, k, buf)) {
      ++d.counters.media_errors;
      fail(e.res, ATA_ERR_UNC, lba + done);
      return;
    }
    if (!move_to_host(e, buf, static_cast<size_t>(k) * ss)) return;
    done += k;
  }
  // Counted once at the end, so a read that fails part way adds nothing, even if some pieces were
  // delivered.
  d.counters.sectors_read += n;
  good(e.res);
}

// Mirrors do_read with the direction turned round: data for a piece arrives before the medium is
// touched. If a later piece cannot be fetched, the pieces before it have already been written and
// stay so.
void do_write(exec& e, u64 lba, u32 n, bool fua) {
  drive& d = e.d;
  if (!media_checks(e, lba, n)) return;
  // Checked before data is requested, so an injected write fault leaves the medium untouched.
  if (fault_slot* f = take_fault(d, sata_fault_kind::write_fault, e.cmd)) {
    ++d.counters.write_faults;
    e.res->end = ata_end::done;
    e.res->status = STS_FAULT;
    e.res->error = ATA_ERR_ABRT;
    e.res->lba = std::max(lba, f->rule.lba_first);
    return;
  }
  const u32 ss = sector_size(d);
  const u32 per = static_cast<u32>(std::max<size_t>(1, XFER_PIECE / ss));
  u8* buf = buffer(static_cast<size_t>(std::min(n, per)) * ss);
  for (u32 done = 0; done < n;) {
    const u32 k = std::min(per, n - done);
    if (!move_from_host(e, buf, static_cast<size_t>(k) * ss)) return;
    if (!medium_write(d, lba + done, k, buf, fua)) {
      ++d.counters.write_faults;
      e.res->status = STS_FAULT;
      e.res->error = ATA_ERR_ABRT;
      e.res->lba = lba + done;
      return;
    }
    done += k;
  }
  d.counters.sectors_written += n;
  if (fua) ++d.counters.fua_writes;
  good(e.res);
}

void h_read(exec& e) {
  const media_span m = span_of(e.cmd);
  do_read(e, m.lba, m.sectors);
}
void h_write(exec& e) {
  const media_span m = span_of(e.cmd);
  do_write(e, m.lba, m.sectors, false);
}
void h_write_fua(exec& e) {
  const media_span m = span_of(e.cmd);
  do_write(e, m.lba, m.sectors, true);
}
// Queued writes have one opcode with or without FUA; the choice is a bit in the device field,
// whereas the unqueued FUA forms have opcodes of their own.
void h_write_fpdma(exec& e) {
  const media_span m = span_of(e.cmd);
  do_write(e, m.lba, m.sectors, (e.cmd.device & ATA_DEV_FUA) != 0);
}

// PIO forms: the same data, moved in DRQ blocks (of one sector, or the SET MULTIPLE size).
void h_read_pio(exec& e) {
  // Set before the work starts so that the flag is present in the result however the read ends;
  // neither good nor fail clears it.
  e.res->pio = true;
  h_read(e);
}
void h_write_pio(exec& e) {
  e.res->pio = true;
  e.res->pio_out = true;
  h_write(e);
}
void h_read_multiple(exec& e) {
  if (!e.d.multiple_sectors) return abort_cmd(e);  // multiple mode disabled
  h_read_pio(e);
}
void h_write_multiple(exec& e) {
  if (!e.d.multiple_sectors) return abort_cmd(e);
  h_write_pio(e);
}
// Repeats the two flags instead of going through h_write_pio, because that one ends in h_write and
// would lose the FUA request.
void h_write_multiple_fua(exec& e) {
  if (!e.d.multiple_sectors) return abort_cmd(e);
  e.res->pio = true;
  e.res->pio_out = true;
  h_write_fua(e);
}

void h_set_multiple(exec& e) {
  // The test below uses n & (n - 1), which is 0 for powers of two: 16 & 15 is 0 and passes, 12 &
  // 11 is 8 and is refused. For n = 0 the product is 0 as well, so 0 gets through and disables the
  // MULTIPLE commands.
  const u8 n = static_cast<u8>(e.cmd.count);
  // 0 turns multiple mode off; otherwise a power of two up to the IDENTIFY maximum.
  if (n > MAX_MULTIPLE_SECTORS || (n & (n - 1))) return abort_cmd(e);
  e.d.multiple_sectors = n;
  good(e.res);
}

// Goes through the same checks as a read, including the recorded unreadable sectors, but neither
// fetches nor transfers data.
void h_read_verify(exec& e) {
  const media_span m = span_of(e.cmd);
  if (!media_checks(e, m.lba, m.sectors) || !read_checks(e, m.lba, m.sectors)) return;
  good(e.res);
}

void h_write_uncorrectable(exec& e) {
  const u8 kind = static_cast<u8>(e.cmd.features);
  if (kind != 0x55 && kind != 0xAA) return abort_cmd(e);  // pseudo / flagged
  const media_span m = span_of(e.cmd);
  if (!media_checks(e, m.lba, m.sectors)) return;
  // A drive configured not to honour the command still answers with success; later reads of those
  // sectors are then unaffected by it.
  if (e.d.cfg.honours_write_uncorrectable) mark_unreadable(e.d, m.lba, m.sectors);
  good(e.res);
}

void h_flush(exec& e) {
  ++e.d.counters.flushes;
  if (!cache_flush(e.d)) return fail(e.res, ATA_ERR_ABRT);
  good(e.res);
}

// ---- Identification, power, features
// ------------------------------------------------------------------

void h_identify(exec& e) {
  u8 page[512];
  // The page is built on the stack under the lock, so the host gets a consistent snapshot although
  // the transfer itself runs unlocked.
  build_identify(e.d, page);
  e.res->pio = true;
  if (move_to_host(e, page, sizeof page)) good(e.res);
}

void h_check_power_mode(exec& e) {
  // The mode is reported as it stands. Unlike media commands this one does not set the drive
  // active, and run_command does not let it restart the standby timer.
  good(e.res);
  switch (e.d.pmode) {
    case power_mode::active:
      e.res->count = ATA_POWER_ACTIVE;
      break;
    case power_mode::idle:
      e.res->count = ATA_POWER_IDLE;
      break;
    case power_mode::standby:
      e.res->count = ATA_POWER_STANDBY;
      break;
    case power_mode::sleep:
      break;  // never runs: a sleeping drive answers nothing
  }
}

void h_standby_immediate(exec& e) {
  // The flush comes before the mode change: if it fails, the command reports an error and the
  // drive stays in its present mode.
  if (!cache_flush(e.d)) return fail(e.res, ATA_ERR_ABRT);
  e.d.pmode = power_mode::standby;
  good(e.res);
}

void h_idle_immediate(exec& e) {
  e.d.pmode = power_mode::idle;
  good(e.res);
}

// The standby timer a STANDBY or IDLE count asks for; false for the reserved value.
bool standby_timer(u8 count, u64* ns) {
  // Up to 240 the unit is 5 seconds, so 12 gives 60 s; from 241 to 251 it is 30 minutes, so 242
  // gives one hour. The one value that ends in false is 254, and then *ns is not written.
  constexpr u64 SEC = 1'000'000'000ull;
  if (count <= 240)
    *ns = count * 5 * SEC;  // 0: no timer
  else if (count <= 251)
    *ns = (count - 240) * 30 * 60 * SEC;
  else if (count == 252)
    *ns = 21 * 60 * SEC;
  else if (count == 253)
    *ns = 8 * 3600 * SEC;  // vendor-chosen, between 8 and 12 hours
  else if (count == 255)
    *ns = (21 * 60 + 15) * SEC;
  else
    return false;
  return true;
}

void h_standby(exec& e) {
  u64 timer = 0;
  // The count is checked before the flush, so a reserved value aborts without side effects. The
  // timer is stored only once the flush has succeeded.
  if (!standby_timer(static_cast<u8>(e.cmd.count), &timer)) return abort_cmd(e);
  if (!cache_flush(e.d)) return fail(e.res, ATA_ERR_ABRT);
  e.d.standby_timer_ns = timer;
  e.d.pmode = power_mode::standby;
  good(e.res);
}

void h_idle(exec& e) {
  u64 timer = 0;
  if (!standby_timer(static_cast<u8>(e.cmd.count), &timer)) return abort_cmd(e);
  // No flush here, in contrast to STANDBY: idle mode leaves cached data where it is. The timer
  // starts to matter in standby_poll, measured from the last command.
  e.d.standby_timer_ns = timer;
  e.d.pmode = power_mode::idle;
  good(e.res);
}

// Sleep: the cache is written first, then the drive answers nothing until a reset.
void h_sleep(exec& e) {
  if (!cache_flush(e.d)) return fail(e.res, ATA_ERR_ABRT);
  // From here on run_command answers with a hang before it looks at the opcode; reset_locked is
  // what sets the mode back to active.
  e.d.pmode = power_mode::sleep;
  good(e.res);
}

// The drive passed its diagnostic and answers with its signature in the task file.
void h_execute_device_diagnostic(exec& e) {
  good(e.res);
  // Stored after good, which would otherwise clear it. The value is a diagnostic code and not an
  // error, since the status stays good.
  e.res->error = ATA_DIAG_PASSED;
  // The signature is split over the task file: its low byte goes to the count field and the
  // remaining bytes to the LBA.
  e.res->count = static_cast<u16>(SIG_ATA & 0xFF);
  e.res->lba = SIG_ATA >> 8;
}

// The accepted ranges are the default PIO modes, PIO flow-control modes 0 to 4, multiword DMA 0 to
// 2 and Ultra DMA 0 to 6, each with the mode number in the low bits.
bool valid_transfer_mode(u8 mode) {
  return mode <= 0x01 || (mode >= 0x08 && mode <= 0x0C) || (mode >= 0x20 && mode <= 0x22) ||
         (mode >= 0x40 && mode <= 0x46);
}

void h_set_features(exec& e) {
  drive& d = e.d;
  const u8 count = static_cast<u8>(e.cmd.count);
  switch (static_cast<u8>(e.cmd.features)) {
    case ATA_SF_ENABLE_WCACHE:
      d.wc_enabled = true;
      break;
    case ATA_SF_DISABLE_WCACHE:
      // Turning the cache off writes what it holds first.
      if (!cache_flush(d)) return fail(e.res, ATA_ERR_ABRT);
      // Reached only if the flush succeeded; after a failed one the cache stays enabled.
      d.wc_enabled = false;
      break;
    case ATA_SF_SET_XFER_MODE:
      // The mode is checked but not stored, so a valid one changes nothing in the drive. The SATA
      // feature numbers below are treated the same way.
      if (!valid_transfer_mode(count)) return abort_cmd(e);
      break;
    case ATA_SF_ENABLE_SATA_FEATURE:
    case ATA_SF_DISABLE_SATA_FEATURE:
      if (count < 1 || count > 7) return abort_cmd(e);
      break;
    case ATA_SF_DISABLE_RLA:
      d.read_ahead = false;
      break;
    case ATA_SF_ENABLE_RLA:
      d.read_ahead = true;
      break;
    case ATA_SF_DISABLE_REVERT:
    case ATA_SF_ENABLE_REVERT:
      break;
    default:
      return abort_cmd(e);
  }
  good(e.res);
}

// ---- Logs and SMART
// ----------------------------------------------------------------------------------------

void read_log(exec& e, bool dma) {
  drive& d = e.d;
  if (dma && !d.cfg.read_log_dma) return abort_cmd(e);
  const u8 log = static_cast<u8>(e.cmd.lba);
  // The page number is split: bits 7:0 sit in LBA 15:8 and bits 15:8 in LBA 39:32. For LBA
  // 0x0100000210 the log is 0x10 and the first page is 0x0102.
  const u16 first = static_cast<u16>(((e.cmd.lba >> 8) & 0xFF) | ((e.cmd.lba >> 24) & 0xFF00));
  const u16 pages = e.cmd.count;
  // The sum is made in 32 bits: page 0xFFFF plus 1 gives 65536 and is refused, where a 16-bit sum
  // would wrap to 0 and pass. This also means first + i in the loop cannot wrap.
  if (pages == 0 || static_cast<u32>(first) + pages > log_pages(d, log)) return abort_cmd(e);
  e.res->pio = !dma;
  u8 page[512];
  for (u16 i = 0; i < pages; ++i) {
    // Pages are built one at a time between transfers, so a long read can see drive state change
    // from one page to the next. If a page cannot be built, the command aborts after the earlier
    // ones have been sent.
    if (!build_log_page(d, log, static_cast<u16>(first + i), page)) return abort_cmd(e);
    if (!move_to_host(e, page, sizeof page)) return;
  }
  // Comes after the loop on purpose: if the transfer fails, the function has returned already and
  // the error stays latched, so the host can read the log again.
  if (log == ATA_LOG_NCQ_ERROR) {
    // Reading the NCQ error log is what lets the drive take commands again.
    d.ncq_error_latched = false;
    ++d.counters.ncq_log_reads;
  }
  good(e.res);
}

void h_read_log_ext(exec& e) { read_log(e, false); }

// Little-endian whatever the host's byte order: the bytes 34 12 give 0x1234.
u16 get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

// An SCT command from its key page. Only error recovery control is modelled; its timers are kept
// and reported (media errors in the model take no time, so they never run out).
void sct_command(exec& e, const u8 key[512]) {
  drive& d = e.d;
  const u16 action = get16(key + ATA_SCT_KEY_ACTION), function = get16(key + ATA_SCT_KEY_FUNCTION);
  const u16 selection = get16(key + ATA_SCT_KEY_SELECTION), value = get16(key + ATA_SCT_KEY_VALUE);
  // Recorded before the command is judged, so a refused one is remembered as well.
  d.sct_last_action = action;
  d.sct_last_function = function;
  auto refuse = [&](u16 status) {
    d.sct_ext_status = status;
    abort_cmd(e);
    // Has to follow abort_cmd, which sets lba to 0.
    e.res->lba = status;  // the extended status code, as the status page also shows it
  };
  if (action != ATA_SCT_ACTION_ERC) return refuse(ATA_SCT_STATUS_BAD_ACTION);
  if (selection != ATA_SCT_ERC_READ_TIMER && selection != ATA_SCT_ERC_WRITE_TIMER)
    return refuse(ATA_SCT_STATUS_BAD_PARAMETER);
  // A reference into the drive, so the SET branch changes the chosen timer itself and the RETURN
  // branch reads the same one. The selection was checked above, which is why two outcomes are
  // enough.
  u16& timer = selection == ATA_SCT_ERC_READ_TIMER ? d.erc_read_timer : d.erc_write_timer;
  if (function == ATA_SCT_ERC_SET) {
    timer = value;
    d.sct_ext_status = ATA_SCT_STATUS_OK;
    return good(e.res);
  }
  if (function != ATA_SCT_ERC_RETURN) return refuse(ATA_SCT_STATUS_BAD_FUNCTION);
  d.sct_ext_status = ATA_SCT_STATUS_OK;
  good(e.res);
  // A timer of 0x0146 comes back as 0x46 in the count and 0x01 in the LBA.
  e.res->count = timer & 0xFF;  // value 7:0 in the count field, 15:8 in LBA 7:0
  e.res->lba = timer >> 8;
}

// Writes one page to a log: only the SCT command log takes writes.
void write_log_page(exec& e, u8 log, u16 page, u16 pages) {
  // Everything is checked before data is requested, so a refused write moves no bytes. The key
  // page is a single page, hence page 0 and a count of 1.
  if (!e.d.cfg.sct || log != ATA_LOG_SCT_STATUS || page != 0 || pages != 1) return abort_cmd(e);
  u8 key[512];
  e.res->pio = true;
  e.res->pio_out = true;
  if (!move_from_host(e, key, sizeof key)) return;
  sct_command(e, key);
}

void h_write_log_ext(exec& e) {
  const u16 page = static_cast<u16>(((e.cmd.lba >> 8) & 0xFF) | ((e.cmd.lba >> 24) & 0xFF00));
  write_log_page(e, static_cast<u8>(e.cmd.lba), page, e.cmd.count);
}
void h_read_log_dma_ext(exec& e) { read_log(e, true); }

void h_smart(exec& e) {
  drive& d = e.d;
  const u8 mid = static_cast<u8>(e.cmd.lba >> 8), high = static_cast<u8>(e.cmd.lba >> 16);
  const u8 sub = static_cast<u8>(e.cmd.features);
  if (!d.cfg.smart || mid != ATA_SMART_LBA_MID || high != ATA_SMART_LBA_HIGH) return abort_cmd(e);
  // While SMART is off, ENABLE is the one subcommand that still gets through; it is what turns the
  // rest back on.
  if (!d.smart_enabled && sub != ATA_SMART_ENABLE) return abort_cmd(e);
  u8 page[512];
  switch (sub) {
    case ATA_SMART_READ_DATA:
      build_smart_data(d, page);
      // Written over the finished page, so the checksum has to be computed again after it.
      page[363] = self_test_execution_status(d);
      set_checksum(page);
      break;
    case ATA_SMART_READ_THRESHOLDS:
      build_smart_thresholds(d, page);
      break;
    case ATA_SMART_READ_LOG:
      // SMART READ LOG serves exactly one page per command; the log address is in the low LBA
      // byte.
      if (e.cmd.count != 1 || !build_smart_log_page(d, static_cast<u8>(e.cmd.lba), page))
        return abort_cmd(e);
      break;
    case ATA_SMART_WRITE_LOG:
      // Returns instead of breaking, because the shared ending below sends a page to the host and
      // this subcommand receives one.
      return write_log_page(e, static_cast<u8>(e.cmd.lba), 0, static_cast<u8>(e.cmd.count));
    case ATA_SMART_AUTOSAVE:
      return good(e.res);
    case ATA_SMART_EXECUTE_OFFLINE:
      return self_test_execute(d, static_cast<u8>(e.cmd.lba)) ? good(e.res) : abort_cmd(e);
    case ATA_SMART_ENABLE:
      d.smart_enabled = true;
      return good(e.res);
    case ATA_SMART_DISABLE:
      d.smart_enabled = false;
      return good(e.res);
    case ATA_SMART_RETURN_STATUS: {
      good(e.res);
      // The verdict travels in the LBA fields: a healthy drive hands back the two signature bytes
      // the host sent, a tripped one a different pair. The command itself succeeds either way.
      const bool trip = smart_threshold_exceeded(d);
      if (trip) ++d.counters.smart_trips_reported;
      e.res->lba = static_cast<u64>(trip ? ATA_SMART_TRIP_LBA_MID : ATA_SMART_LBA_MID) << 8 |
                   static_cast<u64>(trip ? ATA_SMART_TRIP_LBA_HIGH : ATA_SMART_LBA_HIGH) << 16;
      return;
    }
    default:
      return abort_cmd(e);
  }
  // Shared ending for the subcommands that filled a page. The others have returned by now, so page
  // is not sent uninitialised.
  e.res->pio = true;
  if (move_to_host(e, page, sizeof page)) good(e.res);
}

// ---- Firmware download
// -------------------------------------------------------------------------------------

// The model's image format: "ZDFW", total length (u32 little-endian, a multiple of 512), then the
// 8-character revision the drive reports once the image is active.
constexpr char DL_MAGIC[4] = {'Z', 'D', 'F', 'W'};
// Magic, length and revision: 4 + 4 + 8 bytes.
constexpr size_t DL_HEADER = 16;

// True once the stored bytes are exactly as long as the header says. The revision is written only
// in that case.
bool image_complete(const std::vector<u8>& img, std::string* revision) {
  if (img.size() < 512 || std::memcmp(img.data(), DL_MAGIC, 4) != 0) return false;
  // The top byte is widened to u32 before the shift, because a value of 0x80 or more shifted by 24
  // would not fit a signed int. The bytes 00 08 00 00 give 2048, an image of four 512-byte blocks.
  const u32 total = img[4] | img[5] << 8 | img[6] << 16 | static_cast<u32>(img[7]) << 24;
  if (total != img.size()) return false;
  revision->assign(reinterpret_cast<const char*>(img.data() + 8), 8);
  return true;
}

// The announced length, or 0 if the header is too short or has the wrong magic. The caller treats
// 0 as a bad image.
u32 image_total(const std::vector<u8>& img) {
  if (img.size() < DL_HEADER || std::memcmp(img.data(), DL_MAGIC, 4) != 0) return 0;
  return img[4] | img[5] << 8 | img[6] << 16 | static_cast<u32>(img[7]) << 24;
}

// Collects an image in d.dl_image over one or more commands. A complete image goes one of two
// ways: it becomes the pending revision at once, or with the deferred form it stays stored until
// an ACTIVATE command. The reported revision itself changes in reset_locked.
void h_download_microcode(exec& e) {
  drive& d = e.d;
  const u8 sub = static_cast<u8>(e.cmd.features);
  if (sub == ATA_DM_ACTIVATE) {
    std::string rev;
    // Fails if nothing has been downloaded or the last download is incomplete; the stored segments
    // are left as they are.
    if (!image_complete(d.dl_image, &rev)) return abort_cmd(e);
    d.dl_pending_revision = rev;
    d.dl_image.clear();
    good(e.res);
    e.res->count = ATA_DM_APPLIED;
    return;
  }
  if (sub != ATA_DM_OFFSETS_IMMEDIATE && sub != ATA_DM_IMMEDIATE && sub != ATA_DM_OFFSETS_DEFERRED)
    return abort_cmd(e);
  // The block count is split, low byte in the count field and high byte in LBA 7:0: count 0x10
  // with 0x01 in the LBA gives 0x0110, or 272 blocks. The offset follows in LBA 23:8, also in
  // blocks of 512 bytes.
  const u32 blocks = (e.cmd.count & 0xFF) | static_cast<u32>(e.cmd.lba & 0xFF) << 8;
  const u32 offset = sub == ATA_DM_IMMEDIATE ? 0 : static_cast<u32>((e.cmd.lba >> 8) & 0xFFFF);
  if (blocks == 0) return abort_cmd(e);
  std::vector<u8> seg(static_cast<size_t>(blocks) * 512);
  e.res->pio = true;
  e.res->pio_out = true;
  if (!move_from_host(e, seg.data(), seg.size())) return;
  // A segment at offset 0 starts over and throws away a half-finished download. This happens after
  // the transfer, so a failed transfer does not disturb what was collected.
  if (sub == ATA_DM_IMMEDIATE || offset == 0) d.dl_image.clear();
  // After 8 blocks the buffer holds 4096 bytes, so the next offset must be 8. A gap or a repeated
  // segment drops the whole download, and the host has to begin again at 0.
  if (static_cast<size_t>(offset) * 512 != d.dl_image.size()) {  // segments arrive in order
    d.dl_image.clear();
    return abort_cmd(e);
  }
  d.dl_image.insert(d.dl_image.end(), seg.begin(), seg.end());
  // Judged on the buffer as a whole, not on the segment. The header is in the first segment, so a
  // wrong magic or length is caught at once.
  const u32 total = image_total(d.dl_image);
  if (total == 0 || total % 512 || d.dl_image.size() > total) {
    d.dl_image.clear();
    return abort_cmd(e);
  }
  good(e.res);
  if (d.dl_image.size() < total) {
    // The immediate form without offsets has to bring the whole image in one command. The abort
    // replaces the good result set just above.
    if (sub == ATA_DM_IMMEDIATE) {
      d.dl_image.clear();
      return abort_cmd(e);
    }
    e.res->count = ATA_DM_MORE_EXPECTED;
    return;
  }
  std::string rev;
  // The result need not be tested: the buffer size now equals a total that is a non-zero multiple
  // of 512, and the magic has been checked, so rev gets filled.
  image_complete(d.dl_image, &rev);
  if (sub == ATA_DM_OFFSETS_DEFERRED) {
    e.res->count = ATA_DM_DEFERRED_SAVED;  // kept until ACTIVATE
    return;
  }
  d.dl_pending_revision = rev;
  d.dl_image.clear();
  e.res->count = ATA_DM_APPLIED;
}

// ---- Sanitize
// -----------------------------------------------------------------------------------------------

u16 sanitize_progress(const drive& d) {
  // 0xFFFF is kept for "not running"; a running operation is capped at 0xFFFE so that the two
  // cannot be confused.
  if (d.sanitize != sanitize_state::running) return 0xFFFF;
  // At least 1 ms, so the division below has no zero divisor. With 2000 ms configured and 500 ms
  // gone, the result is 65536 / 4 = 16384.
  const u64 span = static_cast<u64>(std::max<u32>(d.cfg.sanitize_ms, 1)) * 1000000ull;
  const u64 done = clock_now_ns() - d.sanitize_start_ns;
  return static_cast<u16>(std::min<u64>(done * 65536 / span, 0xFFFE));
}

void h_sanitize(exec& e) {
  drive& d = e.d;
  if (!d.cfg.sanitize) return abort_cmd(e);
  // The low 32 LBA bits are the key for most subcommands. OVERWRITE differs: its key is in LBA
  // 47:32 and these bits are the fill pattern.
  const u32 key = static_cast<u32>(e.cmd.lba);
  switch (e.cmd.features) {
    case ATA_SANITIZE_STATUS_EXT: {
      // The failed state is cleared before the status is put together, so the same command that
      // clears it already reports success.
      if ((e.cmd.count & ATA_SANITIZE_CLEAR_FAILED) && d.sanitize == sanitize_state::failed)
        d.sanitize = sanitize_state::idle;
      good(e.res);
      u16 flags = 0;
      if (d.sanitize == sanitize_state::running) flags |= ATA_SANITIZE_IN_PROGRESS;
      if (d.sanitize_completed_ok) flags |= ATA_SANITIZE_COMPLETED;
      if (d.sanitize_frozen) flags |= ATA_SANITIZE_FROZEN;
      if (d.sanitize_antifreeze) flags |= ATA_SANITIZE_ANTIFREEZE;
      e.res->count = flags;
      e.res->lba = sanitize_progress(d);
      // Replaces the good result but leaves the count alone, so the host still sees the flags
      // along with the error.
      if (d.sanitize == sanitize_state::failed)
        fail(e.res, ATA_ERR_ABRT, ATA_SANITIZE_REASON_FAILED);
      return;
    }
    case ATA_SANITIZE_FREEZE_LOCK_EXT:
      // The freeze and antifreeze locks shut each other out: whichever is set first makes the
      // other abort.
      if (key != ATA_SANITIZE_KEY_FREEZE || d.sanitize_antifreeze) return abort_cmd(e);
      d.sanitize_frozen = true;
      return good(e.res);
    case ATA_SANITIZE_ANTIFREEZE_LOCK_EXT:
      if (key != ATA_SANITIZE_KEY_ANTIFREEZE || d.sanitize_frozen) return abort_cmd(e);
      d.sanitize_antifreeze = true;
      return good(e.res);
    case ATA_SANITIZE_CRYPTO_SCRAMBLE_EXT:
      if (key != ATA_SANITIZE_KEY_CRYPTO) return abort_cmd(e);
      break;
    case ATA_SANITIZE_BLOCK_ERASE_EXT:
      if (key != ATA_SANITIZE_KEY_BLOCK) return abort_cmd(e);
      break;
    case ATA_SANITIZE_OVERWRITE_EXT:
      if (static_cast<u16>(e.cmd.lba >> 32) != ATA_SANITIZE_KEY_OVERWRITE) return abort_cmd(e);
      break;
    default:
      return abort_cmd(e);
  }
  // Reached by the three erase subcommands after their key matched. A failed earlier sanitize
  // blocks a new one until the host clears it through the status subcommand.
  if (d.sanitize_frozen || d.sanitize != sanitize_state::idle) {
    ++d.counters.aborted;
    return fail(e.res, ATA_ERR_ABRT, ATA_SANITIZE_REASON_FROZEN);
  }
  // Nothing is erased yet. The state and start time are recorded, and sanitize_poll does the work
  // once the configured time has passed; until then run_command refuses commands without
  // ROW_SANITIZE_OK.
  d.sanitize = sanitize_state::running;
  d.sanitize_kind = e.cmd.features;
  d.sanitize_pattern = e.cmd.features == ATA_SANITIZE_OVERWRITE_EXT ? key : 0;
  d.sanitize_start_ns = clock_now_ns();
  d.sanitize_completed_ok = false;
  d.cache.sectors.clear();  // what was cached is part of what gets erased
  good(e.res);
}

// ---- The table
// ------------------------------------------------------------------------------------------------

using handler = void (*)(exec&);

// Rows with this flag also run after a sanitize has failed, since run_command tests for anything
// other than idle.
enum : u8 {
  ROW_SANITIZE_OK = 1u << 0,  // runs while a sanitize is in progress
};

// A null fn marks an opcode the drive does not support.
struct cmd_row {
  handler fn = nullptr;
  const char* name = nullptr;
  u8 flags = 0;
};

// Built at compile time and indexed directly by opcode. Several opcodes share a handler: the
// 28-bit and 48-bit forms differ only in how span_of decodes them, which depends on the media
// table.
constexpr std::array<cmd_row, 256> make_table() {
  std::array<cmd_row, 256> t{};
  t[ATA_CMD_READ_SECTORS] = {h_read_pio, "READ SECTORS", 0};
  t[ATA_CMD_READ_SECTORS_EXT] = {h_read_pio, "READ SECTORS EXT", 0};
  t[ATA_CMD_READ_DMA_EXT] = {h_read, "READ DMA EXT", 0};
  t[ATA_CMD_READ_MULTIPLE_EXT] = {h_read_multiple, "READ MULTIPLE EXT", 0};
  t[ATA_CMD_READ_LOG_EXT] = {h_read_log_ext, "READ LOG EXT", ROW_SANITIZE_OK};
  t[ATA_CMD_WRITE_SECTORS] = {h_write_pio, "WRITE SECTORS", 0};
  t[ATA_CMD_WRITE_SECTORS_EXT] = {h_write_pio, "WRITE SECTORS EXT", 0};
  t[ATA_CMD_WRITE_DMA_EXT] = {h_write, "WRITE DMA EXT", 0};
  t[ATA_CMD_WRITE_MULTIPLE_EXT] = {h_write_multiple, "WRITE MULTIPLE EXT", 0};
  t[ATA_CMD_WRITE_DMA_FUA_EXT] = {h_write_fua, "WRITE DMA FUA EXT", 0};
  t[ATA_CMD_WRITE_LOG_EXT] = {h_write_log_ext, "WRITE LOG EXT", 0};
  t[ATA_CMD_READ_VERIFY] = {h_read_verify, "READ VERIFY SECTORS", 0};
  t[ATA_CMD_READ_VERIFY_EXT] = {h_read_verify, "READ VERIFY SECTORS EXT", 0};
  t[ATA_CMD_WRITE_UNCORRECTABLE_EXT] = {h_write_uncorrectable, "WRITE UNCORRECTABLE EXT", 0};
  t[ATA_CMD_READ_LOG_DMA_EXT] = {h_read_log_dma_ext, "READ LOG DMA EXT", ROW_SANITIZE_OK};
  t[ATA_CMD_READ_FPDMA_QUEUED] = {h_read, "READ FPDMA QUEUED", 0};
  t[ATA_CMD_WRITE_FPDMA_QUEUED] = {h_write_fpdma, "WRITE FPDMA QUEUED", 0};
  t[ATA_CMD_EXECUTE_DEVICE_DIAGNOSTIC] = {h_execute_device_diagnostic, "EXECUTE DEVICE DIAGNOSTIC",
                                          0};
  // The second call comes after the handler, so it sees the finished result. It runs for aborted
  // and failed downloads as well.
  t[ATA_CMD_DOWNLOAD_MICROCODE] = {[](exec& e) { h_download_microcode(e), microcode_logged(e.d, e.cmd, *e.res); }, "DOWNLOAD MICROCODE", 0};
  t[ATA_CMD_SMART] = {h_smart, "SMART", ROW_SANITIZE_OK};
  t[ATA_CMD_SANITIZE] = {h_sanitize, "SANITIZE DEVICE", ROW_SANITIZE_OK};
  t[ATA_CMD_READ_MULTIPLE] = {h_read_multiple, "READ MULTIPLE", 0};
  t[ATA_CMD_WRITE_MULTIPLE] = {h_write_multiple, "WRITE MULTIPLE", 0};
  t[ATA_CMD_SET_MULTIPLE] = {h_set_multiple, "SET MULTIPLE MODE", 0};
  t[ATA_CMD_READ_DMA] = {h_read, "READ DMA", 0};
  t[ATA_CMD_WRITE_DMA] = {h_write, "WRITE DMA", 0};
  t[ATA_CMD_WRITE_MULTIPLE_FUA_EXT] = {h_write_multiple_fua, "WRITE MULTIPLE FUA EXT", 0};
  t[ATA_CMD_STANDBY_IMMEDIATE] = {h_standby_immediate, "STANDBY IMMEDIATE", 0};
  t[ATA_CMD_IDLE_IMMEDIATE] = {h_idle_immediate, "IDLE IMMEDIATE", 0};
  t[ATA_CMD_STANDBY] = {h_standby, "STANDBY", 0};
  t[ATA_CMD_IDLE] = {h_idle, "IDLE", 0};
  t[ATA_CMD_CHECK_POWER_MODE] = {h_check_power_mode, "CHECK POWER MODE", ROW_SANITIZE_OK};
  t[ATA_CMD_SLEEP] = {h_sleep, "SLEEP", 0};
  t[ATA_CMD_FLUSH_CACHE] = {h_flush, "FLUSH CACHE", 0};
  t[ATA_CMD_FLUSH_CACHE_EXT] = {h_flush, "FLUSH CACHE EXT", 0};
  t[ATA_CMD_IDENTIFY] = {h_identify, "IDENTIFY DEVICE", ROW_SANITIZE_OK};
  t[ATA_CMD_SET_FEATURES] = {h_set_features, "SET FEATURES", 0};
  return t;
}

constexpr std::array<cmd_row, 256> kCommands = make_table();
static_assert(kCommands[ATA_CMD_IDENTIFY].name != nullptr);
static_assert(kCommands[ATA_CMD_READ_FPDMA_QUEUED].name != nullptr);
static_assert(kCommands[ATA_CMD_PACKET].name == nullptr, "a disk aborts PACKET");

bool is_fpdma(u8 op) { return op == ATA_CMD_READ_FPDMA_QUEUED || op == ATA_CMD_WRITE_FPDMA_QUEUED; }

// A queued error: the drive aborts every queued command and keeps log 10h until it is read.
void latch_ncq_error(drive& d, unsigned tag, bool nq, const ata_result& r) {
  std::memset(d.ncq_log, 0, sizeof d.ncq_log);
  d.ncq_log[0] = static_cast<u8>((tag & ATA_NCQ_LOG_TAG_MASK) | (nq ? ATA_NCQ_LOG_NQ : 0));
  d.ncq_log[2] = r.status;
  d.ncq_log[3] = r.error;
  // The LBA is split around the device byte, as in the ATA register layout. For 0x123456789ABC,
  // bytes 4 to 6 hold BC 9A 78 and bytes 8 to 10 hold 56 34 12.
  d.ncq_log[4] = static_cast<u8>(r.lba);
  d.ncq_log[5] = static_cast<u8>(r.lba >> 8);
  d.ncq_log[6] = static_cast<u8>(r.lba >> 16);
  d.ncq_log[7] = ATA_DEV_LBA;
  d.ncq_log[8] = static_cast<u8>(r.lba >> 24);
  d.ncq_log[9] = static_cast<u8>(r.lba >> 32);
  d.ncq_log[10] = static_cast<u8>(r.lba >> 40);
  d.ncq_error_latched = true;
  ++d.counters.ncq_errors;
}

// The standby timer ran out since the last command: the drive went to standby on its own.
void standby_poll(drive& d) {
  // A timer of 0 means none is set. Drives in sleep mode do not get here, because run_command
  // returns before the call.
  if (!d.standby_timer_ns || d.pmode == power_mode::standby) return;
  if (clock_now_ns() - d.last_command_ns < d.standby_timer_ns) return;
  // If the flush fails the drive keeps its mode, and the next command tries again.
  if (cache_flush(d)) d.pmode = power_mode::standby;
}

// Expects lk to hold d.mu and returns with it held, though handlers may release it in between. The
// order of the tests matters: an unsupported opcode aborts first, then a latched NCQ error, then a
// sanitize, and an injected abort is consumed only if the command would have run.
void run_command(drive& d, std::unique_lock<std::mutex>& lk, const ata_command& cmd, unsigned tag,
                 const ata_data_path& data, ata_result* res) {
  *res = {};
  if (d.pmode == power_mode::sleep) {
    res->end = ata_end::hang;  // asleep: only a reset wakes the drive
    return;
  }
  ++d.counters.commands;
  ++d.counters.by_opcode[cmd.command];
  // Both polls come before the state tests, so a sanitize that has run its time does not block
  // this command. standby_poll also has to see the previous command's time, which the line after
  // it overwrites.
  sanitize_poll(d);
  standby_poll(d);
  if (cmd.command != ATA_CMD_CHECK_POWER_MODE) d.last_command_ns = clock_now_ns();
  const bool queued = is_fpdma(cmd.command);
  if (queued) ++d.counters.queued_commands;
  exec e{d, lk, cmd, tag, data, res, queued};
  const cmd_row& row = kCommands[cmd.command];
  // Looks at the log address in the low LBA byte: other logs stay refused while the error is
  // latched.
  const bool is_log10_read =
      (cmd.command == ATA_CMD_READ_LOG_EXT || cmd.command == ATA_CMD_READ_LOG_DMA_EXT) &&
      static_cast<u8>(cmd.lba) == ATA_LOG_NCQ_ERROR;
  if (!row.fn) {
    abort_cmd(e);
  } else if (d.ncq_error_latched && !is_log10_read) {
    abort_cmd(e);
  } else if (d.sanitize != sanitize_state::idle && !(row.flags & ROW_SANITIZE_OK)) {
    abort_cmd(e);
  } else if (take_fault(d, sata_fault_kind::abort, cmd)) {
    abort_cmd(e);
  } else {
    row.fn(e);
  }
  // Applies to handler errors and to the aborts above alike. A transport failure has a different
  // end value and does not latch.
  if (queued && res->end == ata_end::done && (res->status & ATA_STS_ERR)) {
    latch_ncq_error(d, tag, false, *res);
    res->ncq_abort_all = true;
  }
}

}  // namespace

// Call with d.mu held; does nothing until the configured time is up, then finishes the operation
// in this one call. The erase therefore happens on the thread that polls, under the lock.
void sanitize_poll(drive& d) {
  if (d.sanitize != sanitize_state::running) return;
  const u64 span = static_cast<u64>(d.cfg.sanitize_ms) * 1000000ull;
  if (clock_now_ns() - d.sanitize_start_ns < span) return;
  // If the configuration asks for failure, store_erase is not called and the medium keeps its
  // data.
  const bool ok = !d.cfg.sanitize_fails && store_erase(&d.medium, d.sanitize_pattern);
  d.uncorrectable.clear();
  d.cache.sectors.clear();
  d.sanitize = ok ? sanitize_state::idle : sanitize_state::failed;
  d.sanitize_completed_ok = ok;
  ++d.counters.sanitize_operations;
}

// ---- Operations table
// ---------------------------------------------------------------------------------------------

namespace {

// Casts back to the type stored by sata_drive_device. The pointer must have been made from a
// drive*, since going through void* adjusts nothing.
drive& D(void* p) { return *static_cast<drive*>(p); }

u32 op_signature(void*) { return hw::SIG_ATA; }

bool op_powered(void* p) {
  std::lock_guard<std::mutex> g(D(p).mu);
  return D(p).powered;
}

bool op_link_trainable(void* p) {
  std::lock_guard<std::mutex> g(D(p).mu);
  return D(p).powered && !D(p).link_dead;
}

bool op_ready_after_reset(void* p) {
  std::lock_guard<std::mutex> g(D(p).mu);
  return !D(p).bsy_after_reset;
}

// Applies what a reset does inside the drive (called with d.mu held).
void reset_locked(drive& d) {
  ++d.counters.resets;
  ++d.hw_resets;
  d.ncq_error_latched = false;
  d.pmode = power_mode::active;
  timing_reset(d);
  // Downloaded firmware takes effect here, so it becomes visible after either a reset or a power
  // cycle.
  if (!d.dl_pending_revision.empty()) {
    d.fw_revision = d.dl_pending_revision;
    d.dl_pending_revision.clear();
    ++d.counters.microcode_activations;
  }
}

void op_reset(void* p) {
  std::lock_guard<std::mutex> g(D(p).mu);
  reset_locked(D(p));
}

ata_queue_answer op_queue(void* p, const ata_command& cmd, unsigned tag) {
  drive& d = D(p);
  // Decided before the lock is taken, since it depends only on the opcode.
  if (!is_fpdma(cmd.command)) return ata_queue_answer::not_queued;
  std::lock_guard<std::mutex> g(d.mu);
  sanitize_poll(d);
  // The tag inside the command sits in count bits 7:3, so a count of 0x28 means tag 5. It must
  // agree with the slot the port used.
  const unsigned fis_tag = (cmd.count >> 3) & 0x1F;
  // A drive without NCQ refuses without latching an error, in contrast to the refusals below.
  if (d.cfg.ncq_depth == 0) return ata_queue_answer::refused;
  if (d.ncq_error_latched || d.sanitize != sanitize_state::idle || fis_tag != tag ||
      tag >= d.cfg.ncq_depth) {
    // The temporary result only supplies the status and error bytes for the NCQ log; the caller
    // learns of the refusal through the return value.
    ata_result r;
    fail(&r, hw::ATA_ERR_ABRT);
    ++d.counters.aborted;
    latch_ncq_error(d, tag, false, r);
    return ata_queue_answer::refused;
  }
  return ata_queue_answer::accepted;
}

// Decides how the command should behave in time, not what it does. It consumes its own fault
// kinds, separate from those taken during execution, so one command can meet rules in both places.
ata_plan op_plan(void* p, const ata_command& cmd) {
  drive& d = D(p);
  std::lock_guard<std::mutex> g(d.mu);
  ata_plan plan;
  // The memory profile skips the timing model and leaves ready_at_ns at its default.
  if (d.cfg.timing.profile != sata_profile::memory) {
    const bool media = is_media_opcode(cmd.command);
    // Commands that do not address sectors get an empty span, since span_of would turn their
    // unrelated fields into an address.
    const media_span m = media ? span_of(cmd) : media_span{0, 0};
    plan.ready_at_ns = timing_plan(d, clock_now_ns(), m.lba, m.sectors,
                                   is_read_opcode(cmd.command) || is_write_opcode(cmd.command));
  }
  if (take_fault(d, sata_fault_kind::hang, cmd)) {
    ++d.counters.hangs;
    plan.hang = true;
  }
  if (take_fault(d, sata_fault_kind::busy, cmd)) {
    ++d.counters.busy_hangs;
    plan.hang = plan.busy = true;
  }
  if (fault_slot* f = take_fault(d, sata_fault_kind::slow, cmd)) {
    ++d.counters.slow_commands;
    plan.delay_ms = f->rule.delay_ms;
    plan.delay_us = f->rule.delay_us;
    plan.serial = f->rule.serial;
  }
  if (fault_slot* f = take_fault(d, sata_fault_kind::link_drop, cmd)) {
    ++d.counters.link_drops;
    plan.link_drop = true;
    // Replaces the delay of a slow rule if both matched, while delay_us and serial keep the slow
    // rule's values.
    plan.delay_ms = f->rule.delay_ms;  // 0: the link stays down until a COMRESET
  }
  return plan;
}

void op_execute(void* p, const ata_command& cmd, unsigned tag, const ata_data_path& data,
                ata_result* res) {
  drive& d = D(p);
  std::unique_lock<std::mutex> lk(d.mu);
  // The configured stall is slept through without the lock, so status queries, resets and power
  // changes are not held up by it.
  if (const u32 stall = d.cfg.host_stall_us) {
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(stall));
    lk.lock();
  }
  run_command(d, lk, cmd, tag, data, res);
}

// Takes no lock itself, because the functions it calls do. The downcast relies on the object
// having been created as a sata_drive, as sata_drive_create does.
void op_set_power(void* p, bool on) {
  if (on)
    sata_drive_power_on(static_cast<sata_drive*>(&D(p)));
  else
    sata_drive_power_off(static_cast<sata_drive*>(&D(p)));
}

void op_ncq_violation(void* p, ata_result* res) {
  drive& d = D(p);
  std::lock_guard<std::mutex> g(d.mu);
  fail(res, hw::ATA_ERR_ABRT);
  ++d.counters.aborted;
  // Logged with the nq flag and tag 0, because the error comes from breaking the queueing rules
  // and not from one queued command.
  latch_ncq_error(d, 0, true, *res);
  res->ncq_abort_all = true;
}

constexpr ata_device_ops kDriveOps = {
    .signature = op_signature,
    .powered = op_powered,
    .link_trainable = op_link_trainable,
    .ready_after_reset = op_ready_after_reset,
    .reset = op_reset,
    .set_power = op_set_power,
    .queue = op_queue,
    .plan = op_plan,
    .execute = op_execute,
    .ncq_violation = op_ncq_violation,
};

}  // namespace
}  // namespace sata

// ---- Public API
// ---------------------------------------------------------------------------------------------------

sata_drive_ptr sata_drive_create(const sata_drive_config& cfg, std::string* error) {
  // Returned on each failure, with the reason in *error, so error must point to a string. The
  // configuration checks run before the image is opened or a drive is allocated.
  sata_drive_ptr none(nullptr, sata_drive_destroy);
  if (cfg.capacity_sectors == 0) {
    *error = "drive capacity must not be 0";
    return none;
  }
  if (cfg.logical_sector_size != 512 && cfg.logical_sector_size != 4096) {
    *error = "logical sector size must be 512 or 4096";
    return none;
  }
  // The last part is the power-of-two test: 4096 & 4095 is 0, while a size of 3000 leaves bits set
  // and is refused.
  if (cfg.physical_sector_size < cfg.logical_sector_size || cfg.physical_sector_size > 32768 ||
      (cfg.physical_sector_size & (cfg.physical_sector_size - 1))) {
    *error = "physical sector size must be a power of two at least the logical size";
    return none;
  }
  // A tag has 5 bits in the command, so 32 is as many as can be told apart.
  if (cfg.ncq_depth > 32) {
    *error = "NCQ depth must be at most 32";
    return none;
  }
  // Exactly 2^48 sectors is still allowed, as the last LBA is then 2^48 - 1.
  if (cfg.capacity_sectors > (1ull << 48)) {
    *error = "capacity exceeds 48-bit addressing";
    return none;
  }
  // From here the pointer owns the drive. If store_open fails, the drive is destroyed on return,
  // which calls store_close on a medium that was not opened successfully.
  sata_drive_ptr d(new sata_drive, sata_drive_destroy);
  d->cfg = cfg;
  // The revision holds at most 8 characters; a longer configured string is cut.
  d->fw_revision = cfg.firmware.substr(0, 8);
  d->wc_enabled = cfg.write_cache;
  // The cycle and lifetime limits start at the present temperature, so later readings can only
  // widen them.
  d->temperature = d->temp_cycle_min = d->temp_cycle_max = d->temp_life_min = d->temp_life_max =
      cfg.temperature_c;
  // A configured lifetime maximum may raise the figure but not put it below the current
  // temperature. When there is no temperature reading, the configured value is taken as it is.
  if (cfg.temperature_max_c)
    d->temp_life_max = cfg.temperature_c == sata::SCT_TEMP_NONE
                           ? cfg.temperature_max_c
                           : std::max(cfg.temperature_c, cfg.temperature_max_c);
  if (!sata::store_open(&d->medium, cfg.image_path, cfg.image_fd,
                        cfg.capacity_sectors * cfg.logical_sector_size, error))
    return none;
  for (const auto& [first, count] : cfg.unreadable) sata::mark_unreadable(*d, first, count);
  sata::self_test_load(*d);
  return d;
}

void sata_drive_destroy(sata_drive* d) {
  if (!d) return;
  sata::store_close(&d->medium);
  delete d;
}

ata_device sata_drive_device(sata_drive* d) {
  ata_device dev;
  dev.ops = &sata::kDriveOps;
  // The cast to the base type matters because D() turns the void pointer back into exactly this
  // type. The device does not own the drive, so the drive must live longer than the device.
  dev.self = static_cast<sata::drive*>(d);
  return dev;
}

const sata_drive_config& sata_drive_get_config(const sata_drive* d) { return d->cfg; }

void sata_drive_add_fault(sata_drive* d, const sata_fault_rule& rule) {
  std::lock_guard<std::mutex> g(d->mu);
  // A new rule starts with no hits and not spent. Its position in the list is the index
  // sata_drive_rule_hits expects.
  d->faults.push_back({rule, 0, false});
}

void sata_drive_clear_faults(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  d->faults.clear();
}

u64 sata_drive_rule_hits(sata_drive* d, size_t i) {
  std::lock_guard<std::mutex> g(d->mu);
  // An index past the end gives 0, the same as a rule that has not been hit. After
  // sata_drive_clear_faults the numbering starts again at 0.
  return i < d->faults.size() ? d->faults[i].hits : 0;
}

void sata_drive_set_link_dead(sata_drive* d, bool dead) {
  std::lock_guard<std::mutex> g(d->mu);
  d->link_dead = dead;
}

void sata_drive_set_bsy_after_reset(sata_drive* d, bool stuck) {
  std::lock_guard<std::mutex> g(d->mu);
  d->bsy_after_reset = stuck;
}

void sata_drive_set_smart_trip(sata_drive* d, bool tripped) {
  std::lock_guard<std::mutex> g(d->mu);
  d->smart_trip = tripped;
}

// Updates the current value and both pairs of limits together. The cycle pair starts afresh at
// power-on, the lifetime pair does not.
void sata_drive_set_temperature(sata_drive* d, u8 c) {
  std::lock_guard<std::mutex> g(d->mu);
  d->temperature = c;
  d->temp_cycle_min = std::min(d->temp_cycle_min, c);
  d->temp_cycle_max = std::max(d->temp_cycle_max, c);
  d->temp_life_min = std::min(d->temp_life_min, c);
  d->temp_life_max = std::max(d->temp_life_max, c);
}

void sata_drive_add_crc_errors(sata_drive* d, u64 count) {
  std::lock_guard<std::mutex> g(d->mu);
  d->crc_errors += count;
}

void sata_drive_power_off(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  // Switching off a drive that is already off does nothing, so a power loss is counted once.
  if (!d->powered) return;
  // A transfer under way on another thread notices this when move takes the lock again, and ends
  // as aborted.
  d->powered = false;
  ++d->counters.power_losses;
  sata::cache_drop(*d);
  d->ncq_error_latched = false;
}

void sata_drive_power_on(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  // Without this check a second call would count another power cycle and reset settings the host
  // has changed since.
  if (d->powered) return;
  d->powered = true;
  ++d->power_cycles;
  // Settings made with SET FEATURES, SMART and SET MULTIPLE go back to their starting values here,
  // the write cache to its configured one.
  d->wc_enabled = d->cfg.write_cache;
  d->smart_enabled = true;
  d->multiple_sectors = sata::MAX_MULTIPLE_SECTORS;
  d->standby_timer_ns = 0;
  d->erc_read_timer = d->erc_write_timer = 0;  // SCT settings do not survive a power cycle
  d->temp_cycle_min = d->temp_cycle_max = d->temperature;
  // Uses the locked form because the mutex is already held. Powering on therefore also counts as a
  // reset and activates pending firmware.
  sata::reset_locked(*d);
}

bool sata_drive_powered(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->powered;
}

bool sata_drive_spun_down(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->pmode == sata::power_mode::standby || d->pmode == sata::power_mode::sleep;
}

// Returns a copy made under the lock, so the figures belong together even while commands are
// running.
sata_drive_counters sata_drive_get_counters(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->counters;
}

std::string sata_drive_firmware_revision(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->fw_revision;
}

u64 sata_drive_cached_sectors(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->cache.sectors.size();
}

// Reads the backing store directly and does not consult the write cache, so it shows what has
// reached the medium. The poll comes first so that a sanitize that has fallen due is applied
// before the data is read.
bool sata_drive_read_medium(sata_drive* d, u64 lba, u32 n, void* buf) {
  std::lock_guard<std::mutex> g(d->mu);
  sata::sanitize_poll(*d);
  if (!sata::in_range(*d, lba, n)) return false;
  return sata::store_read(&d->medium, lba * d->cfg.logical_sector_size, buf,
                          static_cast<size_t>(n) * d->cfg.logical_sector_size);
}

bool sata_drive_write_medium(sata_drive* d, u64 lba, u32 n, const void* buf) {
  std::lock_guard<std::mutex> g(d->mu);
  if (!sata::in_range(*d, lba, n)) return false;
  return sata::store_write(&d->medium, lba * d->cfg.logical_sector_size, buf,
                           static_cast<size_t>(n) * d->cfg.logical_sector_size);
}

// Takes the same path as a host read, through medium_read, but skips fault rules and the power
// mode and leaves the read counter alone.
bool sata_drive_read_current(sata_drive* d, u64 lba, u32 n, void* buf) {
  std::lock_guard<std::mutex> g(d->mu);
  sata::sanitize_poll(*d);
  if (!sata::in_range(*d, lba, n)) return false;
  return sata::medium_read(*d, lba, n, static_cast<u8*>(buf));
}

void sata_drive_identify(sata_drive* d, u8 out[512]) {
  std::lock_guard<std::mutex> g(d->mu);
  sata::build_identify(*d, out);
}

}  // namespace emu
