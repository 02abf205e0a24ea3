// bad_table_provider - a next provider for the provider's tests whose procedure table lacks an
// entry: it starts as the base provider and then forgets its WSPIoctl.
#include "platform/winsock/base_provider.h"

extern "C" __attribute__((visibility("default"))) int WSPStartup(WORD version, LPWSPDATA data,
                                                                 LPWSAPROTOCOL_INFOW info,
                                                                 WSPUPCALLTABLE upcalls,
                                                                 LPWSPPROC_TABLE table) noexcept {
    int r = winsock::baseWSPStartup(version, data, info, upcalls, table);
    if (r == 0)
        table->lpWSPIoctl = nullptr;
    return r;
}
