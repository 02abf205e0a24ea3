// interception - where the provider turns into a mail proxy: connect, send, receive,
// select and close of connections to mail ports.
//
// A connect to a POP3, SMTP or IMAP port (the built-in 110, 25, 143, or a port
// listed under the HKCU port keys) of an IPv4 peer gets a mail session; every
// other connection, and every socket of the engine itself (internal), passes
// through untouched. On a POP3 connection the first send whose word is USER
// turns the proxy mode on: from then on the session sees every command first,
// may answer it itself (the answer is served by the following receives, and
// select reports the socket readable although the server sent nothing), and
// tells what still has to reach the server. The close of a POP3 connection in
// the proxy mode hands the account to a filtering run. AUTH NTLM has no
// counterpart on this system: such a connection is only logged, never proxied,
// and starts no run.
//
// Every session call runs under the record's lock, so a close on another thread
// never destroys or hands over a session that a send or receive is using.
//
// The lines traced for every served send and receive and every select of a proxied
// socket are written only when the session traces its data path (the debug mode);
// changes of state and failures are traced always.
//
// Overlapped receives and sends become operations of the provider's own
// (overlapped.cpp), where the same hooks run. A program that asked for window
// notices gets the ones the proxy makes up (a local reply is ready, the session
// ended) through the proxy window (windows.cpp).
#include "provider/provider.h"

#include "engine/session/session_text.h"

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "ruvutils/settings_catalog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace ruvlsp {
namespace {

constexpr uint16_t kPop3Port = 110;
constexpr uint16_t kSmtpPort = 25;
constexpr uint16_t kImapPort = 143;
// How long a send of the session's own bytes to the server may wait for room.
constexpr long kServerSendWaitSeconds = 10;

// The port lists of the HKCU port keys. They are read again whenever the hive file may
// have changed since: its identity, size, modification time or SQLite's change counter
// (bytes 24..27, raised by every write) differ, or the hive is another one (the
// environment names another folder). The hive is looked at (a stat) when this process
// committed a registry write since the last look, when the environment names another
// hive, and otherwise at most every kLookAgainNanoseconds: a change made in this process
// is seen at the very next classification, one made by another process (the settings
// dialog) within a tenth of a second, and a program that connects in a loop pays a stat
// ten times a second, not at every connect (the stat of a path was about a tenth of a
// connect and close on loopback). An unchanged registry costs that stat, not three database
// queries: the counter is read again only when the stat differs
// from the one taken with the counter, or while that one may not yet show every write.
// A write inside the file system's time step of the one before can leave size and times
// as they were, so an unchanged stat is trusted only once the hive's change time lies
// kSettledNanoseconds before the moment the counter was read: any write after that read
// gives the file a later change time (the check git makes of an index entry against the
// index's own time).
//
// Across processes. What a whole reading found is kept beside the hive, with the stamp of
// the hive it was read from (the snapshot, "<hive>.mailports"). A process whose lists are
// not yet read for the hive's present stamp takes them from the snapshot when its stamp is
// that one, and reads the hive only otherwise (and writes the snapshot anew). So a program
// that merely connects somewhere opens no database and loads no SQLite: a hive changed
// since the snapshot was made, or a snapshot missing, damaged or not the user's own, is read
// the long way. The snapshot is taken only from a folder and file the user owns and nobody
// else may write, the file with no second link.
class PortLists {
public:
    // kPortPop, kPortImap and kPortSmtp for the lists that name port.
    int kindsOf(uint16_t port) noexcept {
        try {
            std::lock_guard<std::mutex> g(lock_);
            // Taken before the hive is looked at: a write committed after it moves it again.
            const uint64_t writes = platform::hiveWritesCommitted();
            const int64_t now = monotonicCoarseNow();
            if (!valid_ || !environmentUnmoved() || writes != writesSeen_ || now >= lookAgainAt_) {
                lookAtHive();
                writesSeen_ = writes;
                lookAgainAt_ = now + lookAgain_;
            }
            // A handful of ports at most: a scan of one small array.
            for (const auto& [listed, kinds] : kinds_)
                if (listed == port)
                    return kinds;
            return 0;
        } catch (...) {
            valid_ = false;
            return 0;
        }
    }

    // How long the lists read are trusted without a look at the hive (see above); a new
    // interval counts from the next look, which is the next classification.
    int64_t setLookAgain(int64_t nanoseconds) {
        std::lock_guard<std::mutex> g(lock_);
        lookAgainAt_ = 0;
        return std::exchange(lookAgain_, nanoseconds);
    }

private:
    // Reads the lists again when the hive's stamp differs from the one they were read with.
    void lookAtHive() {
        int64_t takenAt = 0;
        const Stamp now = stamp(takenAt);
        if (!valid_ || !(now == stamp_)) {
            if (!(now.present && readSnapshot(now)) && reload() && now.present)
                writeSnapshot(now);
            stamp_ = now;
            valid_ = true;
            settled_ = false;
            kinds_.clear();
            for (int k = 0; k < 3; ++k)
                for (uint16_t listed : lists_[k]) {
                    auto at = std::find_if(kinds_.begin(), kinds_.end(),
                                           [listed](const auto& e) { return e.first == listed; });
                    if (at == kinds_.end())
                        at = kinds_.insert(kinds_.end(), {listed, 0});
                    at->second |= 1 << k;
                }
        }
        // Counted from the moment the counter was read.
        if (takenAt != kCounterTakenOver)
            settled_ = takenAt > 0 && now.present && now.changed <= takenAt - kSettledNanoseconds;
    }

