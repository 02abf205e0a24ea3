// sync_send - SendAutoSync (declared with the library's exports in ruvsync.h): the sync point
// named by its file argument (the part after the last "/" or "\"), read whole from the
// AutoSync folder, goes out as the sync mail to the account's own address. Only a name of
// the sync point pattern is sent; nothing outside AutoSync is read. The library's
// GetAutoSyncSystemIdentification and IsAutoSyncSystemIdentified (pointer and 0/1 forms of
// sync_identity.h's) are defined beside it.
#pragma once

#include <cstddef>
#include <string>

namespace ruvsync {

// The largest sync point file read (the plain image's limit and what the stages add).
size_t maxSyncPointFileBytes();

// A regular file (no symbolic link) read whole into a zero-filled heap block of its size
// plus one, to be released with free(); size set. Null with dwNyrSyncError set when it cannot
// be read, is larger than maxSyncPointFileBytes(), or changed while read.
void* ReadAutoSyncFileData(const char* path, unsigned long* size);

// The same for any regular file of at most cap bytes.
void* readRegularFile(const char* path, size_t cap, unsigned long* size);

// The part of file after its last "/" or "\".
std::string syncPointNameOf(const char* file);

} // namespace ruvsync
