// CleanNyr: its screens read back from a pseudo-terminal as keys are typed, and exactly the
// temporary files removed from a data folder that holds one file of every kind.
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <set>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string cleanNyr() {
    const char* b = std::getenv("RUV_BINARY_DIR");
    return std::string(b ? b : ".") + "/bin/CleanNyr";
}

const std::string kIntro = "This utility removes Veltrane Mailvane 2005 Temporary files!\n";
const std::string kQuestion = "Do you wish to continue (Y/N)?";
const std::string kCancelled = "\n\nOperation Cancelled!\nPress any key to continue...";
const std::string kPasses = "\nRemoving QDB files...\n"
                            "Removing MSG files...\n"
                            "Removing UIDL files...\n"
                            "Removing DEL files...\n"
                            "Removing MAIL files...\n"
                            "Removing log files...\n"
                            "Removing RFA files...\n"
                            "Removing AutoSync ASD files...\n"
                            "Removing AutoSync CSD files...\n";
const std::string kFinish = "\npress any key to finish...";

void writeFile(const fs::path& p, const std::string& text = "x") {
    std::ofstream(p, std::ios::binary) << text;
}

// One file per pattern, the files that must stay, and the things a pass must pass over.
void makeFixture(const fs::path& data) {
    fs::create_directories(data / "AutoSync");
    for (const char* name :
         {"acct.QDB", "other.qdb", "acct#id.msgs", "acct#id.uidl", "acct#id.del", "acct#u1.mhtml",
          "Mailvane.log", "MailvaneActivity.log", "acct.RFA", "acct.adb", "ruv.adb", "settings.db",
          "accounts.dat", "a.asd", "a.csd", "target.txt"})
        writeFile(data / name);
    writeFile(data / "AutoSync" / "a.asd");
    writeFile(data / "AutoSync" / "b.csd");
    writeFile(data / "AutoSync" / "keep.txt");
    fs::create_directory(data / "x.QDB");
    writeFile(data / "x.QDB" / "inside.QDB");
    fs::create_symlink(data / "target.txt", data / "y.log");
}

// What stays of the fixture after a run that removes.
const std::set<std::string> kLeft = {"acct.adb",
                                     "ruv.adb",
                                     "settings.db",
                                     "accounts.dat",
                                     "a.asd",
                                     "a.csd",
                                     "target.txt",
                                     "AutoSync",
                                     "AutoSync/keep.txt",
                                     "x.QDB",
                                     "x.QDB/inside.QDB",
                                     "y.log"};

std::set<std::string> tree(const fs::path& data) {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator();
         ++it)
        names.insert(it->path().lexically_relative(data).string());
    return names;
}

std::string withoutCr(std::string s) {
    std::erase(s, '\r');
    return s;
}

// CleanNyr on a pseudo-terminal: for each step, waits until the screen ends with the
// step's prompt and the terminal no longer echoes, then types the key. Returns the
// whole screen (carriage returns dropped) and the exit status.
struct Screen {
    std::string text;
    platform::ExitStatus status;
};

