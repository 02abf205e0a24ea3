// registry - the registry of the system: HKLM, HKCU and HKCR hives kept in SQLite files.
//
// Hives and files (each mode 0600 when this code creates it):
//   HKLM  hklmDir()/hklm.db     HKCU  hiveDir()/hkcu.db     HKCR  hiveDir()/hkcr.db
//
// Names. A key path is a list of key names separated by "\" (the only
// separator; "/" is an ordinary character of a name). Leading, trailing and
// doubled separators are ignored: "\A\\B\" is the key "A\B". Key and value
// names are compared without regard to ASCII case ("Accounts" = "ACCOUNTS";
// "Ä" and "ä" stay different) and keep the case they were first written with.
// The value name "" is the key's default value. Limits: a key name 1..255
// bytes, a path at most 512 levels deep, a value name at most 16383 bytes, no
// NUL byte in any name, value data at most 1 MiB.
//
// Values. Data are kept as exact bytes with their type:
//   kRegSz, kRegExpandSz  text WITHOUT a terminating NUL: trailing NUL bytes
//                         given to setValue are dropped, so the size that
//                         queryValue reports is the length of the text ("abc"
//                         has size 3, "" has size 0). queryValue adds a NUL
//                         after the text only when the caller's buffer has room
//                         for it (not counted in the size).
//   kRegDword             4 bytes, little-endian.
//   kRegBinary and others the bytes as given.
// A missing value (kRegNotFound) differs from an empty one (size 0).
//
// Status. Every operation returns a Win32-style code (RegStatus): 0 is
// success; callers compare with kRegSuccess.
//
// Handles. A RegKey owns an open key. It stays usable when its key is deleted,
// by this or another process: every operation on it then gives kRegNotFound,
// also after a key of the same path is created again. A RegKey may be used by
// one thread at a time; different RegKeys may be used by any threads. A RegKey
// carried into a forked child reconnects there on its next use.
//
// Storage. Each write (setValue, deleteValue, create, deleteKey, deleteTree)
// is one SQLite transaction taken with BEGIN IMMEDIATE, in the rollback
// (DELETE) journal mode with a busy timeout and retries, so processes writing
// one hive at once wait for each other and lose nothing. The rollback journal
// rather than WAL: registry writes are small and rare, and a reader who may not
// write the hive's folder (a user reading the installed HKLM) can read a
// rollback-journal database but not a WAL one. A hive file that is not a
// database, belongs to something else or fails its integrity check is refused
// (kRegBadDb, one line on stderr) and never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Win32 error codes as the registry functions return them.
enum RegStatus : int32_t {
    kRegSuccess = 0,
    kRegNotFound = 2,          // key or value missing, or the key was deleted
    kRegAccessDenied = 5,      // write through a read handle, hive not writable, key has subkeys
    kRegInvalidHandle = 6,     // the RegKey is not open
    kRegInvalidData = 13,      // an expanded text longer than kRegMaxExpandedBytes
    kRegInvalidParameter = 87, // bad name, path, size or type
    kRegBusy = 170,            // the hive stayed locked by other processes past every retry
    kRegMoreData = 234,        // the caller's buffer is too small; the needed size is reported
    kRegNoMoreItems = 259,     // enumeration index past the last item
    kRegBadDb = 1009,          // the hive file is corrupt or not a registry hive
    kRegIoFailed = 1016,       // the hive file could not be read or written
    kRegUnsupportedType = 1630 // the value exists with another type than asked for
};

// Value types, numbered as on Windows.
enum RegType : uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
    kRegQword = 11,
};

enum class Hive { LocalMachine, CurrentUser, ClassesRoot };

// Read: query and enumerate. All: also write and delete.
enum class RegAccess { Read, All };

enum class RegDisposition { CreatedNew, OpenedExisting };

inline constexpr size_t kRegMaxKeyNameBytes = 255;
inline constexpr size_t kRegMaxDepth = 512;
inline constexpr size_t kRegMaxValueNameBytes = 16383;
inline constexpr uint32_t kRegMaxValueBytes = 1u << 20;
inline constexpr size_t kRegMaxExpandedBytes = 32767;

// The file of a hive ("" when its folder cannot be made).
std::string hivePath(Hive hive);

// How many write transactions this process has committed to any hive so far. Code that
// keeps what it read from a hive, and looks at the file again only now and then, looks at
// once when this moved: a change made in this process is then seen by the next reading.
// (Each copy of this code in a process, a library that carries its own, counts its own.)
uint64_t hiveWritesCommitted() noexcept;

// Replaces every %NAME% whose NAME is set in the environment (exact name
// first, else the first variable whose name matches without regard to ASCII
// case) by its value; other text, an unknown %NAME% and a lone "%" stay as
// they are. False when the result would be longer than kRegMaxExpandedBytes.
[[nodiscard]] bool expandEnvironment(std::string_view text, std::string& out);

namespace detail {
class HiveDb;
}

// An open registry key (see the top of this file).
class RegKey {
public:
    RegKey() noexcept;
    ~RegKey();
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    bool isOpen() const { return hive_ != nullptr; }
    RegAccess access() const { return access_; }
    // Closes the key (nothing when it is not open).
    void close() noexcept;