    static int64_t monotonicCoarseNow() {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    struct Stamp {
        uint64_t path = 0; // which hive path (pathEpoch_ when the stamp was taken)
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modified = 0;
        int64_t changed = 0; // the inode's change time (ns); not kept in the snapshot
        uint32_t counter = 0;
        // The same file as the stat shows it (all but the counter).
        bool sameFile(const Stamp& o) const {
            return path == o.path && present == o.present && device == o.device &&
                   inode == o.inode && size == o.size && modified == o.modified &&
                   changed == o.changed;
        }
        bool operator==(const Stamp& o) const { return sameFile(o) && counter == o.counter; }
    };

    // How long before the counter's reading the hive's last change must lie for an
    // unchanged stat to stand for an unchanged file: well over any time step of a file
    // system (two seconds on the coarsest) and the lag of the kernel's coarse clock.
    static constexpr int64_t kSettledNanoseconds = int64_t{3} * 1000000000;
    // How long what was read is trusted without a look at the hive (the coarse monotonic
    // clock, read without a system call).
    static constexpr int64_t kLookAgainNanoseconds = 100 * 1000000;

    static int64_t realTimeNow() {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    static constexpr std::string_view kNames[3] = {"RUV_HIVE_DIR=", "XDG_CONFIG_HOME=", "HOME="};

    // The environment is the array hivePath went over, with as many entries, and the
    // entries of the three names are the pointers they were. What an entry says is
    // compared only by hivePath: a string given to putenv and changed in place by the
    // program is seen at the next look at the hive.
    bool environmentUnmoved() const {
        char** const env = environ;
        if (!pathKnown_ || !env || env != envArray_ || env[envCount_] != nullptr ||
            (envCount_ != 0 && env[envCount_ - 1] == nullptr))
            return false;
        for (int k = 0; k < 3; ++k)
            if (envSlot_[k] >= 0 && env[envSlot_[k]] != envEntry_[k])
                return false;
        return true;
    }

    // The hive file's path, found again only when the environment that decides it changed
    // (RUV_HIVE_DIR, XDG_CONFIG_HOME, HOME; unset reads as empty). The three are looked up
    // in one pass over the environment, as getenv finds them (the first of each name).
    // That pass is skipped while the environment is the one it went over: the same array
    // with as many entries, the entries of the three names where they were, with the
    // values they had (setenv, putenv and unsetenv replace an entry's pointer, add one at
    // the end or move the later ones down).
    const std::string& hivePath() {
        char** const env = environ;
        if (environmentUnmoved()) {
            bool same = true;
            for (int k = 0; k < 3 && same; ++k)
                same = envSlot_[k] < 0 || pathKey_[k] == envEntry_[k] + kNames[k].size();
            if (same)
                return path_;
        }
        const char* values[3] = {"", "", ""};
        bool found[3] = {false, false, false};
        envArray_ = env;
        for (int k = 0; k < 3; ++k) {
            envSlot_[k] = -1;
            envEntry_[k] = nullptr;
        }
        envCount_ = 0;
        for (char** e = env; e && *e; ++e, ++envCount_) {
            const char* entry = *e;
            // The three names begin with different letters: one test tells which it may be.
            int k;
            switch (entry[0]) {
            case 'R':
                k = 0;
                break;
            case 'X':
                k = 1;
                break;
            case 'H':
                k = 2;
                break;
            default:
                continue;
            }
            if (!found[k] && std::strncmp(entry, kNames[k].data(), kNames[k].size()) == 0) {
                found[k] = true;
                values[k] = entry + kNames[k].size();
                envSlot_[k] = envCount_;
                envEntry_[k] = entry;
            }
        }
        bool same = pathKnown_;
        for (int k = 0; k < 3 && same; ++k)
            same = pathKey_[k] == values[k];
        if (!same) {
            std::string path = platform::hivePath(platform::Hive::CurrentUser);
            for (int k = 0; k < 3; ++k)
                pathKey_[k] = values[k];
            pathKnown_ = true;
            if (path != path_ || pathEpoch_ == 0) {
                path_ = std::move(path);
                ++pathEpoch_;
            }
        }
        return path_;
    }

    // The hive's stamp. takenAt: the time just before the counter was read from the file
    // (a write after that reading gives the file a change time of that time or later), 0
    // when the time was not taken (the first reading: a program that connects once never
    // asks the clock), kCounterTakenOver when the counter was taken over from stamp_ (the
    // stat unchanged and settled).
    static constexpr int64_t kCounterTakenOver = -1;
    Stamp stamp(int64_t& takenAt) {
        Stamp st;
        const std::string& path = hivePath();
        st.path = pathEpoch_;
        takenAt = 0;
        struct stat info {};
        if (path.empty() || ::stat(path.c_str(), &info) != 0)
            return st;
        st.present = true;
        st.device = info.st_dev;
        st.inode = info.st_ino;
        st.size = info.st_size;
        st.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        st.changed = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
        if (valid_ && settled_ && st.sameFile(stamp_)) {
            st.counter = stamp_.counter;
            takenAt = kCounterTakenOver;
            return st;
        }
        if (valid_)
            takenAt = realTimeNow();
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        unsigned char counter[4] = {};
        if (fd && ::pread(fd.get(), counter, sizeof counter, 24) == sizeof counter)
            st.counter = (uint32_t{counter[0]} << 24) | (uint32_t{counter[1]} << 16) |
                         (uint32_t{counter[2]} << 8) | counter[3];
        return st;
    }

    // The snapshot's layout (host byte order; it never leaves the machine): magic, version,
    // the stamp (device, inode, size, modification time, change counter), the three counts,
    // the ports of each list in the order POP3, IMAP, SMTP, and an FNV-1a sum of all before.
    static constexpr char kSnapshotMagic[4] = {'R', 'V', 'M', 'P'};
    static constexpr uint32_t kSnapshotVersion = 1;
    static constexpr size_t kSnapshotMaxBytes = 64 + 3 * 65536 * 2 + 4;

    static uint32_t fnv1a(std::string_view bytes) {
        uint32_t h = 2166136261u;
        for (unsigned char c : bytes)
            h = (h ^ c) * 16777619u;
        return h;
    }

    // Beside the hive the stamp was taken of (path_ is that one while the lock is held).
    std::string snapshotPath() const { return path_ + ".mailports"; }

    static std::string snapshotBytes(const Stamp& st, const std::set<uint16_t> (&lists)[3]) {
        std::string out(kSnapshotMagic, sizeof kSnapshotMagic);
        auto put = [&out](const auto& v) {
            out.append(reinterpret_cast<const char*>(&v), sizeof v);
        };
        put(kSnapshotVersion);
        put(static_cast<uint64_t>(st.device));
        put(static_cast<uint64_t>(st.inode));
        put(static_cast<int64_t>(st.size));
        put(st.modified);
        put(st.counter);
        for (const auto& list : lists)
            put(static_cast<uint32_t>(list.size()));
        for (const auto& list : lists)
            for (uint16_t port : list)
                put(port);
        put(fnv1a(out));
        return out;
    }

    // Fills the lists from the snapshot when it was made for the stamp st.
    bool readSnapshot(const Stamp& st) {
        const std::string path = snapshotPath();
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return false;
        const uid_t me = ::geteuid();
        platform::UniqueFd dir(::open(slash == 0 ? "/" : path.substr(0, slash).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (!dir || ::fstat(dir.get(), &info) != 0 || info.st_uid != me ||
            (info.st_mode & 022) != 0)
            return false;
        platform::UniqueFd fd(
            ::openat(dir.get(), path.c_str() + slash + 1, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != me ||
            (info.st_mode & 022) != 0 || info.st_nlink != 1 || info.st_size < 60 ||
            static_cast<size_t>(info.st_size) > kSnapshotMaxBytes)
            return false;
        std::string bytes(static_cast<size_t>(info.st_size), '\0');
        if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != info.st_size)
            return false;
        size_t at = 0;
        auto get = [&](auto& v) {
            if (at + sizeof v > bytes.size())
                return false;
            std::memcpy(&v, bytes.data() + at, sizeof v);
            at += sizeof v;
            return true;
        };
        char magic[4];
        uint32_t version = 0, counter = 0, counts[3] = {}, sum = 0;
        uint64_t device = 0, inode = 0;
        int64_t size = 0, modified = 0;
        if (!get(magic) || std::memcmp(magic, kSnapshotMagic, sizeof magic) != 0 || !get(version) ||
            version != kSnapshotVersion || !get(device) || !get(inode) || !get(size) ||
            !get(modified) || !get(counter) || !get(counts[0]) || !get(counts[1]) ||
            !get(counts[2]))
            return false;
        if (device != static_cast<uint64_t>(st.device) ||
            inode != static_cast<uint64_t>(st.inode) || size != static_cast<int64_t>(st.size) ||
            modified != st.modified || counter != st.counter)
            return false;
        const size_t ports = size_t{counts[0]} + counts[1] + counts[2];
        if (bytes.size() != at + ports * sizeof(uint16_t) + sizeof sum)
            return false;
        std::memcpy(&sum, bytes.data() + bytes.size() - sizeof sum, sizeof sum);
        if (sum != fnv1a(std::string_view(bytes.data(), bytes.size() - sizeof sum)))
            return false;
        std::set<uint16_t> read[3];
        for (int k = 0; k < 3; ++k)
            for (uint32_t i = 0; i < counts[k]; ++i) {
                uint16_t port = 0;
                get(port);
                read[k].insert(port);
            }
        for (int k = 0; k < 3; ++k)
            lists_[k] = std::move(read[k]);
        return true;
    }

    // Best effort: a snapshot that cannot be written only means the next process reads
    // the hive itself.
    void writeSnapshot(const Stamp& st) {
        (void)platform::writeFileAtomic(snapshotPath(), snapshotBytes(st, lists_), 0600);
    }

    // A key that is not there lists nothing. One that cannot be read keeps the ports read
    // before: a damaged or refused hive must not let a listed mail port through unwatched.
    // True when every list was read whole.
    bool reload() {
        bool all = true;
        namespace rs = ruvutils::settings;
        static const char* const kKeys[] = {rs::kPopPortsKey, rs::kImapPortsKey, rs::kSmtpPortsKey};
        static_assert(rs::kPopPorts.hive == rs::kImapPorts.hive &&
                      rs::kPopPorts.hive == rs::kSmtpPorts.hive);
        for (int k = 0; k < 3; ++k) {
            try {
                std::set<uint16_t> listed;
                platform::RegKey key;
                const platform::RegStatus opened =
                    key.open(rs::kPopPorts.hive, kKeys[k], platform::RegAccess::Read);
                std::vector<std::string> names;
                bool whole = opened == platform::kRegNotFound ||
                             (opened == platform::kRegSuccess &&
                              key.valueNames(names) == platform::kRegSuccess);
                for (const std::string& name : names) {
                    // Named by the port in decimal, as written: "110", never "0110".
                    if (name.empty() || name.size() > 5 ||
                        name.find_first_not_of("0123456789") != std::string::npos)
                        continue;
                    const unsigned long value = std::stoul(name);
                    uint32_t flag = 0;
                    if (value > 65535 || std::to_string(value) != name)
                        continue;
                    const platform::RegStatus read = key.getDword(name, flag);
                    if (read != platform::kRegSuccess && read != platform::kRegNotFound &&
                        read != platform::kRegUnsupportedType)
                        whole = false;
                    if (read == platform::kRegSuccess && flag != 0)
                        listed.insert(static_cast<uint16_t>(value));
                }
                if (whole) {
                    lists_[k] = std::move(listed);
                } else {
                    all = false;
                    DebugTrace("Mail ports: %s cannot be read (%d); the ports read before stay",
                               kKeys[k], static_cast<int>(opened));
                }
            } catch (...) {
                all = false;
                DebugTrace("Mail ports: %s cannot be read; the ports read before stay", kKeys[k]);
            }
        }
        return all;
    }

    std::mutex lock_; // guards everything below
    bool valid_ = false;
    Stamp stamp_;
    // stamp_'s stat stands for its counter: the hive's change time lay kSettledNanoseconds
    // before the counter was read.
    bool settled_ = false;
    bool pathKnown_ = false;
    std::string pathKey_[3];
    // The environment pathKey_ was read from: the array, its number of entries, and where
    // each name was (-1: absent) with that entry's pointer.
    char** envArray_ = nullptr;
    long envCount_ = 0;
    long envSlot_[3] = {-1, -1, -1};
    const char* envEntry_[3] = {};
    std::string path_;
    uint64_t pathEpoch_ = 0; // raised whenever path_ changes
    std::set<uint16_t> lists_[3];
    // Every listed port with the kinds of the lists that name it.
    std::vector<std::pair<uint16_t, int>> kinds_;
    // The hive was last looked at with this many of the process's hive writes committed;
    // it is looked at again once the coarse monotonic clock reaches lookAgainAt_.
    uint64_t writesSeen_ = 0;
    int64_t lookAgainAt_ = 0;
    int64_t lookAgain_ = kLookAgainNanoseconds;
};

PortLists& portLists() {
    static PortLists* lists = new PortLists; // never destroyed: connects may run at exit
    return *lists;
}

uint64_t totalLength(const WSABUF* buffers, DWORD count) {
    uint64_t total = 0;
    for (DWORD i = 0; buffers && i < count; ++i)
        total += buffers[i].len;
    return total;
}

} // namespace

// Sends the bytes the session wants at the server, all of them, through the next
// provider; waits for room (up to kServerSendWaitSeconds each time) on a non-blocking
// socket. 0 or the Winsock error.
int sendToServer(SOCK_INFO& r, const std::string& bytes, LPWSATHREADID thread) noexcept {
    PROVIDER* p = r.provider;
    size_t done = 0;
    while (done < bytes.size() && r.lowerSocket != INVALID_SOCKET) {
        WSABUF b{static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30)),
                 const_cast<char*>(bytes.data() + done)};
        DWORD sent = 0;
        int err = 0;
        int result;
        {
            NextCall next(p);
            result = p->NextProcTable.lpWSPSend(r.lowerSocket, &b, 1, &sent, 0, nullptr, nullptr,
                                                thread, &err);
        }
        if (result == 0) {
            done += sent;
            continue;
        }
        if (err != WSAEWOULDBLOCK)
            return err;
        std::unique_ptr<WSFDSET[]> sets(new (std::nothrow) WSFDSET[2]);
        if (!sets)
            return WSAENOBUFS;
        wsFdZero(&sets[0]);
        wsFdZero(&sets[1]);
        wsFdSet(r.lowerSocket, &sets[0]);
        wsFdSet(r.lowerSocket, &sets[1]);
        timeval wait{kServerSendWaitSeconds, 0};
        int ready;
        {
            NextCall next(p);
            ready = p->NextProcTable.lpWSPSelect(0, nullptr, &sets[0], &sets[1], &wait, &err);
        }
        if (ready == SOCKET_ERROR)
            return err;
        if (ready == 0)
            return WSAETIMEDOUT;
        if (wsFdIsSet(r.lowerSocket, &sets[1]))
            return WSAECONNRESET;
    }
    return r.lowerSocket == INVALID_SOCKET && done < bytes.size() ? WSAENOTSOCK : 0;
}

LONG proxyRecvEvent(SOCK_INFO& r) noexcept {
    const bool ended = r.session && r.session->ended != 0;
    if (r.dataPending != 0)
        return ended ? (FD_READ | FD_CLOSE) : FD_READ;
    if (!ended)
        return FD_WRITE;
    // QUIT was answered and every reply byte read: the server's side goes now. A program
    // gets FD_CLOSE once, as from Winsock: the receives that read the end after it (0
    // bytes, the lower socket already gone) post nothing.
    if (r.lowerSocket == INVALID_SOCKET)
        return 0;
    {
        int err = 0;
        NextCall next(r.provider);
        if (r.provider->NextProcTable.lpWSPCloseSocket(r.lowerSocket, &err) != 0)
            DebugTrace("WSPRecv: lower close failed: %d", err);
        r.lowerSocket = INVALID_SOCKET;
    }
    return FD_CLOSE;
}

namespace {

// After a hook: once the session stepped aside the dialogue passes untouched.
void leaveProxyIfSteppedAside(SOCK_INFO& r, const char* trace) {
    if (!r.proxyOn || !r.session || !r.session->steppedAside)
        return;
    DebugTrace("%s", trace);
    r.proxyOn = false;
    r.port = 0;
    r.isPop3 = false;
}

// What a send turns into on a watched connection. Called with the record's lock held.
// Returns 1 when the session answered the send itself (result 0 with *served bytes, or
// SOCKET_ERROR with *error when its bytes for the server could not go), else 0: the
// caller's buffers go to the server.
int sendHooks(SOCK_INFO& r, LPWSABUF buffers, DWORD count, LPWSATHREADID thread, DWORD* served,
              int* error) {
    if (r.internal || !(r.isPop3 || r.isSmtp) || !r.session)
        return 0;
    r.threadId = thread;
    engine::SENTRELCONTEXT& session = *r.session;
    if (!r.isPop3) {
        session.processSendBuffer(buffers, count, nullptr); // SMTP data always goes on
        return 0;
    }
    const char* first = buffers && count > 0 ? buffers[0].buf : nullptr;
    const size_t firstLength = buffers && count > 0 ? buffers[0].len : 0;
    // USER as a whole word: "USERX" is no login and leaves the connection as it is.
    if (!r.proxyOn && first &&
        engine::startsWithWord(std::string_view(first, firstLength), "USER")) {
        r.proxyOn = true;
        DebugTrace("WSPSend - Proxy is turned on");
    }
    if (!r.proxyOn) {
        session.processPreSend(buffers, count, 0);
        return 0;
    }
    DWORD taken = 0;
    if (session.processSendBuffer(buffers, count, &taken) != 1) {
        leaveProxyIfSteppedAside(r, "WSPSend Proxy Released");
        return 0;
    }
    const std::string forward = session.takeServerBytes();
    r.dataPending = session.pendingBytes;
    const int err = forward.empty() ? 0 : sendToServer(r, forward, thread);
    leaveProxyIfSteppedAside(r, "WSPSend Proxy Released");
    if (err != 0) {
        *error = err;
        return 1;
    }
    const uint64_t total = totalLength(buffers, count);
    *served = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(total);
    *error = 0;
    if (session.traceData)
        DebugTrace("WSPSend results: Send Proxy %lu bytes", static_cast<unsigned long>(*served));
    return 1;
}

// The proxy-ready marks of one record for the three sets of a select.
struct Marks {
    bool read = false;
    bool write = false;
    bool except = false;
    bool trace = false; // the session traces its data path (debug mode)
};

Marks marksOf(SOCK_INFO& r) {
    Marks m;
    if (!r.hooked.load(std::memory_order_acquire))
        return m;
    std::lock_guard<std::mutex> g(r.lock);
    if (r.internal || !r.proxyOn || !r.isPop3)
        return m;
    m.read = proxyReadReady(r);
    m.write = true;
    m.except = r.session && r.session->ended;
    m.trace = r.session && r.session->traceData;
    return m;
}

} // namespace

int classifyPort(uint16_t port) noexcept {
    int kinds = portLists().kindsOf(port);
    if (port == kPop3Port)
        kinds |= kPortPop;
    if (port == kImapPort)
        kinds |= kPortImap;
    if (port == kSmtpPort)
        kinds |= kPortSmtp;
    return kinds;
}

int64_t setPortListsLookAgain(int64_t nanoseconds) noexcept {
    return portLists().setLookAgain(std::max<int64_t>(0, nanoseconds));
}

int IsPopPort(uint16_t port) noexcept {
    return (classifyPort(port) & kPortPop) != 0 ? 1 : 0;
}

int IsImapPort(uint16_t port) noexcept {
    return (classifyPort(port) & kPortImap) != 0 ? 1 : 0;
}

int IsSmtpPort(uint16_t port) noexcept {
    return (classifyPort(port) & kPortSmtp) != 0 ? 1 : 0;
}

bool proxyReadReady(const SOCK_INFO& r) noexcept {
    if (!r.session)
        return false;
    // The session's live state, not the copy taken after the last served call: a reply
    // made while the server's answer was read (lines held behind a forwarded one) must
    // make the socket readable too.
    return r.session->replyMode != 0 || r.session->pendingBytes > 0 || r.session->ended != 0;
}

namespace {

// The peer of a connect when it is an IPv4 address given whole: only such a peer is
// classified.
bool ipv4Peer(const sockaddr* name, int namelen, sockaddr_in& peer) noexcept {
    if (!name || namelen < static_cast<int>(sizeof(sockaddr_in)) || name->sa_family != AF_INET)
        return false;
    std::memcpy(&peer, name, sizeof peer);
    return true;
}

// A connect that fails for want of a session tells a window-notified program.
void connectFailedNotice(SOCK_INFO& r) {
    std::lock_guard<std::mutex> g(r.lock);
    postProxyNotice(r, FD_CONNECT, true, "WSPConnect - Failed sending Async Notification to App");
}

} // namespace

} // namespace ruvlsp

// A socket the front has not yet handed to the chain, about to connect: only a connection to
// a mail port gets a session, so any other may stay the program's own, as long as no other
// layer lies below this one (it may want every connection).
extern "C" __attribute__((visibility("default"))) int WSPAdoptionWanted(const sockaddr* name,
                                                                        int namelen) noexcept {
    using namespace ruvlsp;
    sockaddr_in peer{};
    if (!onlyBaseBelow() || !ipv4Peer(name, namelen, peer))
        return 1;
    return classifyPort(ntohs(peer.sin_port)) != 0 ? 1 : 0;
}

namespace ruvlsp {

int WSPConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
               LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, int* lpErrno) noexcept {
    SocketRef r(s, lpErrno);
    if (!r) {
        DebugTrace("WSPConnect: WPUQuerySocketHandleContext() failed: %d", lpErrno ? *lpErrno : 0);
        return failWith(lpErrno, WSAENOTSOCK);
    }
    SOCK_INFO& rec = *r.get();
    PROVIDER* p = rec.provider;

    sockaddr_in peer{};
    const bool ipv4 = ipv4Peer(name, namelen, peer);
    const uint16_t port = ipv4 ? ntohs(peer.sin_port) : 0;
    const in_addr_t address = peer.sin_addr.s_addr; // the address part only
    const bool watch = ipv4 && !rec.internal.load(std::memory_order_acquire);
    // One reading of the port lists serves the whole connect.
    const int kinds = watch ? classifyPort(port) : 0;

    std::unique_ptr<engine::SENTRELCONTEXT> fresh;
    uint16_t type = 0;
    try {
        if ((kinds & kPortPop) != 0) {
            DebugTrace("WSPConnect: Port: Conv=%d", port);
            fresh.reset(new engine::SENTRELCONTEXT(s, engine::kSessionPop3, port, peer));
            if (!fresh) {
                DebugTrace("WSPConnect: SentrelContext() failed: %d", WSAENOBUFS);
                connectFailedNotice(rec);
                return failWith(lpErrno, WSAENOBUFS); // the connect is not attempted
            }
            fresh->resetLoginState();
            type = engine::kSessionPop3;
        }
    } catch (...) {
        DebugTrace("WSPConnect: SentrelContext() failed: %d", WSAENOBUFS);
        connectFailedNotice(rec);
        return failWith(lpErrno, WSAENOBUFS);
    }

    int err = 0;
    int result;
    {
        NextCall next(p);
        result = p->NextProcTable.lpWSPConnect(rec.lowerSocket, name, namelen, lpCallerData,
                                               lpCalleeData, lpSQOS, lpGQOS, &err);
    }
    if (result != 0 && lpErrno)
        *lpErrno = err;

    try {
        if (watch && type == 0) {
            if ((kinds & kPortSmtp) != 0)
                type = engine::kSessionSmtp;
            else if ((kinds & kPortImap) != 0)
                type = engine::kSessionImap;
            if (type != 0) {
                fresh.reset(new engine::SENTRELCONTEXT(s, type, port, peer));
                if (!fresh) {
                    DebugTrace("WSPConnect: SentrelContext() failed: %d", WSAENOBUFS);
                    connectFailedNotice(rec);
                    return failWith(lpErrno, WSAENOBUFS);
                }
            }
        }
    } catch (...) {
        DebugTrace("WSPConnect: SentrelContext() failed: %d", WSAENOBUFS);
        connectFailedNotice(rec);
        return failWith(lpErrno, WSAENOBUFS);
    }

    if (!fresh && !rec.hooked.load(std::memory_order_acquire)) {
        // No session now and none ever: the mail state is as a new record has it, and a
        // repeated connect would keep it so. Only the peer is noted.
        rec.port.store(port, std::memory_order_relaxed);
        rec.peerAddress.store(address, std::memory_order_relaxed);
        return result;
    }
    engine::SENTRELCONTEXT* old = nullptr;
    {
        std::lock_guard<std::mutex> g(rec.lock);
        // A program that calls connect again on a connection under way (or standing) to
        // the same peer keeps its session: only a new connection gets a new one.
        const bool repeat = result != 0 && (err == WSAEALREADY || err == WSAEISCONN) &&
                            rec.port.load(std::memory_order_relaxed) == port &&
                            rec.peerAddress.load(std::memory_order_relaxed) == address;
        if (!repeat) {
            old = rec.session;
            rec.session = fresh.release();
            rec.port.store(port, std::memory_order_relaxed);
            rec.peerAddress.store(address, std::memory_order_relaxed);
            rec.isPop3 = type == engine::kSessionPop3;
            rec.isSmtp = type == engine::kSessionSmtp;
            rec.isImap = type == engine::kSessionImap;
            rec.proxyOn = false;
            rec.dataPending = 0;
            if (rec.session)
                rec.hooked.store(true, std::memory_order_release);
        }
        delete old;
    }
    return result;
}

int WSPSend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
            int* lpErrno) noexcept {
    SocketRef r(s, lpErrno);
    if (!r) {
        DebugTrace("WSPSend: WPUQuerySocketHandleContext() failed: %d", lpErrno ? *lpErrno : 0);
        return failWith(lpErrno, WSAENOTSOCK);
    }
    SOCK_INFO& rec = *r.get();
    const WSPPROC_TABLE& t = rec.provider->NextProcTable;
    if (lpOverlapped) {
        // An operation of the provider's own (overlapped.cpp), hooks included.
        OverlappedOperation* op = prepareBufferOperation(
            rec, s, lpOverlapped, lpCompletionRoutine, lpThreadId, lpBuffers, dwBufferCount,
            kOpSend, "WSPSend: GetOverlappedStructure() returned NULL", lpErrno);
        if (!op)
            return SOCKET_ERROR;
        op->io.flags = dwFlags;
        const int result = queueOperation(op, rec, lpErrno);
        if (result == 0 && lpNumberOfBytesSent)
            *lpNumberOfBytesSent = static_cast<DWORD>(lpOverlapped->InternalHigh);
        return result;
    }
    try {
        // No session was ever given: nothing to hook, no lock to take.
        std::unique_lock<std::mutex> g(rec.lock, std::defer_lock);
        if (rec.hooked.load(std::memory_order_acquire))
            g.lock();
        DWORD served = 0;
        int error = 0;
        if (g.owns_lock() &&
            sendHooks(rec, lpBuffers, dwBufferCount, lpThreadId, &served, &error) == 1) {
            if (error != 0)
                return failWith(lpErrno, error);
            if (lpNumberOfBytesSent)
                *lpNumberOfBytesSent = served;
            postProxyNotice(rec, rec.dataPending != 0 ? FD_READ : FD_WRITE, true,
                            "WSPSend - Failed sending Async Notification to App");
            return 0;
        }
    } catch (...) {
        return failWith(lpErrno, WSAENOBUFS);
    }
    NextCall next(rec.provider);
    return t.lpWSPSend(rec.lowerSocket, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags,
                       nullptr, nullptr, lpThreadId, lpErrno);
}

int WSPRecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd,
            DWORD* lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
            int* lpErrno) noexcept {
    SocketRef r(s, lpErrno);
    if (!r) {
        DebugTrace("WSPRecv: WPUQuerySocketHandleContext() failed: %d", lpErrno ? *lpErrno : 0);
        return failWith(lpErrno, WSAENOTSOCK);
    }
    SOCK_INFO& rec = *r.get();
    PROVIDER* p = rec.provider;
    if (lpOverlapped) {
        // An operation of the provider's own (overlapped.cpp), hooks included.
        OverlappedOperation* op = prepareBufferOperation(
            rec, s, lpOverlapped, lpCompletionRoutine, lpThreadId, lpBuffers, dwBufferCount,
            kOpRecv, "WSPRecv: GetOverlappedStructure() returned NULL", lpErrno);
        if (!op)
            return SOCKET_ERROR;
        op->io.flags = lpFlags ? *lpFlags : 0;
        const int result = queueOperation(op, rec, lpErrno);
        if (result == 0 && lpNumberOfBytesRecvd)
            *lpNumberOfBytesRecvd = static_cast<DWORD>(lpOverlapped->InternalHigh);
        return result;
    }
    const bool peek = lpFlags && (*lpFlags & MSG_PEEK) != 0;
    try {
        std::unique_lock<std::mutex> g(rec.lock, std::defer_lock);
        if (rec.hooked.load(std::memory_order_acquire))
            g.lock();
        if (g.owns_lock() && !rec.internal && rec.isPop3 && rec.session && rec.proxyOn) {
            rec.threadId = lpThreadId;
            DWORD got = 0;
            if (rec.session->processPreRecv(lpBuffers, dwBufferCount, &got, lpFlags) == 1) {
                // Served from the session's reply; 0 bytes once QUIT was answered and
                // everything read: the connection reads as closed.
                rec.dataPending = rec.session->pendingBytes;
                if (rec.session->traceData)
                    DebugTrace("WSPRecv results: Recv Proxy %lu bytes [%lu] flags",
                               static_cast<unsigned long>(got),
                               static_cast<unsigned long>(lpFlags ? *lpFlags : 0));
                if (lpNumberOfBytesRecvd)
                    *lpNumberOfBytesRecvd = got;
                if (rec.asyncSelect)
                    postProxyNotice(rec, proxyRecvEvent(rec), true,
                                    "WSPRecv - Failed sending Async Notification to App");
                if (lpErrno)
                    *lpErrno = 0;
                return 0;
            }
        }
    } catch (...) {
        return failWith(lpErrno, WSAENOBUFS);
    }

    int result;
    {
        NextCall next(p);
        result = p->NextProcTable.lpWSPRecv(rec.lowerSocket, lpBuffers, dwBufferCount,
                                            lpNumberOfBytesRecvd, lpFlags, nullptr, nullptr,
                                            lpThreadId, lpErrno);
    }
    if (result != 0) {
        if (lpErrno && *lpErrno != WSAEWOULDBLOCK)
            DebugTrace("WSPRecv: failed: %d", *lpErrno);
        return result;
    }
    const DWORD got = lpNumberOfBytesRecvd ? *lpNumberOfBytesRecvd : 0;
    rec.bytesReceived.fetch_add(got, std::memory_order_relaxed);
    // A peek shows bytes that the next receive delivers again: the session reads them then.
    if (peek || !rec.hooked.load(std::memory_order_acquire))
        return 0;
    try {
        std::lock_guard<std::mutex> g(rec.lock);
        if (rec.internal || !(rec.isPop3 || rec.isSmtp) || !rec.session)
            return 0;
        rec.session->processPostRecv(lpBuffers, dwBufferCount, got);
        const std::string forward = rec.session->takeServerBytes();
        const int err = forward.empty() ? 0 : sendToServer(rec, forward, lpThreadId);
        leaveProxyIfSteppedAside(rec, "WSPRecv Proxy Released");
        if (err != 0)
            DebugTrace("WSPRecv: sending the session's lines to the server failed: %d", err);
    } catch (...) {
        DebugTrace("WSPRecv: the session could not read the server's reply");
    }
    return 0;
}

