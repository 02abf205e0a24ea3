// logWrite, logHexData and writeUserLog: files in the data folder, redacted.
#include "ruvutils/log.h"
#include "ruvlogs/ruvlogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/log.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvlogs;

namespace {

TEST(RuvLog, LinesLandRedactedInA0600File) {
    testsupport::TempEnv env;
    logWrite("Sending %s\n", "PASS letmein");
    const char dump[] = "AUTH PLAIN AGFsaWNlAGxldG1laW4=\r\n";
    logHexData("client", dump, sizeof dump - 1);
    writeUserLog("Failed to send Combined MVA -- MVA From: %s MVA To: %d recipeints\n", "a@b.c", 3);
    AppReportErrorEvent(kEventChallengeSend, "Recipient: x@y.z Detail: 550");
    std::string diag = testsupport::slurp(diagnosticLogPath());
    EXPECT_NE(diag.find("Sending PASS ********"), std::string::npos);
    EXPECT_EQ(diag.find("letmein"), std::string::npos);
    EXPECT_EQ(diag.find("AGFsaWNl"), std::string::npos);
    EXPECT_NE(diag.find("event 0xC0000100: Recipient: x@y.z Detail: 550"), std::string::npos);
    EXPECT_NE(testsupport::slurp(userLogPath()).find("MVA To: 3 recipeints"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(diagnosticLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The files follow the variables that decide the data folder however they change between two
// lines: a value replaced, a variable removed and another set, one set anew, an unrelated one
// set or removed; in a batch too, whose lines go where they were written.
TEST(RuvLog, LinesFollowTheDataFolderAsTheEnvironmentChanges) {
    testsupport::TempEnv env;
    // XDG_DATA_HOME is the process's own: put back as it was.
    struct KeepXdg {
        const char* was = std::getenv("XDG_DATA_HOME");
        std::string value = was ? was : "";
        bool set = was != nullptr;
        ~KeepXdg() {
            if (set)
                ::setenv("XDG_DATA_HOME", value.c_str(), 1);
            else
                ::unsetenv("XDG_DATA_HOME");
        }
    } keepXdg;
    const std::string first = env.root() + "/first";
    const std::string second = env.root() + "/second";
    const std::string xdg = env.root() + "/xdg";
    for (const std::string& d : {first, second, xdg})
        ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    const std::string xdgData = xdg + "/Veltrane/Veltrane Mailvane";
    auto lines = [](const std::string& folder) {
        return testsupport::slurp(folder + "/Mailvane.log");
    };
    ASSERT_EQ(::setenv("RUV_DATA_DIR", first.c_str(), 1), 0);
    logWrite("line one\n");
    ASSERT_EQ(::setenv("RUV_DATA_DIR", second.c_str(), 1), 0); // replaced
    logWrite("line two\n");
    ASSERT_EQ(::setenv("RUV_LOG_TEST_OTHER", "x", 1), 0); // unrelated, appended
    logWrite("line three\n");
    ASSERT_EQ(::unsetenv("RUV_DATA_DIR"), 0); // removed: the XDG folder decides
    ASSERT_EQ(::setenv("XDG_DATA_HOME", xdg.c_str(), 1), 0);
    logWrite("line four\n");
    ASSERT_EQ(::unsetenv("RUV_LOG_TEST_OTHER"), 0);
    ASSERT_EQ(::setenv("RUV_DATA_DIR", first.c_str(), 1), 0); // set anew
    {
        LogBatch batch;
        logWrite("line five\n");
        ASSERT_EQ(::setenv("RUV_DATA_DIR", second.c_str(), 1), 0);
        logWrite("line six\n");
    }
    EXPECT_NE(lines(first).find("line one"), std::string::npos);
    EXPECT_NE(lines(second).find("line two"), std::string::npos);
    EXPECT_NE(lines(second).find("line three"), std::string::npos);
    EXPECT_NE(lines(xdgData).find("line four"), std::string::npos);
    EXPECT_NE(lines(first).find("line five"), std::string::npos);
    EXPECT_NE(lines(second).find("line six"), std::string::npos);
    EXPECT_EQ(lines(first).find("line two"), std::string::npos);
    EXPECT_EQ(lines(second).find("line four"), std::string::npos);
    EXPECT_EQ(lines(second).find("line five"), std::string::npos);
}

TEST(RuvLog, LongLinesAreWrittenWhole) {
    testsupport::TempEnv env;
    std::string big(5000, 'q');
    logWrite("%s|end\n", big.c_str());
    EXPECT_NE(testsupport::slurp(diagnosticLogPath()).find(big + "|end"), std::string::npos);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A batch gathers the thread's lines and writes them, redacted and in order, when it ends;
// other threads' lines are not held; nested batches end with the outermost.
TEST(RuvLog, ABatchWritesItsLinesWhenItEnds) {
    testsupport::TempEnv env;
    logWrite("before\n");
    {
        LogBatch outer;
        logWrite("one %d\n", 1);
        {
            LogBatch inner;
            logWrite("PASS letmein\n");
            const char dump[] = "USER a\r\nPASS letmein\r\n";
            logHexData("Sent data", dump, sizeof dump - 1);
        }
        std::thread([] { logWrite("from another thread\n"); }).join();
        const std::string during = testsupport::slurp(diagnosticLogPath());
        EXPECT_NE(during.find("from another thread"), std::string::npos);
        EXPECT_EQ(during.find("one 1"), std::string::npos) << "held while the batch lives";
        EXPECT_TRUE(logPending());
        writeUserLog("activity is not held\n");
        EXPECT_NE(testsupport::slurp(userLogPath()).find("activity is not held"),
                  std::string::npos);
        logWrite("three");
    }
    EXPECT_FALSE(logPending());
    const std::string diag = testsupport::slurp(diagnosticLogPath());
    const size_t before = diag.find("before"), one = diag.find("one 1"),
                 pass = diag.find("PASS ********"), dump = diag.find("Sent data (22 bytes)"),
                 three = diag.find(": three\n");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(pass, std::string::npos);
    ASSERT_NE(dump, std::string::npos);
    ASSERT_NE(three, std::string::npos);
    EXPECT_LT(before, one);
    EXPECT_LT(one, pass);
    EXPECT_LT(pass, dump);
    EXPECT_LT(dump, three);
    EXPECT_EQ(diag.find("letmein"), std::string::npos);
    EXPECT_EQ(count(diag, "\n"), 5u /* lines */ + 2u /* dump lines */ + 1u /* other thread */);
}

// logFlush writes what is gathered at once (the sockets call it before they wait).
TEST(RuvLog, FlushWritesTheGatheredLinesNow) {
    testsupport::TempEnv env;
    LogBatch batch;
    logWrite("gathered\n");
    EXPECT_EQ(testsupport::slurp(diagnosticLogPath()).find("gathered"), std::string::npos);
    logFlush();
    EXPECT_FALSE(logPending());
    EXPECT_NE(testsupport::slurp(diagnosticLogPath()).find("gathered"), std::string::npos);
}

// A process that dies inside a batch (no destructor runs, as under a kill) loses at most the
// batch's bound of its last lines.
TEST(RuvLog, AProcessKilledInABatchLosesABoundedTail) {
    testsupport::TempEnv env;
    logWrite("start\n"); // opens the files before the fork
    constexpr int kLines = 3000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LogBatch batch;
        for (int i = 0; i < kLines; ++i)
            logWrite("line %05d of the batch, long enough to pass the bound in a while\n", i);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string diag = testsupport::slurp(diagnosticLogPath());
    const size_t kept = count(diag, " of the batch, ");
    EXPECT_LT(kept, static_cast<size_t>(kLines)) << "the tail was held";
    // Each line is longer than 80 bytes: at most 64 KiB of them held.
    EXPECT_GE(kept + 64 * 1024 / 80, static_cast<size_t>(kLines));
    // Whole lines only, in order, stamped with the child's own process id.
    EXPECT_NE(diag.find(" " + std::to_string(child) + ": line 00000 of the batch"),
              std::string::npos);
    EXPECT_EQ(diag.back(), '\n');
}

} // namespace
