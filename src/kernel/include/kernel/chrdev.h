// Character devices: registration with a dynamic major, open / release / ioctl and the 32-bit
// compat ioctl path. Callers outside the kernel (the management socket, tests) open a device by
// name or number under their credentials and user memory (kernel/uaccess.h).
//
// Unregistering waits for calls in progress on the device; later calls answer -ENODEV and the
// driver is not called again.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"
#include "kernel/uaccess.h"

using kdev_t = u32;
inline constexpr unsigned MINORBITS = 20;
inline constexpr kdev_t MKDEV(unsigned major, unsigned minor) {
  return major << MINORBITS | (minor & ((1u << MINORBITS) - 1));
}
inline constexpr unsigned MAJOR(kdev_t d) { return d >> MINORBITS; }
inline constexpr unsigned MINOR(kdev_t d) { return d & ((1u << MINORBITS) - 1); }

struct file_operations;

struct inode {
  kdev_t i_rdev;
};

struct file {
  inode* f_inode;
  const file_operations* f_op;
  void* private_data;
  unsigned f_flags;
  cred f_cred;  // the opener's credentials
};

struct file_operations {
  int (*open)(inode* ino, file* f);
  int (*release)(inode* ino, file* f);
  int (*ioctl)(inode* ino, file* f, unsigned cmd, unsigned long arg);  // old form
  long (*unlocked_ioctl)(file* f, unsigned cmd, unsigned long arg);
  long (*compat_ioctl)(file* f, unsigned cmd, unsigned long arg);
};

// major 0: a dynamic major is chosen and answered; otherwise that major is taken (answers 0).
// Negative errno on failure (-EBUSY: the major or the name is taken, -EINVAL).
KAPI int register_chrdev(unsigned major, const char* name, const file_operations* fops);
KAPI void unregister_chrdev(unsigned major, const char* name);

struct chrdev_info {
  std::string name;
  unsigned major;
};
KAPI std::vector<chrdev_info> chrdev_list();
// Called (outside kernel locks) after a device is registered or before it is unregistered.
KAPI void chrdev_set_listener(void (*fn)(const char* name, bool added));

// Host side. chrdev_open answers 0 and the file, or a negative errno (-ENODEV, the driver's
// open answer). The calls run under the caller's credential and user-memory scopes.
KAPI int chrdev_open(const std::string& name, file** out);
KAPI int chrdev_open_dev(kdev_t dev, file** out);
KAPI long chrdev_ioctl(file* f, unsigned cmd, unsigned long arg, bool compat);
KAPI void chrdev_release(file* f);

// ioctl number encoding.
inline constexpr unsigned IOC_NONE = 0, IOC_WRITE = 1, IOC_READ = 2;
inline constexpr unsigned IOC(unsigned dir, unsigned type, unsigned nr, unsigned size) {
  return dir << 30 | size << 16 | type << 8 | nr;
}
inline constexpr unsigned IOC_SIZE(unsigned cmd) { return (cmd >> 16) & 0x3FFF; }
inline constexpr unsigned IOC_DIR(unsigned cmd) { return cmd >> 30; }

inline constexpr int ENOIOCTLCMD = 515;
