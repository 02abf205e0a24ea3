// logo - CLogoStatic, the product's name drawn as a logo in a control of a dialog: "Veltrane"
// in bold italic 32 pixels high at the control's top left, "Mailvane 2005" in a plain 18
// pixel font at 5% of the width and 60% of the height (whole pixels, rounded down).
#pragma once

#include <wx/control.h>
#include <wx/gdicmn.h>

#include "dialogs/ruvgui.h"

namespace ruvgui {

// Where the second line starts in a control of that size: 100 x 50 gives (5, 30).
RUVGUI_EXPORT wxPoint logoSecondLine(wxSize size);

class RUVGUI_EXPORT CLogoStatic : public wxControl {
public:
    // Ids 2027 in the progress and error dialogs; size as the template's control.
    CLogoStatic(wxWindow* parent, int id, wxSize size = wxSize(180, 52));

private:
    void onPaint(wxPaintEvent&);
    wxSize DoGetBestSize() const override { return GetMinSize(); }
};

} // namespace ruvgui
