// run_pop3 - a filtering run's side of the POP3 client.
#include "engine/run/run_pop3.h"

#include <algorithm>
#include <chrono>

#include "engine/outward.h"
#include "platform/log.h"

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

int popQuit(RunRecord& run, SocketHandle server) {
    run.ended = 1;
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
    const int* number = run.uidlMap.locate(uid);
    if (!number)
        return kPopOk;
    return popTopHeaders(server, *number, headers);
}

int retrieveMessageToCache(RunRecord& run, SocketHandle server, const csstring& uid,
                           std::string& firstBytes) {
    firstBytes.clear();
    const int* number = run.uidlMap.locate(uid);
    if (!number)
        return kPopOk;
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
