// The block layer over the mid-layer's disk devices.
#include "kernel/blkdev.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "hw/scsi_cdb.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/scsi.h"
#include "kernel/sync.h"

namespace {

// A device that reports a reset or a changed state answers the next command with UNIT
// ATTENTION once; the command is sent again that many times before the error stands.
constexpr int UNIT_ATTENTION_RETRIES = 3;
// Limits used when a host leaves them open.
constexpr unsigned DEFAULT_SG_ENTRIES = 128;
// A device with larger blocks is attached without capacity.
constexpr u32 MAX_BLOCK_SIZE = 64 * 1024;
constexpr unsigned IDENT_PAGE = 0x83;
constexpr unsigned IDENT_LENGTH = 255;  // what a 6-byte INQUIRY can ask for

// Half-open, so [0, 8) and [8, 16) touch without overlapping.
struct block_range {
  u64 first, end;  // blocks [first, end)
};

}  // namespace

// Two counts govern its life. refs keeps the object in memory; users keeps sdev usable while a
// request runs. A caller may hold a reference long after the device left and then gets -ENXIO from
// its requests.
struct blk_disk {
  std::mutex m;
  int refs = 1;  // the list holds one
  // Set once by detach_disk and not cleared again.
  bool gone = false;
  int users = 0;  // requests in progress
  // Requests read it without the lock, which holds only while they count as users: detach_disk
  // clears it after the last one left.
  scsi_device* sdev = nullptr;
  blk_disk_info info{};
  u64 blocks = 0;
  u32 block_size = BLK_SECTOR_SIZE;
  std::vector<block_range> locked;  // blocks being written
  wait_queue_head wq{};             // users leaving, ranges unlocked
  blk_disk_stats stats{};
  // Counts commands, not requests: one large read is a single user with several commands in
  // flight.
  unsigned inflight = 0;
};

namespace {

// Where both locks are held, m here is taken before a disk's m, as in blk_disks; keep that order
// to avoid a deadlock.
struct blk_state {
  std::mutex m;
  bool started = false;
  std::vector<blk_disk*> disks;
  // Raised with each change of the list, so a caller can compare two values to learn whether to
  // fetch the list again.
  u64 generation = 0;
};

blk_state& B() {
  // Not destroyed at exit, so calls made late in the program's shutdown still find it.
  static auto* s = new blk_state;
  return *s;
}

struct sense_fields {
  u8 key, asc, ascq;
};

// Fixed and descriptor sense keep the same three fields at different offsets. An unknown response
// code, such as that of a zeroed buffer, gives NO SENSE.
sense_fields decode_sense(const u8* s) {
  const u8 code = s[0] & hw::SENSE_RESPONSE_MASK;
  if (code == hw::SENSE_DESC_CURRENT || code == hw::SENSE_DESC_DEFERRED)
    return {static_cast<u8>(s[hw::SENSE_DESC_KEY] & hw::SK_MASK), s[hw::SENSE_DESC_ASC],
            s[hw::SENSE_DESC_ASCQ]};
  if (code == hw::SENSE_FIXED_CURRENT || code == hw::SENSE_FIXED_DEFERRED)
    return {static_cast<u8>(s[hw::SENSE_FIXED_KEY] & hw::SK_MASK), s[hw::SENSE_FIXED_ASC],
            s[hw::SENSE_FIXED_ASCQ]};
  return {hw::SK_NO_SENSE, 0, 0};
}

bool unit_attention(int result, const u8* sense) {
  return status_byte_of(result) == SAM_STAT_CHECK_CONDITION && host_byte(result) == DID_OK &&
         decode_sense(sense).key == hw::SK_UNIT_ATTENTION;
}

const char* op_name(u8 op) {
  switch (op) {
    case READ_16:
      return "READ(16)";
    case WRITE_16:
      return "WRITE(16)";
    case hw::SCSI_SYNCHRONIZE_CACHE_10:
      return "SYNCHRONIZE CACHE(10)";
    default:
      return "command";
  }
}

void log_failure(const blk_disk* d, u8 op, u64 lba, u32 blocks, int result, const u8* sense) {
  const sense_fields f = decode_sense(sense);
  printk(KERN_ERR
         "blk %s: I/O error, %s lba %llu blocks %u: result 0x%x, sense key 0x%x asc 0x%02x ascq "
         "0x%02x\n",
         d->info.name.c_str(), op_name(op), static_cast<unsigned long long>(lba), blocks,
         static_cast<unsigned>(result), f.key, f.asc, f.ascq);
}

// Most significant byte first, as SCSI fields are: 32 becomes 00 00 00 20.
void put_be32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}

