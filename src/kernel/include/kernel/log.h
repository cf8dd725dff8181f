// The kernel log: printk with "<N>" levels, a ring of lines that tests read and wait on, and an
// echo to a stream or file chosen by the server.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

inline constexpr int KLOG_DEFAULT_LEVEL = 4;

// Text without a trailing newline stays pending on the calling thread until a newline comes.
KAPI int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
KAPI int vprintk(const char* fmt, va_list ap);

struct klog_line {
  u64 seq;      // 1, 2, 3 ... since boot
  u64 jiffies;  // when the line was completed
  int level;
  std::string text;  // without the level prefix and the newline
};

KAPI u64 klog_last_seq();
KAPI std::vector<klog_line> klog_lines_since(u64 after_seq);
// Waits (a kernel wait, so on the virtual clock) until a line after `after_seq` matches the
// ECMAScript regular expression; answers true and the line, or false after `ticks` jiffies.
KAPI bool klog_wait_for(const std::string& regex, u64 ticks, u64 after_seq = 0,
                        klog_line* found = nullptr);
KAPI bool klog_contains(const std::string& regex, u64 after_seq = 0);
KAPI size_t klog_count(const std::string& regex, u64 after_seq = 0);

// Echo: every completed line is also written to each echo stream as "[  sss.cc] text".
// klog_set_echo replaces the streams with one (null: none); klog_add_echo adds one.
KAPI void klog_set_echo(std::FILE* f);
KAPI void klog_add_echo(std::FILE* f);
