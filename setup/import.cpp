// import - the set-up page's import (see import.h): the readers of dialogs/lists/ under the
// set-up's policy, reporting into the page.
#include "setup/import.h"

#include <algorithm>
#include <vector>

#include <wx/choice.h>
#include <wx/gauge.h>

#include "dialogs/aside_work.h"
#include "dialogs/lists/address_books.h"
#include "dialogs/wx_ui.h"
#include "setup/pages.h"

using ruvgui::ImportSource;

namespace ruvinit {
namespace {

// The page's status field (written at once) and progress bar; boxes over the page.
class PageSink : public ruvgui::ListSink {
public:
    explicit PageSink(ImportPage& page) : page_(page) {}
    void setStatus(std::string_view text) override { page_.setStatus(std::string(text)); }
    void setRange(int low, int high) override {
        low_ = low;
        page_.progress()->SetRange(std::max(1, high - low));
    }
    void setPosition(int position) override { set(position - low_); }
    void setStep(int step) override { step_ = step; }
    void step() override { set(page_.progress()->GetValue() + step_); }
    void showMessage(const platform::MessageBoxRequest& request) override {
        ruvgui::messageBox(&page_, request);
    }
    std::optional<size_t> chooseOne(const std::string& title, const std::string& prompt,
                                    const std::vector<std::string>& names) override {
        return ruvgui::chooseOneOf(&page_, title, prompt, names);
    }
    // The inserts run on a thread of their own; the page keeps answering with the bar moving.
    // "&Next  >", "< &Back" and Escape pressed meanwhile take effect once the import has
    // ended; a close is refused as ever.
    void runAside(const std::function<void()>& work,
                  const std::function<int()>& position) override {
        ruvgui::runWhileAnswering(page_, work, [&] { setPosition(position()); },
                                  {kIdNext, kIdBack});
    }

private:
    void set(int value) {
        wxGauge* g = page_.progress();
        g->SetValue(std::clamp(value, 0, g->GetRange()));
        g->Update();
    }
    ImportPage& page_;
    int low_ = 0;
    int step_ = 1;
};

} // namespace

ruvgui::ImportPolicy setupImportPolicy() {
    using namespace ruvgui;
    ImportPolicy p = importDialogPolicy(ImportTargets::AllAccounts, std::string());
    for (SourceRules& r : p.rules) {
        // Every account of the stored list; a new and a present address alike count as
        // imported, the bar steps for each, and the status says how many.
        r.counting = CountRule::AllAsImported;
        r.stepping = StepRule::PerCounted;
        r.summary = SummaryRule::SuccessfullyImported;
        r.databaseFailure = Report::Status;
        r.failureNamesAccount = true;
    }
    // Netscape counts new and present addresses apart; the status gives the new total.
    p.rulesFor(ImportSource::Netscape).counting = CountRule::NewAndDuplicate;
    p.rulesFor(ImportSource::Eudora).otherEmailNeedsDot = false;
    p.rulesFor(ImportSource::Eudora).statusWhenUnusable = true;
    p.rulesFor(ImportSource::Outlook).statusWhenCancelled = false;
    ImportTexts& t = p.texts;
    t.databaseFailedAll = "Failed loading %s Email account!";
    t.wabNotFound = "Cant find Address Book to import!";
    t.wabNotFoundReport = Report::Status;
    t.wabFailedStatus.clear();
    t.wabFailedReport = Report::Status;
    t.outlookOpenFailed += ".";
    return p;
}

bool netscapeProfiles(wxChoice& combo) {
    std::vector<std::string> entries;
    for (unsigned i = 0; i < combo.GetCount(); ++i)
        entries.push_back(ruvgui::toBytes(combo.GetString(i)));
    const size_t before = entries.size();
    ruvadb::CSentrelAdb unused;
    ruvgui::ListSink quiet;
    ruvgui::AddressBookImport reader(unused, quiet, setupImportPolicy());
    const bool found = reader.GetNetscapeProfiles(entries) == 1;
    for (size_t i = before; i < entries.size(); ++i)
        combo.Append(ruvgui::fromBytes(entries[i]));
    return found;
}

PageImport::PageImport(SetupApp& app, ImportPage& page) : app_(app), page_(page) {}

namespace {

template <class Run> void runImport(SetupApp& app, ImportPage& page, Run run) {
    PageSink sink(page);
    ruvgui::AddressBookImport reader(app.store, sink, setupImportPolicy());
    run(reader);
}

} // namespace

void PageImport::outlookExpress() {
    runImport(app_, page_, [](ruvgui::AddressBookImport& r) { r.ImportWAB(); });
}
void PageImport::outlook(bool useDefaultContacts) {
    runImport(app_, page_, [useDefaultContacts](ruvgui::AddressBookImport& r) {
        r.ImportOutlook(useDefaultContacts);
    });
}
void PageImport::eudora() {
    runImport(app_, page_, [](ruvgui::AddressBookImport& r) { r.ImportEudora(); });
}
void PageImport::netscape(const std::string& profile) {
    runImport(app_, page_, [&profile](ruvgui::AddressBookImport& r) { r.ImportNetscape(profile); });
}
void PageImport::opera() {
    runImport(app_, page_, [](ruvgui::AddressBookImport& r) { r.ImportOpera(); });
}

} // namespace ruvinit
