// wx_pch - the wxWidgets headers every dialog source takes, compiled once.
#pragma once

#include <wx/html/helpctrl.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/slider.h>
#include <wx/statline.h>
#include <wx/wx.h>
