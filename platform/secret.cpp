// secret - SecretString's heap blocks, overwritten before they are given back.
#include "platform/secret.h"

#include <string.h>

#include <atomic>
#include <new>

namespace platform {
namespace {

std::atomic<void (*)(const unsigned char*, size_t)>& releaseObserver() {
    static std::atomic<void (*)(const unsigned char*, size_t)> observer{nullptr};
    return observer;
}

} // namespace

void wipeBytes(void* p, size_t n) noexcept {
    if (p && n > 0)
        ::explicit_bzero(p, n);
}

void wipeString(std::string& s) noexcept {
    s.resize(s.capacity()); // no reallocation: only the bytes become the string's
    wipeBytes(s.data(), s.size());
    s.clear();
}

void* takeSecretBlock(size_t bytes) {
    return ::operator new(bytes);
}

void releaseSecretBlock(void* block, size_t bytes) noexcept {
    if (!block)
        return;
    wipeBytes(block, bytes);
    if (auto observer = releaseObserver().load())
        observer(static_cast<const unsigned char*>(block), bytes);
    ::operator delete(block);
}

void setSecretReleaseObserverForTest(void (*observer)(const unsigned char* block, size_t bytes)) {
    releaseObserver().store(observer);
}

} // namespace platform
