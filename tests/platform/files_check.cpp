// Drives the file interface of shared/platform/files.hpp on the system it is
// built for; tests/test_platform_files.py builds and runs it.
//
//   files_check hold FOLDER        takes the key-creation lock of FOLDER, says
//                                  "locked <its pid>", keeps it until its
//                                  input ends
//   files_check run FOLDER         every check below, one line each
//                                  ("ok <what>" or "FAIL <what>"), then
//                                  "holder <pid>": whom the lock of the
//                                  holding process was reported to belong to
#include "files.hpp"

#include <cstdio>
#include <iostream>
#include <string>

using namespace platform;

namespace {

// Exercises private files, folder locks and temporaries against a real folder, in one of two roles
// chosen on the command line. One process holds the folder's lock and waits; a second, started
// meanwhile on the same folder, runs the checks and expects to find that lock busy. Each check
// prints its line and adds to a shared failure count, which decides the exit status at the end.
// The groups build on each other: the first creates the folder that the later ones use.
int failures = 0;

// A failure is counted and the run goes on, so one run reports every broken check.
void check(bool passed, const std::string& what) {
    std::cout << (passed ? "ok " : "FAIL ") << what << "\n";
    if (!passed) ++failures;
}

// Means "can be opened for reading", so a file that is there but unreadable counts as absent. The
// handle is a temporary and does not outlive the call.
bool exists(const std::string& path) {
    int error = 0;
    return bool(open_for_reading(path, error));
}

// Does a single read of at most 64 bytes, enough for the texts used here: the longest, "second\n",
// has 7. The fallback text matches none of them, so a failed read fails the comparison.
std::string content(const std::string& path) {
    int error = 0;
    handle file = open_for_reading(path, error);
    char buffer[64];
    std::size_t got = 0;
    if (!file || !read_some(file, buffer, sizeof buffer, got, error)) return "<unreadable>";
    return std::string(buffer, got);
}

// The handle ends with the function, so the file is left with no holder; the clean-up checks
// depend on that.
void write_new(const std::string& path, const std::string& text) {
    int error = 0;
    handle file = create_private_file(path, error);
    write_and_sync(file, text, error);
}

void check_files(const std::string& folder) {
    int error = 0;
    check(make_private_folder(folder, error) && make_private_folder(folder, error), "a private folder, made twice");
    std::string key = join_path(folder, "credential.key");
    std::string first = key + temporary_suffix(), second = key + temporary_suffix();
    write_new(first, "first\n");
    check(!create_private_file(first, error), "a private file is never made over an existing one");
    // Needs a folder without a credential.key from an earlier run, or the result would be
    // "exists".
    check(publish_new(first, key, error) == publish_result::published && !exists(first), "the first file is published");
    write_new(second, "second\n");
    check(publish_new(second, key, error) == publish_result::exists && !exists(second),
          "a second never replaces the first, and is gone");
    check(content(key) == "first\n", "the published file holds the first text");
    // The left side runs first and sets the error that the right side then examines.
    check(!open_for_reading(join_path(folder, "missing"), error) && is_not_found(error), "a missing file is not found");
    auto parts = split_path(join_path(folder, "name.json"));
    check(parts.first == folder && parts.second == "name.json", "a joined path splits back");
}

void check_locks(const std::string& folder) {
    // Two separate opens in one process: a lock owned by the process as a whole would let both
    // through.
    handle held = open_folder_lock(folder), waiting = open_folder_lock(folder);
    check(held && waiting, "the lock opens twice");
    check(try_lock(held) == lock_result::locked && try_lock(waiting) == lock_result::busy,
          "a second holder of this process is refused");
    held.close();
    check(try_lock(waiting) == lock_result::locked, "the lock is free once its holder closes it");
}

void check_temporaries(const std::string& folder) {
    int error = 0;
    std::string target = join_path(folder, "secret.json");
    // The look-alike differs from the dead name only in its last character, "g", which is no
    // hexadecimal digit.
    std::string dead = target + ".0123456789abcdef.tmp", live = target + temporary_suffix();
    std::string other = target + ".fedcba9876543210.tmp", look_alike = target + ".0123456789abcdeg.tmp";
    for (const std::string& name : {dead, other, look_alike}) write_new(name, "{");

    // A writer's file as the interpreter's os.open makes it: a descriptor of
    // the C runtime.
    std::FILE* writing = std::fopen(live.c_str(), "w");
    int fd = writing ? fileno(writing) : -1;
    handle claimed, wrong;
    check(fd >= 0 && claim_temporary(fd, live, claimed) == claim::locked, "a new temporary is claimed");
    // The descriptor belongs to the live file, the name to another. The refused claim must also
    // leave no lock behind, since that other file has to be removed below.
    check(claim_temporary(fd, other, wrong) == claim::lost, "a name that leads to another file is not claimed");
    check(restrict_to_owner(fd, live, error), "the temporary is narrowed to its owner");
    std::fputs("{}", writing);
    std::fflush(writing);
    remove_abandoned_temporaries(folder, "secret.json");
    check(!exists(dead) && !exists(other), "the clean-up removes the temporaries nobody holds");
    check(exists(live) && exists(look_alike), "and keeps the writer's, and names that only look alike");
    std::fclose(writing);
    // With the C runtime's descriptor closed, only the claimed handle still protects the file from
    // this second pass.
    remove_abandoned_temporaries(folder, "secret.json");
    check(exists(live), "a claimed temporary outlives its descriptor");
    check(replace_file(live, target, error), "the temporary replaces the file while still claimed");
    claimed.close();
    check(content(target) == "{}" && !exists(live), "the file holds the new text, the temporary is gone");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string how = argv[1], folder = argv[2];
    if (how == "hold") {
        int error = 0;
        make_private_folder(folder, error);
        handle lock = open_folder_lock(folder);
        if (try_lock(lock) != lock_result::locked) return 1;
        // The flush matters: the process blocks on its input next, and a reader on a pipe would
        // otherwise wait for this line.
        std::cout << "locked " << process_id() << std::endl;
        std::string line;
        // Lines are discarded; only the end of input ends the wait and, with it, the hold on the
        // lock.
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    check_files(folder);
    handle lock = open_folder_lock(folder);
    check(try_lock(lock) == lock_result::busy, "the lock another process holds is busy");
    std::cout << "holder " << lock_holder(lock) << "\n";
    lock.close();
    // The lock of the main folder is taken by the other process, so the lock checks get a
    // subfolder whose lock is free.
    std::string own = join_path(folder, "own");
    int error = 0;
    make_private_folder(own, error);
    check_locks(own);
    check_temporaries(folder);
    // The count itself is not returned, because systems that keep 8 bits of the status would turn
    // 256 failures into 0.
    return failures == 0 ? 0 : 1;
}
