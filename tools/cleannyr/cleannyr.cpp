// CleanNyr - removes the temporary and working files of every account from the data folder
// (quarantine, message and unique-id lists, delete queues, cached mail, logs, challenge
// files, the AutoSync folder's sync point files), leaving the address databases in place.
//
//   CleanNyr            asks first, reading single keys without echo
//   CleanNyr veltrane   (any case) runs without a question or a final key
//
// The data folder is the system's: RUV_DATA_DIR when set, else <data root>/Veltrane/
// Veltrane Mailvane, each of the two levels made unless present. It is used only when it
// passes the folder check of platform/paths.h. Only regular files directly in the folder
// (and in its AutoSync folder) are removed, never through a link. End of input counts as
// No at the question and as the key that ends a wait, so a script or a closed input never
// makes it loop. The exit code is 0 in every case.
#include "platform/paths.h"
#include "ruvutils/cistring.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kFolderFailure[] = "Cant create Veltrane folder! - ";

// --- Keys without echo ---------------------------------------------------------------------

struct termios savedTerminal;
volatile sig_atomic_t terminalChanged = 0;

void restoreTerminal() {
    if (terminalChanged) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        terminalChanged = 0;
    }
}

// A signal while a key is awaited leaves the terminal as it was found.
void onSignal(int sig) {
    restoreTerminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// One key, upper-cased; EOF at end of input (or when it cannot be read).
int readKey() {
    std::fflush(stdout);
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    if (tty) {
        struct termios raw = savedTerminal;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        terminalChanged = 1;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
            terminalChanged = 0;
    }
    unsigned char c = 0;
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    restoreTerminal();
    if (n != 1)
        return EOF;
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// True to go on, false when the user said No (or input ended).
bool askToContinue() {
    std::fputs("This utility removes Veltrane Mailvane 2005 Temporary files!\n", stdout);
    for (;;) {
        std::fputs("Do you wish to continue (Y/N)?", stdout);
        const int key = readKey();
        if (key == 'Y')
            return true;
        if (key == 'N' || key == EOF) {
            std::fputs("\n\nOperation Cancelled!\n", stdout);
            std::fputs("Press any key to continue...", stdout);
            (void)readKey();
            return false;
        }
        std::printf("\n\n%c is not Valid\nVaid selections are Y for yes and N for No. Please try "
                    "again.\n",
                    key);
    }
}

// --- The data folder -----------------------------------------------------------------------

void fail(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Makes the folder unless it is there; false when it is neither there nor made.
bool makeFolder(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The data folder opened for reading; -1 (after its failure text) when it cannot be had.
int openDataFolder() {
    std::string folder;
    if (const char* o = std::getenv("RUV_DATA_DIR"); o && *o) {
        std::string why;
        folder = platform::dataDir(&why);
        if (folder.empty()) {
            fail(std::string(kFolderFailure) + "7 (" + why + ")");
            return -1;
        }
    } else {
        const std::string root = platform::dataRoot();
        if (root.empty() || !platform::makeDirs(root)) {
            fail("Cant get System folder location!");
            return -1;
        }
        const std::string maker = platform::joinPath(root, "Veltrane");
        if (!makeFolder(maker)) {
            fail(std::string(kFolderFailure) + "8");
            return -1;
        }
        folder = platform::joinPath(maker, "Veltrane Mailvane");
        if (!makeFolder(folder)) {
            fail(std::string(kFolderFailure) + "7");
            return -1;
        }
    }
    platform::UniqueFd checked;
    std::string why;
    if (platform::openTrustedFolder(folder, false, checked, nullptr, &why) !=
        platform::FolderTrust::Trusted) {
        fail("The data folder " + folder + " is not used: " + why);
        return -1;
    }
    const int fd = ::openat(checked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("Cannot open the data folder " + folder + ": " + std::strerror(errno));
    return fd;
}

// --- The passes ----------------------------------------------------------------------------

struct Pass {
    bool inAutoSync;
    const char* extension; // compared without regard to case, as the names are
    const char* line;
};

constexpr Pass kPasses[] = {
    {false, ".QDB", "\nRemoving QDB files...\n"},
    {false, ".msgs", "Removing MSG files...\n"},
    {false, ".uidl", "Removing UIDL files...\n"},
    {false, ".del", "Removing DEL files...\n"},
    {false, ".mhtml", "Removing MAIL files...\n"},
    {false, ".log", "Removing log files...\n"},
    {false, ".RFA", "Removing RFA files...\n"},
    {true, ".asd", "Removing AutoSync ASD files...\n"},
    {true, ".csd", "Removing AutoSync CSD files...\n"},
};

bool endsWith(const char* name, const char* extension) {
    const size_t n = std::strlen(name), e = std::strlen(extension);
    if (n < e)
        return false;
    return ruvutils::toCi(std::string_view(name + n - e, e)) == ruvutils::toCi(extension);
}

// Removes the regular files of folder whose names end in extension (not recursively).
void removeMatching(int folder, const char* extension) {
    const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> found;
    while (dirent* e = ::readdir(dir))
        if (endsWith(e->d_name, extension))
            found.emplace_back(e->d_name);
    ::closedir(dir);
    for (const std::string& name : found) {
        struct stat st;
        // A link, a folder or anything but a regular file stays where it is.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(folder, name.c_str(), 0);
    }
}

void runPasses(int dataFolder) {
    const int autoSync =
        ::openat(dataFolder, "AutoSync", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const Pass& p : kPasses) {
        std::fputs(p.line, stdout);
        if (!p.inAutoSync)
            removeMatching(dataFolder, p.extension);
        else if (autoSync >= 0)
            removeMatching(autoSync, p.extension);
    }
    if (autoSync >= 0)
        ::close(autoSync);
}

} // namespace

int main(int argc, char** argv) {
    const bool silent = argc > 1 && ruvutils::toCi(argv[1]) == ruvutils::toCi("veltrane");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::signal(sig, onSignal);
    if (!silent && !askToContinue())
        return 0;
    const int dataFolder = openDataFolder();
    if (dataFolder < 0)
        return 0;
    runPasses(dataFolder);
    ::close(dataFolder);
    if (!silent) {
        std::fputs("\npress any key to finish...", stdout);
        (void)readKey();
    }
    std::fflush(stdout);
    return 0;
}
