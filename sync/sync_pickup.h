// sync_pickup - taking a sync point out of a sync mail the filtering run kept in its cache
// file, and installing it (PickupAutoSync, declared with the library's exports in ruvsync.h).
//
// The attachment is found by its file name: the first filename="<name>" whose name is a sync
// point name (sync_point.h) of the account itself (its base is the account's file base, so
// Home never takes Home2's). Its Base64 text runs from the line after the name to the first
// hyphen and may hold only Base64 characters, "=", line ends and blanks. The message is read
// with a size cap (a regular file, no symbolic link), and so is what it decodes to.
//
// Nothing unchecked takes a name in the AutoSync folder: the decoded bytes go to a file of
// their own name in a fresh private folder inside AutoSync and are verified there (the MAC
// with the account's keys, every bound of the file); only an authentic sync point is then
// moved to AutoSync/<name> and installed. What is refused leaves nothing behind, and neither
// does another installation's point that is not new or that the install refused: whose a
// point is, is told by the installation tag in its header, not by the computer name (a
// cloned computer carries this one's name, and its points are refused and deleted here).
//
// The search for the attachment and its decoding take time in proportion to the message's
// size, whatever a sender puts under the sync subject.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ruvsync {

enum class SyncMailVerdict {
    Unknown,      // not decided: the account has no keys here yet, or the mail cannot be read
    NotAuthentic, // no sync point of the account in it, or one that fails its checks
    Authentic,    // a sync point of the account, not installed (not new, or only checked)
    Installed,    // a new sync point of the account, installed
};

struct SyncMailPickup {
    SyncMailVerdict verdict = SyncMailVerdict::Unknown;
    std::string name; // the sync point's name when it is authentic
};

// Decides on the sync mail in messagePath for the account; with install, an authentic sync
// point is installed when it is new (InstallAutoSync). Whether synchronisation is on is the
// caller's question.
SyncMailPickup pickupSyncMail(const char* account, const char* messagePath, bool install);

// The attachment of the account (file base base) in a message: its name and Base64 text;
// false when there is none. Linear in the message's size, whatever it holds.
bool findSyncAttachment(std::string_view message, const std::string& base, std::string& name,
                        std::string_view& text);

// The largest message file read.
size_t maxSyncMailBytes();

} // namespace ruvsync
