// The management socket of the emulated server: every character device is a Unix socket named
// after it in one folder (owner-only), beside the socket "kernel" for /proc. Requests
// (kernel/mgmt_proto.h) carry ioctls with the user buffers they point to, and /proc reads and
// writes; the peer's uid (from the socket's credentials) becomes the caller's credentials, with
// the administrator capability for root and for the user the server runs as (the only users
// the folder's permissions let in).
//
// The server program may answer CONTROL requests (changes to the machine it runs) on the kernel
// socket through a handler; requests arriving without one answer -ENOSYS.
//
// Each connection has its own thread, which ends when the peer closes; stopping the server
// closes idle connections at once and waits a bounded time for requests still inside a call.
//
// Sockets follow the devices: registering a character device opens its socket, unregistering
// closes it. Requests run on the server's own threads, each adopted by the kernel while it is
// inside a kernel call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/types.h"

// Creates the folder (0700) and serves until mgmt_server_stop; false with the reason when the
// folder cannot be made or another server owns it.
KAPI bool mgmt_server_start(const std::string& dir, std::string* error);
KAPI void mgmt_server_stop();
// Stops serving without waiting: the sockets go, idle peers are cut off, and requests still
// inside a call finish it. A host that unloads the module next (which ends the calls that wait
// for the controller) calls mgmt_server_stop afterwards to wait for them.
KAPI void mgmt_server_close();
KAPI std::string mgmt_server_dir();  // empty when not serving
// Answers a CONTROL line: status (0 or negative errno) and the text of the reply. `admin` is the
// caller's administrator capability. Runs on a connection's thread; an empty function removes it.
using mgmt_control_handler = std::function<int(const std::string& line, bool admin, std::string* out)>;
KAPI void mgmt_set_control_handler(mgmt_control_handler handler);

// One request body (the bytes after a frame's header) as a connection receives it: decoded,
// run on `device` (a device's socket name, or mgmt::KERNEL_SOCKET) as the current caller, and
// answered with the framed reply the connection sends back. A malformed body answers -EINVAL
// naming what is wrong.
KAPI std::vector<u8> mgmt_handle_body(const std::string& device, const u8* body, size_t n);
