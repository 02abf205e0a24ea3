// front_traffic_peer_test - programs run with and without the socket front give the same results.
//
// Each case runs a real program twice, alone and under ruv-run with the
// pass-through layered provider installed, and compares what it printed and
// how it ended. The provider's log says which connections went through the
// provider chain, so a case cannot pass by having been left alone.
#include "platform/winsock/front_support.h"
#include "support/tempenv.h"

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace {

using wstest::LoopbackServer;
using wstest::Outcome;

class FrontTrafficTest : public ::testing::Test {
protected:
    void SetUp() override { catalogue_.layered(); }

    // Runs argv alone and under the front; both must end alike and print the same.
    std::vector<std::string> expectSame(const std::vector<std::string>& argv,
                                        const std::string& what,
                                        const wstest::EnvChanges& more = {}) {
        Outcome plain = wstest::runPlain(catalogue_, argv, more);
        catalogue_.takeLog();
        Outcome fronted = wstest::runFronted(catalogue_, argv, more);
        EXPECT_FALSE(plain.timedOut) << what;
        EXPECT_FALSE(fronted.timedOut) << what;
        EXPECT_EQ(plain.ending(), fronted.ending()) << what << "\n" << fronted.err;
        EXPECT_EQ(plain.out, fronted.out) << what << "\nerrors under the front: " << fronted.err;
        EXPECT_EQ(plain.out.find("FAILED"), std::string::npos) << what << ": " << plain.out;
        return catalogue_.takeLog();
    }

    struct ProbeCase {
        std::vector<std::string> args;
        size_t connects; // connects the provider must have seen
    };

    // Runs the front's probe with each case's arguments alone and under the front (both must
    // end alike and print the same) and counts the connects the provider saw.
    void expectProbeCases(const std::vector<ProbeCase>& cases,
                          const wstest::EnvChanges& more = {}) {
        const std::string probe = wstest::builtProgram("ws_front_probe");
        for (const ProbeCase& c : cases) {
            std::vector<std::string> argv = {probe};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::vector<std::string> log = expectSame(argv, c.args[0], more);
            std::string seen;
            for (const std::string& line : log)
                seen += line + "\n";
            EXPECT_EQ(wstest::countPrefix(log, "connect "), c.connects) << c.args[0] << "\n"
                                                                        << seen;
        }
    }

    std::string writeFile(const std::string& name, const std::string& text) {
        std::string path = env_.root() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    testsupport::TempEnv env_;
    wstest::TestCatalogue catalogue_{env_};
    LoopbackServer echo_{LoopbackServer::Kind::Echo};
};

TEST_F(FrontTrafficTest, ProbeCasesGiveTheSameTranscript) {
    const std::string port = std::to_string(echo_.port());
    const std::string refused = std::to_string(wstest::closedPort());
    expectProbeCases({
        {{"echo", port}, 1},
        {{"peek", port}, 1},
        {{"vectors", port}, 1},
        {{"nonblock", port, refused}, 3},
        {{"sigpipe", port}, 1},
        {{"dup", port}, 4},
        {{"close-thread", port}, 2},
        // A close and a copy of the same socket on two threads at once, 200 times.
        {{"dup-race", port, "200"}, 200},
        {{"close-range", port}, 5},
        // The forked child's own new connection is adopted by the child.
        {{"fork-exec", port}, 2},
        // Children that run no fork handlers leave the parent's socket in the chain; the
        // _Fork and clone children's own connections go straight to the kernel.
        {{"children", port}, 1},
        // A number the front saw made as a TCP socket and then closed or replaced holds no
        // socket: the provider never sees a connect on it, only the last connection's.
        {{"reuse", port}, 1},
        // The direct connect is invisible; the adopted socket and the last one are seen, and
        // so is the connect on a pipe whose number the front last saw made as a TCP socket
        // (closed by a direct system call): the provider finds no socket there.
        {{"syscalls", port}, 3},
        {{"mixed", port}, 1},
        {{"udp"}, 0},
        {{"pipe"}, 0},
    });
}

// A connection the chain says it has nothing to do with (WSPAdoptionWanted) leaves its socket
// the program's own: the provider never sees it, and the program sees what it sees without
// the front, copies, forks and closes included. Another connection is handed to the chain.
TEST_F(FrontTrafficTest, ASocketTheChainDoesNotWantStaysTheProgramsOwn) {
    const std::string port = std::to_string(echo_.port());
    const std::string refused = std::to_string(wstest::closedPort());
    expectProbeCases(
        {
            {{"echo", port}, 0},
            // Only the two sockets connecting to the refused port go through the chain.
            {{"nonblock", port, refused}, 2},
            {{"dup", port}, 0},
            {{"close-thread", port}, 0},
            {{"close-range", port}, 0},
            {{"fork-exec", port}, 0},
            {{"syscalls", port}, 0},
            {{"mixed", port}, 0},
        },
        {{"RUV_TEST_PROVIDER_LEAVE_PORT", port}});
}

TEST_F(FrontTrafficTest, ABrokenPipeEndsTheProgramAsWithoutTheFront) {
    // The transcript check above covers the handled signals; the unhandled one
    // must kill the program by SIGPIPE, not leave it running.
    Outcome o = wstest::runFronted(catalogue_, {wstest::builtProgram("ws_front_probe"), "sigpipe",
                                                std::to_string(echo_.port())});
    EXPECT_FALSE(o.exited);
    EXPECT_EQ(o.signal, SIGPIPE);
    EXPECT_NE(o.out.find("now unhandled"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("still alive"), std::string::npos) << o.out;
}

TEST_F(FrontTrafficTest, CurlDownloadsTheSameBytes) {
    std::string site = env_.root() + "/site";
    std::filesystem::create_directories(site);
    std::string blob(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(42);
    for (char& c : blob)
        c = static_cast<char>(random());
    std::ofstream(site + "/blob", std::ios::binary) << blob;

    int port = wstest::closedPort();
    // The server runs without the front.
    wstest::BackgroundProgram server({"/usr/bin/python3", "-m", "http.server", std::to_string(port),
                                      "--bind", "127.0.0.1", "--directory", site});
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(wstest::waitListening(port, 10000));

    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";
    std::string plainFile = env_.root() + "/plain.out", frontFile = env_.root() + "/front.out";
    Outcome plain = wstest::runPlain(catalogue_, {"curl", "-sS", "-o", plainFile, url});
    catalogue_.takeLog();
    Outcome fronted = wstest::runFronted(catalogue_, {"curl", "-sS", "-o", frontFile, url});
    ASSERT_EQ(plain.ending(), "exit 0") << plain.err;
    ASSERT_EQ(fronted.ending(), "exit 0") << fronted.err;
    EXPECT_TRUE(testsupport::slurp(plainFile) == blob);
    EXPECT_TRUE(testsupport::slurp(frontFile) == blob) << "the download through the front differs";
    std::vector<std::string> log = catalogue_.takeLog();
    ASSERT_EQ(wstest::countPrefix(log, "connect " + std::to_string(port)), 1u);
    // Every byte of the reply came through the provider chain.
    ASSERT_EQ(wstest::countPrefix(log, "close " + std::to_string(port)), 1u);
    for (const std::string& line : log) {
        if (line.rfind("close ", 0) != 0)
            continue;
        unsigned long long received = std::stoull(line.substr(line.find("received=") + 9));
        EXPECT_GT(received, blob.size());
    }
}

TEST_F(FrontTrafficTest, BashDevTcpWithItsDescriptorMoves) {
    // bash opens /dev/tcp itself, moves the socket to descriptor 3 (dup2,
    // close) and redirects through further copies.
    std::string script = writeFile("tcp.sh", "exec 3<>/dev/tcp/127.0.0.1/$1\n"
                                             "echo 'first line' >&3\n"
                                             "read -r line <&3\n"
                                             "echo \"got: $line\"\n"
                                             "printf 'second\\n' >&3\n"
                                             "read -r line <&3\n"
                                             "echo \"got: $line\"\n"
                                             "exec 3<&- 3>&-\n"
                                             "echo closed\n");
    std::vector<std::string> log =
        expectSame({"/usr/bin/bash", script, std::to_string(echo_.port())}, "bash /dev/tcp");
    EXPECT_EQ(wstest::countPrefix(log, "connect " + std::to_string(echo_.port())), 1u);
    EXPECT_EQ(wstest::countPrefix(log, "close " + std::to_string(echo_.port())), 1u)
        << "the socket is closed once, when its last copy goes";
}

TEST_F(FrontTrafficTest, PythonAsyncioEchoOverEpoll) {
    std::string script = writeFile("echo.py", R"(
import asyncio

async def handle(reader, writer):
    while True:
        data = await reader.read(65536)
        if not data:
            break
        writer.write(data)
        await writer.drain()
    writer.close()

async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    for i in range(20):
        writer.write(f"line {i}\n".encode())
        await writer.drain()
        print((await reader.readline()).decode().strip())
    big = bytes(range(256)) * 4096
    writer.write(big)
    await writer.drain()
    print(await reader.readexactly(len(big)) == big)
    writer.close()
    await writer.wait_closed()
    server.close()
    await server.wait_closed()

asyncio.run(main())
)");
    std::vector<std::string> log = expectSame({"/usr/bin/python3", script}, "asyncio echo");
    ASSERT_EQ(wstest::countPrefix(log, "connect "), 1u);
    ASSERT_EQ(wstest::countPrefix(log, "close "), 1u);
}

TEST_F(FrontTrafficTest, PythonSubprocessesLeaveTheParentsSocketAlone) {
    // Python starts children with vfork; the child closes every descriptor
    // (close_range) in the parent's memory before exec. The parent's socket
    // must still go through the chain afterwards, and be closed once.
    std::string script = writeFile("sub.py", R"(
import socket, subprocess, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"before\n")
print(s.recv(7))
for close_fds in (True, False):
    subprocess.run(["/bin/true"], close_fds=close_fds, check=True)
    print(subprocess.run(["/bin/sh", "-c", "echo child"], capture_output=True).stdout)
s.sendall(b"after\n")
print(s.recv(6))
s.close()
)");
    std::vector<std::string> log =
        expectSame({"/usr/bin/python3", script, std::to_string(echo_.port())}, "subprocess");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "close " + std::to_string(echo_.port()) + " sent=13 received=13");
}

TEST_F(FrontTrafficTest, StaticProgramsRunUnfiltered) {
    std::vector<std::string> log = expectSame(
        {wstest::builtProgram("ws_front_probe_static"), "echo", std::to_string(echo_.port())},
        "static program");
    EXPECT_TRUE(log.empty()) << "nothing can reach into a static program";
}

// --- ruv-run ------------------------------------------------------------------------

std::string preloadOf(const Outcome& envOutput) {
    std::string out = envOutput.out;
    size_t at = out.find("\nLD_PRELOAD=");
    if (at == std::string::npos && out.rfind("LD_PRELOAD=", 0) == 0)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    if (at == std::string::npos)
        return "";
    size_t end = out.find('\n', at);
    return out.substr(at + 11, end - at - 11);
}

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : path;
}

TEST(RuvRunTest, FindsTheFrontFromTheBuildTreeAndFromAnInstall) {
    testsupport::TempEnv env;
    std::string front = wstest::builtLibrary("libws2front.so");
    Outcome built =
        wstest::runProgram({wstest::builtProgram("ruv-run"), "/usr/bin/env"}, {}, {"LD_PRELOAD"});
    ASSERT_EQ(built.ending(), "exit 0") << built.err;
    EXPECT_EQ(preloadOf(built), real(front));

    std::string prefix = env.root() + "/prefix";
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/lib/veltrane-mailvane");
    std::filesystem::copy_file(wstest::builtProgram("ruv-run"), prefix + "/bin/ruv-run");
    std::filesystem::copy_file(front, prefix + "/lib/veltrane-mailvane/libws2front.so");
    Outcome installed =
        wstest::runProgram({prefix + "/bin/ruv-run", "/usr/bin/env"}, {}, {"LD_PRELOAD"});
    ASSERT_EQ(installed.ending(), "exit 0") << installed.err;
    EXPECT_EQ(preloadOf(installed), real(prefix + "/lib/veltrane-mailvane/libws2front.so"));

    // Libraries preloaded already keep their place; the front is not added twice.
    Outcome kept = wstest::runProgram({prefix + "/bin/ruv-run", "/usr/bin/env"},
                                      {{"LD_PRELOAD", "/lib/x86_64-linux-gnu/libm.so.6"}});
    EXPECT_EQ(preloadOf(kept), "/lib/x86_64-linux-gnu/libm.so.6:" +
                                   real(prefix + "/lib/veltrane-mailvane/libws2front.so"));
    Outcome twice = wstest::runProgram(
        {prefix + "/bin/ruv-run", prefix + "/bin/ruv-run", "/usr/bin/env"}, {}, {"LD_PRELOAD"});
    EXPECT_EQ(preloadOf(twice), real(prefix + "/lib/veltrane-mailvane/libws2front.so"));
}

// The front is preloaded by its canonical path however it is reached: through a link on
// the way to it, as a link itself, and with ruv-run started through a linked folder.
TEST(RuvRunTest, PreloadsTheFrontByItsCanonicalPathThroughLinks) {
    testsupport::TempEnv env;
    const std::string front = wstest::builtLibrary("libws2front.so");
    const std::string store = env.root() + "/store";
    std::filesystem::create_directories(store + "/veltrane-mailvane");
    std::filesystem::copy_file(front, store + "/veltrane-mailvane/libws2front.so");
    std::filesystem::copy_file(front, store + "/libws2front.so");
    struct Case {
        const char* what;
        std::string prefix;
        std::function<void(const std::string&)> make; // the prefix's lib folder
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"lib folder a link", env.root() + "/linked-lib",
         [&](const std::string& lib) { std::filesystem::create_directory_symlink(store, lib); },
         real(store + "/veltrane-mailvane/libws2front.so")},
        {"front a link", env.root() + "/linked-front",
         [&](const std::string& lib) {
             std::filesystem::create_directories(lib);
             std::filesystem::create_symlink(store + "/libws2front.so", lib + "/libws2front.so");
         },
         real(store + "/libws2front.so")},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(c.prefix + "/bin");
        std::filesystem::copy_file(wstest::builtProgram("ruv-run"), c.prefix + "/bin/ruv-run");
        c.make(c.prefix + "/lib");
        Outcome run =
            wstest::runProgram({c.prefix + "/bin/ruv-run", "/usr/bin/env"}, {}, {"LD_PRELOAD"});
        ASSERT_EQ(run.ending(), "exit 0") << c.what << ": " << run.err;
        EXPECT_EQ(preloadOf(run), c.expected) << c.what;
    }
    // Started through a linked folder: its own location is the folder the link names.
    const std::string alias = env.root() + "/alias";
    std::filesystem::create_directory_symlink(cases[0].prefix, alias);
    Outcome aliased =
        wstest::runProgram({alias + "/bin/ruv-run", "/usr/bin/env"}, {}, {"LD_PRELOAD"});
    ASSERT_EQ(aliased.ending(), "exit 0") << aliased.err;
    EXPECT_EQ(preloadOf(aliased), cases[0].expected);
}

