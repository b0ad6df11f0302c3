// The file interface on Windows.
//
// Locks are byte-range locks (LockFileEx) on one byte far past the end of
// any data, so a lock never stands in the way of reading or writing the
// file, and the system drops it when its holder ends. Owner-only means a
// protected DACL (no inherited entries) that grants the current user alone.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <io.h>
#include <stdlib.h>

// Declared by the Universal CRT's own headers, not by every SDK's.
extern "C" _invalid_parameter_handler __cdecl _set_thread_local_invalid_parameter_handler(
    _invalid_parameter_handler handler);

#include "files.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

// Provides the same file operations through the Win32 API, with UTF-8 strings outside, UTF-16 at
// the system calls, and GetLastError() codes as errors. owner_only builds the security attributes
// that new files and folders get at creation, and restrict_to_owner() puts the same access list on
// an existing file. lock_byte() serves both the folder lock and the lock on a temporary file.
// claim_temporary() and remove_abandoned_temporaries() compete for the latter, so cleanup leaves a
// claimed file alone. Replacing a file can fail while others have it open, hence the bounded
// retries.
std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

// Converts in two passes, the first only measuring. The length is explicit, so no terminator is
// needed or counted, and text that cannot be converted gives an empty string.
std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], size, nullptr, nullptr);
    return out;
}

// The HANDLE behind a descriptor of the C runtime, which the module shares
// with the interpreter (the Universal CRT, one per process). A descriptor
// that is not open gives INVALID_HANDLE_VALUE; the runtime's handler for
// invalid parameters, which would end the process, is silenced meanwhile,
// as the interpreter does around its own calls.
void ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}

HANDLE handle_of_descriptor(int fd) {
    // The handler is set for this thread only and put back right after the call, so other threads
    // keep theirs.
    _invalid_parameter_handler previous = _set_thread_local_invalid_parameter_handler(ignore_invalid_parameter);
    intptr_t native = _get_osfhandle(fd);
    _set_thread_local_invalid_parameter_handler(previous);
    return reinterpret_cast<HANDLE>(native);
}

HANDLE native_of(const handle& h) { return reinterpret_cast<HANDLE>(h.native()); }
handle wrap(HANDLE h) { return handle(reinterpret_cast<handle::native_type>(h)); }

// Sharing deletion as well lets others rename or remove a file while it is open here.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The one locked byte: 2^62, past the end of any file this code writes.
OVERLAPPED lock_position() {
    OVERLAPPED at{};
    at.Offset = 0;
    // This is the upper half of a 64-bit offset: 0x40000000 is 2^30, and 2^30 * 2^32 = 2^62.
    at.OffsetHigh = 0x40000000;
    return at;
}

bool lock_byte(HANDLE file) {
    OVERLAPPED at = lock_position();
    // Fails at once instead of waiting. The 1 and 0 are the low and high halves of the length, one
    // byte. On failure the caller reads GetLastError() through is_lock_conflict().
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

bool is_lock_conflict(DWORD error) { return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION; }

// The current user (and, for an elevated token, the default owner of what
// it creates) and the security attributes of an owner-only file or folder.
class owner_only {
  public:
    // Every early return leaves ready_ false and the cause in error_, so callers must test ready()
    // before using the attributes or the access list.
    explicit owner_only(bool folder) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            error_ = GetLastError();
            return;
        }
        bool read = query(token, TokenUser, user_) && query(token, TokenOwner, owner_);
        // Read before CloseHandle(), which may change the thread's last error.
        if (!read) error_ = GetLastError();
        CloseHandle(token);
        if (!read) return;
        PSID sid = user_sid();
        // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so that is taken off
        // once. A user SID with five subauthorities has 28 bytes: 8 + 12 - 4 + 28 = 44.
        DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        acl_.assign(acl_size, 0);
        // A folder hands the same single entry down to what is made in it.
        DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
        // The calls build on one another and stop at the first failure, whose code is then still
        // the last error. The protected flag at the end keeps the parent folder's entries from
        // being inherited.
        if (!InitializeAcl(acl(), acl_size, ACL_REVISION) ||
            !AddAccessAllowedAceEx(acl(), ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            error_ = GetLastError();
            return;
        }
        attributes_.nLength = sizeof attributes_;
        // attributes_ points at descriptor_, which points into acl_. The object must therefore
        // stay in place, uncopied, for as long as attributes() is in use.
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ready_ = true;
    }

    bool ready() const { return ready_; }
    DWORD error() const { return error_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }
    // Points into user_, so it is valid only after a successful query and while this object lives.
    PSID user_sid() { return reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid; }
    // Files made by an elevated process can belong to the token's default owner, such as the
    // Administrators group, instead of the user, so either one counts as own.
    bool is_own(PSID sid) {
        return EqualSid(sid, user_sid()) || EqualSid(sid, reinterpret_cast<TOKEN_OWNER*>(owner_.data())->Owner);
    }

  private:
    static bool query(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<unsigned char>& into) {
        DWORD size = 0;
        // This call is expected to fail; it only reports the size needed. A size still at zero
        // means the query itself did not work.
        GetTokenInformation(token, what, nullptr, 0, &size);
        if (size == 0) return false;
        into.assign(size, 0);
        return GetTokenInformation(token, what, into.data(), size, &size) != 0;
    }

    std::vector<unsigned char> user_, owner_, acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = ERROR_SUCCESS;
    bool ready_ = false;
};

