// The alert-template chooser under the private X server: the shipped templates previewed
// with the passcode picture in memory, the stored choice, an empty folder, a choice gone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <wx/choice.h>
#include <wx/timer.h>

#include "dialogs/mva_messages.h"
#include "dialogs/safe_viewer.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

using namespace ruvutils;
using ruvadb::ADB_SUCCESS;
using ruvadb::CSentrelAdb;

namespace {

std::set<std::string> filesOf(const std::string& folder) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

class MvaMessages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(mva().c_str(), 0700), 0);
        EmailAccountSet set;
        EmailAccount a;
        a.accountName = "home";
        a.displayName = "Ann Owner";
        a.emailAddress = "ann@example.com";
        set.add(a);
        ASSERT_TRUE(saveAccountSet(set));
        ASSERT_EQ(adb.setCurrentAccount("home"), ADB_SUCCESS);
    }
    std::string mva() const { return env.program() + "/MVA"; }
    // The templates this system ships.
    void shipTemplates() {
        const char* source = std::getenv("RUV_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        for (const char* name : {"Standard", "Brief", "Business"}) {
            std::ifstream in(std::string(source) + "/dialogs/MVA/" + name + ".mhtml",
                             std::ios::binary);
            ASSERT_TRUE(in) << name;
            std::ofstream(mva() + "/" + name + ".mhtml", std::ios::binary) << in.rdbuf();
        }
    }
    std::string stored() {
        std::string name;
        if (adb.getMVAMessageFile(name) != ADB_SUCCESS)
            name.clear();
        return name;
    }

    testsupport::TempEnv env;
    CSentrelAdb adb;
};

TEST_F(MvaMessages, ShippedTemplatesPreviewedInMemoryAndTheChoiceStored) {
    shipTemplates();
    ASSERT_EQ(adb.SetPassword("k7Qx2"), ADB_SUCCESS);
    const std::set<std::string> before = filesOf(mva());
    ruvgui::MVAMessagesDialog d(nullptr);
    EXPECT_EQ(d.GetTitle(), "Veltrane Mailvane Tessary 2005 - Select Mailvane Alert Message");
    const int code = guitest::runScripted(d, [&] {
        EXPECT_EQ(d.names(), (std::vector<std::string>{"Brief", "Business", "Standard"}));
        EXPECT_EQ(d.selectedName(), "Brief") << "no stored choice: the first";
        guitest::choose(d, ruvgui::kIdMvaList, 2);
        guitest::settle(20);
        EXPECT_EQ(d.selectedName(), "Standard");
        const std::string& preview = d.preview();
        EXPECT_NE(preview.find("This is Ann Owner (ann@example.com)."), std::string::npos);
        EXPECT_NE(preview.find("X-Veltrane-MailvaneRFA (ann@example.com)"), std::string::npos);
        EXPECT_NE(preview.find("Subject: %%SENDERSUBJECT%%"), std::string::npos);
        EXPECT_NE(preview.find(ruvgui::previewPasscodeImage("k7Qx2")), std::string::npos);
        ruvgui::SafeViewer* v = d.viewer();
        EXPECT_EQ(v->pictureCount(), 1u) << "the passcode picture, from memory";
        EXPECT_EQ(v->refusedUrls(), 0u);
        EXPECT_NE(v->shownHtml().find("Ann Owner"), std::string::npos);
        EXPECT_TRUE(guitest::shot(d, "mva-messages-standard"));
        guitest::press(d, wxID_OK);
    });
    EXPECT_EQ(code, wxID_OK);
    EXPECT_EQ(stored(), "Standard.mhtml");
    EXPECT_EQ(filesOf(mva()), before) << "nothing written into the program folder";
}

TEST_F(MvaMessages, StoredChoiceSelectedAndCancelKeepsIt) {
    shipTemplates();
    const struct {
        const char* stored;
        const char* selected;
    } cases[] = {
        {"Business.mhtml", "Business"},
        {"business.mhtml", "Business"}, // without regard to case
        {"Stand", "Standard"},          // the first that begins with it
        {"Gone.mhtml", ""},             // gone: nothing selected, nothing shown
        {"../MVA/Brief.mhtml", ""},     // no bare name: not used
    };
    for (const auto& c : cases) {
        ASSERT_EQ(adb.setMVAMessageFile(c.stored), ADB_SUCCESS);
        ruvgui::MVAMessagesDialog d(nullptr);
        guitest::runScripted(d, [&] {
            EXPECT_EQ(d.selectedName(), c.selected) << c.stored;
            EXPECT_EQ(d.preview().empty(), std::string(c.selected).empty()) << c.stored;
            if (*c.selected == '\0') {
                EXPECT_EQ(d.viewer()->shownHtml(), "") << c.stored;
            }
            guitest::press(d, wxID_CANCEL);
        });
        EXPECT_EQ(stored(), c.stored) << "Cancel stores nothing";
    }
    // OK with nothing selected stores nothing.
    ASSERT_EQ(adb.setMVAMessageFile("Gone.mhtml"), ADB_SUCCESS);
    ruvgui::MVAMessagesDialog d(nullptr);
    EXPECT_EQ(guitest::runScripted(d, [&] { guitest::press(d, wxID_OK); }), wxID_OK);
    EXPECT_EQ(stored(), "Gone.mhtml");
}

TEST_F(MvaMessages, EmptyFolderSaysSoAndStoresNothing) {
    std::ofstream(mva() + "/notes.txt") << "not a template";
    ASSERT_EQ(::mkdir((mva() + "/folder.mhtml").c_str(), 0700), 0);
    ruvgui::MVAMessagesDialog d(nullptr);
    bool told = false;
    guitest::expectNested<wxGenericMessageDialog>([&](wxGenericMessageDialog& box) {
        EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
        EXPECT_EQ(guitest::boxMessage(box), "Failed finding any MVA Messages to Display");
        told = true;
        box.EndModal(wxID_OK);
    });
    // The box comes while the dialog opens: the script waits until the dialog runs itself.
    wxTimer later;
    std::function<void()> script = [&] {
        if (!d.IsModal()) {
            later.StartOnce(20);
            return;
        }
        EXPECT_TRUE(d.names().empty());
        EXPECT_EQ(d.preview(), "");
        guitest::press(d, wxID_OK);
    };
    later.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { script(); });
    const int code = guitest::runScripted(d, [&] { script(); });
    EXPECT_TRUE(told);
    EXPECT_EQ(code, wxID_OK);
    EXPECT_EQ(stored(), "");
}

TEST_F(MvaMessages, TemplateThatCannotBeOpened) {
    shipTemplates();
    ruvgui::MVAMessagesDialog d(nullptr);
    guitest::runScripted(d, [&] {
        const std::string before = d.viewer()->shownHtml();
        const std::string path = env.program() + "/MVA/Missing.mhtml";
        guitest::expectNested<wxGenericMessageDialog>([&](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box), "Failed opening " + path + " MVA Message File - 2");
            box.EndModal(wxID_OK);
        });
        EXPECT_EQ(d.createDisplayMessage(path), 0);
        EXPECT_EQ(guitest::nestedLeft(), 0u);
        EXPECT_EQ(d.viewer()->shownHtml(), before) << "the viewer shows what it showed";
        guitest::press(d, wxID_CANCEL);
    });
}

} // namespace
