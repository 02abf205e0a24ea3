// records - the message record and the shared containers.
#include "ruvutils/records.h"

namespace ruvutils {

MessageRecord::MessageRecord(const csstring& uid) : firstSeen(::time(nullptr)), uid_(uid) {}

MessageRecord::MessageRecord(const char* uid, const char* sender, const char* subject)
    : firstSeen(::time(nullptr)), uid_(uid ? uid : ""), sender_(sender ? sender : ""),
      subject_(subject ? subject : "") {}

} // namespace ruvutils
