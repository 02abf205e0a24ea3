// fake_run - the stand-in filtering run of the relay (see fake_run.h).
#include "fake_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "engine/session/message_store.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "ruvutils/ruvutils.h"

using namespace ruvutils;

namespace relay {

namespace {

constexpr int kServerTimeoutMs = 15000;
constexpr int kProxyWaitMs = 20000;

// A minimal POP3 client over one blocking connection with a deadline on every read.
class Pop3Client {
public:
    bool connect(const sockaddr_in& server) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return fd_ &&
               ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    }
    // One line without CR LF.
    bool readLine(std::string& line) {
        for (;;) {
            const size_t nl = buf_.find("\r\n");
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return true;
            }
            if (buf_.size() > 65536 || !fill())
                return false;
        }
    }
    // Sends a command and reads its status line: true for "+OK".
    bool command(const std::string& text, std::string* status = nullptr) {
        if (!sendAll(text + "\r\n"))
            return false;
        std::string line;
        if (!readLine(line))
            return false;
        if (status)
            *status = line;
        return line.compare(0, 3, "+OK") == 0;
    }
    // The lines of a multi-line reply up to its "." line (dot-stuffing undone).
    bool lines(std::vector<std::string>& out) {
        std::string line;
        while (readLine(line)) {
            if (line == ".")
                return true;
            out.push_back(line.compare(0, 1, ".") == 0 ? line.substr(1) : line);
        }
        return false;
    }
    // RETR n into path: the whole reply as received, written to a temporary file that
    // is renamed into place once the terminating line arrived.
    bool retrieve(int number, const std::string& path) {
        if (!sendAll("RETR " + std::to_string(number) + "\r\n"))
            return false;
        std::string status;
        if (!readLine(status) || status.compare(0, 3, "+OK") != 0)
            return false;
        const std::string temp = path + ".part";
        platform::UniqueFd out(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out)
            return false;
        std::string tail = "\r\n"; // the status line's end counts for an empty message
        bool done = false;
        if (!writeAll(out.get(), status + "\r\n"))
            return false;
        while (!done) {
            if (buf_.empty() && !fill()) {
                platform::removeFile(temp);
                return false;
            }
            std::string chunk;
            chunk.swap(buf_);
            const std::string joined = tail + chunk;
            const size_t at = joined.find("\r\n.\r\n");
            size_t take = chunk.size();
            if (at != std::string::npos) {
                take = at + 5 - tail.size();
                buf_ = chunk.substr(take);
                done = true;
            }
            if (!writeAll(out.get(), std::string_view(chunk).substr(0, take))) {
                platform::removeFile(temp);
                return false;
            }
            const std::string seen = tail + chunk.substr(0, take);
            tail = seen.size() > 5 ? seen.substr(seen.size() - 5) : seen;
        }
        out.reset();
        return ::rename(temp.c_str(), path.c_str()) == 0;
    }

private:
    bool fill() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, kServerTimeoutMs) <= 0)
            return false;
        char b[65536];
        const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
        if (n <= 0)
            return false;
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    static bool writeAll(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    platform::UniqueFd fd_;
    std::string buf_;
};

struct RunInput {
    EmailAccount account;
    cistring userName;
    std::string password;
    sockaddr_in server{};
    int port = 0;
};

// The mailbox work of the run: returns the number of approved messages, or -1.
int processMailbox(engine::SENTRELCONTEXT& run, Pop3Client& pop, std::string& why) {
    std::vector<std::string> uidl, list;
    if (!pop.command("UIDL") || !pop.lines(uidl) || !pop.command("LIST") || !pop.lines(list)) {
        why = "listing";
        return -1;
    }
    std::map<int, csstring> uids;
    std::map<int, uint64_t> sizes;
    for (const std::string& l : uidl) {
        char uid[512];
        int n = 0;
        if (std::sscanf(l.c_str(), "%d %511s", &n, uid) == 2)
            uids[n] = uid;
    }
    for (const std::string& l : list) {
        int n = 0;
        unsigned long long size = 0;
        if (std::sscanf(l.c_str(), "%d %llu", &n, &size) == 2)
            sizes[n] = size;
    }
    QuarantineSet queue;
    {
        auto lock = engine::lockDeleteQueue(run.account);
        if (loadQuarantineSet(run.getDelFileName(), queue) == LoadStatus::Damaged)
            queue.reset();
    }
    const std::string qdbPath = accountDataFile(run.account.accountName, ".QDB");
    QuarantineSet qdb;
    const LoadStatus qs = loadQuarantineSet(qdbPath, qdb);
    if (qs == LoadStatus::Damaged || qs == LoadStatus::Unreadable) {
        why = "quarantine";
        return -1;
    }
    std::set<csstring> onServer, deleted;
    for (const auto& [n, uid] : uids) {
        onServer.insert(uid);
        if (queue.locate(uid)) {
            if (pop.command("DELE " + std::to_string(n)))
                deleted.insert(uid);
            continue;
        }
        const std::string cache = run.getCacheFileName(uid);
        if (!(qdb.locate(uid) && engine::checkCacheFile(cache) > 0)) {
            if (!pop.retrieve(n, cache)) {
                why = "retrieve";
                return -1;
            }
            MessageRecord record(uid);
            record.disposition(MessageRecord::Approved);
            record.messageFile = toCi(cache);
            qdb.remove(uid);
            qdb.add(record);
        }
        run.approvedList.add({n, sizes[n], uid});
        run.approvedUidls.add(uid);
        run.approvedTotal += sizes[n];
    }
    if (!pop.command("QUIT")) {
        why = "quit";
        return -1;
    }
    // The server has deleted what was asked: forget it, and what left the server.
    for (auto it = qdb.begin(); it != qdb.end();) {
        if (!onServer.count(it->UID()) || deleted.count(it->UID())) {
            platform::removeFile(run.getCacheFileName(it->UID()));
            it = qdb.erase(it);
        } else {
            ++it;
        }
    }
    {
        auto lock = engine::lockDeleteQueue(run.account);
        QuarantineSet now;
        if (loadQuarantineSet(run.getDelFileName(), now) == LoadStatus::Loaded) {
            for (auto it = now.begin(); it != now.end();)
                it = (deleted.count(it->UID()) || !onServer.count(it->UID())) ? now.erase(it)
                                                                              : std::next(it);
            if (!saveQuarantineSet(run.getDelFileName(), now))
                logWrite("Could not rewrite the delete queue\n");
        }
    }
    if (!saveQuarantineSet(qdbPath, qdb)) {
        why = "save";
        return -1;
    }
    run.writeMsgsFile();
    return static_cast<int>(run.approvedList._size());
}

