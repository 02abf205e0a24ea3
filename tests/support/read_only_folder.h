// read_only_folder - makes a folder impossible to write for the calling thread, also for root,
// whom file modes do not stop: an ordinary user gets the folder and its files' write bits
// taken away; root gets the folder bind-mounted read-only over itself in a private mount
// namespace of the calling thread (unshare), which the kernel enforces for root too.
// Undone when the object goes. Code under test must do its file work on the calling thread.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class ReadOnlyFolder {
public:
    // Makes folder read-only; ok() tells whether that could be done, why() why not.
    explicit ReadOnlyFolder(const std::string& folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    std::string folder_;
    bool ok_ = false;
    bool mounted_ = false;
    std::string why_;
    std::vector<std::pair<std::string, unsigned>> modes_; // restored on the way out
};

} // namespace testsupport
