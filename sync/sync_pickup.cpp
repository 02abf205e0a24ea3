// sync_pickup - the sync point of a sync mail: found, decoded, verified, installed.
#include "sync/sync_pickup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/account.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "sync/base64_codec.h"
#include "sync/ruvsync.h"
#include "sync/sync_crypto.h"
#include "sync/sync_mail.h"
#include "sync/sync_point.h"
#include "sync/sync_send.h"

using namespace ruvutils;

namespace ruvsync {
namespace {

constexpr std::string_view kFileNameMark = "filename=\"";

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

size_t findNoCase(std::string_view text, std::string_view needle, size_t from) {
    if (needle.empty() || text.size() < needle.size())
        return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lowerAscii(text[i + k]) == lowerAscii(needle[k]))
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string_view::npos;
}

bool isBase64Text(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

} // namespace

bool findSyncAttachment(std::string_view message, const std::string& base, std::string& name,
                        std::string_view& text) {
    // One pass: each mark's name runs to the next quote, which lies at the latest in the next
    // mark, so the names looked at never overlap; only the name that is taken is followed to
    // its line end and its text.
    for (size_t at = findNoCase(message, kFileNameMark, 0); at != std::string_view::npos;
         at = findNoCase(message, kFileNameMark, at + 1)) {
        const size_t start = at + kFileNameMark.size();
        const size_t quote = message.find('"', start);
        if (quote == std::string_view::npos)
            return false; // no later mark has a closing quote either
        const std::string_view candidate = message.substr(start, quote - start);
        // A name holds no line end and is short (isSyncMailName tells a long one by its size
        // alone), so one that ends past its line is none.
        if (!isSyncMailName(candidate))
            continue;
        SyncPointName parsed;
        if (!parseSyncPointName(candidate, parsed) || parsed.base != base)
            continue;
        const size_t lineEnd = message.find_first_of("\r\n", quote);
        if (lineEnd == std::string_view::npos)
            return false;
        size_t from = lineEnd;
        while (from < message.size() &&
               (message[from] == '\r' || message[from] == '\n' || message[from] == ' '))
            ++from;
        size_t end = message.find('-', from);
        if (end == std::string_view::npos)
            end = message.size();
        name.assign(candidate);
        text = message.substr(from, end - from);
        return true;
    }
    return false;
}

namespace {

// Writes bytes to a new file (never an existing one, never through a link).
bool writeNew(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            dwNyrSyncError = static_cast<uint32_t>(n < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// A private folder inside AutoSync for one decoded attachment; removed with what it holds.
class Scratch {
public:
    explicit Scratch(const std::string& autoSync) {
        std::string pattern = platform::joinPath(autoSync, ".pickup-XXXXXX");
        if (::mkdtemp(pattern.data()))
            dir_ = pattern;
        else
            dwNyrSyncError = static_cast<uint32_t>(errno);
    }
    ~Scratch() {
        if (dir_.empty())
            return;
        if (!file_.empty())
            ::unlink(file_.c_str());
        ::rmdir(dir_.c_str());
    }
    bool ok() const { return !dir_.empty(); }
    std::string place(const std::string& name) { return file_ = platform::joinPath(dir_, name); }
    void moved() { file_.clear(); }

private:
    std::string dir_;
    std::string file_;
};

// Whether this installation made a point: its tag, not the computer name it carries (a
// cloned computer carries the same name).
bool madeHere(const LoadedPoint& point) {
    InstallationTag tag;
    return installationTag(tag, false) && tag == point.tag();
}

std::string shown(const char* text) {
    return platform::printable(text ? text : "", 300);
}

} // namespace

size_t maxSyncMailBytes() {
    // The Base64 text of the largest sync point (4 characters for 3 bytes, CR LF per 76),
    // and room for the mail around it.
    const size_t point = maxSyncPointFileBytes();
    return point / 3 * 4 + point / 57 * 2 + (1u << 20);
}

SyncMailPickup pickupSyncMail(const char* account, const char* messagePath, bool install) {
    SyncMailPickup out;
    if (!account || !*account || !messagePath || !std::strchr(messagePath, '/')) {
        dwNyrSyncError = EINVAL;
        return out;
    }
    const std::string autoSync = autoSyncFolder();
    if (autoSync.empty())
        return out;
    // Without the account's keys here nothing can be told (the first accepted login stores
    // them): the mail is left as it is.
    EmailAccountSet accounts;
    if (!loadAccountSet(accounts))
        return out;
    const EmailAccount* own = accounts.findByAccountName(toCi(account));
    SyncKeys keys;
    if (!own || !syncKeysFor(*own, keys))
        return out;
    const std::string base = accountFileBase(toCi(account));

    unsigned long size = 0;
    void* data = readRegularFile(messagePath, maxSyncMailBytes(), &size);
    if (!data) {
        logWrite("RuvSync: the sync mail %s cannot be read (error %u)\n",
                 shown(messagePath).c_str(), dwNyrSyncError);
        return out;
    }
    // Used where it was read: the largest messages are not copied.
    const std::unique_ptr<void, decltype(&std::free)> held(data, &std::free);
    const std::string_view message(static_cast<const char*>(data), size);

    out.verdict = SyncMailVerdict::NotAuthentic;
    std::string name;
    std::string_view text;
    if (!findSyncAttachment(message, base, name, text)) {
        logWrite("RuvSync: no sync point of account [%s] in %s\n", shown(account).c_str(),
                 shown(messagePath).c_str());
        return out;
    }
    for (char c : text) {
        if (!isBase64Text(c)) {
            logWrite("RuvSync: the attachment %s of %s is not Base64 text\n",
                     shown(name.c_str()).c_str(), shown(messagePath).c_str());
            return out;
        }
    }
    Base64Codec codec;
    if (text.empty() || !codec.decode(text.data(), text.size()) || codec.decodedSize() == 0 ||
        codec.decodedSize() > maxSyncPointFileBytes()) {
        logWrite("RuvSync: the attachment %s of %s does not decode to a sync point\n",
                 shown(name.c_str()).c_str(), shown(messagePath).c_str());
        return out;
    }

    Scratch scratch(autoSync);
    if (!scratch.ok()) {
        out.verdict = SyncMailVerdict::Unknown;
        return out;
    }
    const std::string checking = scratch.place(name);
    if (!writeNew(checking, std::string_view(reinterpret_cast<const char*>(codec.decodedData()),
                                             codec.decodedSize()))) {
        out.verdict = SyncMailVerdict::Unknown;
        return out;
    }
    LoadedPoint point;
    if (!loadSyncPoint(checking.c_str(), point) || point.account != toCi(account)) {
        logWrite("RuvSync: the attachment %s of %s is not an authentic sync point of [%s]\n",
                 shown(name.c_str()).c_str(), shown(messagePath).c_str(), shown(account).c_str());
        return out;
    }
    out.verdict = SyncMailVerdict::Authentic;
    out.name = name;
    if (!install)
        return out;

    const std::string path = platform::joinPath(autoSync, name);
    if (::rename(checking.c_str(), path.c_str()) != 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        logWrite("RuvSync: the sync point %s cannot be put into the AutoSync folder\n",
                 shown(name.c_str()).c_str());
        return out;
    }
    scratch.moved();
    if (InstallAutoSync(account, path.c_str(), 0) == 1) {
        ruvlogs::AppReportDebugEvent(
            ("Mailvane Checkpoint Install successfull - [" + platform::printable(path, 300) + "]")
                .c_str());
        out.verdict = SyncMailVerdict::Installed;
    } else if (!madeHere(point)) {
        // Another installation's point that is not new or was refused (one that carries this
        // computer's name too): kept nowhere. This installation's own points stay where it
        // made them.
        ::unlink(path.c_str());
    }
    return out;
}

} // namespace ruvsync

int PickupAutoSync(const char* account, const char* messagePath) {
    dwNyrSyncError = 0;
    int global = 0, accountOn = 0;
    if (!account || GetAutoSyncEnabled(&global) != 1 || global != 1 ||
        GetAutoSyncAccountEnabled(account, &accountOn) != 1 || accountOn != 1)
        return 0;
    return ruvsync::pickupSyncMail(account, messagePath, true).verdict ==
                   ruvsync::SyncMailVerdict::Installed
               ? 1
               : 0;
}
