// stub_provider - a provider library for the socket-layer tests: its WSPStartup hands out the base
// provider.
#include "platform/winsock/base_provider.h"

extern "C" __attribute__((visibility("default"))) int WSPStartup(WORD version, LPWSPDATA data,
                                                                 LPWSAPROTOCOL_INFOW info,
                                                                 WSPUPCALLTABLE upcalls,
                                                                 LPWSPPROC_TABLE table) noexcept {
    return winsock::baseWSPStartup(version, data, info, upcalls, table);
}
