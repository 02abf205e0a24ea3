// progress - ProgressDialog, the progress indicator's dialog form: a modeless window with a
// status line (1001), a bar (1000) and the logo (2027), title "Veltrane Mailvane Tessary 2005
// Progress". It brings itself to the front when shown.
#pragma once

#include <string_view>

#include "dialogs/dialog_base.h"

class wxGauge;

namespace ruvgui {

enum : int { kIdProgressBar = 1000, kIdProgressStatus = 1001 };

class RUVGUI_EXPORT ProgressDialog : public RuvDialog {
public:
    ProgressDialog();
    // Range 0 to max (at most 65535, a 16-bit range).
    void setMax(int max);
    // One step of the bar (step 1).
    void step();
    void setStatus(std::string_view status);
    int position() const;
    int maximum() const;

private:
    wxGauge* bar_;
};

} // namespace ruvgui
