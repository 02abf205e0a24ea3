// paths - where the system keeps its data, program files and runtime objects.
//
// Every folder may be overridden from the environment so that tests, and one
// machine hosting two "computers", can point the system elsewhere:
//   RUV_DATA_DIR     data folder      (default $XDG_DATA_HOME/Veltrane/Veltrane Mailvane)
//   RUV_HIVE_DIR     HKCU hive folder (default $XDG_CONFIG_HOME/Veltrane)
//   RUV_HKLM_DIR     HKLM hive folder (default: the program folder's parent "etc")
//   RUV_RUNTIME_DIR  named objects    (default $XDG_RUNTIME_DIR/veltrane, else
//                                      /run/user/<uid>/veltrane when logind keeps that
//                                      folder, else $XDG_CACHE_HOME/Veltrane/run-<computer>)
//   RUV_PROGRAM_DIR  program folder   (default: found from this library's own location)
//   RUV_COMPUTER_NAME                 (default: the host name)
// An override must be an absolute path: a relative one is refused (the folder is
// then unusable), never taken relative to the working folder. A relative
// XDG_* or HOME counts as unset, as the XDG base-directory rules say. Without
// HOME the home folder comes from the password database.
//
// Folder check. A folder is used only when no other user can have made it or
// can change what is in it (the rule ssh applies to its own files):
//   - the folder is owned by the effective user (the HKLM and program folders,
//     shared and read-only, may also be owned by root) and is not writable by
//     group or others;
//   - every folder above it is owned by root or the user and is either not
//     writable by group or others or sticky (as /tmp is: nobody can rename or
//     remove there what is not his).
// The path is made canonical (realpath) and walked from "/" without following
// links. Each folder is checked once in a process and again whenever its
// identity, owner or mode is found changed (one stat per use). A refused folder
// gives an empty path; the reason goes to syslog and the diagnostic log once per
// process and reason, and to the caller through why.
//
// Why the runtime folder has no fallback under /tmp: any local user can make a
// fixed name there first, and a made-up name would have to be written down
// somewhere for every process of the user to find, and would still be removed
// by the /tmp cleaners behind the back of the locks living in it. The user's
// cache folder is made by nobody else, is found by name by every process, and is
// never cleaned under a running system; the computer name in it keeps two
// machines that share a home folder apart. Liveness of the objects in it rests
// on flock, so files left by a reboot are harmless. A login session's folder
// that is not the user's (su keeps XDG_RUNTIME_DIR of the user before) is passed
// over, with a log line.
#pragma once

#include "platform/unique_fd.h"

#include <string>

namespace platform {

// Each returns the folder without a trailing "/", creating it (mode 0700, every
// missing level) when absent. An empty result means it could not be made or was
// refused by the folder check; why, when given, says which. hklmDir's checked, when
// given, gets the folder as opened for the folder check (openTrustedFolder with root
// allowed to own it) when that check was made by this call, and stays empty when the
// answer came from what the process checked before.
std::string dataDir(std::string* why = nullptr);
std::string hiveDir(std::string* why = nullptr);
// checked: see below.
std::string hklmDir(std::string* why = nullptr, UniqueFd* checked = nullptr);
std::string runtimeDir(std::string* why = nullptr);

// The program folder: RUV_PROGRAM_DIR, else "<prefix>/lib/veltrane-mailvane"
// where <prefix> is the parent of the folder holding the code of this library
// (dladdr), never the host program's path. Not created: a missing folder is
// refused like one that fails the check.
std::string programDir(std::string* why = nullptr);

std::string computerName();

// The user's data root the data folder's default lies under: $XDG_DATA_HOME, else
// <home>/.local/share (not made, not checked; "" without a home folder). The data folder
// is <root>/Veltrane/Veltrane Mailvane unless RUV_DATA_DIR names another.
std::string dataRoot();

// mkdir -p with mode (0700 unless given: the system's own folders are private) for every
// level created. True when the folder exists afterwards and is a folder.
bool makeDirs(const std::string& path, unsigned mode = 0700);

// Joins two path pieces with exactly one "/".
std::string joinPath(const std::string& a, const std::string& b);

// The folder check above, for folders the caller opens itself.
enum class FolderTrust { Trusted, Missing, Refused };
// Opens dir (O_PATH) when it and every folder above it pass the check; rootMayOwn
// lets root own the folder itself. canonical receives its canonical path.
[[nodiscard]] FolderTrust openTrustedFolder(const std::string& dir, bool rootMayOwn, UniqueFd& out,
                                            std::string* canonical, std::string* why);

// Opens path (absolute, written the canonical way) with flags only when no symbolic link
// lies anywhere on it: then path is the opened file's canonical name. -1 with errno
// otherwise: ELOOP for a link on the way, ENOENT, and ENOSYS or EPERM where the kernel or
// a sandbox does not offer the check (callers then take their longer way).
int openWithoutLinks(const std::string& path, int flags);

// While one lives, the folder check on this thread asks only about the folders below what
// an earlier check under it passed: a folder that passed the walk, and every folder above
// it, are taken as checked when they lie above the folder asked about next (each passed
// the rule for folders above, or the stricter one for the folder itself, moments ago, and
// nobody but their owners, root or the user, can have changed them since). The folder
// asked about is always checked itself. For a short-lived program that checks several
// folders of one tree as it starts (the launcher: the catalogue's folder, then the
// front's); without one every check walks from "/".
class SharedFolderWalk {
public:
    SharedFolderWalk();
    ~SharedFolderWalk();
    SharedFolderWalk(const SharedFolderWalk&) = delete;
    SharedFolderWalk& operator=(const SharedFolderWalk&) = delete;

private:
    std::string passed_;
    std::string* previous_;
};

// Makes the folder check walk the folders one descriptor at a time, as where the kernel
// cannot open without links, or (false) lets it take its shorter way again; and how many
// walks went that way so far.
void walkFolderByFolderForTest(bool on) noexcept;
unsigned folderByFolderWalksForTest() noexcept;

} // namespace platform
