// run_library - libRuvRun.so: a filtering run in a mail program's process, loaded on first
// need.
//
// What only a filtering run uses (the run's POP3 client, the filtering run, the challenge
// mails and their sender with TLS, the passcode picture with FreeType and fontconfig) is not
// in libRuvLSP.so, so that a program that merely connects somewhere loads none of it. When
// "Program Type" puts the run in the mail program's process (thread mode, run_launch.h), the
// layered provider loads libRuvRun.so from beside itself at the first run (provider.h,
// startLoadedRunThread) and calls its one export, kRunLibraryEntry. RuvProc and the test
// programs link the run directly and never load this library.
//
// The library holds its own copy of the engine and of the layers below it. What the run
// needs of the host's copy comes in RunLibraryHost: the transport of the engine's own
// connections (the provider's, so that no hook sees them), the host's door (outward.h:
// the dialogs, progress, notices and status lines go where the host sends its own) and
// its message boxes (platform/ui.h). The log's secrets are one list
// in the process already (platform/log.h). The session record is passed as it is: both
// libraries are built from the same sources in the same build, which the host's record size
// and kRunLibraryVersion confirm before anything else is touched.
#pragma once

#include <cstdint>

#include <memory>

#include "engine/outward.h"
#include "engine/session/session.h"
#include "net/engine_socket.h"
#include "platform/ui.h"

namespace engine {

// Raised whenever RunLibraryHost or the entry's meaning changes.
inline constexpr uint32_t kRunLibraryVersion = 2;

// The library's file name, beside libRuvLSP.so.
inline constexpr const char* kRunLibraryName = "libRuvRun.so";
// Its one export.
inline constexpr const char* kRunLibraryEntry = "RuvRunStartThread";

struct RunLibraryHost {
    uint32_t version;               // kRunLibraryVersion
    uint32_t sessionSize;           // sizeof(SENTRELCONTEXT)
    const EngineSocketIo* socketIo; // the host's transport; null: POSIX sockets
    // The host's door, installed in the library's copy of the engine for the run (null:
    // the library's base door). Same sources, same build: the object is used as it is.
    const std::shared_ptr<Outward>* door;
    // The host's message boxes (platform::ui() of the host's copy); null: the library's.
    int (*messageBox)(const platform::MessageBoxRequest* request);
};

// startSessionThread in the library's copy of the engine, after installing the host's
// transport there: 1 when the run signalled within the wait, else 0 (the session's proxy
// mutex released either way). A host that does not match (version, record size) gets -1
// with nothing touched: the host releases the session's proxy mutex itself.
using RunLibraryEntry = int (*)(const RunLibraryHost* host, SENTRELCONTEXT* session);

} // namespace engine
