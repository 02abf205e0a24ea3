// loaded_libraries_peer_test - what the layer brings into a mail program's process: a program
// under ruv-run that merely connects somewhere maps none of what only a filtering run uses
// (FreeType, fontconfig, OpenSSL, libRuvRun.so, libRuvSync.so); a run in the program's own process
// ("Program Type" 1) loads libRuvRun.so from beside libRuvLSP.so, and when it cannot, no run
// happens and the mail stays on the server.
#include "mail_env.h"
#include "support/peers_environment.h"

#include "engine/run/library/run_library.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

using namespace ruvutils;

namespace {

using namespace lsptest;

// Shared objects only a filtering run needs, as their file names begin.
const std::vector<std::string> kRunOnly = {"libfreetype.so", "libfontconfig.so", "libssl.so",
                                           "libcrypto.so",   "libRuvRun.so",     "libRuvSync.so"};

std::vector<std::string> runOnlyIn(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& name : kRunOnly)
        if (text.find(name) != std::string::npos)
            found.push_back(name);
    return found;
}

std::string slurpFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A loopback listener on a port no list names as a mail port; it accepts one connection.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

void setProgramType(uint32_t value) {
    platform::RegKey product;
    const ruvutils::settings::Setting& choice = ruvutils::settings::kProgramType;
    ASSERT_EQ(product.create(choice.hive, choice.key), platform::kRegSuccess);
    ASSERT_EQ(product.setDword(choice.value, value), platform::kRegSuccess);
}

TEST(LoadedLibraries, TheLayerNeedsNoneOfTheRunsLibraries) {
    const wstest::Outcome o = wstest::runProgram({"/usr/bin/ldd", lspLibraryPath()});
    ASSERT_TRUE(o.exited && o.code == 0) << o.ending() << o.err;
    EXPECT_NE(o.out.find("libc.so"), std::string::npos) << o.out;
    EXPECT_EQ(runOnlyIn(o.out), std::vector<std::string>()) << o.out;
}

// libRuvRun.so lives beside the layer and lets out its one entry, nothing of the engine in it.
TEST(LoadedLibraries, TheRunLibraryExportsItsEntryOnly) {
    const std::string path = wstest::builtLibrary(engine::kRunLibraryName);
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(lib, engine::kRunLibraryEntry), nullptr);
    for (const char* hidden : {"WSPStartup", "_ZN6engine14openConnectionERmjt",
                               "_ZN6engine18startSessionThreadERNS_14SENTRELCONTEXTE"})
        EXPECT_EQ(::dlsym(lib, hidden), nullptr) << hidden;
    ::dlclose(lib);
}

// Even with runs in the program's process, a program that connects to no mail port maps
// the layer and nothing of the run.
TEST(LoadedLibraries, AProgramThatMakesOneOtherConnectionMapsNothingOfTheRun) {
    MailEnv mail(0, 0);
    setProgramType(1);
    Listener listener;
    const std::string script = "import socket, sys\n"
                               "s = socket.create_connection(('127.0.0.1', " +
                               std::to_string(listener.port()) +
                               "))\n"
                               "print('connected', flush=True)\n"
                               "sys.stdin.read()\n";
    HeldProgram program({"/usr/bin/python3", "-c", script}, mail.programEnv());
    ASSERT_GT(program.pid(), 0);
    ASSERT_EQ(program.line(), "connected");
    const std::string maps = slurpFile("/proc/" + std::to_string(program.pid()) + "/maps");
    program.closeInput();
    EXPECT_EQ(program.wait(), 0);
    // The layer is there (the connection went through it), the run's libraries are not.
    EXPECT_NE(maps.find("/libRuvLSP.so"), std::string::npos) << maps;
    EXPECT_NE(maps.find("/libws2front.so"), std::string::npos) << maps;
    EXPECT_EQ(runOnlyIn(maps), std::vector<std::string>()) << maps;
}

