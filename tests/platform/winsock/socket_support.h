// socket_support - small helpers the socket layer's tests share: loopback addresses, the kernel
// table, the threads the process runs.
#pragma once

#include "platform/winsock/kernel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace wstest {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline const sockaddr* sa(const sockaddr_in& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}

inline const WSKERNELTABLE& k() {
    return winsock::kernelTable();
}

// The folders (/proc/self/task/<tid>) of this process's threads that run now, those named
// `name` only unless it is empty. A thread that has been joined may still be listed for a
// moment, until the kernel has torn it down; it is left out: the kernel marks a thread as
// exiting (PF_EXITING in the flags, the ninth field of its stat) before its joiner wakes.
inline std::vector<std::string> runningThreads(std::string_view name = {}) {
    constexpr unsigned long kExiting = 0x4; // PF_EXITING
    std::vector<std::string> found;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return found;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string comName;
        if (!std::getline(comm, comName) || (!name.empty() && comName != name))
            continue;
        std::ifstream stat(base + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue; // gone meanwhile
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string skipped;
        unsigned long flags = 0;
        for (int field = 3; field <= 8; ++field) // state ppid pgrp session tty_nr tpgid
            fields >> skipped;
        if (!(fields >> flags) || (flags & kExiting) != 0)
            continue;
        found.push_back(base);
    }
    ::closedir(dir);
    return found;
}

} // namespace wstest
