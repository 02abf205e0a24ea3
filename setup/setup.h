// setup - the first-run set-up (libRuvInit.so): the default settings of a new installation
// and the wizard of four modal pages that the tray program runs once, on its GUI thread and
// in its own wx application, while the stored passcode is empty.
//
//   NyrInitialize()     the library's one export (nyr_initialize.cpp)
//   RunSetupWizard()    the defaults, the sync defaults, then the page loop:
//
//   page                 OK (Next / Finish)      anything else (Back, Escape)
//   1 PasscodePage       page 2                  the wizard ends, nothing persisted
//   2 ImportPage         page 3                  page 1
//   3 DistListPage       page 4                  page 2
//   4 FinishPage         Persist, return         page 3
//
// The pages are built once and shown modally on every visit, so their choices survive going
// back and forth. The wizard writes settings, the passcode, the account list and the
// accounts' address databases; it changes nothing of the mail programs and starts no thread.
#pragma once

#include <string>
#include <string_view>

#include "ruvadb/ruvadb.h"

class wxWindow;

namespace ruvinit {

// The library's state, one per process: the settings store, which also opens each
// account's address database in turn (always closed again), and whether the import page
// may import (true whenever the wizard runs).
struct SetupApp {
    ruvadb::CSentrelAdb store;
    bool importEnabled = false;
};
SetupApp& setupApp();

// The texts every box of the set-up shows in its caption, and the pages' caption.
inline constexpr const char* kCaption = "Veltrane Mailvane 2005";
inline constexpr const char* kPageCaption = "Veltrane Mailvane Tessary 2005 Initialization";

// Writes the twenty defaults of a new address database, in their order, results ignored.
void writeDefaults(ruvadb::CSentrelAdb& store);

// The defaults, the sync defaults (compressed, not encrypted) and the page loop. parent
// owns the pages (null: none). 1 when the wizard finished, 0 when it was left on page 1.
int RunSetupWizard(SetupApp& app, wxWindow* parent = nullptr);

// The passcode check of the first page: 3 to 12 bytes, no blank, nothing the store would
// refuse (a control character, which the passcode picture cannot show).
bool ValidatePasscode(std::string_view passcode);

// The distribution-list address check: "" when valid, else the message to show (title
// kAddressErrorTitle). text is already trimmed.
std::string ValidateAddress(std::string_view text);
inline constexpr const char* kAddressErrorTitle = "ERROR: Invalid address";

// Copies the account's address database to the data folder's "ruv.adb" (the template the
// engine copies for an account without one): written under a temporary name, then linked
// into place, so the file appears whole or not at all. Fails, leaving it as it was, when
// "ruv.adb" exists already. True when the template was made.
bool makeTemplateDatabase(ruvadb::CSentrelAdb& store, std::string_view accountName);

} // namespace ruvinit
