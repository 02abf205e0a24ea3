// run_handover - the pieces of the hand-over that the launcher (run_launch.cpp) and the run
// in this process (run_thread.cpp) share: the proxy event, the server's address of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/session/session.h"
#include "platform/event.h"

namespace engine {

// An account or user name made safe for one log line.
std::string shownName(const ruvutils::cistring& text);

// The account's proxy event, created unsignalled. An event of that name that is still
// open somewhere (a run that signalled after its closing call gave up) is reset: its
// signal belonged to that earlier hand-over.
std::optional<platform::Event> createProxyEvent(const ruvutils::EmailAccount& account);

// Step 5 and 6 of both launchers: the wait for the run (Timings::proxyWait), then the outcome:
// 1 when the run signalled, else 0.
int waitForProxy(platform::Event& event);

// The run signals its proxy event and closes it.
void signalProxy(SENTRELCONTEXT& run);

// The server's address of a run: IPv4 in network order, port in host order.
uint32_t serverIp(const SENTRELCONTEXT& run);
uint16_t serverPort(const SENTRELCONTEXT& run);

} // namespace engine
