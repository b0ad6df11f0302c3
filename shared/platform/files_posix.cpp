// The file interface on POSIX systems (Linux, macOS).
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Creates, reads, publishes and locks files through POSIX calls, passing failures on as plain
// errno values. New contents go into an owner-only file, are synced, and reach their final name
// through publish_new(), which refuses a taken name, or replace_file(), which does not. Both locks
// are flock() locks, one on a folder and one on a temporary file. claim_temporary() and
// remove_abandoned_temporaries() compete for the same lock on a temporary, so cleanup passes over
// a file whose writer has claimed it.
int fd_of(const handle& h) { return static_cast<int>(h.native()); }

}  // namespace

const char* const config_home_variable = "HOME";

std::string error_text(int error) { return std::strerror(error); }
bool is_not_found(int error) { return error == ENOENT; }
int errno_equivalent(int error) { return error; }

// "/key" gives {"/", "key"}, "a/b" gives {"a", "b"} and a bare "key" gives {".", "key"}, so the
// folder part is never empty.
std::pair<std::string, std::string> split_path(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string join_path(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// A variable set to nothing counts as unset. An empty result means that neither variable named a
// folder.
std::string config_home() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return config;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config";
    return "";
}

void handle::close() {
    if (native_ != invalid) ::close(static_cast<int>(native_));
    // Forgetting the descriptor makes a second close() harmless; otherwise it could close a number
    // the system has since given to another file.
    native_ = invalid;
}

bool make_private_folder(const std::string& path, int& error) {
    // Only the last level is created, so a missing parent fails with ENOENT. A name that already
    // exists counts as success and keeps its mode.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = errno;
    return false;
}

handle create_private_file(const std::string& path, int& error) {
    // O_EXCL refuses a name already taken, even by a symbolic link. The mode applies from creation
    // on, so there is no moment with wider rights.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) error = errno;
    return handle(fd);
}

handle open_for_reading(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errno;
    return handle(fd);
}

bool read_some(const handle& file, char* buffer, std::size_t size, std::size_t& got, int& error) {
    ssize_t n = ::read(fd_of(file), buffer, size);
    if (n < 0) {
        error = errno;
        return false;
    }
    // Reaching the end of the file is a success with got == 0; only a failed read returns false.
    got = static_cast<std::size_t>(n);
    return true;
}

bool write_and_sync(const handle& file, const std::string& data, int& error) {
    if (::write(fd_of(file), data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
        ::fsync(fd_of(file)) == 0)
        return true;
    error = errno;
    return false;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

publish_result publish_new(const std::string& from, const std::string& to, int& error) {
    // link() never replaces: the name is taken by one file only.
    publish_result result = publish_result::published;
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            result = publish_result::exists;
        } else {
            // Saved before the unlink() below, which may overwrite errno.
            error = errno;
            result = publish_result::failed;
        }
    }
    ::unlink(from.c_str());
    return result;
}

bool replace_file(const std::string& from, const std::string& to, int& error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = errno;
    return false;
}

// rename() switches the name in one step, so there is no replacement in progress to wait for.
bool wait_out_replacement(int) { return false; }

bool restrict_to_owner(int fd, const std::string&, int& error) {
    if (::fchmod(fd, 0600) == 0) return true;
    error = errno;
    return false;
}

handle open_folder_lock(const std::string& folder) {
    // The folder itself is the lock's target, so no extra file appears in it.
    return handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

lock_result try_lock(const handle& lock) {
    if (::flock(fd_of(lock), LOCK_EX | LOCK_NB) == 0) return lock_result::locked;
    // An interrupted attempt counts as busy, like a lock held elsewhere; other errors mean that
    // locking does not work here.
    return errno == EWOULDBLOCK || errno == EINTR ? lock_result::busy : lock_result::unsupported;
}

long lock_holder(const handle& lock) {
#if defined(__linux__)
    // The kernel's list of locks names the holder of an flock.
    struct stat locked;
    if (::fstat(fd_of(lock), &locked) != 0) return 0;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    long holder = 0;
    char line[256];
    while (!holder && std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 4711 08:01:131090 0 EOF"; waiters have "->".
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        // The sample line yields pid 4711, device 8:1 (read as hexadecimal) and inode 131090,
        // seven fields in all. On a waiter's line "->" lands in kind and the number fields no
        // longer fit, so it is passed over.
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major_number,
                        &minor_number, &inode) == 7 &&
            std::strcmp(kind, "FLOCK") == 0 && inode == locked.st_ino && major_number == major(locked.st_dev) &&
            minor_number == minor(locked.st_dev) && pid > 0)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
#else
    // No system call names the holder of an flock here.
    (void)lock;
    return 0;
#endif
}

long process_id() { return static_cast<long>(::getpid()); }

claim claim_temporary(int fd, const std::string& name, handle& held) {
    // The lock comes before the comparison below: once it is held, cleanup can no longer take the
    // file, so the name found is not about to be removed by it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? claim::lost : claim::unlockable;
    struct stat opened, named;
    // Cleanup may have removed the name before the lock was taken. Device and inode together tell
    // whether the name still leads to the open file.
    if (::fstat(fd, &opened) != 0 || ::lstat(name.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
        return claim::lost;
    // A second descriptor of the same open file keeps the lock after the
    // file object closes its own, until the rename is done.
    int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (second < 0) return claim::unlockable;
    held = handle(second);
    return claim::locked;
}

void remove_abandoned_temporaries(const std::string& folder, const std::string& base) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::vector<std::string> names;
    // closedir() also closes the descriptor behind the listing, so the listing gets a duplicate
    // and dir stays open for openat() and unlinkat().
    int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr) {
        while (const dirent* entry = ::readdir(listing))
            if (is_temporary_of(entry->d_name, base)) names.emplace_back(entry->d_name);
        ::closedir(listing);
    } else if (listed >= 0) {
        ::close(listed);
    }
    for (const std::string& name : names) {
        // O_NONBLOCK: a FIFO under such a name must not stop the writer.
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        // Each test must pass before removal: a regular file, owned by this user, locked by nobody
        // else, and still the file behind the name. The lock is tried before the name is looked up
        // again, as in claim_temporary().
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlinkat(dir, name.c_str(), 0);
        ::close(fd);
    }
    ::close(dir);
}

}  // namespace platform
