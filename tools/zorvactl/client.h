// The client's shared pieces: the exchange with the server and small parsers, used by the
// subcommands in their own files.
#pragma once

#include <string>
#include <vector>

#include "kernel/mgmt_proto.h"

namespace zctl {

// User addresses of an ioctl's record and buffers, below 4 GiB so that 32-bit calls can carry
// them too.
inline constexpr u64 ARG_UADDR = 0x10000000;
inline constexpr u64 BUF_UADDR = 0x20000000;
inline constexpr u64 BUF_STRIDE = 0x01000000;

// Exit statuses: 0 success, 1 refused or failed, 2 usage, 3 the server cannot be reached.
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_UNREACHABLE = 3;

bool exchange(const std::string& path, const mgmt::request& rq, mgmt::reply* rp);
std::string default_device_socket(const std::string& dir);
bool parse_hex(const std::string& s, std::vector<u8>* out);
bool parse_number(const std::string& s, u64* v);
std::string hex(const std::vector<u8>& v);
int report_status(const char* what, const mgmt::reply& rp);
// A JSON string literal of s.
std::string json_string(const std::string& s);

// Prints what is wrong and the command's usage on standard error; answers EXIT_USAGE.
int usage_error(const std::string& command, const std::string& why);

// One BMIC command through the pass-through ioctl of the device socket at `path`: data to the host
// (to_host: *data is filled) or to the controller (*data is sent). Answers an exit status: 0 when
// the controller completed it (its command status in *status), else the reason is printed.
int bmic_transfer(const char* what, const std::string& path, const std::vector<u8>& cdb, bool to_host,
                  std::vector<u8>* data, u16* status);

// controller, drives, events (bmic_show.cpp).
int cmd_bmic_show(const std::string& command, const std::string& dir, const std::string& socket,
                  const std::string& device, const std::vector<std::string>& args, bool json);

int cmd_passthru(const std::string& dir, const std::string& socket, std::vector<std::string> args);
// create, delete, show, spare add|remove (volumes.cpp).
int cmd_volumes(const std::string& command, const std::string& dir, const std::string& socket,
                const std::string& device, const std::vector<std::string>& args, bool json);
int cmd_console(const std::string& kernel_socket, const std::vector<std::string>& args, bool json);

}  // namespace zctl
