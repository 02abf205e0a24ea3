// setup - the defaults, the page loop, the checks of the passcode and of a list address,
// and the template database.
#include "setup/setup.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/paths.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "setup/pages.h"
#include "sync/ruvsync.h"

using namespace ruvadb;

namespace ruvinit {

SetupApp& setupApp() {
    static SetupApp app;
    return app;
}

void writeDefaults(CSentrelAdb& store) {
    store.setQDBPopup(false);
    store.setHoldTime(7);
    store.setRFAAttempts(3);
    store.setReminderInterval(3);
    store.setLastReminderTime(std::time(nullptr));
    store.setAdbSync(false);
    store.setTotalBlocked(0);
    store.setServerTimeout(60);
    store.setDeleteMessage(true);
    store.setProgressType(false);
    store.setIconToolTips(false);
    store.setPendingColor("Blue");
    store.setBlockedColor("Red");
    store.setQDBNewSoundFile("QdbSound.wav");
    store.setQDBNewSoundEnable(true);
    store.setAutoAuthorizeEnable(false);
    store.setHighSpeedInternetConnection(true);
    store.setMvaEnable(true);
    store.setRFACombined(true);
    store.setDSNReporting(false);
}

int RunSetupWizard(SetupApp& app, wxWindow* parent) {
    writeDefaults(app.store);
    // Synchronisation points are compressed; the cipher stage stays as the user set it (on
    // where it was never set).
    AutoSyncSetCompression(1);
    app.importEnabled = true;

    PasscodePage passcode(app, parent);
    ImportPage import(app, parent);
    DistListPage lists(app, parent);
    FinishPage finish(app, parent);
    int page = 1;
    for (;;) {
        switch (page) {
        case 1:
            if (passcode.ShowModal() != wxID_OK)
                return 0;
            page = 2;
            break;
        case 2:
            page = import.ShowModal() == wxID_OK ? 3 : 1;
            break;
        case 3:
            page = lists.ShowModal() == wxID_OK ? 4 : 2;
            break;
        default:
            if (finish.ShowModal() == wxID_OK) {
                app.store.Persist();
                return 1;
            }
            page = 3;
            break;
        }
    }
}

bool ValidatePasscode(std::string_view passcode) {
    return adbTypedPasscodeValid(passcode);
}

std::string ValidateAddress(std::string_view t) {
    static const std::string kHead = "Not a valid email address (user@example.com), ";
    static const std::string kTail = "  Please enter a valid Address.";
    const size_t a = t.find('@');
    if (a == std::string_view::npos)
        return kHead + "There was no @ symbol found." + kTail;
    if (a == 0)
        return kHead + "There was no name found in the address." + kTail;
    const size_t d = t.find('.', a);
    if (d == std::string_view::npos)
        return kHead + "There was no . (dot) symbol found." + kTail;
    if (d - a - 1 < 2)
        return kHead + "The domain must be at least 2 characters." + kTail;
    if (t.size() - d - 1 < 2)
        return kHead + "The zone must be at least 2 characters." + kTail;
    return {};
}

bool makeTemplateDatabase(CSentrelAdb& store, std::string_view accountName) {
    std::string folder;
    if (!ruvutils::getSentrelPath(folder))
        return false;
    const std::string target = platform::joinPath(folder, "ruv.adb");
    if (::access(target.c_str(), F_OK) == 0 || errno != ENOENT)
        return false; // there already (or it cannot be told): left as it is
    const std::string temporary =
        platform::joinPath(folder, "ruv.adb." + std::to_string(::getpid()) + ".new");
    if (!loadAddressBook(store, accountName))
        return false;
    const bool copied = store.snapshotTo(temporary) == ADB_SUCCESS;
    CloseAdb(store);
    if (!copied)
        return false;
    bool made = false;
    if (int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
        made = ::fsync(fd) == 0;
        ::close(fd);
    }
    // link() fails when the name exists: a template made meanwhile is never replaced.
    if (made && ::link(temporary.c_str(), target.c_str()) != 0) {
        if (errno != EEXIST)
            ruvutils::logWrite("Setup: the template database [%s] cannot be made: %s\n",
                               target.c_str(), std::strerror(errno));
        made = false;
    }
    ::unlink(temporary.c_str());
    return made;
}

} // namespace ruvinit
