// maintenance - provider check, purge and reminder arithmetic.
#include "tray/maintenance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"
#include "tools/ruvinstall/mail_entries.h"
#include "tray/library_loader.h"

using ruvutils::logWrite;

namespace tray {

extern "C" int ProviderListLine(char* line, void* context) {
    auto* listing = static_cast<ProviderListing*>(context);
    if (!line || !listing)
        return 0;
    const char* dash = std::strchr(line, '-');
    if (!dash)
        return 0;
    // The decimal value of the text before the first '-', as the C library reads it.
    const std::string head(line, static_cast<size_t>(dash - line));
    const long number = std::strtol(head.c_str(), nullptr, 10);
    if (std::strstr(line, "Veltrane")) {
        listing->own = number;
        listing->notOnTop = false;
        listing->notInstalled = false;
    } else if (number > listing->own) {
        listing->notOnTop = true;
    }
    return 0;
}

namespace {

using LineCallback = int (*)(char*, void*);
using PrintProcFn = int (*)(LineCallback, void*);
using PrintProvidersFn = int (*)();
using FilterFn = int (*)(int);

void logRefused(const LoadedLibrary& lib, const char* what) {
    logWrite("Layered provider %s not done: %s\n", what, platform::printable(lib.why()).c_str());
}

} // namespace

int CheckLayeredProvider(const std::string& folder, ProviderListing& listing) {
    LoadedLibrary lib(folder, kLayerSetupLibrary);
    auto printProc = reinterpret_cast<PrintProcFn>(lib.symbol("fnSentrelLSPPrintProc"));
    auto printProviders =
        reinterpret_cast<PrintProvidersFn>(lib.symbol("fnSentrelLSPPrintProviders"));
    if (!printProc || !printProviders) {
        logRefused(lib, "check");
        return 0;
    }
    printProc(&ProviderListLine, &listing);
    printProviders();
    printProc(nullptr, nullptr); // the library keeps no pointer to us once unloaded
    logWrite("Layered provider check: %s, %s, own number %ld\n",
             listing.notInstalled ? "not installed" : "installed",
             listing.notOnTop ? "not on top" : "on top", listing.own);
    return 1;
}

int InstallLayeredProvider(const std::string& folder) {
    LoadedLibrary lib(folder, kLayerSetupLibrary);
    auto install = reinterpret_cast<FilterFn>(lib.symbol("fnSentrelLSPInstallFilter"));
    if (!install) {
        logRefused(lib, "install");
        return 0;
    }
    const int result = install(1);
    logWrite("Layered provider install: %d\n", result);
    if (result == 1) {
        platform::RegKey marker;
        if (marker.create(platform::Hive::LocalMachine, ruvutils::settings::kLayerMarkerKey) !=
            platform::kRegSuccess)
            logWrite("The layered provider's marker key cannot be created\n");
    }
    return 1;
}

int RemoveLayeredProvider(const std::string& folder) {
    LoadedLibrary lib(folder, kLayerSetupLibrary);
    auto remove = reinterpret_cast<FilterFn>(lib.symbol("fnSentrelLSPRemoveFilter"));
    if (!remove) {
        logRefused(lib, "removal");
        return 0;
    }
    const int result = remove(1);
    logWrite("Layered provider removal: %d\n", result);
    platform::RegKey root;
    if (root.open(platform::Hive::LocalMachine, "") == platform::kRegSuccess)
        (void)root.deleteKey(ruvutils::settings::kLayerMarkerKey);
    return 1;
}

void KeepMailProgramEntries(const std::string& programFolder) {
    const std::optional<mailentries::Report> report = mailentries::keepOnQuietStart(programFolder);
    if (!report)
        return;
    for (const std::string& line : report->lines)
        logWrite("Mail program entries: %s\n", line.c_str());
    if (!report->protectedPrograms.empty())
        logWrite("%s\n",
                 mailentries::summary(*report, mailentries::ruvRunOf(programFolder)).c_str());
}

int purgeFolder(const std::string& folder) {
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        logWrite("Purge: the data folder cannot be read (%s)\n", std::strerror(errno));
        return 0;
    }
    static const char* const kExtensions[] = {".RFA", ".QDB", ".msgs", ".uidl", ".mhtml", ".log"};
    for (const char* ext : kExtensions) {
        const size_t extLen = std::strlen(ext);
        // A fresh listing per pattern, as the patterns were searched one after another.
        const int listFd = ::dup(dir.get());
        DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!d) {
            if (listFd >= 0)
                ::close(listFd);
            return 0;
        }
        ::rewinddir(d); // the copies share one position
        while (dirent* e = ::readdir(d)) {
            const size_t n = std::strlen(e->d_name);
            if (n <= extLen || ::strcasecmp(e->d_name + n - extLen, ext) != 0)
                continue;
            struct stat st {};
            if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue; // folders, links and the like are not data files
            if (::unlinkat(dir.get(), e->d_name, 0) != 0)
                logWrite("Purge: %s stays (%s)\n", platform::printable(e->d_name).c_str(),
                         std::strerror(errno));
        }
        ::closedir(d);
    }
    return 1;
}

int PurgeDataFiles() {
    std::string folder;
    if (!ruvutils::getSentrelPath(folder) || folder.empty()) {
        logWrite("Purge: no data folder\n");
        return 0;
    }
    return purgeFolder(folder);
}

bool reminderDue(time_t now, time_t last, int days) {
    const int64_t interval = days == 0 ? 31536000LL : static_cast<int64_t>(days) * 86400LL;
    const uint64_t due = static_cast<uint64_t>(static_cast<int64_t>(last) + interval);
    return due < static_cast<uint64_t>(now);
}

std::string reminderText(time_t now, time_t last) {
    const long d =
        static_cast<long>((static_cast<int64_t>(now) - static_cast<int64_t>(last)) / 86400);
    return "It has been " + std::to_string(d) + " day" + (d == 0 || d == 1 ? "" : "s") +
           " since you last checked the Quarantine Database.\n\n";
}

} // namespace tray
