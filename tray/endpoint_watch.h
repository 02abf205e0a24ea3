// endpoint_watch - the main window's endpoint (platform/endpoint.h) watched by the GUI
// thread's main loop: every loop the toolkit runs, the modal loops of dialogs and message
// boxes included, hands each message that arrives to the handler at once.
//
// A handler that runs a modal loop of its own may receive the next messages inside it.
// Each wake takes a bounded batch, so a flood of posts cannot hold the GUI thread.
#pragma once

#include <functional>

#include "platform/endpoint.h"

namespace tray {

class EndpointWatch {
public:
    using Handler = std::function<void(const platform::EndpointMessage&)>;
    // Watches receiver (which must outlive the watch) on the default main context.
    EndpointWatch(platform::EndpointReceiver& receiver, Handler handler);
    ~EndpointWatch();
    EndpointWatch(const EndpointWatch&) = delete;
    EndpointWatch& operator=(const EndpointWatch&) = delete;

    // Hands over what is queued now (also what the watch does when woken).
    void pump();

private:
    platform::EndpointReceiver& receiver_;
    Handler handler_;
    unsigned source_ = 0;
};

} // namespace tray