std::string trimmed(const char* s) {
  std::string t(s);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// A request holds the disk as a user; the disk's removal waits for its users.
bool enter(blk_disk* d) {
  // The test of gone and the increment share one hold of the lock; otherwise detach_disk could see
  // no users and release the device between them.
  std::lock_guard<std::mutex> g(d->m);
  if (d->gone) return false;
  ++d->users;
  return true;
}

// The caller must hold its own reference: once users reaches 0 the detaching thread may drop the
// list's, and wq is still needed for the wake-up.
void leave(blk_disk* d) {
  {
    std::lock_guard<std::mutex> g(d->m);
    --d->users;
  }
  wake_up(&d->wq);
}

// in_ remembers whether enter succeeded, so a refused request doesn't lower a count it never
// raised. A copy would leave twice, hence no copying.
struct user_scope {
  explicit user_scope(blk_disk* d) : d_(d), in_(enter(d)) {}
  ~user_scope() {
    if (in_) leave(d_);
  }
  user_scope(const user_scope&) = delete;
  user_scope& operator=(const user_scope&) = delete;
  blk_disk* d_;
  bool in_;
};

// Blocks being written are locked, so a read-modify-write never interleaves with another write
// of the same blocks.
class range_lock {
 public:
  range_lock(blk_disk* d, u64 first, u64 end) : d_(d), r_{first, end} {
    // The condition also takes the lock: test and insertion happen under one hold of m, so two
    // overlapping writers can't both pass. [4, 8) waits for [7, 9) but not for [8, 9).
    wait_event(d_->wq, [this] {
      std::lock_guard<std::mutex> g(d_->m);
      for (const block_range& o : d_->locked)
        if (o.first < r_.end && r_.first < o.end) return false;
      d_->locked.push_back(r_);
      return true;
    });
  }
  ~range_lock() {
    {
      std::lock_guard<std::mutex> g(d_->m);
      // Held ranges never overlap, so equal bounds can only be this lock's own entry.
      auto it = std::find_if(d_->locked.begin(), d_->locked.end(), [this](const block_range& o) {
        return o.first == r_.first && o.end == r_.end;
      });
      if (it != d_->locked.end()) d_->locked.erase(it);
    }
    wake_up(&d_->wq);
  }
  range_lock(const range_lock&) = delete;
  range_lock& operator=(const range_lock&) = delete;

 private:
  blk_disk* d_;
  block_range r_;
};

// One request's commands: a remaining count started at commands + 1 (the submitter's), the first
// failure kept.
struct fan_in {
  blk_disk* d;
  std::mutex m;
  int remaining = 1;
  int first_error = 0;
  completion done{};
};

// Lives in transfer_blocks' vector and is the context of its command, so it must neither move nor
// die before child_done. It keeps the scatter list so that a retry can send the same buffers
// again.
struct chunk {
  fan_in* f;
  u8 op;
  u64 lba;
  u32 blocks;
  std::vector<scatterlist> sg;
  int attempts = 0;
};

void child_done(fan_in* f, int error) {
  bool last;
  {
    std::lock_guard<std::mutex> g(f->m);
    if (error && !f->first_error) f->first_error = error;
    last = --f->remaining == 0;
  }
  // Called after f->m is released, because the waiter may return at once and destroy f with its
  // mutex.
  if (last) complete(&f->done);
}

void count_done(blk_disk* d, int error) {
  std::lock_guard<std::mutex> g(d->m);
  --d->inflight;
  if (error) ++d->stats.errors;
}

int submit_chunk(chunk* c);

// Ends one command: either it is sent again, or its result is passed to child_done exactly once.
// The sense data belongs to cmd, so it is read and logged before cmd is freed.
void chunk_complete(scsi_cmnd* cmd, void* ctx) {
  auto* c = static_cast<chunk*>(ctx);
  blk_disk* d = c->f->d;
  const int result = cmd->result;
  int error = 0;
  if (result != 0) {
    // attempts rises only for UNIT ATTENTION. The first three send the command again and a fourth
    // stands as an error, so a command goes out four times at most.
    if (unit_attention(result, cmd->sense_buffer) && ++c->attempts <= UNIT_ATTENTION_RETRIES) {
      scsi_cmd_free(cmd);
      {
        // submit_chunk counts the resend anew, and the refused attempt isn't booked as an error.
        std::lock_guard<std::mutex> g(d->m);
        --d->inflight;
      }
      // A failed resend gets no further callback, so its share is given up here. After either
      // outcome c may be gone and must not be touched.
      if (const int r = submit_chunk(c); r != 0) child_done(c->f, r);
      return;
    }
    log_failure(d, c->op, c->lba, c->blocks, result, cmd->sense_buffer);
    error = -EIO;
  } else if (cmd->resid != 0) {
    // A short transfer with good status still fails the request, since part of the buffer was not
    // moved.
    printk(KERN_ERR "blk %s: %s lba %llu moved %u bytes short\n", d->info.name.c_str(),
           op_name(c->op), static_cast<unsigned long long>(c->lba), cmd->resid);
    error = -EIO;
  }
  scsi_cmd_free(cmd);
  count_done(d, error);
  // Must come last: it can let transfer_blocks return, which destroys c and its fan_in.
  child_done(c->f, error);
}

// Hands one command to the mid-layer; 0, or the error the request then answers.
int submit_chunk(chunk* c) {
  // A nonzero return means chunk_complete won't run for this command, so the caller must report
  // the error to child_done itself.
  blk_disk* d = c->f->d;
  scsi_cmnd* cmd = scsi_cmd_alloc(d->sdev);
  if (!cmd) return -ENOMEM;
  cmd->cmd_len = hw::scsi_rw_build(cmd->cmnd, c->op, c->lba, c->blocks);
  if (cmd->cmd_len == 0) {
    scsi_cmd_free(cmd);
    return -EINVAL;
  }
  cmd->sc_data_direction = c->op == READ_16 ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
  cmd->sglist = c->sg.data();
  cmd->sg_count = static_cast<unsigned>(c->sg.size());
  cmd->request_bufflen = c->blocks * d->block_size;
  {
    // Counted before the submit, since a completion that ran before scsi_submit returned would
    // otherwise take the unsigned count below zero.
    std::lock_guard<std::mutex> g(d->m);
    ++d->inflight;
    d->stats.max_inflight = std::max(d->stats.max_inflight, d->inflight);
    ++(c->op == READ_16 ? d->stats.reads : d->stats.writes);
  }
  const int r = scsi_submit(cmd, chunk_complete, c);
  if (r == 0) return 0;
  scsi_cmd_free(cmd);
  count_done(d, -EIO);
  // The mid-layer turns commands away only for a device that left or went offline.
  return r == -ENODEV ? -ENXIO : -EIO;
}

// Reads or writes whole blocks [lba, lba + blocks) from or into buf, cut to the host's limits,
// every command handed to the mid-layer before the first is waited for.
int transfer_blocks(blk_disk* d, u8 op, u64 lba, u64 blocks, u8* buf) {
  const Scsi_Host* host = d->sdev->host;
  const u32 bs = d->block_size;
  // A segment is a page, or one block where blocks are larger than a page.
  const u64 seg_len = std::max<u64>(PAGE_SIZE, bs);
  const u64 sg_max = host->sg_tablesize ? host->sg_tablesize : DEFAULT_SG_ENTRIES;
  const u64 by_sectors = static_cast<u64>(std::max(1u, host->max_sectors)) * BLK_SECTOR_SIZE;
  // Rounded down to whole blocks but never below one, so the loop below advances. With 512-byte
  // sectors, max_sectors 100 allows 51200 bytes; in 4096-byte blocks that is 12 per command, and
  // 30 blocks go out as 12, 12 and 6.
  const u64 max_bytes = std::max<u64>(bs, std::min(by_sectors, sg_max * seg_len) / bs * bs);
  // Keeps the byte count of a command within the 32 bits of request_bufflen.
  const u64 per_cmd = std::min<u64>(max_bytes / bs, 0xFFFFFFFFu / bs);
  fan_in f;
  f.d = d;
  std::vector<chunk> chunks;
  chunks.reserve(static_cast<size_t>((blocks + per_cmd - 1) / per_cmd));
  for (u64 done = 0; done < blocks;) {
    const u64 n = std::min(per_cmd, blocks - done);
    chunk c{&f, op, lba + done, static_cast<u32>(n), {}};
    u8* p = buf + done * bs;
    for (u64 left = n * bs; left > 0;) {
      const u64 len = std::min(seg_len, left);
      scatterlist s{};
      sg_set_buf(&s, p, static_cast<u32>(len));
      c.sg.push_back(s);
      p += len;
      left -= len;
    }
    chunks.push_back(std::move(c));
    done += n;
  }
  {
    std::lock_guard<std::mutex> g(f.m);
    // All commands are counted before the first is sent, as completions can arrive while the rest
    // are still being submitted.
    f.remaining += static_cast<int>(chunks.size());
  }
  // A failed submit doesn't stop the loop; each chunk gives up its share either way.
  for (chunk& c : chunks)
    if (const int r = submit_chunk(&c); r != 0) child_done(&f, r);
  // Gives up the submitter's share. With three chunks the count starts at 4 and needs their three
  // endings and this call to reach 0.
  child_done(&f, 0);
  // Commands still use f, the chunks and buf, so returning earlier, even after an error, would
  // leave them with dead memory.
  wait_for_completion(&f.done);
  return f.first_error;
}

// The answer of a failed request: -ENXIO once the disk left, the command's error otherwise.
int outcome(blk_disk* d, int error) {
  // A request that succeeded stays a success even if the disk left meanwhile.
  if (!error) return 0;
  std::lock_guard<std::mutex> g(d->m);
  return d->gone ? -ENXIO : error;
}

bool in_range(const blk_disk* d, u64 offset, size_t len) {
  const u64 cap = d->blocks * d->block_size;
  // Compares by subtraction because offset + len could overflow. An empty request right at the end
  // passes; a disk without capacity accepts nothing else.
  return offset <= cap && len <= cap - offset;
}

// Synchronous single command with UNIT ATTENTION retries (capacity, identification, flush).
int execute(scsi_device* sdev, const u8* cdb, unsigned cdb_len, dma_data_direction dir, void* buf,
            unsigned len, u8* sense) {
  scatterlist sg[1];
  sg_init_table(sg, 1);
  if (len) sg_set_buf(&sg[0], buf, len);
  int r = 0;
  for (int attempt = 0; attempt <= UNIT_ATTENTION_RETRIES; ++attempt) {
    // Cleared for each attempt, so sense left by the previous one can't be taken for a new UNIT
    // ATTENTION.
    std::memset(sense, 0, SCSI_SENSE_BUFFERSIZE);
    r = scsi_execute(sdev, cdb, cdb_len, dir, len ? sg : nullptr, len ? 1 : 0, len, sense, nullptr,
                     0, 0);
    if (!unit_attention(r, sense)) break;
  }
  return r;
}

void attach(scsi_device* sdev) {
  if (sdev->type != TYPE_DISK) return;
  {
    std::lock_guard<std::mutex> g(B().m);
    if (!B().started) return;
    // Saves sending commands for a disk already listed. The lock is dropped while they run, so the
    // check is repeated before the disk is added.
    for (blk_disk* o : B().disks)
      if (o->sdev == sdev) return;
  }
  // This device reference is returned by detach_disk, or below if the disk isn't added.
  if (!scsi_device_get(sdev)) return;
  auto* d = new blk_disk;
  d->sdev = sdev;
  d->info.name = "sd" + std::to_string(sdev->host->host_no) + ":" + std::to_string(sdev->channel) +
                 ":" + std::to_string(sdev->id) + ":" + std::to_string(sdev->lun);
  d->info.host_no = sdev->host->host_no;
  d->info.channel = sdev->channel;
  d->info.id = sdev->id;
  d->info.lun = sdev->lun;
  d->info.vendor = trimmed(sdev->vendor);
  d->info.model = trimmed(sdev->model);
  u8 sense[SCSI_SENSE_BUFFERSIZE];
  u8 cap[32] = {};
  u8 cdb[16] = {SERVICE_ACTION_IN_16, SAI_READ_CAPACITY_16};
  put_be32(cdb + 10, sizeof cap);
  const int r = execute(sdev, cdb, 16, DMA_FROM_DEVICE, cap, sizeof cap, sense);
  // READ CAPACITY(16) answers big-endian with the address of the last block, then the block size
  // from byte 8.
  const u64 last = static_cast<u64>(cap[0]) << 56 | static_cast<u64>(cap[1]) << 48 |
                   static_cast<u64>(cap[2]) << 40 | static_cast<u64>(cap[3]) << 32 |
                   static_cast<u64>(cap[4]) << 24 | static_cast<u64>(cap[5]) << 16 |
                   static_cast<u64>(cap[6]) << 8 | cap[7];
  const u32 bs = static_cast<u32>(cap[8]) << 24 | static_cast<u32>(cap[9]) << 16 |
                 static_cast<u32>(cap[10]) << 8 | cap[11];
  // The disk is still listed, with 0 blocks, so its nonempty reads and writes answer -EINVAL.
  if (r != 0) {
    log_failure(d, SERVICE_ACTION_IN_16, 0, 0, r, sense);
    printk(KERN_WARNING "blk %s: no capacity, attached with none\n", d->info.name.c_str());
  } else if (bs < BLK_SECTOR_SIZE || bs > MAX_BLOCK_SIZE || (bs & (bs - 1)) != 0 || last == ~0ull) {
    // A block size this layer cannot cut requests for, or a capacity beyond READ CAPACITY(16)'s.
    printk(KERN_WARNING
           "blk %s: capacity of %llu blocks of %u bytes not usable, attached with none\n",
           d->info.name.c_str(), static_cast<unsigned long long>(last), bs);
  } else {
    // The last address plus one: 4194303 with 512-byte blocks makes 4194304 blocks, or 2 GiB. The
    // all-ones address was refused above, so the sum can't wrap to 0.
    d->blocks = last + 1;
    d->block_size = bs;
  }
  d->info.block_size = d->block_size;
  d->info.capacity_bytes = d->blocks * d->block_size;
  u8 page[IDENT_LENGTH] = {};
  const u8 inq[6] = {INQUIRY, hw::SCSI_INQUIRY_EVPD,        IDENT_PAGE,
                     0,       static_cast<u8>(sizeof page), 0};
  if (execute(sdev, inq, 6, DMA_FROM_DEVICE, page, sizeof page, sense) == 0 &&
      page[1] == IDENT_PAGE) {
    // The page's length field excludes its 4-byte header: 32 gives 36 bytes, while 300 is cut to
    // the buffer's 255.
    const unsigned n =
        std::min<unsigned>(4u + (static_cast<unsigned>(page[2]) << 8 | page[3]), sizeof page);
    d->info.ident.assign(page, page + n);
  }
  // Copied before the disk is published, since another thread may detach and free it before the
  // final message.
  const u64 blocks = d->blocks;
  {
    std::lock_guard<std::mutex> g(B().m);
    const bool dup = std::any_of(B().disks.begin(), B().disks.end(),
                                 [sdev](blk_disk* o) { return o->sdev == sdev; });
    if (B().started && !dup) {
      B().disks.push_back(d);
      ++B().generation;
      // The list owns the disk from here on; a pointer still set below means it was not added.
      d = nullptr;
    }
  }
  if (d) {  // stopped meanwhile, or attached by a racing call
    scsi_device_put(sdev);
    delete d;
    return;
  }
  printk(KERN_INFO "blk sd%u:%u:%u:%u: attached, %llu blocks of %u bytes\n", sdev->host->host_no,
         sdev->channel, sdev->id, sdev->lun, static_cast<unsigned long long>(blocks), bs);
}

// Takes the disk off the list: later requests answer -ENXIO; waits for those in progress.
void detach_disk(blk_disk* d) {
  {
    std::lock_guard<std::mutex> g(d->m);
    // Set before the wait, so no new user can enter and the count only falls.
    d->gone = true;
  }
  wait_event(d->wq, [d] {
    std::lock_guard<std::mutex> g(d->m);
    return d->users == 0;
  });
  printk(KERN_INFO "blk %s: detached\n", d->info.name.c_str());
  scsi_device* sdev = d->sdev;
  d->sdev = nullptr;
  scsi_device_put(sdev);
  // Drops the list's reference; the object is freed now unless a caller still holds one.
  blk_put(d);
}

void detach(scsi_device* sdev) {
  blk_disk* d = nullptr;
  {
    std::lock_guard<std::mutex> g(B().m);
    auto it = std::find_if(B().disks.begin(), B().disks.end(),
                           [sdev](blk_disk* o) { return o->sdev == sdev; });
    if (it == B().disks.end()) return;
    d = *it;
    // Removal under the lock means that either this call or blk_stop gets the disk, not both. The
    // wait for its users follows outside the lock, so the list stays available.
    B().disks.erase(it);
    ++B().generation;
  }
  detach_disk(d);
}

constexpr scsi_upper_driver upper_ops = {attach, detach};

}  // namespace

