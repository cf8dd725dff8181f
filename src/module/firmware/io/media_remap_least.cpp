// Least behaviour of media-error remapping until it lands (weak: replaced by the remap code):
// nothing is remapped, so an interrupted remap is left recorded as it is for the remap code to
// finish at a later start.
#include "firmware/io/media_remap.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void finish_remap() {}