    // Opens an existing key below a hive's root or below an open key; ""
    // opens the root or the same key again. A missing key or hive file:
    // kRegNotFound (nothing is created). RegAccess::All on a hive this process
    // may not write, or a hive whose folder is refused (paths.h):
    // kRegAccessDenied. On failure *this is left closed.
    [[nodiscard]] RegStatus open(Hive hive, std::string_view subKey,
                                 RegAccess access = RegAccess::All);
    [[nodiscard]] RegStatus open(const RegKey& parent, std::string_view subKey,
                                 RegAccess access = RegAccess::All);

    // Opens the key, creating every missing level (and the hive file) first.
    // disposition, when given, tells whether the last level was created.
    [[nodiscard]] RegStatus create(Hive hive, std::string_view subKey,
                                   RegAccess access = RegAccess::All,
                                   RegDisposition* disposition = nullptr);
    [[nodiscard]] RegStatus create(const RegKey& parent, std::string_view subKey,
                                   RegAccess access = RegAccess::All,
                                   RegDisposition* disposition = nullptr);

    // Stores a value, replacing any value of that name (whose name keeps its
    // first case and whose place in the enumeration stays). data may be null
    // only with size 0. kRegDword needs size 4; size at most kRegMaxValueBytes.
    [[nodiscard]] RegStatus setValue(std::string_view name, RegType type, const void* data,
                                     uint32_t size);

    // Reads a value. type, when given, receives its type. With data null,
    // *size (when size is given) receives the stored size. With data given,
    // *size is the buffer's size on entry: when the value does not fit, the
    // result is kRegMoreData, *size receives the stored size and the buffer is
    // untouched; otherwise the bytes are copied and *size is the stored size.
    [[nodiscard]] RegStatus queryValue(std::string_view name, RegType* type, void* data,
                                       uint32_t* size) const;
    // Reads a whole value.
    [[nodiscard]] RegStatus queryValue(std::string_view name, RegType& type,
                                       std::vector<uint8_t>& data) const;

    [[nodiscard]] RegStatus deleteValue(std::string_view name);

    // Deletes the key subKey below this one ("" deletes this key itself) with
    // its values. A key that has subkeys is not deleted: kRegAccessDenied. A
    // hive's root cannot be deleted: kRegAccessDenied.
    [[nodiscard]] RegStatus deleteKey(std::string_view subKey);
    // Deletes subKey with all its subkeys and values. With "" every subkey and
    // value of this key is deleted and the key itself stays.
    [[nodiscard]] RegStatus deleteTree(std::string_view subKey);

    // The index-th subkey in the order of names (compared without case), or
    // the index-th value in the order the values were first written.
    // kRegNoMoreItems past the last one.
    [[nodiscard]] RegStatus enumKey(uint32_t index, std::string& name) const;
    [[nodiscard]] RegStatus enumValue(uint32_t index, std::string& name,
                                      RegType* type = nullptr) const;
    // Every subkey name or value name at once, in the same orders.
    [[nodiscard]] RegStatus subkeyNames(std::vector<std::string>& names) const;
    [[nodiscard]] RegStatus valueNames(std::vector<std::string>& names) const;

    // Text values. getString takes kRegSz or kRegExpandSz unexpanded;
    // getExpandedString expands a kRegExpandSz (a kRegSz comes back as it is).
    // Any other type: kRegUnsupportedType.
    [[nodiscard]] RegStatus getString(std::string_view name, std::string& text) const;
    [[nodiscard]] RegStatus getExpandedString(std::string_view name, std::string& text) const;
    // The text and a terminating NUL into a caller's buffer of bufSize bytes.
    // When text and NUL do not fit: kRegMoreData, buffer untouched. length,
    // when given, receives the text's length (without the NUL) in either case.
    [[nodiscard]] RegStatus getStringInto(std::string_view name, char* buf, uint32_t bufSize,
                                          uint32_t* length = nullptr) const;
    [[nodiscard]] RegStatus setString(std::string_view name, std::string_view text,
                                      RegType type = kRegSz);

    // A kRegDword of exactly 4 bytes; another type or size: kRegUnsupportedType.
    [[nodiscard]] RegStatus getDword(std::string_view name, uint32_t& value) const;
    [[nodiscard]] RegStatus setDword(std::string_view name, uint32_t value);

    // A kRegBinary (another type: kRegUnsupportedType).
    [[nodiscard]] RegStatus getBinary(std::string_view name, std::vector<uint8_t>& data) const;
    [[nodiscard]] RegStatus setBinary(std::string_view name, const void* data, uint32_t size);

private:
    RegStatus openAt(const std::shared_ptr<detail::HiveDb>& hive, int64_t parentId,
                     std::string_view subKey, RegAccess access, bool create,
                     RegDisposition* disposition);
    // The hive connection of this process (reconnects after a fork).
    std::shared_ptr<detail::HiveDb> hive() const;
    RegStatus checkWrite() const;
    // deleteKey (a key without subkeys) or deleteTree (wholeTree).
    RegStatus deleteSubKey(std::string_view subKey, bool wholeTree);

    mutable std::shared_ptr<detail::HiveDb> hive_;
    int64_t id_ = 0;
    RegAccess access_ = RegAccess::Read;
};

} // namespace platform
