/*
 * Keeps one process-wide map, guarded by a mutex, from a copy's target path to the record, the
 * source path and the two sets of folder marks of the look that found it in step. found_in_step
 * fills an entry, still_in_step tests the present state against it, and forget drops it. A failed
 * test leaves the entry in place until it is replaced, forgotten or cleared with the rest.
 */
#include "projection/quiet_copies.hpp"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace velmont_core::quiet_copies {

namespace {

struct Judged {
    std::shared_ptr<const managed_copy::ManagedRecord> record;
    std::string source;
    quiet_folders::Marks source_marks;
    quiet_folders::Marks copy_marks;
};

// A bound on what a process keeps, far above the copies of any library:
// past it everything is looked at again.
constexpr std::size_t most_kept = 65536;

struct Kept {
    std::mutex mu;
    uint64_t known = 0;
    std::unordered_map<std::string, Judged> copies;
};

// Never destroyed: what it holds ends with the process.
Kept& kept() {
    static Kept* k = new Kept;
    return *k;
}

}  // namespace

bool still_in_step(const fs::path& target, const std::shared_ptr<const managed_copy::ManagedRecord>& record,
                   const fs::path& source, const file_look::Look& source_now) {
    struct stat st {};
    // lstat does not follow a link, so a link at the target fails here even when it leads to a
    // folder.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    auto it = k.copies.find(target.native());
    if (it == k.copies.end()) return false;
    const Judged& j = it->second;
    // Records are compared by address, not content. The entry's shared_ptr keeps the old record
    // alive, so a newer one cannot turn up at the same address.
    if (j.record != record || j.source != source.native()) return false;
    if (source_now.dev != j.source_marks.root_dev() || source_now.ino != j.source_marks.root_ino()) return false;
    if (static_cast<uint64_t>(st.st_dev) != j.copy_marks.root_dev() ||
        static_cast<uint64_t>(st.st_ino) != j.copy_marks.root_ino())
        return false;
    if (!j.source_marks.quiet() || !j.copy_marks.quiet()) return false;
    ++k.known;
    return true;
}

void found_in_step(const fs::path& target, std::shared_ptr<const managed_copy::ManagedRecord> record,
                   const fs::path& source, quiet_folders::Marks source_marks, quiet_folders::Marks copy_marks) {
    // This must come before the lock is taken: forget locks the same mutex, which is not
    // recursive.
    if (!source_marks.taken() || !copy_marks.taken()) return forget(target);
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    if (k.copies.size() >= most_kept) k.copies.clear();
    k.copies.insert_or_assign(target.native(), Judged{std::move(record), source.native(), std::move(source_marks),
                                                      std::move(copy_marks)});
}

void forget(const fs::path& target) {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    k.copies.erase(target.native());
}

uint64_t known_at_no_look() {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    return k.known;
}

}  // namespace velmont_core::quiet_copies
