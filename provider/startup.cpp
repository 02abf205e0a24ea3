// startup - WSPStartup with its catalogue walk, WSPCleanup and the teardown.
//
// Nothing runs when the library is loaded or unloaded: no constructor, no
// destructor, no thread. The first WSPStartup reads the catalogue, binds every
// chain that starts with this layer to its next provider (loaded from the path
// the catalogue gives, checked by the provider loader) and hands out the
// procedure table; later calls only count. Sockets are aborted only by the last
// WSPCleanup a program makes: a program that simply exits keeps every byte it
// has handed to the kernel.
//
// The provider's threads (the overlapped workers and the two hidden windows'
// threads) start on first use; the last WSPCleanup stops and joins them before
// it frees anything they use.
#include "provider/provider.h"

#include "dialogs/client/client_door.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/provider_ids.h"
#include "platform/winsock/wide_text.h"
#include "ruvutils/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>

using namespace ruvutils;

namespace ruvlsp {

constinit thread_local PROVIDER* tCurrentProvider __attribute__((tls_model("initial-exec"))) =
    nullptr;

namespace {

struct State {
    std::mutex lifecycle; // start-up and cleanup, taken before the global lock
    std::mutex global;
    int gEntryCount = 0;
    bool haveUpcalls = false;
    WSPUPCALLTABLE upcalls{};
    WSPDATA data{};
    WSPPROC_TABLE table{};
    std::vector<PROVIDER*> gBaseInfo;
    DWORD ownId = 0;
    bool forkHandlers = false;
    bool launcherInstalled = false;
};

constinit Immortal<State> gState;

// Every chain of this layer goes from it straight to the built-in base provider: then this
// layer can answer for the whole chain whether a connect needs it (WSPAdoptionWanted).
// Set at the first start-up, cleared at the last cleanup; read without a lock.
constinit std::atomic<bool> gOnlyBaseBelow{false};

State& state() noexcept {
    return gState.value;
}

// The catalogue, read whole, once for the start-up: the entries and, for each next
// provider, the library path the catalogue gives its GUID (as WSCEnumProtocols and
// WSCGetProviderPath would give them, without reading and checking the file for each).
// Under the socket front, the reading the front made just before it started this layer.
// False when it cannot be read.
bool GetProviders(winsock::Catalog& catalog, std::vector<WSAPROTOCOL_INFOW>& out) {
    try {
        if (winsock::loadStartCatalog(catalog) != winsock::CatalogStatus::Ok)
            return false;
        out.clear();
        out.reserve(catalog.entries().size());
        for (const winsock::CatalogEntry& e : catalog.entries())
            out.push_back(e.info);
        return true;
    } catch (...) {
        return false;
    }
}

// A next provider's table is accepted only with all 30 entries set.
bool CheckProcTable(const WSPPROC_TABLE& table) {
    const auto* entries = reinterpret_cast<void* const*>(&table);
    return std::all_of(entries, entries + WSPPROC_TABLE_ENTRIES,
                       [](void* p) { return p != nullptr; });
}

std::string protocolName(const WSAPROTOCOL_INFOW& info) {
    auto text = winsock::utf16ToUtf8(winsock::wideField(info.szProtocol, WSAPROTOCOL_LEN + 1));
    return text ? *text : std::string("?");
}

const WSAPROTOCOL_INFOW* findById(const std::vector<WSAPROTOCOL_INFOW>& all, DWORD id) {
    for (const auto& e : all)
        if (e.dwCatalogEntryId == id)
            return &e;
    return nullptr;
}

// The provider below a chain entry of this layer: the entry its second element names,
// or, when that is another layer's own entry, that layer's chain for the same protocol
// (that layer's own entry when it has none).
const WSAPROTOCOL_INFOW* nextProviderOf(const std::vector<WSAPROTOCOL_INFOW>& all,
                                        const WSAPROTOCOL_INFOW& chain) {
    const WSAPROTOCOL_INFOW* next = findById(all, chain.ProtocolChain.ChainEntries[1]);
    if (!next || next->ProtocolChain.ChainLen != LAYERED_PROTOCOL)
        return next;
    for (const auto& e : all)
        if (e.ProtocolChain.ChainLen > BASE_PROTOCOL &&
            e.ProtocolChain.ChainEntries[0] == next->dwCatalogEntryId &&
            e.iAddressFamily == chain.iAddressFamily && e.iSocketType == chain.iSocketType &&
            e.iProtocol == chain.iProtocol)
            return &e;
    return next;
}

// Closes a record's lower socket without lingering (the teardown's abortive close).
void abortLowerSocket(SOCK_INFO* r) {
    if (r->lowerSocket == INVALID_SOCKET)
        return;
    PROVIDER* p = r->provider;
    linger l{1, 0};
    int err = 0;
    if (p->NextProcTable.lpWSPSetSockOpt(r->lowerSocket, SOL_SOCKET, SO_LINGER,
                                         reinterpret_cast<const char*>(&l), sizeof l, &err) == 0 &&
        p->NextProcTable.lpWSPCloseSocket(r->lowerSocket, &err) != 0)
        DebugTrace("WSPCloseSocket() on handle %lu failed: %d",
                   static_cast<unsigned long>(r->lowerSocket), err);
    r->lowerSocket = INVALID_SOCKET;
}

// Undoes what start-up built. Called with the global lock held. Records that another
// thread still uses (a program that cleans up while its calls run) are left alone, and
// their provider stays loaded, so that nothing is freed under a running call.
void FreeSocketsAndMemory() {
    State& st = state();
    gOnlyBaseBelow.store(false, std::memory_order_release);
    for (PROVIDER* p : st.gBaseInfo) {
        size_t kept = 0;
        if (p->started) {
            std::vector<SOCK_INFO*> records;
            try {
                records = linkedSockets(p);
            } catch (...) {
                DebugTrace("FreeSocketsAndMemory: no memory to list the sockets");
                ++kept; // nothing aborted; the provider stays
            }
            for (SOCK_INFO* r : records) {
                if (r->refCount.load() != 0) {
                    ++kept;
                    continue;
                }
                // Lookups take no lock: the record is undone and only then marked
                // closing, so that a lookup running now gives its count back (and frees
                // the record when its count was the last); a record that a call counted on
                // just before stays with that call, which frees it.
                abortLowerSocket(r);
                int err = 0;
                if (r->appSocket != INVALID_SOCKET)
                    st.upcalls.lpWPUCloseSocketHandle(r->appSocket, &err);
                r->appSocket = INVALID_SOCKET;
                RemoveSocketInfo(p, r);
                r->markClosing();
                if (r->refCount.load() != 0) {
                    ++kept;
                    continue;
                }
                if (r->claimRelease())
                    DeleteSocketContext(r);
            }
            if (kept == 0 && p->NextProcTable.lpWSPCleanup) {
                int err = 0;
                if (p->NextProcTable.lpWSPCleanup(&err) != 0)
                    DebugTrace("FreeSocketsAndMemory: WSPCleanup() on [%s] failed: %d",
                               protocolName(p->NextProvider).c_str(), err);
            }
        }
        if (kept != 0) {
            DebugTrace("FreeSocketsAndMemory: %zu sockets still in use; their provider stays",
                       kept);
            continue; // never freed: a running call still reaches it
        }
        p->module.unload();
        delete p;
    }
    st.gBaseInfo.clear();
}

void lockForFork() noexcept {
    state().global.lock();
    lockRecordsForFork();
}
void unlockAfterFork() noexcept {
    unlockRecordsAfterFork();
    state().global.unlock();
}

// The first start-up's walk; 0 or the Winsock code. The global lock is held.
int startProviders(WORD version, LPWSPDATA lpWSPData) {
    State& st = state();
    winsock::Catalog catalog{winsock::Catalog::Unread{}};
    std::vector<WSAPROTOCOL_INFOW> all;
    if (!GetProviders(catalog, all)) {
        DebugTrace("GetProviders failed");
        return WSAEPROVIDERFAILEDINIT;
    }
    const WSAPROTOCOL_INFOW* own = nullptr;
    for (const auto& e : all)
        if (e.ProviderId == winsock::kLayerProviderGuid) {
            own = &e;
            break;
        }
    if (!own)
        return 0; // not installed: every socket creation will say so
    st.ownId = own->dwCatalogEntryId;

    for (const auto& e : all) {
        if (e.ProtocolChain.ChainLen <= BASE_PROTOCOL ||
            e.ProtocolChain.ChainEntries[0] != st.ownId)
            continue;
        auto* p = new (std::nothrow) PROVIDER;
        if (!p) {
            DebugTrace("WSPStartup: HeapAlloc() failed on gBaseInfo: %d", WSAENOBUFS);
            return WSAENOBUFS;
        }
        st.gBaseInfo.push_back(p);
        p->LayerProvider = e;
        if (const WSAPROTOCOL_INFOW* next = nextProviderOf(all, e)) {
            p->NextProvider = *next;
            p->hasNext = true;
        }
    }

    for (PROVIDER* p : st.gBaseInfo) {
        if (!p->hasNext) {
            DebugTrace("WSPStartup: WSCGetProviderPath failed: %d", WSAEINVAL);
            return WSAEPROVIDERFAILEDINIT;
        }
        // The first entry with the next provider's GUID names its library (the catalogue
        // keeps only absolute UTF-8 paths, or the base provider's name).
        const winsock::CatalogEntry* next = catalog.findByProvider(p->NextProvider.ProviderId);
        if (!next) {
            DebugTrace("WSPStartup: WSCGetProviderPath failed: %d", WSAEINVAL);
            return WSAEPROVIDERFAILEDINIT;
        }
        p->libraryPath = next->path;
        // The path is used as the catalogue gives it: never expanded from the
        // environment; the loader refuses anything relative or writable by others.
        std::string why;
        if (p->module.load(p->libraryPath, &why) != 0) {
            DebugTrace("WSPStartup: LoadLibraryW failed: %d (%s)", WSAEPROVIDERFAILEDINIT,
                       why.c_str());
            return WSAEPROVIDERFAILEDINIT;
        }
        LPWSPSTARTUP startup = p->module.startup();
        if (!startup) {
            DebugTrace("GetProcAddress failed!");
            return WSAEPROVIDERFAILEDINIT;
        }
        // The next provider gets its own entry: a base provider its base entry, a layer
        // below the chain it heads (so it finds itself first in it, whatever is above).
        WSAPROTOCOL_INFOW info = p->NextProvider;
        int r;
        {
            NextCall call(p);
            r = startup(version, lpWSPData, &info, st.upcalls, &p->NextProcTable);
        }
        if (r != 0) {
            DebugTrace("%s->WSPStartup() failed: %d", protocolName(p->NextProvider).c_str(), r);
            return WSAEPROVIDERFAILEDINIT;
        }
        p->started = true;
        if (!CheckProcTable(p->NextProcTable)) {
            DebugTrace("Provider '%s' returned bad proc table!",
                       protocolName(p->NextProvider).c_str());
            return WSAEPROVIDERFAILEDINIT;
        }
    }
    gOnlyBaseBelow.store(!st.gBaseInfo.empty() &&
                             std::all_of(st.gBaseInfo.begin(), st.gBaseInfo.end(),
                                         [](const PROVIDER* p) { return p->module.isBase(); }),
                         std::memory_order_release);
    return 0;
}

} // namespace

std::mutex& globalLock() noexcept {
    return state().global;
}

const WSPUPCALLTABLE& upcalls() noexcept {
    return state().upcalls;
}

std::vector<PROVIDER*>& providers() noexcept {
    return state().gBaseInfo;
}

DWORD ownCatalogId() noexcept {
    return state().ownId;
}

bool onlyBaseBelow() noexcept {
    return gOnlyBaseBelow.load(std::memory_order_acquire);
}

void DebugTrace(const char* format, ...) noexcept {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    try {
        logWrite("%s\n", line);
    } catch (...) {
        // The trace is best effort: a call never fails for its sake.
    }
}

void fillProcTable(WSPPROC_TABLE& t) noexcept {
    t.lpWSPAccept = WSPAccept;
    t.lpWSPAddressToString = WSPAddressToString;
    t.lpWSPAsyncSelect = WSPAsyncSelect;
    t.lpWSPBind = WSPBind;
    t.lpWSPCancelBlockingCall = WSPCancelBlockingCall;
    t.lpWSPCleanup = WSPCleanup;
    t.lpWSPCloseSocket = WSPCloseSocket;
    t.lpWSPConnect = WSPConnect;
    t.lpWSPDuplicateSocket = WSPDuplicateSocket;
    t.lpWSPEnumNetworkEvents = WSPEnumNetworkEvents;
    t.lpWSPEventSelect = WSPEventSelect;
    t.lpWSPGetOverlappedResult = WSPGetOverlappedResult;
    t.lpWSPGetPeerName = WSPGetPeerName;
    t.lpWSPGetSockName = WSPGetSockName;
    t.lpWSPGetSockOpt = WSPGetSockOpt;
    t.lpWSPGetQOSByName = WSPGetQOSByName;
    t.lpWSPIoctl = WSPIoctl;
    t.lpWSPJoinLeaf = WSPJoinLeaf;
    t.lpWSPListen = WSPListen;
    t.lpWSPRecv = WSPRecv;
    t.lpWSPRecvDisconnect = WSPRecvDisconnect;
    t.lpWSPRecvFrom = WSPRecvFrom;
    t.lpWSPSelect = WSPSelect;
    t.lpWSPSend = WSPSend;
    t.lpWSPSendDisconnect = WSPSendDisconnect;
    t.lpWSPSendTo = WSPSendTo;
    t.lpWSPSetSockOpt = WSPSetSockOpt;
    t.lpWSPShutdown = WSPShutdown;
    t.lpWSPSocket = WSPSocket;
    t.lpWSPStringToAddress = WSPStringToAddress;
}

int WSPCleanup(int* lpErrno) noexcept {
    State& st = state();
    std::lock_guard<std::mutex> life(st.lifecycle);
    {
        std::lock_guard<std::mutex> g(st.global);
        if (st.gEntryCount == 0) {
            DebugTrace("WSPCleanup returning WSAENOTINITIALISED");
            return failWith(lpErrno, WSANOTINITIALISED);
        }
        if (--st.gEntryCount > 0)
            return 0;
        DebugTrace("WSPCleanup: gEntryCount == 0; cleaning up");
    }
    // The threads that use the records and the providers end first. They take the global
    // lock themselves, so they are stopped and joined without it; the lifecycle lock keeps
    // a new start-up out meanwhile.
    ShutdownOverlappedManager();
    DestroyWorkerWindow();
    DestroyProxyWindow();
    std::lock_guard<std::mutex> g(st.global);
    removeEngineSocketIo();
    FreeSocketsAndMemory();
    return 0;
}

} // namespace ruvlsp

