// server_lists - the white and black lists that the update site offers: the addresses, the
// index of the lists, one list's text, and the downloads and imports that the server-list
// dialog runs (reporting through a ListSink).
//
// Addresses. The update site is the HKLM value "UpdateSite" (settings::kUpdateSite; a
// built-in https address when it is missing or empty). The index is the HKLM value "ListURL"
// when it is set, else "<update site>/ruvupdates/ruvList.ini"; every list is
// "<update site>/ruvupdates/<name>.bwl" (white) or ".bbl" (black), its name percent-encoded.
//
// Index. Every ".bbl</A>" marks a black list and every ".bwl</A>" a white list; the name is
// the text between the nearest ">" before it and the extension, and the size comes from the
// end of the line. Names are outside input: a name that is empty, longer than
// kServerListMaxName, or holds "/", "\", ".." or a control byte is dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dialogs/lists/list_sink.h"
#include "dialogs/lists/nyr_session.h"
#include "ruvadb/ruvadb.h"

namespace ruvgui {

inline constexpr size_t kServerListMaxName = 259;

// Status texts.
inline constexpr const char* kStatusNoSession = "Failed getting server session....";
inline constexpr const char* kStatusRetrieving = "Retrieving Server Lists....";
inline constexpr const char* kStatusIndexFailed =
    "Failed retrieving White / Black Lists from server....";
inline constexpr const char* kStatusLoading = "Loading Server Lists....";
inline constexpr const char* kStatusDisplayed = "Server Lists Displayed";
inline constexpr const char* kStatusNoLists = "No Server Lists found";
inline constexpr const char* kStatusNoneSelected = "No lists were selected to Import....";
inline constexpr const char* kStatusAccountFailed = "Failed loading email Account";
inline constexpr const char* kAccountFailedMessage = "Failed loading Account";
inline constexpr const char* kStatusAdded = "Added %d records to the Database";

// The built-in update site and the folder of the lists on it.
inline constexpr const char* kListFolder = "ruvupdates";
inline constexpr const char* kIndexFile = "ruvList.ini";

struct ServerList {
    std::string name;
    std::string size; // "" when the line gave none
    bool black = false;
};
struct ServerIndex {
    std::vector<ServerList> white;
    std::vector<ServerList> black;
    bool empty() const { return white.empty() && black.empty(); }
};

// The index's lists (see the top), in the order of the text.
ServerIndex parseServerIndex(std::string_view text);
// Whether a name from the index may be used.
bool usableListName(std::string_view name);
// RFC 3986 percent-encoding of everything but letters, digits and "-._~".
std::string percentEncode(std::string_view text);

// The update site without a trailing "/"; the index address; the list folder; one list's
// address.
std::string updateSite();
std::string indexAddress();
std::string listFolder();
std::string listAddress(std::string_view folder, const ServerList& list);

// Reads a downloaded list into db with tag (1 white, 2 black, whatever the keywords): only
// lines that end with a newline; the keywords and entry texts as in a list file; entry texts
// longer than kListMaxLineBytes skipped. Added and already present entries both count; when
// any did, the status "Added %d records to the Database" and a pause. The count.
int parseListText(std::string_view text, ruvadb::CSentrelAdb& db, ruvadb::ADB_IMPORT_TAG tag,
                  ListSink& sink);

// The bounds of the downloads (tests shorten the times).
struct ServerListLimits {
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds transferTimeout{60000};
};

// Downloads the index and fills index. 1 when the index came down (with or without lists),
// 0 when the download failed; the statuses as the dialog shows them.
int fetchServerLists(ServerIndex& index, ListSink& sink, const ServerListLimits& limits = {});

// Downloads the chosen lists (white ones first) from the folder base into db. A list that
// fails is reported and skipped. The number of lists read.
int importServerLists(std::string_view base, const std::vector<ServerList>& white,
                      const std::vector<ServerList>& black, ruvadb::CSentrelAdb& db, ListSink& sink,
                      const ServerListLimits& limits = {});

// The Import button: the chosen lists into the account accountName, or into every account of
// the stored account list when it is empty. 1 when the import ran over every account, else 0.
int importChosenServerLists(std::string_view accountName, const std::vector<ServerList>& white,
                            const std::vector<ServerList>& black, ListSink& sink,
                            const ServerListLimits& limits = {});

} // namespace ruvgui