// The front is named in LD_PRELOAD only from a folder no other user can write, under folders
// closed to them or sticky, and only when the file is closed to them too; otherwise the
// program is not started, the session preload is not turned on, and the folder or file is
// named in one line.
TEST(RuvRunTest, RefusesAFrontOthersCouldHaveWritten) {
    testsupport::TempEnv env;
    const std::string front = wstest::builtLibrary("libws2front.so");
    struct Case {
        const char* what;
        std::function<void(const std::string& prefix)> spoil; // "" expected: accepted
        std::string says;
        bool needsRoot = false;
    };
    const std::string root = real(env.root());
    const std::vector<Case> cases = {
        {"group-writable folder",
         [](const std::string& p) { ::chmod((p + "/lib/veltrane-mailvane").c_str(), 0775); },
         "folder writable by other users: " + root + "/group/lib/veltrane-mailvane"},
        {"folder of another user",
         [](const std::string& p) {
             EXPECT_EQ(::chown((p + "/lib/veltrane-mailvane").c_str(), 65534, 65534), 0);
         },
         "folder owned by another user: " + root + "/theirs/lib/veltrane-mailvane", true},
        {"world-writable folder above, not sticky",
         [](const std::string& p) { ::chmod((p + "/lib").c_str(), 0777); },
         "folder writable by other users: " + root + "/open/lib"},
        {"group-writable front",
         [](const std::string& p) {
             ::chmod((p + "/lib/veltrane-mailvane/libws2front.so").c_str(), 0664);
         },
         "file writable by other users: " + root + "/file/lib/veltrane-mailvane/libws2front.so"},
        {"world-writable sticky folder above",
         [](const std::string& p) { ::chmod((p + "/lib").c_str(), 01777); }, ""},
    };
    const std::vector<std::string> prefixes = {root + "/group", root + "/theirs", root + "/open",
                                               root + "/file", root + "/sticky"};
    const std::string mark = root + "/started";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        const std::string& prefix = prefixes[i];
        std::filesystem::create_directories(prefix + "/bin");
        std::filesystem::create_directories(prefix + "/lib/veltrane-mailvane");
        std::filesystem::copy_file(wstest::builtProgram("ruv-run"), prefix + "/bin/ruv-run");
        std::filesystem::copy_file(front, prefix + "/lib/veltrane-mailvane/libws2front.so");
        ::chmod((prefix + "/lib/veltrane-mailvane/libws2front.so").c_str(), 0644);
        c.spoil(prefix);
        const Outcome run = wstest::runProgram({prefix + "/bin/ruv-run", "/usr/bin/touch", mark},
                                               {}, {"LD_PRELOAD"});
        const std::string config = prefix + "/config";
        const Outcome session = wstest::runProgram({prefix + "/bin/ruv-run", "--session", "on"},
                                                   {{"XDG_CONFIG_HOME", config}});
        if (c.says.empty()) {
            EXPECT_EQ(run.ending(), "exit 0") << c.what << ": " << run.err;
            EXPECT_TRUE(std::filesystem::exists(mark)) << c.what;
            EXPECT_EQ(session.ending(), "exit 0") << c.what << ": " << session.err;
            std::filesystem::remove(mark);
            continue;
        }
        EXPECT_EQ(run.ending(), "exit 125") << c.what;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << ": one line: " << run.err;
        EXPECT_FALSE(std::filesystem::exists(mark)) << c.what;
        EXPECT_EQ(session.ending(), "exit 125") << c.what;
        EXPECT_NE(session.err.find(c.says), std::string::npos) << c.what << ": " << session.err;
        EXPECT_FALSE(std::filesystem::exists(config + "/environment.d/60-veltrane-mailvane.conf"))
            << c.what;
    }
}

