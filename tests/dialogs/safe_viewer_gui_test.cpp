// The viewer of quarantined mail under the private X server: a cached message shown from its
// account and unique id, and what it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "dialogs/safe_viewer.h"
#include "ruvutils/datapaths.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

namespace {

using ruvutils::toCi;

class Viewer : public ::testing::Test {
protected:
    void writeCache(const std::string& account, const std::string& uid, const std::string& text) {
        const std::string path = ruvutils::cacheFilePath(toCi(account), uid);
        ASSERT_FALSE(path.empty());
        std::ofstream(path, std::ios::binary) << text;
    }
    testsupport::TempEnv env;
};

TEST_F(Viewer, ShowsTheCachedMessageOfAccountAndUid) {
    writeCache("alice", "UID1",
               "+OK 60 octets\r\nFrom: bob@example.com\r\nSubject: hi\r\n\r\nHello <there>\r\n"
               "..dotted\r\n.\r\n");

    ruvgui::MessageWindow* window = ruvgui::openMessageWindow(nullptr, toCi("alice"), "UID1", "hi");
    guitest::settle();
    const std::string& html = window->viewer()->shownHtml();
    EXPECT_NE(html.find("Hello &lt;there&gt;"), std::string::npos) << html;
    EXPECT_NE(html.find("\n.dotted"), std::string::npos) << html;
    window->Destroy();
    guitest::settle();
}

} // namespace