// The volume serial number and both halves of the file index identify a file, whatever names lead
// to it. If either handle cannot be queried, the answer is false.
bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

std::string variable(const wchar_t* name) {
    // This size includes the terminator, while the length from the second call does not: a value
    // of 6 characters gives 7, then 6.
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return "";
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, &value[0], size);
    // A length of size or more means the value grew between the two calls. That case reads as
    // unset, just like an empty value.
    if (length == 0 || length >= size) return "";
    return narrow(value.data(), length);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

const char* const config_home_variable = "APPDATA";

std::string error_text(int error) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                  nullptr);
    // A code the system has no text for still gives a message that contains its number.
    std::string out = length ? narrow(text, length) : "Windows error " + std::to_string(error);
    if (text) LocalFree(text);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied", ready to be put inside a longer message.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

bool is_not_found(int error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Reduces Windows codes to the few errno values told apart here. A file held by another process
// (sharing or lock violation) reads as EACCES, and unlisted codes become EIO.
int errno_equivalent(int error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        default:
            return EIO;
    }
}

std::pair<std::string, std::string> split_path(const std::string& path) {
    std::size_t at = path.find_last_of("\\/");
    if (at == std::string::npos) return {".", path};
    // "C:\name" and "\name": the folder is the root, separator included.
    bool root = at == 0 || (at == 2 && path[1] == ':');
    // For "C:\name" the separator is at 2, so the folder is "C:\"; without the separator, "C:"
    // would mean the current folder of that drive. "C:\a\b" splits at 4 into "C:\a" and "b".
    return {path.substr(0, root ? at + 1 : at), path.substr(at + 1)};
}

std::string join_path(const std::string& folder, const std::string& name) {
    // A root from split_path() keeps its separator, so "C:\" and "name" join to "C:\name" without
    // doubling it.
    if (!folder.empty() && is_separator(folder.back())) return folder + name;
    return folder + "\\" + name;
}

std::string config_home() {
    std::string config = variable(L"XDG_CONFIG_HOME");
    if (!config.empty()) return config;
    return variable(L"APPDATA");
}

void handle::close() {
    if (native_ != invalid) CloseHandle(reinterpret_cast<HANDLE>(native_));
    // Cleared so that a second close() cannot hit a handle value the system has reused.
    native_ = invalid;
}

bool make_private_folder(const std::string& path, int& error) {
    owner_only security(true);
    if (!security.ready()) {
        error = static_cast<int>(security.error());
        return false;
    }
    // The attributes apply only to a folder made here; one that already exists keeps its own
    // access list.
    if (CreateDirectoryW(wide(path).c_str(), security.attributes()) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    error = static_cast<int>(GetLastError());
    return false;
}

handle create_private_file(const std::string& path, int& error) {
    owner_only security(false);
    if (!security.ready()) {
        error = static_cast<int>(security.error());
        return handle();
    }
    // CREATE_NEW fails if the name is taken. Sharing reads only means that nobody can open the
    // file for writing or deletion until this handle closes, which is what keeps
    // remove_abandoned_temporaries() off a file still being written.
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) error = static_cast<int>(GetLastError());
    return wrap(file);
}

