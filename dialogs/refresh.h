// refresh - window messages from other processes reaching a window of this one.
//
// The engine posts WM_REFRESH_ADB / WM_REFRESH_QDB to the tray program's main window
// (platform::postMessage, found by class and title). In the receiving process,
// WindowMessageBridge listens on that window's endpoint and hands each message to the open
// top-level window of the same title (deliverWindowMessage, ruvgui.h) as a
// wxEVT_RUV_WINDOW_MESSAGE: GetInt() the message, GetExtraLong() the wParam. A message
// for a window that is not open is dropped, as a post to a missing window is.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <wx/event.h>
#include <wx/timer.h>

#include "dialogs/ruvgui.h"
#include "platform/endpoint.h"

namespace ruvgui {

wxDECLARE_EXPORTED_EVENT(RUVGUI_EXPORT, wxEVT_RUV_WINDOW_MESSAGE, wxCommandEvent);

class RUVGUI_EXPORT WindowMessageBridge {
public:
    // Binds the endpoint of (windowClass, title); bound() false when another process holds it.
    WindowMessageBridge(std::string windowClass, std::string title);
    ~WindowMessageBridge();
    bool bound() const { return receiver_.has_value(); }
    // Hands over what is queued now (the timer does this every 50 ms).
    void pump();

private:
    std::string title_;
    std::optional<platform::EndpointReceiver> receiver_;
    wxTimer timer_;
};

} // namespace ruvgui
