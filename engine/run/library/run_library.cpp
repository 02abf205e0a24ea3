// run_library - libRuvRun.so's one export: a filtering run started in a thread of the
// mail program's process (run_library.h).
#include "engine/run/library/run_library.h"

#include "engine/run/run_launch.h"
#include "platform/ui.h"
#include "ruvutils/log.h"

namespace {

// The host's message boxes in the library's copy of the UI services.
class HostUi : public platform::HeadlessUi {
public:
    explicit HostUi(int (*messageBox)(const platform::MessageBoxRequest*))
        : messageBox_(messageBox) {}
    platform::Answer messageBox(const platform::MessageBoxRequest& request) override {
        const int answer = messageBox_(&request);
        if (answer < static_cast<int>(platform::Answer::Ok) ||
            answer > static_cast<int>(platform::Answer::Retry))
            return platform::headlessAnswer(request.buttons);
        return static_cast<platform::Answer>(answer);
    }

private:
    int (*messageBox_)(const platform::MessageBoxRequest*);
};

} // namespace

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
            platform::setUi(std::make_unique<HostUi>(host->messageBox));
        return engine::startSessionThread(*session);
    } catch (...) {
        session->releaseProxySession();
        logWrite("Filtering run failed to start in this process\n");
        return 0;
    }
}
