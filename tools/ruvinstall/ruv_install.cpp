// RuvInstall - the steps of scripts/install that go through the system's own stores. It lies
// in the program folder, so the HKLM hive and the catalogue it reaches are the ones that
// folder's programs use (<prefix>/etc/veltrane-mailvane).
//
//   RuvInstall register VERSION GUIDE UPDATE_BASE
//       Creates the product key and writes "CurrentVersion", "RUV Users Guide" and
//       "UpdateSite" (an empty base is written empty: the update checks then fetch nothing).
//       A value that already holds the text is left alone.
//   RuvInstall layer-on
//       Puts the layer on top of the catalogue through libLayerSetup.so beside this program,
//       unless it is there already. A layer library (libRuvLSP.so beside it) that another
//       user could have written, or whose folder or a folder above it he could, is refused
//       with the folder or file named.
//   RuvInstall layer-off
//       Removes the layer from the catalogue, and its marker key.
//   RuvInstall entries-on
//       Starts the installed mail programs from their menu entries through this install's
//       ruv-run (<prefix>/bin/ruv-run; see mail_entries.h), and asks the tray program's
//       quiet start to do the same for mail programs installed later (an HKLM value).
//       Prints what it did and left alone, then one line: which programs are protected
//       from their menu entries and that one started another way is not.
//   RuvInstall entries-off
//       Removes those entries' copies (the programs' own entries are used again) and the
//       HKLM value.
//
// Exit 0 on success, 1 on a failure (a line on standard error says which), 2 on bad usage.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/winsock/provider_ids.h"
#include "platform/winsock/trust.h"
#include "ruvutils/settings_catalog.h"
#include "tools/ruvinstall/mail_entries.h"

namespace {

namespace rs = ruvutils::settings;

int fail(const std::string& text) {
    std::fprintf(stderr, "RuvInstall: %s\n", text.c_str());
    return 1;
}

struct Closer {
    void operator()(void* handle) const { ::dlclose(handle); }
};

std::unique_ptr<void, Closer> layerSetup(std::string& why) {
    const std::string folder = platform::programDir(&why);
    if (folder.empty())
        return nullptr;
    const std::string path = folder + "/libLayerSetup.so";
    std::unique_ptr<void, Closer> lib(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!lib)
        why = std::string("cannot load ") + path + ": " + ::dlerror();
    return lib;
}

int setValue(platform::RegKey& key, const char* name, const std::string& text) {
    std::string old;
    if (key.getString(name, old) == platform::kRegSuccess && old == text)
        return 0;
    return key.setString(name, text) == platform::kRegSuccess ? 0 : 1;
}

int registerProduct(const std::string& version, const std::string& guide, const std::string& base) {
    platform::RegKey key;
    if (key.create(platform::Hive::LocalMachine, rs::kProductKey) != platform::kRegSuccess)
        return fail("cannot create the product key in the HKLM hive " + platform::hklmDir());
    if (setValue(key, rs::kCurrentVersion.value.data(), version) ||
        setValue(key, rs::kUsersGuide.value.data(), guide) ||
        setValue(key, rs::kUpdateSite.value.data(), base))
        return fail("cannot write the product key's values");
    return 0;
}

// The listing lines of the catalogue, in order.
int listLines(void* lib, std::vector<std::string>& lines) {
    using Callback = int (*)(char*, void*);
    using PrintProc = int (*)(Callback, void*);
    using Print = int (*)();
    auto proc = reinterpret_cast<PrintProc>(::dlsym(lib, "fnSentrelLSPPrintProc"));
    auto print = reinterpret_cast<Print>(::dlsym(lib, "fnSentrelLSPPrintProviders"));
    if (!proc || !print)
        return -1;
    proc(
        [](char* line, void* context) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(line);
            return 0;
        },
        &lines);
    const int n = print();
    proc(nullptr, nullptr);
    return n;
}