handle open_for_reading(const std::string& path, int& error) {
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) error = static_cast<int>(GetLastError());
    return wrap(file);
}

bool read_some(const handle& file, char* buffer, std::size_t size, std::size_t& got, int& error) {
    DWORD n = 0;
    if (!ReadFile(native_of(file), buffer, static_cast<DWORD>(size), &n, nullptr)) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    // At the end of the file ReadFile succeeds with zero bytes, so got == 0 marks the end here
    // too.
    got = n;
    return true;
}

bool write_and_sync(const handle& file, const std::string& data, int& error) {
    DWORD written = 0;
    if (WriteFile(native_of(file), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
        written == data.size() && FlushFileBuffers(native_of(file)))
        return true;
    error = static_cast<int>(GetLastError());
    return false;
}

void remove_file(const std::string& path) { DeleteFileW(wide(path).c_str()); }

publish_result publish_new(const std::string& from, const std::string& to, int& error) {
    // Without MOVEFILE_REPLACE_EXISTING the move never replaces.
    publish_result result = publish_result::published;
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        // Saved first, since DeleteFileW may replace the last error.
        DWORD failure = GetLastError();
        if (failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS) {
            result = publish_result::exists;
        } else {
            error = static_cast<int>(failure);
            result = publish_result::failed;
        }
        // A successful move has already taken the old name away. Only a failed one leaves the
        // source to be removed, for a taken name as well as for an error.
        DeleteFileW(wide(from).c_str());
    }
    return result;
}

bool replace_file(const std::string& from, const std::string& to, int& error) {
    // Python's open() does not share removal: while another process reads
    // `to`, it cannot be replaced. Readers hold it for moments only.
    std::wstring source = wide(from), target = wide(to);
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD failure = GetLastError();
        // Only the two codes that an open target can cause are retried; others return at once.
        // Attempts run from 0 to 200, so up to 201 moves with 200 pauses of 10 ms, at least about
        // two seconds.
        if ((failure != ERROR_ACCESS_DENIED && failure != ERROR_SHARING_VIOLATION) || attempt == 200) {
            error = static_cast<int>(failure);
            return false;
        }
        Sleep(10);
    }
}

bool wait_out_replacement(int attempt) {
    // The caller counts the attempts. Numbers 0 to 199 each pause 10 ms and return true; from 200
    // on the answer is false without a pause.
    if (attempt >= 200) return false;
    Sleep(10);
    return true;
}

