// The logical request record: one host- or firmware-level request.
//
// Least behaviour until the request pools land: the fields the drive-access layer reads.
#pragma once

#include "kernel/types.h"

struct logical_request {
  u32 request_type;
  u32 flags;
};