int WSPSelect(int nfds, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds,
              const timeval* timeout, int* lpErrno) noexcept {
    WSFDSET* given[3] = {readfds, writefds, exceptfds};
    static const char* const kSetNames[3] = {"read", "write", "except"};
    if (!readfds && !writefds && !exceptfds) {
        DebugTrace("WSPSelect: No valid file descriptors detected: %d", WSAEINVAL);
        return failWith(lpErrno, WSAEINVAL);
    }
    for (int k = 0; k < 3; ++k)
        if (given[k] && given[k]->fd_count > WS_FD_SETSIZE) {
            DebugTrace("WSPSelect: %s file descriptors table too large: %d", kSetNames[k],
                       WSAENOBUFS);
            return failWith(lpErrno, WSAENOBUFS);
        }

    struct Entry {
        SOCKET app;
        SOCKET lower;
        bool ready; // the provider's own readiness for this set
        bool proxied;
        bool trace;
    };
    struct Work {
        WSFDSET lower[3];
        std::vector<Entry> entries[3];
        std::vector<SOCK_INFO*> refs;
        ~Work() {
            for (SOCK_INFO* r : refs)
                UnlockSocketContext(r);
        }
    };
    std::unique_ptr<Work> w;
    try {
        w = std::make_unique<Work>();
        for (int k = 0; k < 3; ++k) {
            wsFdZero(&w->lower[k]);
            if (given[k])
                w->entries[k].reserve(given[k]->fd_count);
        }
    } catch (...) {
        return failWith(lpErrno, WSAENOBUFS);
    }

    PROVIDER* chooser = nullptr;
    bool anyMark = false;
    try {
        for (int k = 0; k < 3; ++k) {
            if (!given[k])
                continue;
            for (UINT i = 0; i < given[k]->fd_count; ++i) {
                const SOCKET app = given[k]->fd_array[i];
                int err = 0;
                SOCK_INFO* rec = FindAndLockSocketContext(app, &err);
                SOCKET lower = app;
                Marks m;
                if (rec) {
                    w->refs.push_back(rec);
                    if (!chooser)
                        chooser = rec->provider;
                    lower = rec->lowerSocket;
                    m = marksOf(*rec);
                }
                const bool proxied = m.write; // in the proxy mode
                const bool ready = k == 0 ? m.read : k == 1 ? m.write : m.except;
                if (ready) {
                    if (m.trace)
                        DebugTrace("On Proxy select - %s", k == 0   ? "read return"
                                                           : k == 1 ? "write"
                                                                    : "except");
                    anyMark = true;
                }
                if (lower != INVALID_SOCKET)
                    wsFdSet(lower, &w->lower[k]); // once each, at most WS_FD_SETSIZE
                w->entries[k].push_back(Entry{app, lower, ready, proxied, m.trace});
            }
        }
    } catch (...) {
        return failWith(lpErrno, WSAENOBUFS);
    }
    if (!chooser) {
        DebugTrace("WSPSelect: No Provider context found on file descriptors: %d", WSAEINVAL);
        return failWith(lpErrno, WSAEINVAL);
    }

    // A socket the provider reports ready must not wait for the network.
    timeval shortWait{0, 61};
    const timeval* wait = anyMark ? &shortWait : timeout;
    bool anyLower = false;
    for (int k = 0; k < 3; ++k)
        anyLower = anyLower || (given[k] && w->lower[k].fd_count > 0);
    int result = SOCKET_ERROR;
    int err = WSAENOTSOCK; // every socket named is closed below
    if (anyLower) {
        NextCall next(chooser);
        result = chooser->NextProcTable.lpWSPSelect(nfds, given[0] ? &w->lower[0] : nullptr,
                                                    given[1] ? &w->lower[1] : nullptr,
                                                    given[2] ? &w->lower[2] : nullptr, wait, &err);
    }
    if (result == SOCKET_ERROR && !anyMark)
        return failWith(lpErrno, err);

    // The caller's sets become the ready sockets. When the lower select failed, only the
    // sockets the provider itself reports ready are (never the whole sets as passed).
    const bool lowerOk = result != SOCKET_ERROR;
    int total = 0;
    for (int k = 0; k < 3; ++k) {
        if (!given[k])
            continue;
        WSFDSET& out = *given[k];
        out.fd_count = 0;
        for (const Entry& e : w->entries[k]) {
            bool set = false;
            if (lowerOk && e.lower != INVALID_SOCKET && wsFdIsSet(e.lower, &w->lower[k])) {
                set = true;
                if (e.proxied && e.trace)
                    DebugTrace("WSPSelect: Socket Has %s option set: %0lx",
                               k == 0   ? "Read"
                               : k == 1 ? "Write"
                                        : "Except",
                               static_cast<unsigned long>(e.app));
            } else if (e.ready) {
                set = true;
                if (e.trace)
                    DebugTrace("WSPSelect: Proxy Socket Has %s option set: %0lx",
                               k == 0   ? "Read"
                               : k == 1 ? "Write"
                                        : "Except",
                               static_cast<unsigned long>(e.app));
            }
            if (set && !wsFdIsSet(e.app, &out) && wsFdSet(e.app, &out))
                ++total;
        }
    }
    return total;
}