bool restrict_to_owner(int fd, const std::string& name, int& error) {
    owner_only security(false);
    if (!security.ready()) {
        error = static_cast<int>(security.error());
        return false;
    }
    // The descriptor's own handle may not change the DACL: a second one,
    // checked to be the same file, does.
    HANDLE opened = handle_of_descriptor(fd);
    // Opening the reparse point itself means a link under this name is not followed to some other
    // file.
    handle file = wrap(CreateFileW(wide(name).c_str(), READ_CONTROL | WRITE_DAC, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    if (opened == INVALID_HANDLE_VALUE || !same_file(opened, native_of(file))) {
        // No system call failed here, so a code is chosen: the name no longer leads to the
        // caller's file, and is_not_found() recognises this.
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    // SetSecurityInfo returns its error code directly, so GetLastError() is not consulted. The
    // PROTECTED flag also drops the entries inherited from the folder.
    DWORD set = SetSecurityInfo(native_of(file), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                security.acl(), nullptr);
    if (set == ERROR_SUCCESS) return true;
    error = static_cast<int>(set);
    return false;
}

handle open_folder_lock(const std::string& folder) {
    owner_only security(false);
    if (!security.ready()) return handle();
    // OPEN_ALWAYS creates the lock file or opens the one already there. The file's existence means
    // nothing; only the locked byte does. share_all lets several processes hold it open and
    // compete for that byte.
    return wrap(CreateFileW(wide(join_path(folder, "key.lock")).c_str(), GENERIC_READ | GENERIC_WRITE, share_all,
                            security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

lock_result try_lock(const handle& lock) {
    if (!lock_byte(native_of(lock)))
        return is_lock_conflict(GetLastError()) ? lock_result::busy : lock_result::unsupported;
    // The holder's process id, for the message of whoever waits too long.
    std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    OVERLAPPED start{};
    DWORD written = 0;
    // Writes at offset 0 whatever the handle's file position. The lock is already held, so a
    // failure here only costs the waiter's message.
    if (WriteFile(native_of(lock), pid.data(), static_cast<DWORD>(pid.size()), &written, &start)) {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(written);
        // Cuts off the rest of a longer, older id. Over "123456\n", writing "4711\n" first leaves
        // "4711\n6\n", which lock_holder() already reads as 4711 because it stops at the first
        // newline.
        if (SetFilePointerEx(native_of(lock), end, nullptr, FILE_BEGIN)) SetEndOfFile(native_of(lock));
    }
    return lock_result::locked;
}

// The id stays in the file after its writer has let go of the lock, so it is meaningful only while
// try_lock() reports busy. Zero means unknown.
long lock_holder(const handle& lock) {
    char text[32] = {};
    OVERLAPPED start{};
    DWORD got = 0;
    if (!ReadFile(native_of(lock), text, sizeof text - 1, &got, &start)) return 0;
    text[got] = '\0';
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    // The newline must follow the digits directly, so an empty or partly written id is not taken
    // for a process.
    return end != text && *end == '\n' && pid > 0 ? pid : 0;
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

claim claim_temporary(int fd, const std::string& name, handle& held) {
    HANDLE opened = handle_of_descriptor(fd);
    if (opened == INVALID_HANDLE_VALUE) return claim::unlockable;
    // The lock goes on a handle of its own, which lets the file be renamed
    // and outlives the descriptor.
    handle lock = wrap(CreateFileW(wide(name).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // A name that is gone means the file was taken away, as cleanup does; other failures mean that
    // no lock can be placed.
    if (!lock) return is_not_found(static_cast<int>(GetLastError())) ? claim::lost : claim::unlockable;
    if (!lock_byte(native_of(lock))) return is_lock_conflict(GetLastError()) ? claim::lost : claim::unlockable;
    // Compared only once the lock is held, because the name may have come to lead to another file
    // since the descriptor was opened.
    if (!same_file(opened, native_of(lock))) return claim::lost;
    // held changes only on success; on the other paths the caller's handle stays as it was.
    held = std::move(lock);
    return claim::locked;
}

void remove_abandoned_temporaries(const std::string& folder, const std::string& base) {
    // Used only for the user and owner SIDs that is_own() compares with.
    owner_only user(false);
    if (!user.ready()) return;
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileW(wide(join_path(folder, "*")).c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) return;
    do {
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on to
        // the next entry.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::string name = narrow(found.cFileName, wcslen(found.cFileName));
        if (is_temporary_of(name.c_str(), base)) names.push_back(name);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);

    for (const std::string& name : names) {
        // A live writer still writing has the file open without sharing its
        // removal, so this open fails; one that has closed it holds the lock.
        handle file = wrap(CreateFileW(wide(join_path(folder, name)).c_str(), GENERIC_READ | DELETE | READ_CONTROL,
                                       share_all, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) continue;
        BY_HANDLE_FILE_INFORMATION info;
        // Type and attributes are checked again on the open handle, since the name may lead to
        // something else than when it was listed.
        if (GetFileType(native_of(file)) != FILE_TYPE_DISK || !GetFileInformationByHandle(native_of(file), &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // owner points into descriptor, so is_own() has to run before LocalFree() releases it.
        bool own = GetSecurityInfo(native_of(file), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                   nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                   owner && user.is_own(owner);
        if (descriptor) LocalFree(descriptor);
        // A lock that cannot be had means that a writer has claimed the file, or that its state is
        // unknown; either way it stays.
        if (!own || !lock_byte(native_of(file))) continue;
        // Removal through the handle takes the very file checked above,
        // whatever its name leads to by now.
        FILE_DISPOSITION_INFO remove{};
        remove.DeleteFile = TRUE;
        // This only marks the file; it disappears once the last handle to it is closed.
        SetFileInformationByHandle(native_of(file), FileDispositionInfo, &remove, sizeof remove);
    }
}

}  // namespace platform
