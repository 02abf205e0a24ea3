// run_library - libRuvRun.so's one export: a filtering run started in a thread of the
// mail program's process (run_library.h).
#include "engine/run/library/run_library.h"

#include "engine/run/run_launch.h"
#include "platform/ui.h"
#include "ruvutils/log.h"

using namespace ruvutils;

extern "C" __attribute__((visibility("default"))) int
RuvRunStartThread(const engine::RunLibraryHost* host, engine::SENTRELCONTEXT* session) noexcept {
    if (!session)
        return 0;
    if (!host || host->version != engine::kRunLibraryVersion ||
        host->sessionSize != sizeof(engine::SENTRELCONTEXT)) {
        // Built from other sources than the host: the record cannot be trusted to mean the
        // same here. The host releases what the session holds.
        return -1;
    }
    try {
        engine::setEngineSocketIo(host->socketIo);
        if (host->door && *host->door)
            engine::installOutward(*host->door);
        if (host->messageBox)
            platform::setUi(std::make_unique<platform::ForwardingMessageBoxUi>(host->messageBox));
        return engine::startSessionThread(*session);
    } catch (...) {
        session->releaseProxySession();
        logWrite("Filtering run failed to start in this process\n");
        return 0;
    }
}
