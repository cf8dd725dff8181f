// DIAGS_PASS_THRU (0x42): the request goes unchanged to diagnostics, which answer it at once or,
// for a list of tests, keep it open until the background task has run them.
#include "firmware/host/bmic.h"
#include "firmware/io/periodic_sampling.h"

u32 bmic_diags_pass_thru_special(logical_request* L) { return diag_io.diag_main(L); }
