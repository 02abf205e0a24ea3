// gui_client - what the engine's processes ask of the tray program, without drawing
// anything themselves: the refresh notices to its main window, the account, SMTP and SMTP
// error dialogs, and message boxes.
//
// The notices are window messages posted through platform/endpoint.h and never wait. The
// dialogs and boxes are requests over the dialog host's request socket (wire.h): the tray
// program shows them and answers. The caller's thread waits for the answer, and the engine
// goes on as if Cancel (or No) was pressed when
//   - nobody listens (no tray program): at once;
//   - no answer comes within answerWait() (five minutes unless set): the connection is
//     closed, and the tray program closes the dialog;
//   - the tray program goes away before it answers.
// Nothing of a toolkit is linked here: this library goes into mail programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/ui.h"
#include "ruvutils/account.h"

namespace ruvgui::client {

// The tray program's main window.
inline constexpr const char* kMainWindowClass = "#32770";
inline constexpr const char* kMainWindowTitle = "Veltrane Mailvane Tessary 2005 Main Configuration";
inline constexpr uint32_t WM_REFRESH_ADB = 0x400 + 200; // 0x4C8
inline constexpr uint32_t WM_REFRESH_QDB = 0x400 + 300; // 0x52C

// The address database changed: posts WM_REFRESH_ADB (0, 0). Nothing when no tray program
// runs.
void refreshADB();
// The quarantine changed: posts WM_REFRESH_QDB (newEntries as 0 or 1, 0).
void refreshQDB(bool newEntries);

// The account dialog on account: 1 when the user confirmed it (account then holds what
// the dialog wrote), 0 otherwise (account untouched).
int showEmailConfigDialog(ruvutils::EmailAccount& account);
// The SMTP account dialog on account: as above.
int showSMTPConfigDialog(ruvutils::EmailAccount& account);
// The SMTP error dialog with its detail text: 1 OK, 2 Cancel (also without an answer).
int showSMTPErrorDialog(const char* detail);
// A message box: the tray program's answer, else what platform::headlessAnswer gives.
platform::Answer messageBox(const platform::MessageBoxRequest& request);

// How long a dialog's answer is waited for (every thread of the process).
std::chrono::milliseconds answerWait();
// Sets it; returns the one before.
std::chrono::milliseconds setAnswerWait(std::chrono::milliseconds wait);

} // namespace ruvgui::client
