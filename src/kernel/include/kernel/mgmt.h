// The management socket of the emulated server: every character device is a Unix socket named
// after it in one folder (owner-only), beside the socket "kernel" for /proc. Requests
// (kernel/mgmt_proto.h) carry ioctls with the user buffers they point to, and /proc reads and
// writes; the peer's uid (from the socket's credentials) becomes the caller's credentials, with
// the administrator capability for root and for the user the server runs as (the only users
// the folder's permissions let in).
//
// Sockets follow the devices: registering a character device opens its socket, unregistering
// closes it. Requests run on the server's own threads, each adopted by the kernel while it is
// inside a kernel call.
#pragma once

#include <string>

#include "kernel/types.h"

// Creates the folder (0700) and serves until mgmt_server_stop; false with the reason when the
// folder cannot be made or another server owns it.
KAPI bool mgmt_server_start(const std::string& dir, std::string* error);
KAPI void mgmt_server_stop();
KAPI std::string mgmt_server_dir();  // empty when not serving
