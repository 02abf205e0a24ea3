// sync_send - sending a sync point of the AutoSync folder to the user's other computers as
// the sync mail (sync_mail.h), and reading a sync point file whole for it.
#include "sync/sync_send.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "sync/ruvsync.h"
#include "sync/sync_identity.h"
#include "sync/sync_mail.h"
#include "sync/sync_point.h"

namespace ruvsync {

size_t maxSyncPointFileBytes() {
    // The plain image, and room for what compression and the cipher stage add to it.
    return maxPlainBytes() + (1u << 20);
}

void* ReadAutoSyncFileData(const char* path, unsigned long* size) {
    return readRegularFile(path, maxSyncPointFileBytes(), size);
}

void* readRegularFile(const char* path, size_t cap, unsigned long* size) {
    if (size)
        *size = 0;
    if (!path || !*path) {
        dwNyrSyncError = EINVAL;
        return nullptr;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        return nullptr;
    }
    struct stat st;
    uint32_t refused = 0;
    if (::fstat(fd, &st) != 0)
        refused = static_cast<uint32_t>(errno);
    else if (!S_ISREG(st.st_mode) || st.st_size < 0)
        refused = EINVAL;
    else if (static_cast<unsigned long long>(st.st_size) > cap)
        refused = EFBIG;
    if (refused) {
        dwNyrSyncError = refused;
        ::close(fd);
        return nullptr;
    }
    size_t length = static_cast<size_t>(st.st_size);
    // One byte more than the file, so that a file that grew while read is noticed.
    char* block = static_cast<char*>(std::calloc(1, length + 1));
    if (!block) {
        dwNyrSyncError = ENOMEM;
        ::close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got <= length) {
        ssize_t n = ::read(fd, block + got, length + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            dwNyrSyncError = static_cast<uint32_t>(errno);
            ::close(fd);
            std::free(block);
            return nullptr;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != length) { // changed while read: not a whole file
        dwNyrSyncError = EIO;
        std::free(block);
        return nullptr;
    }
    if (size)
        *size = static_cast<unsigned long>(length);
    return block;
}

std::string syncPointNameOf(const char* file) {
    std::string text = file ? file : "";
    size_t cut = text.find_last_of("\\/");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

} // namespace ruvsync

int SendAutoSync(const char* /*account*/, const char* file, ruvutils::EmailAccount& email) {
    dwNyrSyncError = 0;
    std::string name = ruvsync::syncPointNameOf(file);
    ruvsync::SyncPointName parsed;
    if (!ruvsync::isSyncMailName(name) || !ruvsync::parseSyncPointName(name, parsed)) {
        dwNyrSyncError = EINVAL;
        return 0;
    }
    std::string folder = ruvsync::autoSyncFolder();
    if (folder.empty())
        return 0;
    unsigned long size = 0;
    void* data = ruvsync::ReadAutoSyncFileData(platform::joinPath(folder, name).c_str(), &size);
    if (!data)
        return 0;
    std::string bytes(static_cast<const char*>(data), size);
    std::free(data);
    return ruvsync::sendSyncMail(bytes, name, email);
}

int GetAutoSyncSystemIdentification(uint32_t* address, uint32_t* mask, uint32_t server) {
    uint32_t a = 0, m = 0;
    int found = ruvsync::GetAutoSyncSystemIdentification(a, m, server);
    if (address)
        *address = found == 1 ? a : 0;
    if (mask)
        *mask = found == 1 ? m : 0;
    return found == 1 ? 1 : 0;
}

int IsAutoSyncSystemIdentified(const char* account, uint32_t source, uint32_t server,
                               const char* sourceName) {
    return account ? ruvsync::IsAutoSyncSystemIdentified(account, source, server, sourceName) : 0;
}