void blk_start() {
  {
    std::lock_guard<std::mutex> g(B().m);
    if (B().started) return;
    B().started = true;
  }
  // Called without the lock, which attach takes itself. started is already true, as attach ignores
  // devices until then.
  scsi_register_upper_driver(&upper_ops);
}

void blk_stop() {
  {
    std::lock_guard<std::mutex> g(B().m);
    if (!B().started) return;
    // Cleared first, so an attach still running can't add its disk after the list is emptied
    // below.
    B().started = false;
  }
  scsi_unregister_upper_driver();
  std::vector<blk_disk*> disks;
  {
    std::lock_guard<std::mutex> g(B().m);
    disks.swap(B().disks);
    ++B().generation;
  }
  for (blk_disk* d : disks) detach_disk(d);
}

std::vector<blk_ref> blk_disks() {
  std::lock_guard<std::mutex> g(B().m);
  std::vector<blk_ref> out;
  for (blk_disk* d : B().disks) {
    std::lock_guard<std::mutex> dg(d->m);
    // Raised while the list is locked, so the disk can't be removed and freed before the caller
    // has its reference.
    ++d->refs;
    out.emplace_back(d);
  }
  return out;
}

void blk_put(blk_disk* d) {
  if (!d) return;
  bool last;
  {
    std::lock_guard<std::mutex> g(d->m);
    last = --d->refs == 0;
  }
  // Deleted only after the guard is gone, since the mutex is part of the object.
  if (last) delete d;
}

