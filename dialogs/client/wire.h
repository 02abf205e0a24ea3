// wire - what the engine's processes and the tray program say over the dialog host's
// request socket (platform/request_socket.h): the kinds of request, the texts' bounds and
// how each request's fields are laid out. Both ends (gui_client.h, request_server.h) use it.
//
// Fields follow one another in the payload (host byte order): u8, i32, and texts as a u32
// byte count and the bytes. A text longer than its bound is cut by the receiver at a UTF-8
// character boundary. An account travels as the account list's file image of a list of
// exactly one account (ruvutils/account.h, encodeAccountSet), the rest of the payload.
//
//   kind            payload                                    answered with
//   EmailConfig     account                                    Answer: code; account when 1
//   SmtpConfig      account                                    Answer: code; account when 1
//   SmtpError       text detail                                Answer: code (1 OK, 2 Cancel)
//   MessageBox      text, text caption, u8 buttons, u8 icon,   Answer: platform::Answer
//                   u8 system-modal
//   ProgressBegin   u8 dialog form, u8 balloons                (one indicator per connection,
//   ProgressTitle   text                                        removed by ProgressEnd or by
//   ProgressStatus  text                                        the connection's end)
//   ProgressMax     i32
//   ProgressStep    -
//   ProgressEnd     -
//   StatusOpen      -                                          (the status window opens)
//   StatusLine      text                                       (one Activity line)
//   StatusTab       u8 tab: 0 Activity, 1 Blocked              (the tab the window shows)
//   Answer          i32 code, then the account when there is one
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruvutils {
class EmailAccount;
}

namespace ruvgui::client {

// The request socket's name (platform::RequestListener::listen).
inline constexpr const char* kDialogHostName = "Veltrane Mailvane Dialog Host";

enum class RequestKind : uint32_t {
    EmailConfig = 1,
    SmtpConfig = 2,
    SmtpError = 3,
    MessageBox = 4,
    ProgressBegin = 10,
    ProgressTitle = 11,
    ProgressStatus = 12,
    ProgressMax = 13,
    ProgressStep = 14,
    ProgressEnd = 15,
    StatusOpen = 20,
    StatusLine = 21,
    StatusTab = 22,
    Answer = 100,
};

// Bounds of the texts, in bytes.
inline constexpr size_t kMaxProgressText = 259; // title and status line of the indicator
inline constexpr size_t kMaxStatusLine = 128;   // a line of the status window
inline constexpr size_t kMaxBoxText = 4096;     // a message box's text, an error's detail
inline constexpr size_t kMaxCaption = 259;

// text cut to at most maxBytes without splitting a UTF-8 character (text that is not
// UTF-8 is cut at most three bytes short of the bound).
std::string cutUtf8(std::string_view text, size_t maxBytes);

class WireWriter {
public:
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void i32(int32_t v);
    void text(std::string_view v);
    void raw(std::string_view v) { out_.append(v); }
    const std::string& bytes() const { return out_; }

private:
    std::string out_;
};

// Reads fields in order; after the first field that does not fit, ok() is false and every
// read gives a zero value.
class WireReader {
public:
    explicit WireReader(std::string_view in) : in_(in) {}
    uint8_t u8();
    int32_t i32();
    // A text, cut to maxBytes at a UTF-8 boundary.
    std::string text(size_t maxBytes);
    std::string_view rest();
    bool ok() const { return ok_; }
    bool atEnd() const { return ok_ && pos_ == in_.size(); }

private:
    std::string_view in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// One account as it travels; false when it breaks the account list's bounds.
bool encodeAccount(const ruvutils::EmailAccount& account, std::string& out);
// Exactly one account, or nullopt (why says what was wrong, without the bytes).
std::optional<ruvutils::EmailAccount> decodeAccount(std::string_view bytes, std::string& why);

} // namespace ruvgui::client
