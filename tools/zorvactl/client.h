// The client's shared pieces: the exchange with the server and small parsers, used by the
// subcommands in their own files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/mgmt_proto.h"

namespace zctl {

// User addresses of an ioctl's record and buffers, below 4 GiB so that 32-bit calls can carry
// them too.
inline constexpr u64 ARG_UADDR = 0x10000000;
inline constexpr u64 BUF_UADDR = 0x20000000;
inline constexpr u64 BUF_STRIDE = 0x01000000;

// The pass-through ioctl's record (88 bytes): LUN, the CISS request (CDB length, attribute and
// direction, CDB), the 40-byte error information the controller fills, the buffer's size and
// user address.
namespace pt {
inline constexpr u32 IOCTL_PASSTHRU = 0xC058420B;
inline constexpr u32 RECORD = 88;
inline constexpr u32 REQUEST = 8;
inline constexpr u32 ERROR_INFO = 28;  // SCSI status, sense length, u16 command status, ...
inline constexpr u32 SENSE_AT = 16;    // sense bytes within the error information
inline constexpr u32 SENSE_BYTES = 32;
inline constexpr u32 BUF_SIZE = 76;  // u16
inline constexpr u32 BUF_ADDR = 80;  // u64
inline constexpr u8 ATTR_SIMPLE = 4;
inline constexpr u8 DIR_WRITE = 1;
inline constexpr u8 DIR_READ = 2;
inline constexpr u8 DIR_NONE = 0;
inline constexpr u8 TYPE_COMMAND = 0;
inline constexpr u8 TYPE_MESSAGE = 1;
inline constexpr u16 CMD_SUCCESS = 0;
inline constexpr u16 CMD_DATA_UNDERRUN = 2;
}  // namespace pt

// The controller did what was asked (a short read is still success).
bool command_succeeded(u16 status);
// "sense key 0x5 (ILLEGAL REQUEST), asc 0x20, ascq 0x00" from fixed or descriptor sense data.
std::string decode_sense(const std::vector<u8>& sense);

// Exit statuses: 0 success, 1 refused or failed, 2 usage, 3 the server cannot be reached.
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_UNREACHABLE = 3;

bool exchange(const std::string& path, const mgmt::request& rq, mgmt::reply* rp);
// The same without a word on standard error when it fails (a look at the log on the side).
bool exchange_quietly(const std::string& path, const mgmt::request& rq, mgmt::reply* rp);
// While on, a server that stops or is gone is no error worth a word (a follower ends quietly and
// says so itself).
void expect_server_to_go(bool on);
// How to point zorvactl at a server, printed when none answers.
extern const char* const kWhereIsTheServer;
// The kernel's socket of the server whose device socket is `device_path` (they share a folder).
std::string kernel_socket_beside(const std::string& device_path);
std::string default_device_socket(const std::string& dir);
// The device sockets in a server's socket folder (every socket but the kernel's).
std::vector<std::string> device_sockets_in(const std::string& dir);
bool parse_hex(const std::string& s, std::vector<u8>* out);
bool parse_number(const std::string& s, u64* v);
// Units a volume may have: those the controller's set-configuration command takes, the one
// range every command accepts.
inline constexpr u32 UNITS = 10;
// A unit number 0..UNITS-1; its range as the messages give it ("0..9").
bool parse_unit(const std::string& text, long* unit);
std::string unit_range();
// A decimal number below `limit` (drive, unit and LUN numbers).
bool parse_below(const std::string& text, u32 limit, u32* out);
// The physical LUN of drive n (its number plus 256 in bytes 6-7) and a LUN within it.
std::vector<u8> drive_lun(u32 drive, u8 target_lun = 0);
std::string hex(const std::vector<u8>& v);
int report_status(const char* what, const mgmt::reply& rp);
// A JSON string literal of s.
std::string json_string(const std::string& s);

// Prints the help of a command, or the list of a group's subcommands; false when neither exists.
bool print_command_help(std::FILE* f, const std::string& command);

// Prints what is wrong and the command's usage on standard error; answers EXIT_USAGE.
int usage_error(const std::string& command, const std::string& why);
// The same for an argument the command does not take: "unknown option X" or "unexpected X".
int unexpected_argument(const std::string& command, const std::string& arg);

// One BMIC command through the pass-through ioctl of the device socket at `path`: data to the host
// (to_host: *data is filled) or to the controller (*data is sent). Answers an exit status: 0 when
// the controller completed it (its command status in *status), else the reason is printed (a
// refusal with its command status and the sense key, ASC and ASCQ when there is sense data).
int bmic_transfer(const char* what, const std::string& path, const std::vector<u8>& cdb,
                  bool to_host, std::vector<u8>* data, u16* status);
// The same without a word on standard error: true when the controller completed it.
bool bmic_transfer_quietly(const std::string& path, const std::vector<u8>& cdb, bool to_host,
                           std::vector<u8>* data);
// The controller's lines in the kernel log after line `seq` (its reasons for a refusal), bounded.
std::vector<std::string> controller_lines_since(const std::string& kernel, u64 seq);
// The same for any request: a LUN address, a CISS type (command or message) and a direction
// (pt::DIR_*; with DIR_NONE, *data stays empty).
int request_transfer(const char* what, const std::string& path, const std::vector<u8>& lun,
                     const std::vector<u8>& cdb, u8 type, u8 dir, std::vector<u8>* data,
                     u16* status);
// The device socket a command talks to: --socket, else --device in the folder, else the only one.
std::string bmic_device_path(const std::string& dir, const std::string& socket,
                             const std::string& device);
// The controller's socket of a command, found (bmic_device_path) once its arguments are known good.
struct device_socket {
  std::string dir, socket, name;
  mutable std::string found;
  const std::string& path() const {
    if (found.empty()) found = bmic_device_path(dir, socket, name);
    return found;
  }
};

// controller, drives, events (bmic_show.cpp).
int cmd_bmic_show(const std::string& command, const std::string& dir, const std::string& socket,
                  const std::string& device, const std::vector<std::string>& args, bool json);

// params get | set (params.cpp).
int cmd_params(const std::string& dir, const std::string& socket, const std::string& device,
               const std::vector<std::string>& args, bool json);

int cmd_passthru(const std::string& dir, const std::string& socket, std::vector<std::string> args);
// One pass-through that reads data->size() bytes from the LUN into *data: 0 when the controller
// completed it (its command status in *status), else the reason is printed.
int passthru_read(const char* what, const std::string& path, const std::vector<u8>& lun,
                  const std::vector<u8>& cdb, std::vector<u8>* data, u16* status);
// A read from a LUN without a word on standard error: true when the controller completed it.
bool passthru_read_quietly(const std::string& path, const std::vector<u8>& lun,
                           const std::vector<u8>& cdb, std::vector<u8>* data);
// drive N inquiry | identify | cdb HEX (drive_cmd.cpp), smart | locate (drive_health.cpp, from
// argument i on, the controller's socket found).
int cmd_drive(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json = false);
int cmd_drive_health(const std::string& path, u32 drive, const std::string& what,
                     const std::vector<std::string>& args, size_t i, bool json);
// drive N erase | sanitize (drive_erase.cpp): the words after the subcommand in args.
int cmd_drive_erase(const std::string& dir, const std::string& socket, const std::string& device,
                    u32 drive, const std::string& what, const std::vector<std::string>& args,
                    bool json);
// drive N firmware FILE [--revision R] [--yes] | --status (drive_firmware.cpp).
int cmd_drive_firmware(const std::string& dir, const std::string& socket,
                       const std::string& device, u32 drive, const std::vector<std::string>& args,
                       bool json);
// create, delete, show, spare add|remove (volumes.cpp).
int cmd_volumes(const std::string& command, const std::string& dir, const std::string& socket,
                const std::string& device, const std::vector<std::string>& args, bool json);
// Shared by the volume commands (volumes.cpp): distinct drive numbers 0..31 separated by commas;
// a yes on a terminal or --yes (refused without a terminal and without --yes); the driver's
// rescan of the controller's volumes, so that the SCSI host adds and drops them.
bool parse_list(const std::string& text, std::vector<u32>* out);
bool confirmed(const std::string& command, const std::string& question, bool yes);
int rescan_volumes(const char* what, const std::string& path);
// A new non-zero configuration signature.
u32 new_signature();
// label, fail-drive, accept-media, reorder, split (config_change.cpp).
int cmd_config_change(const std::string& command, const std::string& dir, const std::string& socket,
                      const std::string& device, const std::vector<std::string>& args, bool json);
// reset device N | lun N [--lun L] | volume U | controller (reset.cpp).
int cmd_reset(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json);
// bkgnd pause [--hold-hotplug] | resume (bkgnd.cpp).
int cmd_bkgnd(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json);
// wait U [--timeout SECONDS] (wait.cpp).
int cmd_wait(const std::string& dir, const std::string& socket, const std::string& device,
             const std::vector<std::string>& args, bool json);
// expand U --drives LIST | migrate U --level L [--strip-kib N] (expand.cpp): `command` is expand
// or migrate.
int cmd_expand(const std::string& command, const std::string& dir, const std::string& socket,
               const std::string& device, const std::vector<std::string>& args, bool json);
// blackbox dump (blackbox.cpp).
int cmd_blackbox(const std::string& dir, const std::string& socket, const std::string& device,
                 const std::vector<std::string>& args, bool json);
// stats [U|--drives] [--interval S [--count N]] (stats.cpp).
int cmd_stats(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json);
// diag run TEST [SUBTEST [ITERATIONS]] | diag results (diag.cpp); args[0] is run or results.
int cmd_diag(const std::string& dir, const std::string& socket, const std::string& device,
             const std::vector<std::string>& args, bool json);
int cmd_console(const std::string& kernel_socket, const std::vector<std::string>& args, bool json);
// One console line; its answer's lines in *lines instead of on standard output (an exit status).
int console_answer(const std::string& kernel_socket, const std::string& line,
                   std::vector<std::string>* lines);
// enclosures [--json]: the SES enclosures through the diagnostics' device interface
// (enclosures.cpp).
int cmd_enclosures(const std::string& dir, const std::string& socket, const std::string& device,
                   const std::vector<std::string>& args, bool json);
// cache show | set | flush (cache.cpp).
int cmd_cache(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json);
// One line of the server's machine control ("pull 3", "leds" ...): 0 with the server's answer;
// otherwise the reason printed under `command` and EXIT_UNREACHABLE or EXIT_FAILED
// (machine_leds.cpp).
int machine_request(const std::string& kernel_socket, const std::string& command,
                    const std::string& line, std::string* answer);
// machine leds [--json] (machine_leds.cpp).
int cmd_machine_leds(const std::string& kernel_socket, const std::vector<std::string>& args,
                     bool json);

}  // namespace zctl