int layer(bool on) {
    std::string why;
    auto lib = layerSetup(why);
    if (!lib)
        return fail(why.empty() ? "no program folder" : why);
    if (on) {
        // The layer is named in the catalogue only when no other user can have put it
        // there (libLayerSetup.so refuses it too, but says why only to the system log).
        const char* named = std::getenv("RUV_LSP_LIBRARY");
        const std::string layerPath =
            named && *named ? std::string(named)
                            : platform::programDir() + "/" + winsock::kLayerLibraryName;
        if (std::string why; !winsock::checkProviderLibrary(layerPath, nullptr, &why))
            return fail("the layer " + layerPath + " is refused (" + why +
                        "); the catalogue is left as it is");
        // Already in and no provider listed after it installed later: nothing to change
        // (the tray program's own test).
        std::vector<std::string> lines;
        if (listLines(lib.get(), lines) > 0) {
            long ours = -1;
            bool later = false;
            for (const std::string& line : lines) {
                const long id = std::strtol(line.c_str(), nullptr, 10);
                if (line.find("Veltrane") != std::string::npos)
                    ours = std::max(ours, id), later = false;
                else if (ours >= 0 && id > ours)
                    later = true;
            }
            if (ours >= 0 && !later)
                return 0;
        }
        auto install =
            reinterpret_cast<int (*)(int)>(::dlsym(lib.get(), "fnSentrelLSPInstallFilter"));
        if (!install || install(1) != 1)
            return fail("libLayerSetup.so did not install the layer (see the system log)");
        return 0;
    }
    auto remove = reinterpret_cast<int (*)(int)>(::dlsym(lib.get(), "fnSentrelLSPRemoveFilter"));
    if (!remove || remove(1) != 1)
        return fail("libLayerSetup.so did not remove the layer (see the system log)");
    platform::RegKey root;
    if (root.open(platform::Hive::LocalMachine, "", platform::RegAccess::All) ==
        platform::kRegSuccess)
        (void)root.deleteTree(rs::kLayerMarkerKey), (void)root.deleteKey(rs::kLayerMarkerKey);
    return 0;
}

int entries(bool on) {
    const mailentries::Places places = mailentries::placesFromEnvironment();
    if (!on) {
        const mailentries::Report report = mailentries::unwrapEntries(places);
        for (const std::string& line : report.lines)
            std::printf("RuvInstall: %s\n", line.c_str());
        if (!mailentries::setKeepEntries(false))
            return fail("cannot remove the value \"" + std::string(mailentries::kKeepValue) +
                        "\" from the HKLM hive " + platform::hklmDir());
        return report.ok ? 0 : fail("some of the mail programs' entries could not be removed");
    }
    std::string why;
    const std::string folder = platform::programDir(&why);
    if (folder.empty())
        return fail(why.empty() ? "no program folder" : why);
    const std::string ruvRun = mailentries::ruvRunOf(folder);
    if (::access(ruvRun.c_str(), X_OK) != 0)
        return fail("no ruv-run to start the mail programs through: " + ruvRun);
    if (!mailentries::setKeepEntries(true))
        return fail("cannot write the value \"" + std::string(mailentries::kKeepValue) +
                    "\" to the HKLM hive " + platform::hklmDir());
    const mailentries::Report report = mailentries::wrapEntries(places, ruvRun);
    for (const std::string& line : report.lines)
        std::printf("RuvInstall: %s\n", line.c_str());
    std::printf("%s\n", mailentries::summary(report, ruvRun).c_str());
    return report.ok ? 0 : fail("some of the mail programs' entries could not be written");
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "register" && argc == 5)
        return registerProduct(argv[2], argv[3], argv[4]);
    if (command == "layer-on" && argc == 2)
        return layer(true);
    if (command == "layer-off" && argc == 2)
        return layer(false);
    if (command == "entries-on" && argc == 2)
        return entries(true);
    if (command == "entries-off" && argc == 2)
        return entries(false);
    std::fprintf(stderr, "usage: RuvInstall register VERSION GUIDE UPDATE_BASE | layer-on | "
                         "layer-off | entries-on | entries-off\n");
    return 2;
}
