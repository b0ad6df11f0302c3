// Files, folders and locks as the credential code needs them: one function
// per need, the same on every system. The POSIX side is files_posix.cpp, the
// Windows side files_windows.cpp; the build compiles one of them, and
// files_common.cpp holds what both share. Nothing here knows of Python.
//
// Paths are the file system's bytes on POSIX and UTF-8 on Windows (what
// the interpreter's file-system encoding gives on each). A failed call
// reports its `error`: errno on POSIX, GetLastError() on Windows, taken
// before any clean-up that could change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

// ---- errors --------------------------------------------------------------------
std::string error_text(int error);
bool is_not_found(int error);
// The errno value closest to `error`, for an OSError the interpreter can
// map to its subclasses (PermissionError, FileNotFoundError).
int errno_equivalent(int error);

// ---- names -------------------------------------------------------------------
// The folder holding `path` and the last component of it ("." when none).
std::pair<std::string, std::string> split_path(const std::string& path);
std::string join_path(const std::string& folder, const std::string& name);

// Temporary files of a file: "<name>.<16 hexadecimal digits>.tmp" beside it.
std::string temporary_suffix();
bool is_temporary_of(const char* entry, const std::string& base);

// The user's configuration folder: XDG_CONFIG_HOME where set (every
// system), else HOME/.config on POSIX and APPDATA on Windows; empty when
// none of these is set. `config_home_variable` names the one a message
// should ask for ("HOME", "APPDATA").
std::string config_home();
extern const char* const config_home_variable;

// ---- open files ----------------------------------------------------------------
// An open file (or folder, or lock), closed when it goes out of scope.
class handle {
  public:
    using native_type = std::intptr_t;  // a descriptor on POSIX, a HANDLE on Windows
    handle() = default;
    explicit handle(native_type native) : native_(native) {}
    handle(handle&& other) noexcept : native_(other.native_) { other.native_ = invalid; }
    handle& operator=(handle&& other) noexcept {
        std::swap(native_, other.native_);
        return *this;
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { close(); }

    explicit operator bool() const { return native_ != invalid; }
    native_type native() const { return native_; }
    void close();

    static constexpr native_type invalid = -1;

  private:
    native_type native_ = invalid;
};

// Owner-only folder (0700; on Windows a protected DACL for the current user
// alone). True when made or already there.
bool make_private_folder(const std::string& path, int& error);
// A new owner-only file (0600; the same DACL on Windows), for writing;
// fails when the name exists.
handle create_private_file(const std::string& path, int& error);
handle open_for_reading(const std::string& path, int& error);
// Reads at most `size` bytes; false on an error.
bool read_some(const handle& file, char* buffer, std::size_t size, std::size_t& got, int& error);
// Writes all of `data` and flushes it to the disk.
bool write_and_sync(const handle& file, const std::string& data, int& error);
void remove_file(const std::string& path);

// Moves the complete file `from` to `to` unless `to` exists: of two
// processes publishing at once, one wins and neither replaces the other.
// `from` is gone afterwards in every case.
enum class publish_result { published, exists, failed };
publish_result publish_new(const std::string& from, const std::string& to, int& error);

// Renames `from` over `to`, replacing it atomically. On Windows a reader
// that has `to` open keeps it from being replaced: that is waited for, two
// seconds at most.
bool replace_file(const std::string& from, const std::string& to, int& error);

// After a reader was refused a file (a permission error): whether to try
// again. On Windows a file that is being replaced refuses readers for a
// moment; this waits a little and says yes, for two seconds in all. On
// POSIX a replacement never refuses a reader: no.
bool wait_out_replacement(int attempt);

// Narrows the file open as the C runtime's descriptor `fd` (as Python's
// os.open gives it), named `name`, to its owner: bits 0600 exactly, or the
// owner-only DACL.
bool restrict_to_owner(int fd, const std::string& name, int& error);

// ---- locks -----------------------------------------------------------------
// An exclusive lock, tried without waiting. `busy`: another holds it;
// `unsupported`: the file system takes no locks here.
enum class lock_result { locked, busy, unsupported };

// The lock that serialises the creation of the key kept under `folder` (an
// existing folder): the folder itself on POSIX, a lock file in it on
// Windows. An empty handle when it cannot be opened.
handle open_folder_lock(const std::string& folder);
lock_result try_lock(const handle& lock);
// The process holding `lock` while try_lock reports busy; 0 when the system
// cannot tell.
long lock_holder(const handle& lock);
long process_id();

// ---- the temporary files of a file being replaced ----------------------------
// A writer holds a lock on its temporary file from just after creating it
// until after the rename, so a temporary file nobody holds locked belongs to
// a writer that is gone. `claim_temporary` locks the temporary just created
// as the C runtime's descriptor `fd` under `name`, and checks that `name`
// still leads to it; `held` then keeps the lock after the descriptor is
// closed. `lost`: a clean-up took the name meanwhile, try another;
// `unlockable`: the file system takes no locks, go on unlocked.
enum class claim { locked, unlockable, lost };
claim claim_temporary(int fd, const std::string& name, handle& held);

// Removes the temporary files of `base` in `folder` that no writer holds:
// regular files of this user only, reached without following a link, each
// removed only while locked and still the file its name leads to. Anything
// else is left alone; a failure only leaves a file in place.
void remove_abandoned_temporaries(const std::string& folder, const std::string& base);

}  // namespace platform
