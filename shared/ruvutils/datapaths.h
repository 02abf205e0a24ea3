// datapaths - the data folder and the names of every per-account file in it.
//
// Every per-account file name begins with the account name made safe by the
// one reversible escaping of platform/names.h (accountFileBase), so no account
// name can reach outside the data folder or name another account's file:
//
//   name                                         file
//   <base>.adb                                   address database
//   <base>.QDB                                   quarantine
//   <base>.RFA                                   challenge file
//   <base>#<escaped identity>.del                delete queue
//   <base>#<escaped identity>.msgs               message list of the last run
//   <base>#<escaped identity>.uidl               unique-id list
//   <base>#<escaped unique id>.mhtml             cached message
//
// The "#" never occurs in an escaped name, so the files of one account never
// match the prefix of another account whose name merely begins with it. The
// unique id is escaped whole (not stripped of punctuation): two unique ids
// that differ only in punctuation get different cache files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ruvutils/cistring.h"

namespace ruvutils {

// The data folder (created with every missing level, mode 0700) without a
// trailing "/". 1 on success, 0 when it cannot be made (path then empty).
int getSentrelPath(std::string& path);
// As above into a buffer of size bytes (NUL-ended); 0 also when it does not fit.
int getSentrelPath(char* buffer, size_t size);

// The escaped account name that begins each of the account's file names; ""
// for an empty account name (no file can be named for it). At most 120 bytes.
std::string accountFileBase(const cistring& accountName);

// Calls each with the data folder's descriptor and the name of every entry of the folder
// whose name begins with the account's base (folder receives the folder's path). False when
// the account has no base or there is no data folder, and, with why in the log, when the
// folder cannot be listed.
bool forEachAccountEntry(const cistring& accountName, std::string& folder,
                         const std::function<void(int folderFd, std::string_view name)>& each);

// <data folder>/<base><extension> (extension such as ".QDB", ".RFA", ".adb");
// "" when the data folder or the base cannot be had.
std::string accountDataFile(const cistring& accountName, std::string_view extension);

// <data folder>/<base>#<escaped identity><extension> (".del", ".msgs", ".uidl").
std::string accountIdentityFile(const cistring& accountName, std::string_view identity,
                                std::string_view extension);

// <data folder>/<base>#<escaped unique id>.mhtml; "" also for an empty unique id.
std::string cacheFilePath(const cistring& accountName, const csstring& uid);

// The cache file names of one account, as cacheFilePath gives them, with the data folder
// and the account's base found once: a filtering run names a file for every message on
// the server.
class CacheFileNames {
public:
    explicit CacheFileNames(const cistring& accountName);
    // "" when no name can be had (no data folder, empty account name or unique id).
    std::string path(const csstring& uid) const;

private:
    std::string prefix_; // <data folder>/<base>#, or "" when nothing can be named
};

// The file of the account list.
std::string accountListPath();

} // namespace ruvutils