using namespace ruvlsp;

extern "C" __attribute__((visibility("default"))) int
WSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW lpProtocolInfo,
           WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) noexcept {
    (void)lpProtocolInfo; // each chain's own entry is taken from the catalogue
    if (!lpWSPData || !lpProcTable)
        return WSAEFAULT;
    State& st = state();
    std::lock_guard<std::mutex> life(st.lifecycle);
    std::lock_guard<std::mutex> g(st.global);
    try {
        // The socket layer passes one table for the life of the process; it is kept
        // from the first call (a later copy would race with the calls reading it).
        if (!st.haveUpcalls) {
            st.upcalls = UpcallTable;
            st.haveUpcalls = true;
        }
        if (!st.forkHandlers) {
            // A child must not inherit the lock held by a thread that does not exist there.
            ::pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);
            st.forkHandlers = true;
        }
        if (st.gEntryCount > 0) {
            ++st.gEntryCount;
            *lpWSPData = st.data;
            *lpProcTable = st.table;
            return 0;
        }
        fillProcTable(st.table);
        st.data = WSPDATA{};
        st.data.wVersion = MAKEWORD(2, 2);
        st.data.wHighVersion = MAKEWORD(2, 2);
        int r = startProviders(wVersionRequested, lpWSPData);
        if (r != 0) {
            FreeSocketsAndMemory();
            return r;
        }
        if (!st.launcherInstalled) {
            installRunLauncher();
            // What the engine would show (dialogs, progress, notices, status lines) goes
            // to the tray program: nothing of a toolkit is ever loaded into a mail program.
            ruvgui::client::installGuiClient();
            st.launcherInstalled = true;
        }
        installEngineSocketIo();
        ++st.gEntryCount;
        *lpWSPData = st.data;
        *lpProcTable = st.table;
        return 0;
    } catch (...) {
        FreeSocketsAndMemory();
        return WSAENOBUFS;
    }
}
