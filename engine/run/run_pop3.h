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

#include <cstdint>
#include <string>

#include "engine/run/run_record.h"
#include "net/engine_socket.h"
#include "net/pop3_client.h"
#include "ruvutils/ruvutils.h"

namespace engine {

// "QUIT\r\n"; marks the run ended (run.ended = 1): deleteMessage sends nothing afterwards.
int popQuit(RunRecord& run, SocketHandle server);

// --- The run's message lists ------------------------------------------------------------

// LIST into run.hostList (approvedList is emptied too): 1, or 0 when the command failed.
int getMessageList(RunRecord& run, SocketHandle server);
// UIDL into run.uidlMap and the UIDs of run.hostList: 1, or 0 when the command failed.
int getUIDL(RunRecord& run, SocketHandle server);
// "TOP n 0" for the UID's number, parsed into headers (the status line left out). kPopOk
// also when the UID is unknown (nothing sent, headers emptied); else the failure result.
[[nodiscard]] int retrieveHeader(RunRecord& run, SocketHandle server, const csstring& uid,
                                 HeaderMap& headers);
// "RETR n" into the UID's cache file (run.getCacheFileName) with run.progress, the reply
// bounded by the message's LIST size (retrByteLimit): the result of executeRETRCommand;
// kPopOk also when the UID is unknown (nothing sent).
[[nodiscard]] int retrieveMessageToCache(RunRecord& run, SocketHandle server, const csstring& uid,
                                         std::string& firstBytes);
// "DELE n" for the UID's number: 1 when the server accepted it; 0 when it refused, the
// UID is unknown or QUIT was already sent.
[[nodiscard]] int deleteMessage(RunRecord& run, SocketHandle server, const csstring& uid);
// The size LIST announced for the UID's message; 0 when it is not listed.
uint64_t listedSize(const RunRecord& run, const csstring& uid);
// By when a message's TOP and RETR must be done when begun now (messageBase + its LIST
// size at the minimum rate).
SocketDeadline popMessageDeadline(const RunRecord& run, const csstring& uid);
// By when the server dialogue of a run begun at start must be done, run.hostList filled
// (runBase + perMessage for each listed message + all their sizes at the minimum rate).
SocketDeadline popRunDeadline(const RunRecord& run, SocketDeadline start);
// Puts a listed message into run.approvedList (its size into approvedTotal, its UID
// appended to approvedUidls): 1, or 0 when the UID is not in uidlMap or not in hostList.
int MessageApprove(RunRecord& run, const csstring& uid);

} // namespace engine
