#include "credential_file.hpp"

#include <sodium.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "credential_crypto.hpp"

namespace credentials {
namespace {

// Temporary files: "<name>.<16 hexadecimal digits>.tmp" beside the file.
//
// A writer holds an exclusive flock on its temporary file from just after
// creating it until after the rename, so a temporary file nobody holds
// locked belongs to a writer that is gone (killed mid-write); the next
// successful write removes those. A writer whose new file was taken by such
// a clean-up in the moment between creating and locking it sees that its
// name no longer leads to its file, and starts over under a new name.
constexpr std::size_t hex_digits = 16;
constexpr char temporary_suffix[] = ".tmp";

// The descriptor that keeps a temporary file locked; closed on scope exit.
class temporary_lock {
  public:
    temporary_lock() = default;
    explicit temporary_lock(int fd) : fd_(fd) {}
    temporary_lock(temporary_lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    temporary_lock& operator=(temporary_lock&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~temporary_lock() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

enum class claim { locked, unlockable, lost };

// Locks the just created temporary file open as `fd` and checks that
// `name` still leads to it. `unlockable`: the file system takes no locks,
// and the file is written unlocked (no clean-up will take it either).
claim claim_temporary(int fd, const std::string& name, temporary_lock& holder) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? claim::lost : claim::unlockable;
    struct stat opened, named;
    if (::fstat(fd, &opened) != 0 || ::lstat(name.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
        return claim::lost;
    // A second descriptor of the same open file keeps the lock after the
    // file object closes its own, until the rename is done.
    int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return claim::unlockable;
    holder = temporary_lock(held);
    return claim::locked;
}

bool is_temporary_name(const char* entry, const std::string& base) {
    const std::size_t suffix_size = sizeof(temporary_suffix) - 1;
    if (std::strlen(entry) != base.size() + 1 + hex_digits + suffix_size) return false;
    if (base.compare(0, base.size(), entry, base.size()) != 0 || entry[base.size()] != '.') return false;
    const char* digits = entry + base.size() + 1;
    for (std::size_t i = 0; i < hex_digits; ++i)
        if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f'))) return false;
    return std::strcmp(digits + hex_digits, temporary_suffix) == 0;
}

// Removes the temporary files of `base` in `folder` that no writer holds:
// regular files of this user only, reached without following a symbolic
// link, each checked under its lock to still be the file its name leads to.
// Anything else is left alone, and a failure only leaves a file in place.
void remove_abandoned_temporaries(const std::string& folder, const std::string& base) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::vector<std::string> names;
    int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr) {
        while (const dirent* entry = ::readdir(listing))
            if (is_temporary_name(entry->d_name, base)) names.emplace_back(entry->d_name);
        ::closedir(listing);
    } else if (listed >= 0) {
        ::close(listed);
    }
    for (const std::string& name : names) {
        // O_NONBLOCK: a FIFO under such a name must not stop the writer.
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlinkat(dir, name.c_str(), 0);
        ::close(fd);
    }
    ::close(dir);
}

std::string file_system_name(PyObject* text) {
    py::ref encoded = py::require(PyUnicode_EncodeFSDefault(text));
    return py::bytes_data(encoded.get());
}

}  // namespace

void write_file(const py::call_frame& frame, PyObject* path, PyObject* data) {
    if (sodium_init() < 0) py::raise(PyExc_RuntimeError, "corvane: libsodium could not be initialised");
    py::ref os = frame.global("os");
    py::ref json = frame.global("json");
    py::ref open = frame.global("open");

    long flags = 0;
    for (const char* flag : {"O_WRONLY", "O_CREAT", "O_EXCL"}) {
        py::ref value = py::getattr(os.get(), flag);
        long bit = PyLong_AsLong(value.get());
        if (bit == -1 && PyErr_Occurred()) throw py::error_already_set{};
        flags |= bit;
    }
    py::ref flag_value = py::integer(flags);
    py::ref owner_only = py::integer(0600);

    py::ref target = py::concat({path});
    std::string target_name = file_system_name(target.get());
    // A new temporary file, locked; a clean-up racing with its creation
    // means another name. Ten losses in a row do not happen by chance.
    py::ref temp, fd;
    temporary_lock holder;
    for (int attempt = 0;; ++attempt) {
        std::string suffix = "." + random_hex() + temporary_suffix;
        temp = py::concat({target.get(), py::str(suffix).get()});
        fd = py::call_method(os.get(), "open", {temp.get(), flag_value.get(), owner_only.get()});
        long raw = PyLong_AsLong(fd.get());
        if (raw == -1 && PyErr_Occurred()) throw py::error_already_set{};
        if (claim_temporary(static_cast<int>(raw), target_name + suffix, holder) != claim::lost) break;
        py::call_method(os.get(), "close", {fd.get()});
        if (attempt == 9)
            py::raise(PyExc_RuntimeError, "corvane: no temporary file for the credential file could be kept");
    }

    py::ref file;
    try {
        file = py::call(open.get(), {fd.get(), py::str("w").get()});
    } catch (const py::error_already_set&) {
        py::cleanup_call(os.get(), "close", {fd.get()});
        py::cleanup_call(os.get(), "unlink", {temp.get()});
        throw;
    }
    try {
        // The umask may have narrowed the bits; the file is 0600 exactly.
        py::call_method(os.get(), "fchmod", {fd.get(), owner_only.get()});
        py::call_method(json.get(), "dump", {data, file.get()});
        py::call_method(file.get(), "flush");
        py::call_method(os.get(), "fsync", {fd.get()});
        py::call_method(file.get(), "close");
    } catch (const py::error_already_set&) {
        py::cleanup_call(file.get(), "close");
        py::cleanup_call(os.get(), "unlink", {temp.get()});
        throw;
    }
    try {
        py::call_method(os.get(), "replace", {temp.get(), path});
    } catch (const py::error_already_set&) {
        py::cleanup_call(os.get(), "unlink", {temp.get()});
        throw;
    }
    holder.release();

    std::size_t slash = target_name.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target_name.substr(0, slash);
    remove_abandoned_temporaries(folder, target_name.substr(slash == std::string::npos ? 0 : slash + 1));
}

py::ref read_file(const py::call_frame& frame, PyObject* path) {
    py::ref open = frame.global("open");
    py::ref file = py::call(open.get(), {path, py::str("r").get()});
    py::ref data;
    try {
        py::ref json = frame.global("json");
        data = py::call_method(json.get(), "load", {file.get()});
    } catch (const py::error_already_set&) {
        py::cleanup_call(file.get(), "close");
        throw;
    }
    py::call_method(file.get(), "close");
    return data;
}

void bind_secret_file_path(PyObject* module) {
    // ROOT/corvane/validation/<module>.so -> ROOT/corvane/secret.json, beside
    // the real package folder when the path goes through links.
    py::ref os = py::getattr(module, "os");
    py::ref os_path = py::getattr(os.get(), "path");
    py::ref file = py::getattr(module, "__file__");
    py::ref real = py::call_method(os_path.get(), "realpath", {file.get()});
    py::ref folder = py::call_method(os_path.get(), "dirname", {real.get()});
    py::ref parts = py::call_method(os_path.get(), "split", {folder.get()});
    py::ref package = py::getitem(parts.get(), py::integer(0).get());
    py::ref path = py::call_method(os_path.get(), "join", {package.get(), py::str("secret.json").get()});
    py::bind(module, "secret_file_path", path.get());
}

}  // namespace credentials
