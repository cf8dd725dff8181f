// Error numbers returned (negated) by kernel calls: the host's own values, plus the kernel-only
// restart code.
#pragma once

#include <cerrno>

#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif
