// refresh - the receiving side of the refresh notices.
#include "dialogs/refresh.h"

#include <wx/toplevel.h>

#include "dialogs/dialog_base.h"

namespace ruvgui {

wxDEFINE_EVENT(wxEVT_RUV_WINDOW_MESSAGE, wxCommandEvent);

bool deliverWindowMessage(std::string_view title, unsigned message, unsigned long long wParam,
                          long long lParam) {
    const wxString want = fromBytes(title);
    for (wxWindow* w : wxTopLevelWindows) {
        auto* top = dynamic_cast<wxTopLevelWindow*>(w);
        if (!top || top->IsBeingDeleted() || top->GetTitle() != want)
            continue;
        auto* e = new wxCommandEvent(wxEVT_RUV_WINDOW_MESSAGE, w->GetId());
        e->SetInt(static_cast<int>(message));
        e->SetExtraLong(static_cast<long>(wParam));
        e->SetClientData(reinterpret_cast<void*>(static_cast<intptr_t>(lParam)));
        wxQueueEvent(w, e);
        return true;
    }
    return false;
}

WindowMessageBridge::WindowMessageBridge(std::string windowClass, std::string title)
    : title_(std::move(title)) {
    receiver_ = platform::EndpointReceiver::bind(windowClass, title_);
    if (!receiver_)
        return;
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { pump(); });
    timer_.Start(50);
}

WindowMessageBridge::~WindowMessageBridge() {
    timer_.Stop();
}

void WindowMessageBridge::pump() {
    if (!receiver_)
        return;
    // A bounded batch per tick, so a flood of posts cannot hold the GUI thread.
    for (int i = 0; i < 64; ++i) {
        auto m = receiver_->receive(0);
        if (!m)
            return;
        deliverWindowMessage(title_, m->message, m->wParam, m->lParam);
    }
}

} // namespace ruvgui
