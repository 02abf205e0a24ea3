// account_dialogs - the process's way of asking the user to mend account settings.
#include "engine/session/account_dialogs.h"

#include <mutex>
#include <utility>

namespace engine {
namespace {

std::mutex& dialogsLock() {
    static std::mutex m;
    return m;
}

// Guarded by dialogsLock().
std::unique_ptr<AccountDialogs>& current() {
    static std::unique_ptr<AccountDialogs> d = std::make_unique<CancelAccountDialogs>();
    return d;
}

} // namespace

AccountDialogs& accountDialogs() {
    std::lock_guard<std::mutex> g(dialogsLock());
    return *current();
}

std::unique_ptr<AccountDialogs> setAccountDialogs(std::unique_ptr<AccountDialogs> dialogs) {
    std::lock_guard<std::mutex> g(dialogsLock());
    if (!dialogs)
        dialogs = std::make_unique<CancelAccountDialogs>();
    std::swap(dialogs, current());
    return dialogs;
}

} // namespace engine