// A program that connects to no mail port opens no database: once one program has read the
// mail ports of the registry, the next ones take them from what it left beside the hive and
// never load SQLite. A port listed afterwards still counts at once.
TEST(LoadedLibraries, AProgramThatMakesOneOtherConnectionLoadsNoSqlite) {
    MailEnv mail(0, 0);
    MailEnv::listPort(ruvutils::settings::kPopPortsKey, 1110);
    Listener listener;
    const std::string script = "import socket, sys\n"
                               "s = socket.create_connection(('127.0.0.1', " +
                               std::to_string(listener.port()) +
                               "))\n"
                               "print('connected', flush=True)\n"
                               "sys.stdin.read()\n";
    auto mapsOfOneRun = [&] {
        HeldProgram program({"/usr/bin/python3", "-c", script}, mail.programEnv());
        EXPECT_GT(program.pid(), 0);
        EXPECT_EQ(program.line(), "connected");
        const std::string maps = slurpFile("/proc/" + std::to_string(program.pid()) + "/maps");
        program.closeInput();
        EXPECT_EQ(program.wait(), 0);
        return maps;
    };
    mapsOfOneRun(); // reads the registry
    const std::string maps = mapsOfOneRun();
    EXPECT_NE(maps.find("/libRuvLSP.so"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libsqlite3"), std::string::npos) << maps;
    // The registry changed since: the next program reads it and sees the new port.
    MailEnv::listPort(ruvutils::settings::kPopPortsKey, listener.port());
    const std::string listed = mapsOfOneRun();
    EXPECT_NE(listed.find("libsqlite3"), std::string::npos) << listed;
}

testsupport::Peers* gPeers = nullptr;

[[maybe_unused]] const auto* const kPeers = testsupport::sharePeers(gPeers, [] {
    testsupport::PeersOptions o;
    o.popUsers = {{"tl1", "pw-tl1-Zk3!"}, {"tl2", "pw-tl2-Zk3!"}};
    return o;
});

// The first POP3 session of an account under the layer, with runs in the program's process.
// With libRuvRun.so beside the layer, the close starts the run there and it fetches the
// message; with a copy of the layer alone in a folder, the close starts no run: the message
// stays on the server, nothing holds the account, and the log says why.
TEST(LoadedLibraries, ARunInTheProgramLoadsTheRunLibraryOrFailsClosed) {
    struct Case {
        const char* user;
        bool runLibraryBeside;
    };
    for (const Case& c : {Case{"tl1", true}, Case{"tl2", false}}) {
        SCOPED_TRACE(c.user);
        std::string layer = lspLibraryPath();
        std::string folder;
        if (!c.runLibraryBeside) {
            char made[] = "/tmp/ruv-layer-XXXXXX"; // 0700, the user's: a trusted folder
            ASSERT_NE(::mkdtemp(made), nullptr);
            folder = made;
            layer = folder + "/libRuvLSP.so";
            std::filesystem::copy_file(lspLibraryPath(), layer);
        }
        struct RemoveFolder {
            const std::string& path;
            ~RemoveFolder() {
                if (!path.empty())
                    std::filesystem::remove_all(path);
            }
        } removeFolder{folder};
        MailEnv mail(gPeers->pop3Port(), 0, layer);
        setProgramType(1);
        const std::string user = c.user;
        const std::string account = "acct-" + user;
        mail.addAccount(account, user, user + "@example.test");
        gPeers->addMessage(user, message("held-" + user, {"hello"}));
        const size_t logFrom = gPeers->dovecotLog().size();

        const std::string out = mail.pop3(gPeers->pop3Port(), user, "pw-" + user + "-Zk3!");
        EXPECT_EQ(field(out, "pass"), "+OK Logged in.") << out;
        EXPECT_EQ(field(out, "stat_count"), "0") << out; // the first session: nothing cached
        ASSERT_TRUE(MailEnv::waitIdle(account));
        const std::string log = slurpFile(diagnosticLogPath());
        const std::vector<int> r = retrievals(gPeers->dovecotLog().substr(logFrom), user);
        if (c.runLibraryBeside) {
            EXPECT_NE(log.find("Filtering run library loaded"), std::string::npos) << log;
            ASSERT_FALSE(r.empty()) << gPeers->dovecotLog();
            EXPECT_EQ(r.back(), 1) << gPeers->dovecotLog();
        } else {
            EXPECT_NE(log.find("Filtering run not started"), std::string::npos) << log;
            EXPECT_NE(log.find("libRuvRun.so"), std::string::npos) << log;
            // Only the session's own login reached the server: no run fetched anything.
            for (int n : r)
                EXPECT_EQ(n, 0) << gPeers->dovecotLog();
            EXPECT_NE(slurpFile(userLogPath()).find("the mail stays on the server"),
                      std::string::npos);
            EXPECT_EQ(gPeers->messages(user).size(), 1u);
        }
    }
}

} // namespace
