// The surface scan's notice of a host write; bring-up puts it in `bkgnd_pal`
// (pal/bkgnd_services.h, where it is described).
#pragma once

void surface_notify_write_occurred();