Screen runOnTerminal(std::vector<std::string> args,
                     const std::vector<std::pair<std::string, char>>& steps,
                     std::vector<std::pair<std::string, std::string>> env = {},
                     std::vector<std::string> unsetEnv = {}) {
    Screen screen;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty";
        return screen;
    }
    platform::UniqueFd m(master), s(slave);
    platform::SpawnOptions o;
    o.program = cleanNyr();
    o.args = {"CleanNyr"};
    for (auto& a : args)
        o.args.push_back(a);
    o.stdinFd = o.stdoutFd = o.stderrFd = slave;
    o.setEnv = std::move(env);
    o.unsetEnv = std::move(unsetEnv);
    auto child = platform::spawnProcess(o);
    s.reset();
    if (!child) {
        ADD_FAILURE() << "cannot start " << o.program;
        return screen;
    }
    std::string raw;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto readSome = [&](int ms) {
        pollfd p{m.get(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return true;
        char buf[512];
        const ssize_t n = ::read(m.get(), buf, sizeof buf);
        if (n <= 0)
            return false; // EIO: the program has ended and closed the terminal
        raw.append(buf, static_cast<size_t>(n));
        return true;
    };
    // Where the screen stood when the last key was typed: the next prompt must come after
    // it. The prompt before it, with the terminal not yet echoing again, would otherwise
    // let the next key go before the program read the last one, and be echoed.
    size_t typedAt = 0;
    for (const auto& [prompt, key] : steps) {
        for (;;) {
            const std::string text = withoutCr(raw);
            struct termios t;
            const bool quiet = ::tcgetattr(m.get(), &t) == 0 && !(t.c_lflag & ECHO);
            if (withoutCr(raw.substr(typedAt)).ends_with(prompt) && quiet)
                break;
            if (std::chrono::steady_clock::now() > until || !readSome(20)) {
                ADD_FAILURE() << "no prompt \"" << prompt << "\"; screen:\n" << text;
                child->kill(SIGKILL);
                (void)child->waitExit(5000);
                screen.text = text;
                return screen;
            }
        }
        typedAt = raw.size();
        EXPECT_EQ(::write(m.get(), &key, 1), 1);
    }
    // The screen ends when the program has ended and closed the terminal (EIO).
    while (std::chrono::steady_clock::now() < until && readSome(100)) {
    }
    auto st = child->waitExit(5000);
    if (!st) {
        ADD_FAILURE() << "CleanNyr still running";
        child->kill(SIGKILL);
        (void)child->waitExit(5000);
    } else {
        screen.status = *st;
    }
    screen.text = withoutCr(raw);
    return screen;
}

class CleanNyrTest : public ::testing::Test {
protected:
    void SetUp() override { makeFixture(env_.data()); }
    std::set<std::string> all() { return tree(env_.data()); }
    testsupport::TempEnv env_;
};

TEST_F(CleanNyrTest, InvalidKeyThenNoCancelsAndRemovesNothing) {
    const auto before = all();
    const Screen s = runOnTerminal({}, {{kQuestion, 'x'}, {kQuestion, 'n'}, {kCancelled, 'y'}});
    EXPECT_EQ(s.text, kIntro + kQuestion +
                          "\n\nX is not Valid\nVaid selections are Y for yes and N for No. "
                          "Please try again.\n" +
                          kQuestion + kCancelled);
    EXPECT_TRUE(s.status.exited);
    EXPECT_EQ(s.status.code, 0);
    EXPECT_EQ(all(), before);
}

TEST_F(CleanNyrTest, YesRemovesExactlyTheTemporaryFiles) {
    const Screen s = runOnTerminal({}, {{kQuestion, 'y'}, {kFinish, 'q'}});
    // The keys are not echoed: neither 'y' nor 'q' shows on the screen.
    EXPECT_EQ(s.text, kIntro + kQuestion + kPasses + kFinish);
    EXPECT_TRUE(s.status.exited);
    EXPECT_EQ(s.status.code, 0);
    EXPECT_EQ(all(), kLeft);
    // What the link pointed to is untouched.
    EXPECT_EQ(testsupport::slurp(env_.data() + "/target.txt"), "x");
}

TEST_F(CleanNyrTest, VeltraneInAnyCaseRunsWithoutQuestions) {
    const Screen s = runOnTerminal({"VELTRANE"}, {});
    EXPECT_EQ(s.text, kPasses);
    EXPECT_EQ(s.status.code, 0);
    EXPECT_EQ(all(), kLeft);
}

TEST_F(CleanNyrTest, EndOfInputIsNoAndEndsTheWait) {
    const auto before = all();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    platform::UniqueFd readEnd(out[0]), writeEnd(out[1]);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    platform::SpawnOptions o;
    o.program = cleanNyr();
    o.args = {"CleanNyr", "please"};
    o.stdinFd = devnull;
    o.stdoutFd = writeEnd.get();
    auto child = platform::spawnProcess(o);
    ::close(devnull);
    writeEnd.reset();
    ASSERT_TRUE(child);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    auto st = child->waitExit(10000);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(text, kIntro + kQuestion + kCancelled);
    EXPECT_EQ(all(), before);
}

// Without RUV_DATA_DIR the data folder is <data root>/Veltrane/Veltrane Mailvane, both
// levels made when missing.
TEST(CleanNyrDataFolder, MadeUnderTheDataRoot) {
    testsupport::TempEnv env;
    const fs::path root = env.root() + "/share";
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    Screen s =
        runOnTerminal({"veltrane"}, {}, {{"XDG_DATA_HOME", root.string()}}, {"RUV_DATA_DIR"});
    EXPECT_EQ(s.text, kPasses);
    EXPECT_TRUE(fs::is_directory(root / "Veltrane" / "Veltrane Mailvane"));

    makeFixture(root / "Veltrane" / "Veltrane Mailvane");
    s = runOnTerminal({"Veltrane"}, {}, {{"XDG_DATA_HOME", root.string()}}, {"RUV_DATA_DIR"});
    EXPECT_EQ(s.text, kPasses);
    EXPECT_EQ(tree(root / "Veltrane" / "Veltrane Mailvane"), kLeft);
}

// A maker folder that cannot be made: its text on standard error, nothing else done.
TEST(CleanNyrDataFolder, FolderThatCannotBeMadeGivesItsText) {
    testsupport::TempEnv env;
    const fs::path root = env.root() + "/share";
    fs::create_directories(root);
    writeFile(root / "Veltrane"); // a file where the folder should be
    const Screen s =
        runOnTerminal({"veltrane"}, {}, {{"XDG_DATA_HOME", root.string()}}, {"RUV_DATA_DIR"});
    EXPECT_EQ(s.text, "Cant create Veltrane folder! - 8\n");
    EXPECT_EQ(s.status.code, 0);
}

} // namespace
