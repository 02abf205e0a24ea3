// library_loader - the libraries the tray program loads at run time from the program
// folder (libLayerSetup.so, libRuvInit.so).
//
// A library is loaded only when no other user could have written it: the program folder
// passes the folder check (platform/paths.h; root may own it), and the file in it is a
// regular file owned by root or this user and writable by nobody else. The path is made
// canonical before the check, so a link in the program folder is followed to a file that is
// checked in its own folder. A library that is missing or refused, or that lacks what is
// looked up, is reported through why and not loaded.
#pragma once

#include <string>

namespace tray {

class LoadedLibrary {
public:
    LoadedLibrary() = default;
    // Loads folder/name after the checks above; loaded() false (why says why) otherwise.
    // keep: never unmapped (a library that registers with the toolkit).
    LoadedLibrary(const std::string& folder, const std::string& name, bool keep = false);
    ~LoadedLibrary(); // unloads
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& why() const { return why_; }
    // An export by name; null when missing (why then says which).
    void* symbol(const char* name);

private:
    void* handle_ = nullptr;
    std::string why_;
};

} // namespace tray