void runMain(RunInput in, platform::Event event, FakeRunOptions options) {
    engine::SENTRELCONTEXT run(0, engine::kSessionPop3, in.port, in.server);
    run.account = in.account;
    run.account.pop3Password = in.password;
    run.userName = in.userName;
    run.password = in.password;
    run.programType = 1;
    const std::string name = toCs(in.account.accountName);
    auto notify = [&](const std::string& text) {
        if (options.notify)
            options.notify(text);
    };
    bool signalled = false;
    auto signal = [&] {
        if (!signalled)
            event.set();
        signalled = true;
    };
    if (!run.lockThreadSession(1) || !run.lockProxySession(1)) {
        signal();
        run.releaseThreadSession();
        run.releaseProxySession();
        logWrite("Failed Locking Threads proxy\n");
        notify("run-failed " + name + " locks");
        return;
    }
    Pop3Client pop;
    std::string line;
    if (!pop.connect(in.server) || !pop.readLine(line)) {
        run.releaseThreadSession();
        run.releaseProxySession();
        logWrite("Failed receiving POP3 server introduction\n");
        signal();
        notify("run-failed " + name + " greeting");
        return;
    }
    logWrite("POP3 Proxy Session established\n");
    if (!pop.command("USER " + toCs(in.userName))) {
        run.releaseThreadSession();
        run.releaseProxySession();
        signal();
        notify("run-failed " + name + " user");
        return;
    }
    run.releaseThreadSession();
    signal();
    if (!pop.command("PASS " + in.password)) {
        run.releaseProxySession();
        notify("run-failed " + name + " pass");
        return;
    }
    std::string why;
    const int approved = processMailbox(run, pop, why);
    if (options.holdAfter.count() > 0) {
        notify("run-held " + name + " " + std::to_string(approved));
        std::this_thread::sleep_for(options.holdAfter);
    }
    run.releaseProxySession();
    notify(approved < 0 ? "run-failed " + name + " " + why
                        : "run-end " + name + " " + std::to_string(approved));
}

} // namespace

std::shared_ptr<engine::Outward> FakeRuns::door() {
    class Door : public engine::Outward {
    public:
        explicit Door(FakeRuns& runs) : runs_(runs) {}
        int launchFilteringRun(engine::SENTRELCONTEXT& session) override {
            return runs_.launch(session);
        }

    private:
        FakeRuns& runs_;
    };
    return std::make_shared<Door>(*this);
}

void FakeRuns::join() {
    std::list<std::thread> runs;
    {
        std::lock_guard<std::mutex> g(lock_);
        runs.swap(runs_);
    }
    for (std::thread& t : runs)
        t.join();
}

int FakeRuns::launch(engine::SENTRELCONTEXT& session) {
    const std::string name = engine::proxyEventName(session.account);
    auto event = platform::Event::createNamed(name, platform::Event::Reset::Manual, false);
    auto forRun = event ? platform::Event::createNamed(name, platform::Event::Reset::Manual, false)
                        : std::nullopt;
    if (!event || !forRun) {
        session.releaseProxySession();
        logWrite("Sentrel Event failed creation\n");
        return 0;
    }
    RunInput in;
    in.account = session.account;
    in.userName = session.userName;
    in.password = session.password;
    in.server = session.serverAddress;
    in.port = session.port;
    session.releaseProxySession();
    {
        std::lock_guard<std::mutex> g(lock_);
        runs_.emplace_back(runMain, std::move(in), std::move(*forRun), options_);
    }
    logWrite("Sentrel Thread created\n");
    const platform::Event::WaitResult r = event->wait(kProxyWaitMs);
    event->reset();
    switch (r) {
    case platform::Event::WaitResult::Signalled:
        logWrite("Sentrel Proxy has control\n");
        return 1;
    case platform::Event::WaitResult::TimedOut:
        logWrite("Sentrel Proxy does not have control\n");
        return 0;
    default:
        logWrite("Sentrel Proxy wait failed\n");
        return 0;
    }
}

} // namespace relay
