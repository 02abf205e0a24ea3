// run_pop3 - a filtering run's side of the POP3 client (net/pop3_client.h): the server's
// messages as the run knows them (its record's hostList, uidlMap, approvedList,
// approvedUidls and approvedTotal, run_record.h), the commands on them by UID, and the
// deadlines of the run and of each message.
//
// Once popQuit was sent on a run (run.ended is then 1) no DELE is sent any more: the
// server would not carry it out. The downloads of a run with progress on step the door's
// progress indicator (engine/outward.h) once per block, and every failed read of the POP3
// client waits the engine's popRetryDelay (engine::timings()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/run/run_record.h"
#include "net/engine_socket.h"
#include "net/pop3_client.h"
#include "ruvutils/ruvutils.h"

namespace engine {

// Sends the TOP and RETR commands of the run's next new messages ahead, where the server
// offers PIPELINING (RFC 2449), so that a message no longer costs two round trips in turn.
//
// While one is installed in the run's record (run.pipeline, for the walk over the listed
// messages), retrieveHeader and retrieveMessageToCache take the replies of the commands sent
// ahead, in their order; every other command of the run (DELE, QUIT, a TOP or RETR of a
// message not sent ahead) first reads every reply still due and keeps its outcome for when
// the run comes to that message, so the server sees the same commands and the run gets the
// same results and failures as one command at a time. At most kWindow messages are ahead at
// a time. Each reply read ahead of its message is read within that message's own deadline.
// A reply cut off (kPopClosed) leaves the connection out of step: every reply after it, and
// every later command, gives kPopClosed, and nothing more is sent (no DELE, no QUIT). A
// download read ahead that the run never takes is removed when the pipeline goes.
class PopPipeline {
public:
    static constexpr size_t kWindow = 4;

    // Installs itself as run.pipeline until it goes.
    PopPipeline(RunRecord& run, SocketHandle server);
    // Reads what is still due (unless out of step), removes downloads nobody took, and
    // uninstalls itself.
    ~PopPipeline();
    PopPipeline(const PopPipeline&) = delete;
    PopPipeline& operator=(const PopPipeline&) = delete;

    // uids: the run's next messages that it will download, in its order, the first being
    // the one it comes to now. Sends TOP and RETR of those not sent yet while fewer than
    // kWindow messages are ahead. CAPA is asked once, the first time two messages are due;
    // nothing is sent ahead when the server does not offer PIPELINING.
    void sendAhead(const std::vector<ruvutils::csstring>& uids);

    // What retrieveHeader and retrieveMessageToCache do for a message sent ahead; false
    // when uid was not sent ahead (or was taken already).
    bool takeHeader(const ruvutils::csstring& uid, ruvutils::HeaderMap& headers, int& rc);
    bool takeMessage(const ruvutils::csstring& uid, std::string& firstBytes, int& rc);
    // Reads every reply still due, keeping each outcome: kPopOk, or kPopClosed when the
    // connection is out of step.
    int drain();
    // True once a reply was cut off or a send failed: nothing more may be sent.
    bool outOfStep() const { return outOfStep_; }
    // Whether the server offers PIPELINING (-1: not asked yet).
    int offered() const { return offered_; }

private:
    struct Ahead {
        ruvutils::csstring uid;
        int number = 0;
        bool topRead = false, topTaken = false;
        bool retrRead = false, retrTaken = false;
        int topRc = kPopOk, retrRc = kPopOk;
        ruvutils::HeaderMap headers;
        std::string firstBytes;
    };
    // Reads the replies due before and up to uid's TOP (retr false) or RETR (retr true).
    void readUpTo(const Ahead* target, bool retr);
    template <class Read> int readOne(const Ahead& a, bool own, Read read);
    void readTop(Ahead& a, bool own);
    void readRetr(Ahead& a, bool own);
    Ahead* find(const ruvutils::csstring& uid);
    void dropTaken();

    RunRecord& run_;
    SocketHandle server_;
    std::deque<Ahead> ahead_;
    int offered_ = -1;
    bool outOfStep_ = false;
};

// "QUIT\r\n"; marks the run ended (run.ended = 1): deleteMessage sends nothing afterwards.
int popQuit(RunRecord& run, SocketHandle server);

// --- The run's message lists ------------------------------------------------------------

// LIST into run.hostList (approvedList is emptied too): 1, or 0 when the command failed.
int getMessageList(RunRecord& run, SocketHandle server);
// UIDL into run.uidlMap and the UIDs of run.hostList: 1, or 0 when the command failed.
int getUIDL(RunRecord& run, SocketHandle server);
// "TOP n 0" for the UID's number, parsed into headers (the status line left out). kPopOk
// also when the UID is unknown (nothing sent, headers emptied); else the failure result.
[[nodiscard]] int retrieveHeader(RunRecord& run, SocketHandle server, const ruvutils::csstring& uid,
                                 ruvutils::HeaderMap& headers);
// "RETR n" into the UID's cache file (run.getCacheFileName) with run.progress, the reply
// bounded by the message's LIST size (retrByteLimit): the result of executeRETRCommand;
// kPopOk also when the UID is unknown (nothing sent).
[[nodiscard]] int retrieveMessageToCache(RunRecord& run, SocketHandle server,
                                         const ruvutils::csstring& uid, std::string& firstBytes);
// "DELE n" for the UID's number: 1 when the server accepted it; 0 when it refused, the
// UID is unknown or QUIT was already sent.
[[nodiscard]] int deleteMessage(RunRecord& run, SocketHandle server, const ruvutils::csstring& uid);
// The size LIST announced for the UID's message; 0 when it is not listed.
uint64_t listedSize(const RunRecord& run, const ruvutils::csstring& uid);
// By when a message's TOP and RETR must be done when begun now (messageBase + its LIST
// size at the minimum rate).
SocketDeadline popMessageDeadline(const RunRecord& run, const ruvutils::csstring& uid);
// By when the server dialogue of a run begun at start must be done, run.hostList filled
// (runBase + perMessage for each listed message + all their sizes at the minimum rate).
SocketDeadline popRunDeadline(const RunRecord& run, SocketDeadline start);
// Puts a listed message into run.approvedList (its size into approvedTotal, its UID
// appended to approvedUidls): 1, or 0 when the UID is not in uidlMap or not in hostList.
int MessageApprove(RunRecord& run, const ruvutils::csstring& uid);

} // namespace engine
