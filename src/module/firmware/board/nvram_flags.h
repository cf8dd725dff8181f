// The local NVRAM flags the board layer reads. The board layer owns this header so that it names
// no floor above; the NVRAM layer (nvram/local_nvram.cpp) defines them over its working image.
#pragma once

bool lnv_fvb();
// The initiator / pass-through mode bit (reduced event mode together with all connectors HBA).
bool lnv_initiator_pass_through();
