// A firmware double behind the `raidstack` hook record: it answers CISS commands from a table
// (the controller LUN, two volumes and an optical drive), keeps a small disk per volume for reads
// and writes, returns chosen error information, and can hold commands instead of answering.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <vector>

#include "interface/ciss.h"

namespace fwd {

struct device {
  std::array<u8, 8> lun{};
  int devtype = 0;
  u8 raid_level = 0;
  std::array<u8, 16> device_id{};
  const char* model = "LOGICAL VOLUME  ";
  std::vector<u8> data;  // volume contents (512-byte blocks)
};

// A command the double saw: LUN, CDB and the type byte, for assertions.
struct seen_command {
  std::array<u8, 8> lun;
  std::array<u8, 16> cdb;
  u8 type_attr_dir;
  bool slot;  // the tag names a slot
  u16 sg_total;
  std::vector<u8> data_out;  // the first bytes a write-direction command carried
  u64 tag;
};

struct error_answer {
  u16 command_status = 0;
  u8 scsi_status = 0;
  u8 sense_len = 0;
  std::array<u8, CISS_MAX_SENSE> sense{};
  u32 residual = 0;
};

class firmware {
 public:
  firmware();
  // Makes this the firmware that answers the driver's new-command calls (the test program wraps
  // the firmware's intake entry); completions go through `complete` and buffer addresses come
  // from `buffer_addr` (the driver's own entry points).
  void install(void (*complete)(ciss_command_list*), void* (*buffer_addr)(u64, u32, u32));
  static void new_command(ciss_command_list* c);

  std::vector<device> devices;  // volumes and the optical drive; the controller LUN is implicit
  std::array<u8, 8> physical_drive{0, 0, 0, 0xC0,
                                   0, 0, 0, 0};  // a drive that is not passed through
  const char* revision = "1.50";
  int application_define_calls = 0;

  // An answer for matching commands instead of the table's (nullopt-like: return false).
  std::function<bool(const seen_command&, error_answer*)> error_rule;
  // Data for matching commands instead of the table's (completed with success).
  std::function<bool(const seen_command&, std::vector<u8>* reply)> reply_rule;
  // While set, commands are kept (not completed) until release_held().
  bool hold = false;
  // Commands matching this are kept for ever (the firmware never answers them).
  std::function<bool(const seen_command&)> swallow;

  std::vector<seen_command> seen() const;
  size_t held_count() const;
  size_t swallowed_count() const;
  void release_held();
  // Completes the swallowed commands at last (a late completion).
  void release_swallowed();
  // Forgets the swallowed commands without completing them (the driver released them itself).
  void forget_swallowed();
  size_t count_cdb0(u8 opcode) const;

  static firmware* current;

 private:
  void handle(ciss_command_list* c);
  void answer(ciss_command_list* c, const seen_command& s);
  void finish(ciss_command_list* c, const error_answer* e);
  u32 copy_in(ciss_command_list* c, const u8* data, u32 len);  // device -> host buffers
  u32 copy_out(ciss_command_list* c, u8* data, u32 len);       // host buffers -> device
  device* find(const std::array<u8, 8>& lun);

  mutable std::mutex m_;
  std::vector<seen_command> seen_;
  std::vector<ciss_command_list*> held_;
  std::vector<ciss_command_list*> swallowed_;
  void (*complete_)(ciss_command_list*) = nullptr;
  void* (*buffer_addr_)(u64, u32, u32) = nullptr;
};

// The table's standard addresses.
inline constexpr std::array<u8, 8> VOLUME_1{0, 0, 1, 0x40, 0, 0, 0, 0};
inline constexpr std::array<u8, 8> VOLUME_2{0, 0, 2, 0x40, 0, 0, 0, 0};
inline constexpr std::array<u8, 8> OPTICAL{0, 0, 0, 0, 0, 0, 0, 0x01};
inline constexpr std::array<u8, 8> CONTROLLER{};
inline constexpr u32 VOLUME_BLOCKS = 8192;

}  // namespace fwd
