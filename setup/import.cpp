// import - the set-up page's import (see import.h).
#include "setup/import.h"

#include <wx/choice.h>

#include "ruvutils/log.h"
#include "ruvutils/probes.h"
#include "setup/pages.h"

namespace ruvinit {

bool netscapeProfiles(wxChoice& combo) {
    bool found = false;
    for (const auto& p : ruvutils::mailprobes::listThunderbirdProfiles()) {
        found = true;
        if (!p.isDefault)
            combo.Append(wxString::FromUTF8(p.name));
    }
    return found;
}

PageImport::PageImport(SetupApp& app, ImportPage& page) : app_(app), page_(page) {}

void PageImport::outlookExpress() {
    ruvutils::logWrite("Setup: import of the Outlook Express address book asked\n");
}
void PageImport::outlook(bool) {
    ruvutils::logWrite("Setup: import of the Outlook contacts asked\n");
}
void PageImport::eudora() {
    ruvutils::logWrite("Setup: import of the Eudora address book asked\n");
}
void PageImport::netscape(const std::string&) {
    ruvutils::logWrite("Setup: import of a Netscape address book asked\n");
}
void PageImport::opera() {
    ruvutils::logWrite("Setup: import of the Opera contacts asked\n");
}

} // namespace ruvinit