u64 blk_generation() {
  std::lock_guard<std::mutex> g(B().m);
  return B().generation;
}

blk_disk_info blk_info(blk_disk* d) {
  std::lock_guard<std::mutex> g(d->m);
  blk_disk_info i = d->info;
  // The live flag replaces the one in info, which detach_disk doesn't update.
  i.gone = d->gone;
  return i;
}

blk_disk_stats blk_stats(blk_disk* d) {
  std::lock_guard<std::mutex> g(d->m);
  return d->stats;
}

namespace {

// The blocks [first, end) that cover a request's bytes.
struct block_span {
  u64 first, end;
  bool aligned;  // the bytes are whole blocks
};

// Checks a request on a disk it holds as a user: 0 and its blocks, 1 for an empty request, or
// the request's answer.
int check_request(blk_disk* d, const user_scope& u, u64 offset, size_t len, block_span* s) {
  // Comes first, so a disk that left answers -ENXIO even for a bad range. Both callers turn the 1
  // for an empty request into success.
  if (!u.in_) return -ENXIO;
  if (!in_range(d, offset, len)) return -EINVAL;
  if (len == 0) return 1;
  // With 512-byte blocks, offset 1000 and length 100 cover [1, 3): 1000 / 512 is 1, and the end
  // 1100 rounds up to block 3.
  const u32 bs = d->block_size;
  *s = {offset / bs, (offset + len + bs - 1) / bs, offset % bs == 0 && len % bs == 0};
  return 0;
}

}  // namespace