int WSPCloseSocket(SOCKET s, int* lpErrno) noexcept {
    SocketRef r(s, lpErrno);
    if (!r) {
        DebugTrace("WSPCloseSocket: WPUQuerySocketHandle() failed: %d", lpErrno ? *lpErrno : 0);
        return failWith(lpErrno, WSAENOTSOCK);
    }
    SOCK_INFO& rec = *r.get();
    PROVIDER* p = rec.provider;
    std::lock_guard<std::mutex> g(rec.lock);
    if (rec.isClosing())
        return failWith(lpErrno, WSAENOTSOCK); // another thread closed it first
    if (rec.outstandingOps > 0) {
        // Overlapped operations are outstanding: the lower close makes the next provider
        // complete them; the last completion releases the record (overlapped.cpp).
        int err = 0;
        int result = 0;
        if (rec.lowerSocket != INVALID_SOCKET) {
            NextCall next(p);
            result = p->NextProcTable.lpWSPCloseSocket(rec.lowerSocket, &err);
        }
        rec.lowerSocket = INVALID_SOCKET;
        rec.markClosing();
        if (result != 0) {
            DebugTrace("WSPCloseSocket: Outstanding Async - has Invalid socket handle");
            return failWith(lpErrno, WSAENOTSOCK);
        }
        return 0;
    }
    if (rec.lowerSocket != INVALID_SOCKET) {
        int err = 0;
        NextCall next(p);
        if (p->NextProcTable.lpWSPCloseSocket(rec.lowerSocket, &err) != 0)
            DebugTrace("WSPCloseSocket: lower close failed: %d", err);
    }
    rec.lowerSocket = INVALID_SOCKET;
    RemoveSocketInfo(p, &rec);
    int err = 0;
    if (upcalls().lpWPUCloseSocketHandle(rec.appSocket, &err) != 0)
        DebugTrace("WPUCloseSocketHandle failed: %d", err);
    rec.appSocket.store(INVALID_SOCKET, std::memory_order_relaxed);
    // From here no lookup finds the record; the last reference frees it. The release is
    // done: an operation of a call that found the record before this close must not run it
    // (and start the filtering run) again when it ends.
    rec.released = true;
    rec.markClosing();
    if (!rec.internal && rec.isPop3 && rec.proxyOn && rec.session) {
        try {
            rec.session->startFilteringSession();
        } catch (...) {
            DebugTrace("WSPCloseSocket: the filtering run could not be started");
        }
    }
    return 0;
}

} // namespace ruvlsp
