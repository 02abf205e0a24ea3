// run_record - the record of one filtering run.
#include "engine/run/run_record.h"

#include "engine/session/message_store.h"
#include "engine/session/session.h"

using namespace ruvutils;

namespace engine {

RunRecord::RunRecord(int p, const sockaddr_in& server) : port(p), serverAddress(server) {}

int RunRecord::lockThreadSession() {
    return lockAccountMutex(account, false, threadMutex, threadHeld);
}

int RunRecord::lockProxySession() {
    return lockAccountMutex(account, true, proxyMutex, proxyHeld);
}

int RunRecord::releaseThreadSession() {
    return releaseAccountMutex(false, threadMutex, threadHeld);
}

int RunRecord::releaseProxySession() {
    return releaseAccountMutex(true, proxyMutex, proxyHeld);
}

std::string RunRecord::getCacheFileName(const csstring& uid) const {
    return cacheFileName(account, uid);
}

std::string RunRecord::getMsgsFileName() const {
    return msgsFileName(account);
}

std::string RunRecord::getDelFileName() const {
    return delFileName(account);
}

void resetMessageLists(RunRecord& run) {
    run.uidlMap.reset();
    run.hostList.reset();
    run.approvedUidls.reset();
    run.approvedTotal = 0;
}

} // namespace engine
