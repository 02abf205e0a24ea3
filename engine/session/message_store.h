// message_store - the local message store a mail session serves: cache files, the message
// list, the delete queue.
//
// Files in the data folder (names from ruvutils/datapaths.h, never from outside text):
//
//   file           name                                   content
//   cache file     cacheFilePath(account name, UID)       the server's whole RETR reply:
//                                                          its "+OK" status line, the
//                                                          message, the line "."
//   message list   accountIdentityFile(.., ".msgs")       one line "%d %llu %s\n" per
//                                                          approved message of the last
//                                                          run: running number from 1,
//                                                          size the server listed, UID
//   unique-id list accountIdentityFile(.., ".uidl")       name only
//   delete queue   accountIdentityFile(.., ".del")        QuarantineSet (datafiles.h),
//                                                          records of the UID alone
//   quarantine     accountDataFile(.., ".QDB")            QuarantineSet; its approved
//                                                          records make the virtual list
//
// A cache file is whole when it begins with "+OK" and ends with CR LF "." CR LF. The
// cache file names escape the UID whole (platform::fileNameFor: bytes outside
// [A-Za-z0-9._-] become %XX, a too-long name ends in a hash of the whole UID), so two
// UIDs never share a file and no UID reaches outside the data folder.
//
// The message list and the delete queue are replaced atomically. A delete queue that
// does not parse is never written over: the deletions that could not be recorded keep
// their cache files, so nothing is lost either way.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "engine/session/session.h"
#include "platform/named_mutex.h"

namespace engine {

// The first maxBytes bytes of a cache file (all of it when it is shorter): the server's
// status line, then the message. nullopt (logged) when it is no regular file or cannot be
// read.
std::optional<std::string> readCacheFileHead(const std::string& path, size_t maxBytes);

// Serialises the merges of the account's delete queue (sessions and runs): the named
// mutex "<account name>.del", waited for up to timeoutMs. nullopt: not had.
[[nodiscard]] std::optional<platform::NamedMutex>
lockDeleteQueue(const ruvutils::EmailAccount& account, int timeoutMs = 5000);

// SENTRELCONTEXT::writeMsgsFile for a filtering run, which has found the cache files of the
// UIDs in whole already (checked or downloaded whole in this run, not removed since):
// those are not checked again; every other entry's cache file is.
int writeMsgsFile(SENTRELCONTEXT& run, const std::set<ruvutils::csstring>& whole);

} // namespace engine
