// run_loader - a filtering run in the mail program's process, from libRuvRun.so.
//
// libRuvLSP.so holds what a mail session needs and nothing of the run (run_library.h). When
// "Program Type" asks for a run in this process, the launcher comes here: libRuvRun.so is
// loaded once, at the first such run, from the folder libRuvLSP.so itself was loaded from
// (dladdr), after the same checks the socket layer applies to a provider library (trust.h:
// no other user could have written it or a folder above it). It stays loaded (nodelete).
//
// Failing closed. A library that is missing, refused, unloadable or from another build
// starts no run: the session's proxy mutex is released, the mail stays on the server, the
// mail program is served nothing unfiltered, and the reason goes to the diagnostic log, the
// activity log and the system log. A later run tries the load again.
#include "provider/provider.h"

#include "engine/run/library/run_library.h"
#include "engine/run/run_launch.h"
#include "platform/log.h"
#include "platform/winsock/trust.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/log.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <string>

using namespace ruvutils;
using namespace ruvlogs;

namespace ruvlsp {
namespace {

std::mutex gLoadLock;
engine::RunLibraryEntry gEntry = nullptr; // guarded by gLoadLock; set once, never cleared

// The folder this code was loaded from: libRuvLSP.so's (a test program's own, when the
// provider is linked into it).
std::string ownFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname)
        return std::string();
    char real[PATH_MAX];
    if (!::realpath(info.dli_fname, real))
        return std::string();
    std::string self(real);
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : self.substr(0, slash);
}

engine::RunLibraryEntry loadEntry(std::string& why) {
    std::lock_guard<std::mutex> g(gLoadLock);
    if (gEntry)
        return gEntry;
    const std::string folder = ownFolder();
    if (folder.empty()) {
        why = "the provider's own folder cannot be found";
        return nullptr;
    }
    const std::string path = folder + (folder == "/" ? "" : "/") + engine::kRunLibraryName;
    std::string canonical;
    if (!winsock::checkProviderLibrary(path, &canonical, &why))
        return nullptr;
    void* h = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) {
        const char* err = ::dlerror();
        why = "cannot load " + canonical + ": " + (err ? err : "unknown error");
        return nullptr;
    }
    void* entry = ::dlsym(h, engine::kRunLibraryEntry);
    if (!entry) {
        why = canonical + " has no " + engine::kRunLibraryEntry;
        ::dlclose(h);
        return nullptr;
    }
    gEntry = reinterpret_cast<engine::RunLibraryEntry>(entry);
    logWrite("Filtering run library loaded: %s\n", platform::printable(canonical).c_str());
    return gEntry;
}

void refuseRun(engine::SENTRELCONTEXT& session, const std::string& why) {
    session.releaseProxySession();
    const std::string text =
        "Filtering run not started (" + why + "); the mail stays on the server";
    logWrite("%s\n", platform::printable(text).c_str());
    writeUserLog("%s\n", platform::printable(text).c_str());
    AppReportErrorEvent(kEventRunRefused, platform::printable(text).c_str());
}

int startLoadedRunThread(engine::SENTRELCONTEXT& session) {
    std::string why;
    engine::RunLibraryEntry entry = nullptr;
    try {
        entry = loadEntry(why);
    } catch (...) {
        why = "no memory to load the run";
    }
    if (!entry) {
        refuseRun(session, why.empty() ? std::string("the run library cannot be loaded") : why);
        return 0;
    }
    const engine::RunLibraryHost host{engine::kRunLibraryVersion,
                                      static_cast<uint32_t>(sizeof(engine::SENTRELCONTEXT)),
                                      &providerSocketIo()};
    const int result = entry(&host, &session);
    if (result < 0) {
        refuseRun(session, std::string(engine::kRunLibraryName) + " is from another build");
        return 0;
    }
    return result;
}

// The provider's door: runs are launched with the thread of libRuvRun.so; everything else
// is the base door's.
class LoadingOutward : public engine::Outward {
public:
    int launchFilteringRun(engine::SENTRELCONTEXT& session) override {
        return engine::launchFilteringRunWith(session, startLoadedRunThread);
    }
};

} // namespace

void installRunLauncher() {
    engine::installOutward(std::make_shared<LoadingOutward>());
}

} // namespace ruvlsp
