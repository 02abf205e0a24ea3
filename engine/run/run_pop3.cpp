// run_pop3 - a filtering run's side of the POP3 client.
#include "engine/run/run_pop3.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/outward.h"
#include "platform/log.h"

using namespace ruvutils;

namespace engine {

namespace {

using platform::shown;

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

void stepDoorProgress() {
    outward()->progressStep();
}

PopProgress progressOf(const RunRecord& run) {
    return run.progress ? stepDoorProgress : nullptr;
}

// The engine's timings reach the POP3 client wherever a run can use it.
const bool retryDelayInstalled = [] {
    setPopRetryDelaySource([] { return timings().popRetryDelay; });
    return true;
}();

} // namespace

// --- Commands sent ahead ------------------------------------------------------------------

PopPipeline::PopPipeline(RunRecord& run, SocketHandle server) : run_(run), server_(server) {
    run_.pipeline = this;
}

PopPipeline::~PopPipeline() {
    (void)drain();
    for (const Ahead& a : ahead_) {
        if (a.retrRead && !a.retrTaken && a.retrRc == kPopOk) {
            const std::string path = run_.getCacheFileName(a.uid);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                logWrite("Could not remove %s: %s\n", shown(path).c_str(), std::strerror(errno));
        }
    }
    forgetPopCommandsSent(server_);
    run_.pipeline = nullptr;
}

PopPipeline::Ahead* PopPipeline::find(const csstring& uid) {
    for (Ahead& a : ahead_)
        if (a.uid == uid)
            return &a;
    return nullptr;
}

void PopPipeline::dropTaken() {
    while (!ahead_.empty() && ahead_.front().topTaken && ahead_.front().retrTaken)
        ahead_.pop_front();
}

void PopPipeline::sendAhead(const std::vector<csstring>& uids) {
    if (outOfStep_ || run_.ended || offered_ == 0 || uids.empty())
        return;
    if (offered_ < 0) {
        if (uids.size() < 2 || !ahead_.empty())
            return; // one message gains nothing from the question
        std::vector<std::string> capabilities;
        const int rc = popCapabilities(server_, capabilities);
        if (rc == kPopClosed) {
            outOfStep_ = true;
            return;
        }
        offered_ = rc == kPopOk && offersPipelining(capabilities) ? 1 : 0;
        logWrite("POP3 server %s PIPELINING\n", offered_ ? "offers" : "does not offer");
        if (!offered_)
            return;
    }
    std::vector<std::string> commands;
    std::vector<Ahead> added;
    for (const csstring& uid : uids) {
        if (ahead_.size() + added.size() >= kWindow)
            break;
        if (find(uid))
            continue;
        const int* number = run_.uidlMap.locate(uid);
        if (!number)
            break; // the run sends nothing for it: nothing may come ahead of it either
        char command[48];
        std::snprintf(command, sizeof command, "TOP %d 0\r\n", *number);
        commands.emplace_back(command);
        std::snprintf(command, sizeof command, "RETR %d\r\n", *number);
        commands.emplace_back(command);
        Ahead a;
        a.uid = uid;
        a.number = *number;
        added.push_back(std::move(a));
    }
    if (commands.empty())
        return;
    const int rc = sendPopCommands(server_, commands);
    for (Ahead& a : added)
        ahead_.push_back(std::move(a));
    if (rc != kPopOk) {
        // Part of the commands may have gone: the replies can no longer be told apart.
        logWrite("POP3 commands sent ahead failed; the connection is given up\n");
        outOfStep_ = true;
    }
}

// Reads one reply with read (its result), within the message's own deadline when it is read
// ahead of the run's coming to it; nothing once the connection is out of step (kPopClosed).
template <class Read> int PopPipeline::readOne(const Ahead& a, bool own, Read read) {
    if (outOfStep_)
        return kPopClosed;
    std::optional<PopDeadline> deadline;
    if (!own)
        deadline.emplace(popMessageDeadline(run_, a.uid));
    const int rc = read();
    if (rc == kPopClosed)
        outOfStep_ = true;
    return rc;
}

void PopPipeline::readTop(Ahead& a, bool own) {
    a.topRead = true;
    a.topRc = readOne(a, own, [&] {
        char command[48];
        std::snprintf(command, sizeof command, "TOP %d 0", a.number);
        std::string reply;
        const int rc = readPopReply(server_, command, reply, false);
        if (rc == kPopOk)
            parseTopHeaders(reply, a.headers);
        return rc;
    });
}

void PopPipeline::readRetr(Ahead& a, bool own) {
    a.retrRead = true;
    a.retrRc = readOne(a, own, [&] {
        return readRETRReply(server_, a.firstBytes, run_.getCacheFileName(a.uid), progressOf(run_),
                             retrByteLimit(listedSize(run_, a.uid), popTransferLimits()));
    });
}

void PopPipeline::readUpTo(const Ahead* target, bool retr) {
    for (Ahead& a : ahead_) {
        if (!a.topRead)
            readTop(a, &a == target);
        if (&a == target && !retr)
            return;
        if (!a.retrRead)
            readRetr(a, &a == target);
        if (&a == target)
            return;
    }
}

bool PopPipeline::takeHeader(const csstring& uid, HeaderMap& headers, int& rc) {
    Ahead* a = find(uid);
    if (!a || a->topTaken)
        return false;
    readUpTo(a, false);
    a->topTaken = true;
    headers = std::move(a->headers);
    a->headers.reset();
    rc = a->topRc;
    dropTaken();
    return true;
}

bool PopPipeline::takeMessage(const csstring& uid, std::string& firstBytes, int& rc) {
    Ahead* a = find(uid);
    if (!a || a->retrTaken)
        return false;
    readUpTo(a, true);
    a->topTaken = true;
    a->retrTaken = true;
    firstBytes = std::move(a->firstBytes);
    rc = a->retrRc;
    dropTaken();
    return true;
}

int PopPipeline::drain() {
    readUpTo(nullptr, true);
    return outOfStep_ ? kPopClosed : kPopOk;
}

// Before a command of the run's own: every reply of the commands sent ahead comes first.
// kPopClosed when the connection is out of step (nothing may be sent).
int settlePipeline(RunRecord& run) {
    return run.pipeline ? run.pipeline->drain() : kPopOk;
}

int popQuit(RunRecord& run, SocketHandle server) {
    run.ended = 1;
    if (settlePipeline(run) != kPopOk) {
        logWrite("QUIT not sent: the connection is out of step\n");
        return kPopClosed;
    }
    return popQuit(server);
}

// --- The run's message lists ---------------------------------------------------------------

int getMessageList(RunRecord& run, SocketHandle server) {
    run.approvedList.reset();
    return popList(server, run.hostList, progressOf(run)) == kPopOk ? 1 : 0;
}

int getUIDL(RunRecord& run, SocketHandle server) {
    return popUidl(server, run.hostList, run.uidlMap, progressOf(run)) == kPopOk ? 1 : 0;
}

int retrieveHeader(RunRecord& run, SocketHandle server, const csstring& uid, HeaderMap& headers) {
    headers.reset();
    int rc = kPopOk;
    if (run.pipeline && run.pipeline->takeHeader(uid, headers, rc))
        return rc;
    const int* number = run.uidlMap.locate(uid);
    if (!number)
        return kPopOk;
    if (settlePipeline(run) != kPopOk)
        return kPopClosed;
    return popTopHeaders(server, *number, headers);
}

int retrieveMessageToCache(RunRecord& run, SocketHandle server, const csstring& uid,
                           std::string& firstBytes) {
    firstBytes.clear();
    int rc = kPopOk;
    if (run.pipeline && run.pipeline->takeMessage(uid, firstBytes, rc))
        return rc;
    const int* number = run.uidlMap.locate(uid);
    if (!number)
        return kPopOk;
    if (settlePipeline(run) != kPopOk)
        return kPopClosed;
    return popRetr(server, *number, firstBytes, run.getCacheFileName(uid), progressOf(run),
                   retrByteLimit(listedSize(run, uid), popTransferLimits()));
}

uint64_t listedSize(const RunRecord& run, const csstring& uid) {
    const int* number = run.uidlMap.locate(uid);
    const HostMsgRecord* record = number ? run.hostList.locate(*number) : nullptr;
    return record ? record->size : 0;
}

SocketDeadline popMessageDeadline(const RunRecord& run, const csstring& uid) {
    const PopTransferLimits limits = popTransferLimits();
    return std::chrono::steady_clock::now() +
           transferAllowance(limits.messageBase, listedSize(run, uid), limits);
}

SocketDeadline popRunDeadline(const RunRecord& run, SocketDeadline start) {
    const PopTransferLimits limits = popTransferLimits();
    uint64_t total = 0;
    for (const auto& entry : run.hostList)
        total = saturatingAdd(total, entry.second.size);
    // perMessage for each message, at most the cap (transferAllowance caps the sum).
    const auto count = static_cast<int64_t>(run.hostList._size());
    const std::chrono::milliseconds cap = kMaxPopAllowance;
    const int64_t each = std::max<int64_t>(limits.perMessage.count(), 0);
    const std::chrono::milliseconds perMessages =
        each != 0 && count > cap.count() / each ? cap : std::chrono::milliseconds(each * count);
    return start + transferAllowance(std::min(cap, limits.runBase + perMessages), total, limits);
}

int deleteMessage(RunRecord& run, SocketHandle server, const csstring& uid) {
    if (run.ended) {
        logWrite("deleteMessage - QUIT already sent, Msg [%s] stays on the server\n",
                 shown(uid).c_str());
        return 0;
    }
    const HostMsgRecord* record = nullptr;
    if (const int* number = run.uidlMap.locate(uid))
        record = run.hostList.locate(*number);
    if (!record || record->uid != uid) {
        logWrite("deleteMessage - Cant find Msg [%s] in UIDL\n", shown(uid).c_str());
        return 0;
    }
    if (settlePipeline(run) != kPopOk) {
        logWrite("deleteMessage - the connection is out of step, Msg [%s] stays on the server\n",
                 shown(uid).c_str());
        return 0;
    }
    return popDele(server, record->number) == kPopOk ? 1 : 0;
}

int MessageApprove(RunRecord& run, const csstring& uid) {
    const int* number = run.uidlMap.locate(uid);
    if (!number) {
        logWrite("MessageApprove - Cant find Msg [%s] in UIDL\n", shown(uid).c_str());
        return 0;
    }
    const HostMsgRecord* record = run.hostList.locate(*number);
    if (!record || record->uid != uid) {
        logWrite("MessageApprove - Cant find Msg [%s] in LISTMAP\n", shown(uid).c_str());
        return 0;
    }
    // Approving twice counts once.
    if (!run.approvedList.add(*record))
        return 1;
    run.approvedTotal += record->size;
    run.approvedUidls.add(uid);
    return 1;
}

} // namespace engine