TEST(RuvRunTest, ReportsWhatItCannotDo) {
    testsupport::TempEnv env;
    Outcome missing = wstest::runProgram(
        {wstest::builtProgram("ruv-run"), env.root() + "/no-such-program"}, {}, {"LD_PRELOAD"});
    EXPECT_EQ(missing.ending(), "exit 127");
    EXPECT_NE(missing.err.find("no-such-program"), std::string::npos) << missing.err;

    Outcome usage = wstest::runProgram({wstest::builtProgram("ruv-run")}, {}, {"LD_PRELOAD"});
    EXPECT_EQ(usage.ending(), "exit 125");

    // Without the library beside it, ruv-run refuses rather than run unprotected.
    std::string lonely = env.root() + "/bin/ruv-run";
    std::filesystem::create_directories(env.root() + "/bin");
    std::filesystem::copy_file(wstest::builtProgram("ruv-run"), lonely);
    Outcome alone = wstest::runProgram({lonely, "/usr/bin/true"}, {}, {"LD_PRELOAD"});
    EXPECT_EQ(alone.ending(), "exit 125");
    EXPECT_NE(alone.err.find("libws2front.so"), std::string::npos) << alone.err;

    // A catalogue that cannot be used: the program is not started without the layer.
    const std::string mark = env.root() + "/started";
    const std::string folder = env.root() + "/open-catalogue";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    const std::string damaged = env.root() + "/damaged-catalogue";
    std::filesystem::create_directories(damaged);
    ::chmod(damaged.c_str(), 0700);
    {
        std::ofstream out(damaged + "/winsock.catalog", std::ios::binary);
        out << "WSCT and then nothing a catalogue holds";
    }
    ::chmod((damaged + "/winsock.catalog").c_str(), 0644);
    struct Case {
        const char* what;
        std::string dir;
        const char* says;
    };
    for (const Case& c : {Case{"relative RUV_CATALOG_DIR", "catalogue", "RUV_CATALOG_DIR"},
                          Case{"catalogue folder others may write", folder, "writable"},
                          Case{"damaged catalogue", damaged, "malformed"}}) {
        Outcome refused =
            wstest::runProgram({wstest::builtProgram("ruv-run"), "/usr/bin/touch", mark},
                               {{"RUV_CATALOG_DIR", c.dir}}, {"LD_PRELOAD"});
        EXPECT_EQ(refused.ending(), "exit 125") << c.what;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << c.what << ": " << refused.err;
        EXPECT_FALSE(std::filesystem::exists(mark)) << c.what;
    }
}

} // namespace
