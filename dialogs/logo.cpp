// logo - painting the product's name.
#include "dialogs/logo.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

namespace ruvgui {

wxPoint logoSecondLine(wxSize size) {
    return wxPoint(static_cast<int>(size.x * 0.05), static_cast<int>(size.y * 0.6));
}

CLogoStatic::CLogoStatic(wxWindow* parent, int id, wxSize size)
    : wxControl(parent, id, wxDefaultPosition, size, wxBORDER_NONE) {
    SetMinSize(size);
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &CLogoStatic::onPaint, this);
}

void CLogoStatic::onPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const wxSize size = GetSize();
    const wxFont big(
        wxFontInfo(wxSize(0, 32)).Family(wxFONTFAMILY_SWISS).FaceName("Sans").Bold().Italic());
    const wxFont small(wxFontInfo(wxSize(0, 18)).Family(wxFONTFAMILY_SWISS).FaceName("Sans"));
    dc.SetBackgroundMode(wxTRANSPARENT);
    dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    dc.SetFont(big);
    dc.DrawText("Veltrane", 0, 0);
    dc.SetFont(small);
    dc.DrawText("Mailvane 2005", logoSecondLine(size));
}

} // namespace ruvgui
