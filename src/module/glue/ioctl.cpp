// Management ioctls: controller facts, rescans, and the two CISS pass-through forms that carry
// management commands with a user buffer to a LUN address of the firmware.
#include "glue/ioctl.h"

#include <cstring>

#include "glue/devtable.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "glue/internal.h"
#include "glue/midlayer.h"
#include "kernel/chrdev.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/uaccess.h"

namespace {

using zbytes::le16;
using zbytes::le32;
using zbytes::le64;
using zbytes::put_le16;
using zbytes::put_le32;
using zbytes::put_le64;

constexpr int DRIVER_VERSION_MAJOR = 5;
// Linux keeps the minor number in the low 20 bits of a dev_t, so 0x100000 is major 1, minor 0.
// Anything lower has major 0.
constexpr dev_t CHRDEV_FIRST_VALID = 0x100000;

// There is one record for the whole driver, so the character device reaches a single controller:
// the one registered last.
struct cch_dev_t {
  int major;
  zorva_ctlr_info* ctlr;
} cch_dev;

void* user_ptr(u64 v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Releases the pass-through place on every way out.
struct passthru_place {
  // Does not take the place itself. It must be created only after increment_passthru_count
  // succeeded, otherwise the destructor gives back a place that was not taken.
  explicit passthru_place(zorva_ctlr_info* h) : h_(h) {}
  ~passthru_place() { decrement_passthru_count(h_); }
  zorva_ctlr_info* h_;
};

// The 48 bytes are the status, sense length, command status, residual count, 8 bytes of further
// error information and 32 of sense data: 16 + 32 = PT_ERROR_SIZE. Both record forms keep them at
// the same offset.
void fill_error_info(u8* record, const ciss_error_info* ei) {
  u8* e = record + PT_ERROR;
  e[0] = ei->scsi_status;
  e[1] = ei->sense_len;
  put_le16(e + 2, ei->command_status);
  put_le32(e + 4, ei->residual_cnt);
  std::memcpy(e + 8, ei->more_err_info, 8);
  std::memcpy(e + 16, ei->sense_info, PT_ERROR_SENSE_BYTES);
}

// The request bytes are the CDB length, the type, attribute and direction byte, a two-byte timeout
// and 16 CDB bytes, 20 in all. Both record forms share this layout, so one function serves them.
void fill_request(ciss_command_list* c, const u8* record) {
  std::memcpy(c->lun_addr, record + PT_LUN, 8);
  const u8* r = record + PT_REQUEST;
  c->request.cdb_len = r[0];
  c->request.type_attr_dir = r[1];
  c->request.timeout = le16(r + 2);
  std::memcpy(c->request.cdb, r + 4, 16);
}

ciss_command_list* alloc_ioctl_block(zorva_ctlr_info* h) {
  ciss_command_list* c = zorva_internal_alloc(h, true);
  if (!c) printk("zorva: Could not get cmd for ioctl\n");
  return c;
}

// Sends the block and waits without a time limit; the wait ends when the driver goes away.
int run_block(zorva_ctlr_info* h, ciss_command_list* c) {
  if (h->removing.load() || raid_shutting_down.load()) {
    zorva_internal_release(h, c);
    return -ENODEV;
  }
  zorva_hand_to_firmware(h, c);
  return zorva_internal_wait_for(h, c, 0) ? 0 : -ENODEV;
}

// Takes a pass-through place, copies the record and any data in, runs the command, and copies the
// error information and any data back. The size is a 16-bit field, so one buffer of at most 65535
// bytes is enough.
int zorva_passthru(zorva_ctlr_info* h, void* arg) {
  if (increment_passthru_count(h) != 0) return -EAGAIN;
  passthru_place place(h);
  if (!arg) return -EINVAL;
  u8 rec[PT_RECORD_SIZE];
  if (copy_from_user(rec, arg, sizeof rec)) return -EFAULT;
  const u32 size = le16(rec + PT_BUF_SIZE);
  const u8 dir = rec[PT_REQUEST + 1];
  void* ubuf = user_ptr(le64(rec + PT_BUF));
  // A direction without a size has nothing to transfer and is refused. A size without a direction
  // is allowed: the buffer is added but not copied either way.
  if (size == 0 && (dir & (PT_DIR_WRITE | PT_DIR_READ))) return -EINVAL;
  ciss_command_list* c = alloc_ioctl_block(h);
  if (!c) return -ENOMEM;
  fill_request(c, rec);
  if (size > 0) {
    // The buffer starts zeroed and is copied back at its full size, so bytes the firmware did not
    // write reach the caller as zeros.
    if (!zorva_internal_add_buffer(h, c, nullptr, size, DMA_BIDIRECTIONAL)) {
      zorva_internal_release(h, c);
      return -EFAULT;
    }
    zorva_internal_wait* w = zorva_internal_wait_of(c);
    if ((dir & PT_DIR_WRITE) && copy_from_user(w->bufs[0].buf, ubuf, size)) {
      zorva_internal_release(h, c);
      return -EFAULT;
    }
    c->owner = w->bufs[0].buf;
  }
  const int rc = run_block(h, c);
  if (rc != 0) return rc;
  // The error information goes back whatever the command's status, because the ioctl's own result
  // tells only whether the exchange worked. The data is copied after it, and only if that copy
  // succeeded.
  fill_error_info(rec, static_cast<const ciss_error_info*>(c->err_info));
  int out = 0;
  if (copy_to_user(arg, rec, sizeof rec)) out = -EFAULT;
  if (out == 0 && size > 0 && (dir & PT_DIR_READ) &&
      copy_to_user(ubuf, zorva_internal_wait_of(c)->bufs[0].buf, size))
    out = -EFAULT;
  zorva_internal_release(h, c);
  return out;
}

// Same course as zorva_passthru, but the data is split into chunks of the caller's chosen size,
// each with its own buffer and descriptor, so no large contiguous allocation is needed.
int zorva_big_passthru(zorva_ctlr_info* h, void* arg) {
  if (increment_passthru_count(h) != 0) return -EAGAIN;
  passthru_place place(h);
  if (!arg) return -EINVAL;
  u8 rec[BIG_PT_RECORD_SIZE];
  if (copy_from_user(rec, arg, sizeof rec)) return -EFAULT;
  const u32 chunk = le32(rec + BIG_PT_CHUNK_SIZE);
  const u32 size = le32(rec + BIG_PT_BUF_SIZE);
  const u8 dir = rec[PT_REQUEST + 1];
  auto* ubuf = static_cast<u8*>(user_ptr(le64(rec + BIG_PT_BUF)));
  // The product check also refuses a chunk size of 0 with a non-zero size, because 32 * 0 is less
  // than any such size; without that the loop below would make no progress. The largest transfer
  // is 32 * 128000 = 4096000 bytes.
  if ((size == 0 && (dir & (PT_DIR_WRITE | PT_DIR_READ))) || chunk > BIG_PT_MAX_CHUNK ||
      static_cast<u64>(size) > static_cast<u64>(BIG_PT_MAX_CHUNKS) * chunk)
    return -EINVAL;
  ciss_command_list* c = alloc_ioctl_block(h);
  if (!c) return -ENOMEM;
  fill_request(c, rec);
  // Moves the two direction bits down: 0x40 becomes 1 and 0x80 becomes 2.
  c->direction_code = static_cast<u8>(dir >> 6);
  zorva_internal_wait* w = zorva_internal_wait_of(c);
  for (u32 done = 0; done < size;) {
    // The last chunk takes what is left. A size of 300000 with chunks of 128000 gives buffers of
    // 128000, 128000 and 44000 bytes.
    const u32 len = std::min(size - done, chunk);
    if (!zorva_internal_add_buffer(h, c, nullptr, len, DMA_BIDIRECTIONAL) ||
        ((dir & PT_DIR_WRITE) && copy_from_user(w->bufs[w->nbuf - 1].buf, ubuf + done, len))) {
      zorva_internal_release(h, c);
      return -ENOMEM;
    }
    done += len;
  }
  c->owner = w->bufs;
  const int rc = run_block(h, c);
  if (rc != 0) return rc;
  fill_error_info(rec, static_cast<const ciss_error_info*>(c->err_info));
  int out = 0;
  if (copy_to_user(arg, rec, sizeof rec)) out = -EFAULT;
  if (out == 0 && (dir & PT_DIR_READ)) {
    // Walks the buffers in the order they were filled, advancing by each one's own length because
    // the last may be shorter. The first failed copy ends the loop.
    u32 off = 0;
    for (u32 i = 0; i < w->nbuf && out == 0; ++i) {
      if (copy_to_user(ubuf + off, w->bufs[i].buf, w->bufs[i].len)) out = -EFAULT;
      off += w->bufs[i].len;
    }
  }
  zorva_internal_release(h, c);
  return out;
}

// The array's size is taken from its type, so the number of bytes copied cannot differ from the
// caller's array.
template <size_t N>
int put_user_bytes(void* arg, const u8 (&bytes)[N]) {
  if (!arg) return -EINVAL;
  return copy_to_user(arg, bytes, N) ? -EFAULT : 0;
}

// 32-bit callers: their record is widened into scratch user memory, run, and the error
// information copied back.
int compat_passthru(zorva_ctlr_info* h, void* arg, bool big) {
  const u32 size32 = big ? BIG_PT32_RECORD_SIZE : PT32_RECORD_SIZE;
  const u32 size64 = big ? BIG_PT_RECORD_SIZE : PT_RECORD_SIZE;
  // Both arrays have the size of the larger form, so they hold either record; size32 and size64
  // limit what is copied.
  u8 r32[BIG_PT32_RECORD_SIZE] = {};
  u8 r64[BIG_PT_RECORD_SIZE] = {};
  if (!arg || copy_from_user(r32, arg, size32)) return -EFAULT;
  // LUN, request and error information fill the first 28 + 48 = 76 bytes and are laid out alike in
  // both forms. Only the sizes and the buffer pointer after them need converting, the pointer
  // being widened from 32 to 64 bits with zeros.
  std::memcpy(r64, r32, PT_ERROR + PT_ERROR_SIZE);
  if (big) {
    put_le32(r64 + BIG_PT_CHUNK_SIZE, le32(r32 + BIG_PT_CHUNK_SIZE));
    put_le32(r64 + BIG_PT_BUF_SIZE, le32(r32 + BIG_PT_BUF_SIZE));
    put_le64(r64 + BIG_PT_BUF, le32(r32 + BIG_PT32_BUF));
  } else {
    put_le16(r64 + PT_BUF_SIZE, le16(r32 + PT_BUF_SIZE));
    put_le64(r64 + PT_BUF, le32(r32 + PT32_BUF));
  }
  // The native functions read their record with copy_from_user, so the widened copy has to be in
  // user memory too.
  void* scratch = compat_alloc_user_space(size64);
  if (!scratch || copy_to_user(scratch, r64, size64)) return -EFAULT;
  const int rc = big ? zorva_big_passthru(h, scratch) : zorva_passthru(h, scratch);
  if (rc != 0) return rc;
  if (copy_from_user(r64, scratch, size64)) return -EFAULT;
  // Only the error information has to be copied back to the caller's record. The data has already
  // gone straight to the caller's buffer through the widened pointer.
  if (copy_to_user(static_cast<u8*>(arg) + PT_ERROR, r64 + PT_ERROR, PT_ERROR_SIZE)) return -EFAULT;
  return 0;
}

bool needs_admin(unsigned cmd) {
  return cmd == ZORVA_IOCTL_PASSTHRU || cmd == ZORVA_IOCTL_BIG_PASSTHRU ||
         cmd == ZORVA_IOCTL_REVALIDVOLS || cmd == ZORVA_IOCTL_DEREGDISK ||
         cmd == ZORVA_IOCTL_REGNEWD;
}

// Finds the controller for an open character device, or prints the reason and answers null. A
// missing file or inode counts as device 0 and fails the first check. The compat caller skips the
// comparison with the registered major.
zorva_ctlr_info* chardev_ctlr(const file* f, const char* bad_major_fmt, bool check_major) {
  const dev_t dev = f && f->f_inode ? f->f_inode->i_rdev : 0;
  if (dev < CHRDEV_FIRST_VALID) {
    printk(bad_major_fmt, 0);
    return nullptr;
  }
  if (check_major && static_cast<int>(MAJOR(dev)) != cch_dev.major) {
    printk("<4>zorva: No matching char dev found for major number %d\n", MAJOR(dev));
    return nullptr;
  }
  if (!cch_dev.ctlr) {
    printk("<4>zorva: Failed lookup of character device for major number %d\n", MAJOR(dev));
    return nullptr;
  }
  return cch_dev.ctlr;
}

int zorva_char_ioctl(inode*, file* f, unsigned cmd, unsigned long arg) {
  zorva_ctlr_info* h = chardev_ctlr(f, "<4>ZORVA: Invalid Char Device major: %d\n", true);
  if (!h) return -ENODEV;
  return zorva_ctlr_ioctl(h, cmd, reinterpret_cast<void*>(arg));
}

long zorva_char_compat_ioctl(file* f, unsigned cmd, unsigned long arg) {
  zorva_ctlr_info* h = chardev_ctlr(f, "<4>zorva: Invalid Char Device major: %d\n", false);
  if (!h) return -ENODEV;
  return zorva_ctlr_compat_ioctl(h, cmd, reinterpret_cast<void*>(arg));
}

int zorva_char_open(inode*, file*) { return 0; }

const file_operations zorva_char_fops = {zorva_char_open, nullptr, zorva_char_ioctl, nullptr,
                                         zorva_char_compat_ioctl};

}  // namespace

// Test and increment happen under one lock, so two callers cannot both take the last place. A full
// count is refused at once instead of waited for, and the pass-through functions turn that into
// -EAGAIN.
int increment_passthru_count(zorva_ctlr_info* h) {
  os_services.OS_AcquireSpinLock(&h->passthru_lock);
  const bool ok = h->passthru_count < static_cast<s32>(ZORVA_MAX_PASSTHRU);
  if (ok) ++h->passthru_count;
  os_services.OS_ReleaseSpinLock(&h->passthru_lock);
  return ok ? 0 : -1;
}

void decrement_passthru_count(zorva_ctlr_info* h) {
  os_services.OS_AcquireSpinLock(&h->passthru_lock);
  // The count is kept from going below zero, as a negative value would let more than
  // ZORVA_MAX_PASSTHRU callers in.
  if (h->passthru_count < 1)
    printk("Bug detected, passthru_count seems to be incorrect.\n");
  else
    --h->passthru_count;
  os_services.OS_ReleaseSpinLock(&h->passthru_lock);
}

int zorva_ctlr_ioctl(zorva_ctlr_info* h, unsigned cmd, void* arg) {
  if (!h) return -ENODEV;
  // Commands that reach the firmware (management commands can change or destroy arrays) and
  // rescans are for administrators only; the reading ioctls stay open.
  if (needs_admin(cmd) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  switch (cmd) {
    case ZORVA_IOCTL_GETPCIINFO: {
      // Layout: bus number, device and function, two zero bytes, then the 32-bit board id.
      u8 b[8] = {};
      b[0] = h->pdev->bus_number;
      b[1] = h->pdev->devfn;
      put_le16(b + 2, 0);
      put_le32(b + 4, h->board_id);
      return put_user_bytes(arg, b);
    }
    case ZORVA_IOCTL_GETINTINFO: {
      const u8 b[8] = {};
      return put_user_bytes(arg, b);
    }
    case ZORVA_IOCTL_SETINTINFO: {
      if (!arg) return -EINVAL;
      u8 b[8];
      if (copy_from_user(b, arg, sizeof b)) return -EFAULT;
      // The values are only checked, not stored: two zero words are refused and anything else is
      // accepted without effect.
      return (le32(b) == 0 && le32(b + 4) == 0) ? -EINVAL : 0;
    }
    case ZORVA_IOCTL_GETNODENAME: {
      const u8 b[16] = {};
      return put_user_bytes(arg, b);
    }
    case ZORVA_IOCTL_SETNODENAME: {
      if (!arg) return -EINVAL;
      u8 b[16];
      return copy_from_user(b, arg, sizeof b) ? -EFAULT : 0;
    }
    case ZORVA_IOCTL_GETHEARTBEAT:
    case ZORVA_IOCTL_GETBUSTYPES: {
      const u8 b[4] = {};
      return put_user_bytes(arg, b);
    }
    case ZORVA_IOCTL_GETFIRMVER: {
      u8 b[4] = {};
      // The version is the four-character revision field of the controller's INQUIRY data. Without
      // that data the answer is four zero bytes.
      if (h->inquiry_data) std::memcpy(b, h->inquiry_data + hw::SCSI_INQ_REVISION, 4);
      return put_user_bytes(arg, b);
    }
    case ZORVA_IOCTL_GETDRIVVER: {
      u8 b[4];
      put_le32(b, DRIVER_VERSION_MAJOR);
      return put_user_bytes(arg, b);
    }
    case ZORVA_IOCTL_REVALIDVOLS:
    case ZORVA_IOCTL_DEREGDISK:
    case ZORVA_IOCTL_REGNEWD:
      // All three commands run the same rescan, and its outcome is not reported to the caller.
      zorva_update_disk_devices(h, 1);
      return 0;
    case ZORVA_IOCTL_GETLUNINFO: {
      u8 b[12];
      put_le32(b, h->scsi_host ? h->scsi_host->host_no : 0);
      put_le32(b + 4, 1);
      put_le32(b + 8, 0);
      return copy_to_user(arg, b, sizeof b) ? -EFAULT : 0;
    }
    case ZORVA_IOCTL_PASSTHRU:
      return zorva_passthru(h, arg);
    case ZORVA_IOCTL_BIG_PASSTHRU:
      return zorva_big_passthru(h, arg);
    default:
      return -ENOTTY;
  }
}

// The pass-through numbers differ between 32-bit and 64-bit callers because an ioctl number holds
// the record size: 0xC054420B has 0x54 = 84 bytes and 0xC058420B has 0x58 = 88. Only the 32-bit
// numbers need conversion; the others listed go unchanged to zorva_ctlr_ioctl, which makes its own
// null and permission checks.
int zorva_ctlr_compat_ioctl(zorva_ctlr_info* h, unsigned cmd, void* arg) {
  switch (cmd) {
    case ZORVA_IOCTL32_PASSTHRU:
    case ZORVA_IOCTL32_BIG_PASSTHRU:
      if (!h) return -ENODEV;
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      return compat_passthru(h, arg, cmd == ZORVA_IOCTL32_BIG_PASSTHRU);
    case ZORVA_IOCTL_GETPCIINFO:
    case ZORVA_IOCTL_GETINTINFO:
    case ZORVA_IOCTL_SETINTINFO:
    case ZORVA_IOCTL_GETNODENAME:
    case ZORVA_IOCTL_SETNODENAME:
    case ZORVA_IOCTL_GETHEARTBEAT:
    case ZORVA_IOCTL_GETBUSTYPES:
    case ZORVA_IOCTL_GETFIRMVER:
    case ZORVA_IOCTL_GETDRIVVER:
    case ZORVA_IOCTL_REVALIDVOLS:
    case ZORVA_IOCTL_DEREGDISK:
    case ZORVA_IOCTL_REGNEWD:
    case ZORVA_IOCTL_GETLUNINFO:
    case ZORVA_IOCTL_PASSTHRU:
    case ZORVA_IOCTL_BIG_PASSTHRU:
    case ZORVA_IOCTL_RESCANDISK:
    case ZORVA_IOCTL_REGNEWDISK:
      return zorva_ctlr_ioctl(h, cmd, arg);
    default:
      return -ENOIOCTLCMD;
  }
}

int zorva_ioctl(scsi_device* sdev, int cmd, void* arg) {
  // The cast matters for numbers with the top bit set, such as 0x80084201, which are negative as
  // an int. A null device leads to a null controller and so to -ENODEV.
  return zorva_ctlr_ioctl(sdev ? ml_host_ctlr(sdev->host) : nullptr, static_cast<unsigned>(cmd),
                          arg);
}

int zorva_compat_ioctl(scsi_device* sdev, int cmd, void* arg) {
  return zorva_ctlr_compat_ioctl(sdev ? ml_host_ctlr(sdev->host) : nullptr,
                                 static_cast<unsigned>(cmd), arg);
}

int zorva_register_chardev(zorva_ctlr_info* h) {
  // Major 0 asks the kernel to choose a free one, which it returns; a negative value is an error,
  // and then no state has been changed.
  const int major = register_chrdev(0, h->devname, &zorva_char_fops);
  if (major < 0) return major;
  cch_dev.major = major;
  cch_dev.ctlr = h;
  h->chardev_major = static_cast<u32>(major);
  return major;
}

void zorva_unregister_chardev(zorva_ctlr_info* h) {
  // chardev_major is 0 while nothing is registered, so a second call, or one after a failed
  // registration, does nothing. The shared record is cleared only if it still names this
  // controller, so another one's registration stays in place.
  if (!h->chardev_major) return;
  unregister_chrdev(h->chardev_major, h->devname);
  h->chardev_major = 0;
  if (cch_dev.ctlr == h) cch_dev = {};
}