int blk_read(blk_disk* d, u64 offset, void* buf, size_t len) {
  if (!d || (!buf && len)) return -EINVAL;
  user_scope u(d);
  block_span s{};
  if (const int r = check_request(d, u, offset, len, &s); r != 0) return r > 0 ? 0 : r;
  if (s.aligned)
    return outcome(d, transfer_blocks(d, READ_16, s.first, s.end - s.first, static_cast<u8*>(buf)));
  // Whole blocks are read aside and only the wanted bytes copied out: offset 1000 starts at byte
  // 488 of the first block. After an error, buf is left untouched on this path.
  std::vector<u8> bounce((s.end - s.first) * d->block_size);
  const int r = transfer_blocks(d, READ_16, s.first, s.end - s.first, bounce.data());
  if (r == 0) kmemcpy(buf, bounce.data() + offset % d->block_size, len);
  return outcome(d, r);
}

int blk_write(blk_disk* d, u64 offset, const void* buf, size_t len) {
  if (!d || (!buf && len)) return -EINVAL;
  user_scope u(d);
  block_span s{};
  if (const int r = check_request(d, u, offset, len, &s); r != 0) return r > 0 ? 0 : r;
  const u32 bs = d->block_size;
  const u64 first = s.first, end = s.end;
  // Aligned writes lock too, or one could land between another writer's read and write of the same
  // block and be lost. Declared after u, the lock is released before the request stops being a
  // user.
  range_lock lock(d, first, end);
  // The caller's bytes go to the device as they are; only their DMA mapping is written to.
  if (s.aligned)
    return outcome(d, transfer_blocks(d, WRITE_16, first, end - first,
                                      static_cast<u8*>(const_cast<void*>(buf))));
  {
    std::lock_guard<std::mutex> g(d->m);
    ++d->stats.rmw;
  }
  std::vector<u8> bounce((end - first) * bs);
  // Bytes to keep before and after the data. Offset 1000 and length 100 in 512-byte blocks give
  // head 488 and tail_end 76, so both edge blocks are read first. Blocks between the edges are
  // overwritten whole and need no read.
  const u64 head = offset % bs, tail_end = (offset + len) % bs;
  int r = 0;
  if (head) r = transfer_blocks(d, READ_16, first, 1, bounce.data());
  // The last block, unless it is the first and already read.
  if (r == 0 && tail_end && (end - 1 != first || !head))
    r = transfer_blocks(d, READ_16, end - 1, 1, bounce.data() + (end - 1 - first) * bs);
  if (r == 0) {
    kmemcpy(bounce.data() + head, buf, len);
    r = transfer_blocks(d, WRITE_16, first, end - first, bounce.data());
  }
  return outcome(d, r);
}

int blk_flush(blk_disk* d) {
  if (!d) return -EINVAL;
  user_scope u(d);
  if (!u.in_) return -ENXIO;
  {
    std::lock_guard<std::mutex> g(d->m);
    ++d->stats.flushes;
  }
  // The other bytes stay zero: block address 0 and count 0 ask for the whole medium.
  const u8 cdb[10] = {hw::SCSI_SYNCHRONIZE_CACHE_10};
  u8 sense[SCSI_SENSE_BUFFERSIZE];
  const int r = execute(d->sdev, cdb, 10, DMA_NONE, nullptr, 0, sense);
  if (r == 0) return 0;
  // A device that left is neither logged nor counted as an error.
  if (r == -ENODEV) return -ENXIO;
  log_failure(d, hw::SCSI_SYNCHRONIZE_CACHE_10, 0, 0, r, sense);
  {
    std::lock_guard<std::mutex> g(d->m);
    ++d->stats.errors;
  }
  return outcome(d, -EIO);
}
