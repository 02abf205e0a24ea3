// logWrite, logHexData and writeUserLog: files in the data folder, redacted.
#include "ruvutils/log.h"
#include "ruvlogs/ruvlogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(RuvLog, LongLinesAreWrittenWhole) {
    testsupport::TempEnv env;
    std::string big(5000, 'q');
    logWrite("%s|end\n", big.c_str());
    EXPECT_NE(testsupport::slurp(diagnosticLogPath()).find(big + "|end"), std::string::npos);
}

} // namespace
