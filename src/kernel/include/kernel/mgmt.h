// The management socket of the emulated server: every character device is a Unix socket named
// after it in one folder, beside the socket "kernel" for /proc. Requests (kernel/mgmt_proto.h)
// carry ioctls with the user buffers they point to, and /proc reads and writes; the peer's uid
// (from the socket's credentials) becomes the caller's credentials, with the administrator
// capability for root and for the user the server runs as (the only users the folder's
// permissions let in).
//
// The folder: the server makes it (0700) when it is missing, and refuses one that is a symbolic
// link, belongs to another user or is open to group or others. Sockets are bound, checked and
// removed through the folder's descriptor, never through a path that could be swapped. A name
// already taken in the folder is taken over only when it is a socket of this user that nobody
// answers on (a server's stale socket); a live socket, a regular file or anything else is left
// where it is and reported.
//
// Connections: each one has its own thread and must deliver every request, header and body,
// within `request_timeout_ms` of its connection or of its previous reply, so an idle client and
// one that sends a byte at a time are both dropped; a body is buffered as it arrives, never at
// the length a header announces. At most `max_connections` are open: a newcomer beyond that
// displaces the connection that has waited longest for its next request (its request, if it
// had started one, is lost with it); connections whose request is running are never displaced,
// and when all of them are running the newcomer is told "too many connections". So a flood of
// connections that send nothing cannot keep an administrator out.
//
// The server program may answer CONTROL requests (changes to the machine it runs) on the kernel
// socket through a handler; requests arriving without one answer -ENOSYS.
//
// Stopping the server closes idle connections at once and waits a bounded time for requests
// still inside a call.
//
// Sockets follow the devices: registering a character device opens its socket, unregistering
// closes it. Requests run on the server's own threads, each adopted by the kernel while it is
// inside a kernel call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/types.h"

struct mgmt_options {
  unsigned request_timeout_ms = 30000;
  unsigned max_connections = 16;
};
// Why a start failed: another server answers in the folder (busy), or the folder or a name in
// it is not fit for this server's sockets (refused).
enum class mgmt_start_error { none, busy, refused };

// Makes or checks the folder and serves until mgmt_server_stop; false with the reason (and, when
// `kind` is given, which kind of failure) when it cannot.
KAPI bool mgmt_server_start(const std::string& dir, std::string* error,
                            const mgmt_options& options = {}, mgmt_start_error* kind = nullptr);
KAPI void mgmt_server_stop();
// Stops serving without waiting: the sockets go, idle peers are cut off, and requests still
// inside a call finish it. A host that unloads the module next (which ends the calls that wait
// for the controller) calls mgmt_server_stop afterwards to wait for them.
KAPI void mgmt_server_close();
KAPI std::string mgmt_server_dir();  // empty when not serving
// Answers a CONTROL line: status (0 or negative errno) and the text of the reply. `admin` is the
// caller's administrator capability. Runs on a connection's thread; an empty function removes it.
using mgmt_control_handler =
    std::function<int(const std::string& line, bool admin, std::string* out)>;
KAPI void mgmt_set_control_handler(mgmt_control_handler handler);

// One request body (the bytes after a frame's header) as a connection receives it: decoded,
// run on `device` (a device's socket name, or mgmt::KERNEL_SOCKET) as the current caller, and
// answered with the framed reply the connection sends back. A malformed body answers -EINVAL
// naming what is wrong.
KAPI std::vector<u8> mgmt_handle_body(const std::string& device, const u8* body, size_t n);
