#include "projection/managed_copy_record.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_look.hpp"
#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/read_cache.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"

namespace velmont_core::managed_copy {

namespace {

std::string key_text(std::string s) {
    s = json::lossy_utf8(s);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Makes the folders missing on the way to the target and hands back those
// under the root it made, outermost first, each as a key ending in "/":
// what stood there already is the user's, or made for another copy.
CoreResult<std::vector<std::string>> make_parents(const fs::path& root, const fs::path& target) {
    std::vector<std::string> made;
    const fs::path parent = target.parent_path();
    struct stat st {};
    if (parent.empty() || (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return made;
    std::error_code ec;
    auto below = path_compare::relative_under(root, parent);
    fs::create_directories(below ? root : parent, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    if (!below) return made;
    fs::path dir = root;
    for (const fs::path& part : fs::path(*below)) {
        dir /= part;
        if (::mkdir(dir.c_str(), 0777) == 0) made.push_back(entry_key(root, dir) + "/");
        else if (errno != EEXIST) return std::unexpected(CoreError::io_errno(errno));
    }
    return made;
}

// The folders above the target the program made: those the entry there
// said it made before, and those made for this write.
std::optional<std::vector<std::string>> made_above(const ManagedEntry* before, std::vector<std::string> now) {
    if (before && before->folders_made_above)
        now.insert(now.end(), before->folders_made_above->begin(), before->folders_made_above->end());
    if (now.empty()) return std::nullopt;
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    return now;
}

// The applier has judged what stands at the target: a link there (to the
// source, or one a forced operation takes over) gives way to the copy and
// is never written through, into the library or elsewhere. The copy takes
// the mode asked, as a refresh after its source's mode changed must; the
// mode and the look the file has then are handed back, for the record.
struct InPlace {
    uint32_t mode = 0;
    file_look::Look look;
};
CoreResult<InPlace> write_file_bytes(std::string_view bytes, const fs::path& target, mode_t mode) {
    file_io::WriteOptions opts;
    opts.new_file_mode = mode;
    opts.mode_as_new = true;
    opts.skip_if_unchanged = true;
    opts.through_links = false;
    auto w = file_io::write_atomic(target, bytes, opts);
    if (!w) return std::unexpected(w.error());
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
    return InPlace{static_cast<uint32_t>(st.st_mode & 0777), file_look::of(st)};
}

// A finished copy: its entry is no longer pending. The source and copy
// hashes stay beside the files, for earlier builds that read only them.
struct Finished {
    std::optional<std::string> source_hash;
    std::optional<std::string> copy_hash;
    std::optional<WrittenFiles> files;
    std::optional<WrittenFile> file;
    std::optional<std::vector<std::string>> folders_found = {};
    // When the looks of the files were taken.
    std::optional<int64_t> looked_at = {};
    std::optional<std::vector<std::string>> folders_made_above = {};
};

void record_entry(RecordBook& book, const fs::path& root, const fs::path& target, std::string_view item_id,
                  const fs::path& source, Finished finished) {
    book.put(root, entry_key(root, target),
             ManagedEntry{.item_id = std::string(item_id),
                          .source_path = source,
                          .source_hash = std::move(finished.source_hash).value_or(""),
                          .copy_hash = std::move(finished.copy_hash),
                          .pending_hash = std::nullopt,
                          .first_copy = false,
                          .files = std::move(finished.files),
                          .file = std::move(finished.file),
                          .folders_found = std::move(finished.folders_found),
                          .folders_made_above = std::move(finished.folders_made_above),
                          .looked_at = finished.looked_at});
}

fs::path lock_path() { return paths::state_dir() / "managed-copies.lock"; }

// Threads of one process take turns at the record before the lock file
// orders the processes.
std::mutex& flush_mutex() {
    static std::mutex m;
    return m;
}

// Runs one record operation against a book of its own and writes the
// record at once.
template <class F>
CoreResult<void> at_once(const fs::path& root, F&& op) {
    RecordBook book;
    if (auto r = op(book); !r) return r;
    return book.flush(root);
}

}  // namespace

fs::path record_path(const fs::path& root) { return root / record_file_name; }

namespace {

using SharedRecord = CoreResult<std::shared_ptr<const ManagedRecord>>;

SharedRecord parse_record(const fs::path& file, std::string_view text) {
    auto record = json::from_text<ManagedRecord>(text);
    if (!record) return std::unexpected(CoreError::managed_record_unreadable(file, record.error().text()));
    if (record->version != 1)
        return std::unexpected(CoreError::managed_record_unreadable(
            file, "version " + std::to_string(record->version) + " is not one this program reads"));
    return std::make_shared<const ManagedRecord>(std::move(*record));
}

// Every inspection and apply reads the record of each folder it meets, and
// the file is mostly what it was the last time: the last text of each
// record file is kept with what it read to (a record reads from its text
// alone) and the file's look before it was read, for the few folders the
// tools have. While the file looks so, and had settled when looked at, its
// record is handed out unread; a file that looks otherwise is read, and
// parsed only when its text changed.
class ReadRecords {
public:
    std::optional<SharedRecord> unchanged(const fs::path& file, const file_look::Look& look) {
        std::lock_guard lock(mu_);
        auto it = kept_.find(file.native());
        if (it == kept_.end() || it->second.look != look || !file_look::settled(look, it->second.looked_at))
            return std::nullopt;
        return it->second.record;
    }

    // `look` was taken from `at` on, before the text was read.
    SharedRecord read(const fs::path& file, std::string text, const file_look::Look& look, int64_t at) {
        {
            std::lock_guard lock(mu_);
            auto it = kept_.find(file.native());
            if (it != kept_.end() && it->second.text == text) {
                it->second.look = look;
                it->second.looked_at = at;
                return it->second.record;
            }
        }
        // Parsed before the text moves into what is kept.
        SharedRecord parsed = parse_record(file, text);
        return keep(file, std::move(text), std::move(parsed), look, at);
    }

    SharedRecord keep(const fs::path& file, std::string text, SharedRecord record, const file_look::Look& look,
                      int64_t at) {
        std::lock_guard lock(mu_);
        if (kept_.size() >= max_files) kept_.clear();
        kept_.insert_or_assign(file.native(), Kept{std::move(text), record, look, at});
        return record;
    }

    std::mutex& reading() { return reading_; }

private:
    static constexpr std::size_t max_files = 32;
    struct Kept {
        std::string text;
        SharedRecord record;
        file_look::Look look;
        int64_t looked_at = 0;
    };
    std::mutex mu_;
    std::mutex reading_;
    std::map<std::string, Kept, std::less<>> kept_;
};

ReadRecords& read_records() {
    static ReadRecords r;
    return r;
}

}  // namespace

CoreResult<std::shared_ptr<const ManagedRecord>> read_record(const fs::path& root) {
    const fs::path file = record_path(root);
    const int64_t at = file_look::now();
    struct stat st {};
    const bool looked = ::lstat(file.c_str(), &st) == 0;
    if (!looked && errno == ENOENT) return std::make_shared<const ManagedRecord>();
    // The program writes its record as a file of its own, over any link
    // standing there: what a link leads to is no record of it.
    if (looked && S_ISLNK(st.st_mode)) return std::make_shared<const ManagedRecord>();
    if (looked)
        if (auto kept = read_records().unchanged(file, file_look::of(st))) return std::move(*kept);
    // Inspections side by side all ask at once: one reads, and the others
    // find what it read.
    std::lock_guard one_at_a_time(read_records().reading());
    if (looked)
        if (auto kept = read_records().unchanged(file, file_look::of(st))) return std::move(*kept);
    auto text = file_io::read_text(file);
    if (!text) {
        if (text.error().kind() == CoreError::Kind::Io && text.error().os_error() == ENOENT)
            return std::make_shared<const ManagedRecord>();
        return std::unexpected(CoreError::managed_record_unreadable(file, text.error().message()));
    }
    if (!looked) return std::unexpected(CoreError::managed_record_unreadable(file, "it cannot be looked at"));
    return read_records().read(file, std::move(*text), file_look::of(st), at);
}

ManagedRecord read_manifest(const fs::path& root) {
    auto record = read_record(root);
    return record ? **record : ManagedRecord{};
}

namespace {

// Only the program's own file goes with its last entry. A link at its name
// reads as no record, so it is the user's (their dotfiles, say), and so is
// anything else that is no plain file.
CoreResult<void> remove_record_file(const fs::path& file) {
    struct stat st {};
    const bool looked = ::lstat(file.c_str(), &st) == 0;
    if (looked && !S_ISREG(st.st_mode)) return {};
    if ((!looked || ::unlink(file.c_str()) != 0) && errno != ENOENT)
        return std::unexpected(
            CoreError::io_message(paths::display(file) + ": " + CoreError::io_errno(errno).message()));
    return {};
}

}  // namespace

CoreResult<void> write_manifest(const fs::path& root, const ManagedRecord& record) {
    if (record.entries.empty()) return remove_record_file(record_path(root));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    auto text = json::write(json::to_value(record), json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    file_io::WriteOptions opts;
    opts.skip_if_unchanged = true;
    // The record stands in a tool's folder: a link there is not followed.
    opts.through_links = false;
    const fs::path file = record_path(root);
    // Kept as read from before the write: the next read compares the text
    // (whatever changed it since), and parses nothing when it is this one.
    const int64_t at = file_look::now();
    auto w = file_io::write_atomic(file, *text, opts);
    if (!w) return std::unexpected(w.error());
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        read_records().keep(file, std::move(*text), std::make_shared<const ManagedRecord>(record), file_look::of(st),
                            at);
    return {};
}

std::string entry_key(const fs::path& root, const fs::path& target) {
    if (auto rel = path_compare::relative_under(root, target)) return key_text(*rel);
    return key_text(target.string());
}

std::optional<ManagedEntry> read_entry(const fs::path& root, const fs::path& target) {
    ManagedRecord record = read_manifest(root);
    auto it = record.entries.find(entry_key(root, target));
    if (it == record.entries.end()) return std::nullopt;
    return it->second;
}

bool claims(const ManagedEntry& entry, const fs::path& target, fs::file_type type,
            const std::optional<std::string>& found, const std::optional<std::string>& now) {
    if (!entry.first_copy || type == fs::file_type::not_found) return true;
    if (type == fs::file_type::symlink) return false;
    if (found && ((entry.pending_hash && *found == *entry.pending_hash) || (now && *found == *now))) return true;
    if (type != fs::file_type::directory) return false;
    auto files = files_a_copy_writes(entry.source_path, entry.source_path);
    return files && free_for(target, *files, &entry.source_path);
}

std::optional<std::string> written_hash(const ManagedEntry& entry, std::string_view relative) {
    if (entry.files) {
        auto it = entry.files->find(std::string(relative));
        if (it == entry.files->end()) return std::nullopt;
        return it->second.sha256;
    }
    if (entry.file) return relative.empty() ? std::optional(entry.file->sha256) : std::nullopt;
    // The earlier form: the skill file of a folder, or the one file.
    if (entry.first_copy || !(relative.empty() || relative == "SKILL.md")) return std::nullopt;
    const std::string& hash = relative.empty() && entry.copy_hash ? *entry.copy_hash : entry.source_hash;
    if (hash.empty()) return std::nullopt;
    return hash;
}

namespace {

// The hash of the plain file at `path` (a link there is no file the
// program wrote), or none.
std::optional<std::string> plain_file_hash(const fs::path& path) {
    if (path_compare::type_at(path) != fs::file_type::regular) return std::nullopt;
    auto hash = read_cache::sha256_hex(path);
    if (!hash) return std::nullopt;
    return std::move(*hash);
}

// Whether the copy's file at `path` holds the beginning of the source's
// file at `source`: a write pending when it stopped.
bool begins_the_source(const fs::path& path, const fs::path& source) {
    auto copied = file_io::read_bytes(path);
    auto original = file_io::read_bytes(source);
    return copied && original && original->starts_with(*copied);
}

// Whether a file's mode is the one recorded: the mode it was written with
// as the file has it, or, as an earlier build recorded its source's mode,
// that mode less the umask.
bool mode_as_recorded(uint32_t mode, uint32_t recorded) {
    mode &= 0777;
    recorded &= 0777;
    return mode == recorded || mode == (recorded & ~file_io::process_umask());
}

// Whether the look a file had as written (or when last found so), taken
// from `at` on, vouches for its bytes: the file still looks so, and had
// settled by then.
bool vouches(const std::optional<file_look::Look>& look, const std::optional<int64_t>& at, const struct stat& st) {
    return look && at && *look == file_look::of(st) && file_look::settled(*look, *at);
}

// Whether the copy's file at `path` is a plain file whose bytes hash to
// `sha256` and, when one is asked, whose mode is `mode` as recorded. A
// file whose look vouches for it is not read. The one place a file of a
// copy is judged against what was written there.
bool as_written(const fs::path& path, std::string_view sha256, std::optional<uint32_t> mode = std::nullopt,
                const WrittenFile* written = nullptr, const ManagedEntry* entry = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (mode && !mode_as_recorded(st.st_mode, *mode)) return false;
    if (written && entry && vouches(written->look, entry->looked_at, st)) return true;
    auto hash = read_cache::sha256_hex(path);
    return hash && *hash == sha256;
}

bool as_written(const fs::path& path, const WrittenFile& written, const ManagedEntry& entry, bool with_mode) {
    return as_written(path, written.sha256, with_mode ? std::optional(written.mode) : std::nullopt, &written, &entry);
}

// The files of a copy looked at by their keys, each in the folder it lies
// in (links on the way followed, as a path is), which is opened once for
// the files of a folder in a row: keys in order keep them so.
//
// With marks, every folder on the way from the copy's own folder to a file
// is marked before the file is looked at, each a real folder, no link:
// what a watch of them sees is then all that can change the files looked
// at.
class CopyFiles {
public:
    explicit CopyFiles(const fs::path& target, quiet_folders::Marks* marks = nullptr) : target_(target), marks_(marks) {}
    CopyFiles(const CopyFiles&) = delete;
    CopyFiles& operator=(const CopyFiles&) = delete;
    ~CopyFiles() { close(); }

    // Whether the file at `key` is a plain file as `written` says, its
    // mode as recorded; read only when its look does not vouch for it
    // (and then `unvouched` is set).
    bool as_written(const std::string& key, const WrittenFile& written, const ManagedEntry& entry, bool& unvouched) {
        const std::size_t slash = key.rfind('/');
        const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(key).substr(0, slash);
        if (!opened_ || folder != folder_) open(folder);
        struct stat st {};
        const char* name = key.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        if (fd_ < 0 || ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
        if (!mode_as_recorded(st.st_mode, written.mode)) return false;
        // A write through the file's other name reaches no watch here.
        if (marks_ && st.st_nlink > 1) marks_->spoil();
        if (vouches(written.look, entry.looked_at, st)) return true;
        unvouched = true;
        auto hash = read_cache::sha256_hex(target_ / fs::path(key));
        return hash && *hash == written.sha256;
    }

    // Whether a folder stands at the folder key `key` (ending in "/").
    bool folder_at(const std::string& key) {
        const std::string_view folder = std::string_view(key).substr(0, key.size() - 1);
        if (marks_) {
            const std::size_t slash = folder.rfind('/');
            mark_way(slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash));
        }
        return path_compare::type_at(target_ / fs::path(folder)) == fs::file_type::directory;
    }

private:
    // Marks the copy's own folder, each folder on the way to `folder` and
    // `folder`, those not marked yet.
    void mark_way(std::string_view folder) {
        mark(std::string_view());
        if (folder.empty()) return;
        for (std::size_t end = folder.find('/');; end = folder.find('/', end + 1)) {
            mark(folder.substr(0, end));
            if (end == std::string_view::npos) return;
        }
    }

    void mark(std::string_view way) {
        if (!marked_.insert(std::string(way)).second) return;
        const fs::path at = way.empty() ? target_ : target_ / fs::path(way);
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            marks_->add(at.c_str(), st);
        } else {
            marks_->spoil();
        }
    }

    void open(std::string_view folder) {
        if (marks_) mark_way(folder);
        close();
        folder_.assign(folder);
        const fs::path at = folder.empty() ? target_ : target_ / fs::path(folder_);
        fd_ = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        opened_ = true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const fs::path& target_;
    quiet_folders::Marks* marks_;
    std::set<std::string, std::less<>> marked_;
    std::string folder_;
    bool opened_ = false;
    int fd_ = -1;
};

// Whether a path in a copy lies in a `.git`: a copy of an earlier build
// took the skill's history with it.
bool in_git(std::string_view key) {
    return key == ".git" || key.starts_with(".git/") || key.find("/.git/") != std::string_view::npos ||
           key.ends_with("/.git");
}

// The folders a finished folder copy made: every folder on the way to what
// it wrote, each it recorded, and its own, but those it found standing.
std::set<std::string> folders_made(const ManagedEntry& entry) {
    std::set<std::string> made{""};
    if (entry.files)
        for (const auto& [key, written] : *entry.files)
            for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
                made.insert(key.substr(0, slash + 1));
    if (entry.folders_found)
        for (const std::string& found : *entry.folders_found) made.erase(found);
    return made;
}

bool writes_below(const WrittenFiles& files, const std::string& folder_key) {
    auto it = files.lower_bound(folder_key);
    return it != files.end() && it->first.starts_with(folder_key);
}

// Walks one copy, judging what stands there against what the entry says
// was written there and, before a write, against what the write puts
// there. An entry of the earlier form knows only its skill file, and its
// other files are judged against the source's as they are now; so is an
// entry with a write pending, whose files may be the new ones already.
class CopyJudge {
public:
    CopyJudge(const ManagedEntry& entry, const fs::path& target, const WrittenFiles* next)
        : entry_(entry),
          target_(target),
          next_(next),
          by_source_(!entry.files || entry.pending_hash),
          made_(entry.files ? folders_made(entry) : std::set<std::string>{}) {}

    // What a walk met, by path in the copy, each with its key; a folder
    // before what it holds.
    struct Met {
        std::vector<fs::path> users;
        std::vector<fs::path> left;
        // The program's files as written, and its `.git` (a file or a
        // whole folder).
        std::vector<std::pair<fs::path, std::string>> written;
        // The folders the program made, each key ending in "/".
        std::vector<std::pair<fs::path, std::string>> made;

        void take(Met&& other) {
            auto move_into = [](auto& to, auto& from) {
                to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
            };
            move_into(users, other.users);
            move_into(left, other.left);
            move_into(written, other.written);
            move_into(made, other.made);
        }
    };

    struct Found {
        CopyLook look;
        Met met;
        // Whether the program made the copy's own folder.
        bool made_root = false;
    };

    Found run() {
        Found out;
        const fs::file_type type = path_compare::type_at(target_);
        if (type == fs::file_type::not_found) {
            out.look.missing = !entry_.first_copy || entry_.pending_hash;
        } else if (type == fs::file_type::regular) {
            if (programs_file("", target_, entry_.source_path)) out.met.written.emplace_back(fs::path(), "");
            else out.look.users.emplace_back();
        } else if (type != fs::file_type::directory || !of_a_folder()) {
            out.look.users.emplace_back();
        } else {
            Met met;
            // A copy holding nothing else, and nothing the program wrote, is
            // the user's whole.
            if (!folder(target_, "", {}, met)) met = Met{.users = {fs::path()}, .left = {}, .written = {}, .made = {}};
            else if (programs_ == 0 && met.left.empty() && !met.users.empty()) met.users = {fs::path()};
            std::sort(met.users.begin(), met.users.end());
            std::sort(met.left.begin(), met.left.end());
            out.look.users = met.users;
            out.look.left = met.left;
            out.met = std::move(met);
            out.made_root = by_source_ || made_.contains("");
            if (entry_.files) {
                for (const auto& [relative, written] : *entry_.files)
                    if (!found_.contains(relative) && !in_git(relative)) out.look.missing = true;
            } else {
                out.look.missing = !found_.contains("SKILL.md");
            }
        }
        return out;
    }

private:
    // Whether the entry is of a folder copy (a file copy's place holds no
    // folder of the program's).
    bool of_a_folder() const {
        if (entry_.files) return true;
        if (entry_.file) return false;
        std::error_code ec;
        return fs::is_directory(entry_.source_path, ec);
    }

    // Judges the folder at `dir`, `at` in the copy (`key` as the record
    // spells it, ending in "/"), into `met`. False when the walk went past
    // what a folder copy may hold: the copy is then the user's whole.
    bool folder(const fs::path& dir, const std::string& key, const fs::path& at, Met& met) {
        Met here;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (++seen_ > CopyLimits{}.max_entries) return false;
            const fs::path& path = it->path();
            const fs::path relative = at / path.filename();
            const std::string name_key = key + utf8::lossy(path.filename().native());
            std::error_code type_ec;
            const fs::file_type type = it->symlink_status(type_ec).type();
            if (type_ec) {
                here.users.push_back(relative);
            } else if (path.filename() == ".git" && programs_git(name_key, relative)) {
                here.written.emplace_back(relative, name_key);
                ++programs_;
            } else if (type == fs::file_type::directory) {
                const std::string folder_key = name_key + "/";
                found_.insert(folder_key);
                const bool written_below = writes_below_here(folder_key, relative);
                const bool file_next = next_ && next_->contains(name_key);
                if (!written_below && !(next_ && writes_below(*next_, folder_key))) {
                    (file_next ? here.users : here.left).push_back(relative);
                    continue;
                }
                Met below;
                if (!folder(path, folder_key, relative, below)) return false;
                const bool made = made_here(folder_key, relative);
                // Where a file now goes, a folder is in the way unless the
                // program made it and nothing but its own files is in it.
                if (file_next && !(made && below.users.empty() && below.left.empty())) {
                    here.users.push_back(relative);
                    continue;
                }
                if (made) here.made.emplace_back(relative, folder_key);
                here.take(std::move(below));
            } else if (type == fs::file_type::regular) {
                found_.insert(name_key);
                if (programs_file(name_key, path, entry_.source_path / relative)) {
                    here.written.emplace_back(relative, name_key);
                    ++programs_;
                } else {
                    (in_the_way(name_key, relative) ? here.users : here.left).push_back(relative);
                }
            } else {
                // The program writes nothing but files and folders.
                (in_the_way(name_key, relative) ? here.users : here.left).push_back(relative);
            }
        }
        // A folder that cannot be listed through is kept whole.
        if (ec) {
            met.users.push_back(at);
            return true;
        }
        met.take(std::move(here));
        return true;
    }

    // Whether what stands at `key` (not the program's file as written)
    // must go aside: it stands where the program wrote a file, or where
    // the next write puts one or makes a folder.
    bool in_the_way(const std::string& key, const fs::path& at) const {
        if (written_hash(entry_, key)) return true;
        if (by_source_) {
            std::error_code ec;
            if (fs::is_regular_file(entry_.source_path / at, ec)) return true;
        }
        return next_ && (next_->contains(key) || writes_below(*next_, key + "/"));
    }

    // Whether the program wrote anything below the folder `at` in the copy
    // (`key` as the record spells it, ending in "/").
    bool writes_below_here(const std::string& key, const fs::path& at) const {
        if (entry_.files && writes_below(*entry_.files, key)) return true;
        if (!by_source_) return false;
        std::error_code ec;
        return fs::is_directory(entry_.source_path / at, ec);
    }

    bool made_here(const std::string& key, const fs::path& at) const {
        if (made_.contains(key)) return true;
        if (!by_source_) return false;
        std::error_code ec;
        return fs::is_directory(entry_.source_path / at, ec);
    }

    // Whether the `.git` at `key` is one a copy of an earlier build took
    // with the skill: recorded, or, for an entry of the earlier form, the
    // source's own.
    bool programs_git(const std::string& key, const fs::path& at) const {
        if (entry_.files) return entry_.files->contains(key) || writes_below(*entry_.files, key + "/");
        std::error_code ec;
        return fs::exists(fs::symlink_status(entry_.source_path / at, ec));
    }

    bool programs_file(const std::string& relative, const fs::path& path, const fs::path& source) const {
        if (const WrittenFile* written = recorded_file(relative); written && as_written(path, *written, entry_, false))
            return true;
        if (auto written = written_hash(entry_, relative); written && as_written(path, *written)) return true;
        const bool earlier_form = !entry_.files && !entry_.file;
        if (!entry_.pending_hash && !(earlier_form && !relative.empty() && relative != "SKILL.md")) return false;
        auto hash = plain_file_hash(path);
        if (!hash) return false;
        // A whole file's or a skill file's pending write.
        if (entry_.pending_hash && (relative.empty() || relative == "SKILL.md") && *hash == *entry_.pending_hash)
            return true;
        if (entry_.pending_hash) return begins_the_source(path, source);
        // The earlier form kept no hash of the other files of a folder: one
        // with the source's bytes is taken as the program's.
        if (earlier_form) {
            auto now = read_cache::sha256_hex(source);
            return now && *now == *hash;
        }
        return false;
    }

    // The file the entry's last write put at `relative`, in the full form.
    const WrittenFile* recorded_file(const std::string& relative) const {
        if (entry_.files) {
            auto it = entry_.files->find(relative);
            return it == entry_.files->end() ? nullptr : &it->second;
        }
        return entry_.file && relative.empty() ? &*entry_.file : nullptr;
    }

    const ManagedEntry& entry_;
    const fs::path& target_;
    const WrittenFiles* next_;
    // Whether the source's folders tell what the copy may hold: an entry
    // of the earlier form, or a write pending.
    const bool by_source_;
    const std::set<std::string> made_;
    std::set<std::string> found_;
    std::size_t programs_ = 0;
    std::size_t seen_ = 0;
};

// Takes away what the program wrote in the folder copy at `target` and a
// write of `keep` does not write again (all of it without `keep`): its
// files as written, a `.git` of its whole, then the folders it made that
// nothing is left in, its own among them when all goes.
CoreResult<void> take_away_written(const ManagedEntry& entry, const fs::path& target, const WrittenFiles* keep) {
    CopyJudge::Found found = CopyJudge(entry, target, keep).run();
    for (const auto& [relative, key] : found.met.written) {
        if (keep && keep->contains(key)) continue;
        if (auto r = remove_existing(target / relative); !r) return r;
    }
    for (auto it = found.met.made.rbegin(); it != found.met.made.rend(); ++it) {
        if (keep && writes_below(*keep, it->second)) continue;
        // One that still holds something of the user's stays.
        (void)::rmdir((target / it->first).c_str());
    }
    if (!keep && found.made_root) (void)::rmdir(target.c_str());
    return {};
}

}  // namespace

CopyLook look_at_copy(const ManagedEntry& entry, const fs::path& target, const WrittenFiles* next) {
    return CopyJudge(entry, target, next).run().look;
}

bool writes_as_recorded(const WrittenFile& now, const WrittenFile& recorded) {
    return now.sha256 == recorded.sha256 && mode_as_recorded(now.mode, recorded.mode);
}

bool writes_as_recorded(const WrittenFiles& now, const WrittenFiles& recorded) {
    return std::equal(now.begin(), now.end(), recorded.begin(), recorded.end(), [](const auto& a, const auto& b) {
        return a.first == b.first && writes_as_recorded(a.second, b.second);
    });
}

bool keeps_what_was_written(const ManagedEntry& entry, const fs::path& target, bool* read,
                            quiet_folders::Marks* marks) {
    bool unvouched = false;
    // Only a folder copy's files are looked at through marked folders.
    if (marks && !entry.files) marks->spoil();
    if (entry.file) {
        struct stat st {};
        const WrittenFile& written = *entry.file;
        unvouched = !(::lstat(target.c_str(), &st) == 0 && vouches(written.look, entry.looked_at, st));
        if (read) *read = unvouched;
        return as_written(target, written, entry, true);
    }
    if (entry.files) {
        CopyFiles files(target, marks);
        const auto done = [&](bool kept) {
            if (read) *read = unvouched;
            return kept;
        };
        for (const auto& [relative, written] : *entry.files) {
            // A name that is not UTF-8 cannot be found again by its key; the
            // walk before a refresh or removal judges it.
            if (relative.find("\xEF\xBF\xBD") != std::string::npos) continue;
            if (relative.ends_with('/') ? !files.folder_at(relative)
                                        : !files.as_written(relative, written, entry, unvouched))
                return done(false);
        }
        return done(true);
    }
    const bool folder = path_compare::type_at(target) == fs::file_type::directory;
    auto written = written_hash(entry, folder ? "SKILL.md" : "");
    return written && as_written(folder ? target / "SKILL.md" : target, *written);
}

bool free_for(const fs::path& folder, const WrittenFiles& files, const fs::path* parts_of) {
    for (const auto& [key, written] : files) {
        // A name that is not UTF-8 cannot be looked for by its key.
        if (key.find("\xEF\xBF\xBD") != std::string::npos) return false;
        const bool is_folder = key.ends_with('/');
        const std::string_view path_key(key.data(), is_folder ? key.size() - 1 : key.size());
        bool beyond = false;
        // Each folder on the way is a real folder, or nothing is there and
        // nothing below it either.
        for (std::size_t slash = path_key.find('/'); !beyond && slash != std::string_view::npos;
             slash = path_key.find('/', slash + 1)) {
            const fs::file_type type = path_compare::type_at(folder / fs::path(std::string(path_key.substr(0, slash))));
            if (type == fs::file_type::not_found) beyond = true;
            else if (type != fs::file_type::directory) return false;
        }
        if (beyond) continue;
        const fs::path at = folder / fs::path(std::string(path_key));
        const fs::file_type type = path_compare::type_at(at);
        if (type == fs::file_type::not_found || (is_folder && type == fs::file_type::directory)) continue;
        if (is_folder || type != fs::file_type::regular || !parts_of ||
            !begins_the_source(at, *parts_of / fs::path(std::string(path_key))))
            return false;
    }
    return true;
}

RecordBook::Slot& RecordBook::slot(const fs::path& root) {
    if (last_ && root.native() == last_root_) return *last_;
    std::string key = path_compare::normal_text(root);
    auto it = slots_.find(key);
    if (it == slots_.end()) {
        Slot fresh;
        if (auto read = read_record(root)) fresh.record = **read;
        else fresh.problem = std::move(read.error());
        for (const auto& [entry_key, entry] : fresh.record.entries) fresh.by_item[entry.item_id].insert(entry_key);
        it = slots_.emplace(std::move(key), std::move(fresh)).first;
    }
    last_root_ = root.native();
    last_ = &it->second;
    return it->second;
}

const CoreError* RecordBook::problem(const fs::path& root) {
    const Slot& s = slot(root);
    return s.problem ? &*s.problem : nullptr;
}

const ManagedRecord& RecordBook::get(const fs::path& root) { return slot(root).record; }

const ManagedEntry* RecordBook::entry(const fs::path& root, const fs::path& target) {
    const auto& entries = slot(root).record.entries;
    auto it = entries.find(entry_key(root, target));
    return it == entries.end() ? nullptr : &it->second;
}

const ManagedEntry* RecordBook::settled(const fs::path& root, const fs::path& target) {
    Slot& s = slot(root);
    if (!s.before_pending.empty()) {
        auto it = s.before_pending.find(entry_key(root, target));
        if (it != s.before_pending.end()) return it->second ? &*it->second : nullptr;
    }
    return entry(root, target);
}

namespace {

// Notes what the entry under `key` was before this book first changed it.
void note_change(std::map<std::string, std::optional<ManagedEntry>, std::less<>>& changed_from,
                 const ManagedRecord& record, const std::string& key) {
    if (changed_from.contains(key)) return;
    auto it = record.entries.find(key);
    changed_from.emplace(key, it == record.entries.end() ? std::nullopt : std::optional(it->second));
}

}  // namespace

void RecordBook::put(const fs::path& root, std::string key, ManagedEntry entry) {
    Slot& s = slot(root);
    if (s.problem) return;
    if (!s.before_pending.empty()) s.before_pending.erase(key);
    note_change(s.changed_from, s.record, key);
    if (!s.vanished.empty()) s.vanished.erase(key);
    if (!s.written_anew.empty()) s.written_anew.erase(key);
    auto [it, fresh] = s.record.entries.try_emplace(std::move(key));
    if (!fresh && it->second.item_id != entry.item_id) {
        auto old = s.by_item.find(it->second.item_id);
        old->second.erase(it->first);
        if (old->second.empty()) s.by_item.erase(old);
    }
    s.by_item[entry.item_id].insert(it->first);
    it->second = std::move(entry);
    s.changed = true;
}

void RecordBook::erase(const fs::path& root, const std::string& key) {
    Slot& s = slot(root);
    if (s.problem) return;
    if (!s.before_pending.empty()) s.before_pending.erase(key);
    note_change(s.changed_from, s.record, key);
    auto it = s.record.entries.find(key);
    if (it != s.record.entries.end()) {
        auto owner = s.by_item.find(it->second.item_id);
        owner->second.erase(key);
        if (owner->second.empty()) s.by_item.erase(owner);
        s.record.entries.erase(it);
    }
    s.changed = true;
}

void RecordBook::forget(const fs::path& root, const std::string& key) {
    Slot& s = slot(root);
    if (s.problem) return;
    std::vector<std::string> standing;
    if (auto it = s.record.entries.find(key); it != s.record.entries.end() && it->second.folders_made_above)
        for (const std::string& folder : *it->second.folders_made_above)
            if (path_compare::type_at(root / fs::path(folder).parent_path()) == fs::file_type::directory)
                standing.push_back(folder);
    erase(root, key);
    std::vector<std::pair<std::string, ManagedEntry>> anew;
    for (const auto& [below, entry] : s.record.entries) {
        // A pending copy's entry is written anew once it is done, from
        // what stood before its mark.
        if (entry.pending_hash) continue;
        std::vector<std::string> made = entry.folders_made_above.value_or(std::vector<std::string>{});
        const std::size_t had = made.size();
        for (const std::string& folder : standing)
            if (below.starts_with(folder) && std::find(made.begin(), made.end(), folder) == made.end())
                made.push_back(folder);
        if (made.size() == had) continue;
        std::sort(made.begin(), made.end());
        ManagedEntry amended = entry;
        amended.folders_made_above = std::move(made);
        anew.emplace_back(below, std::move(amended));
    }
    for (auto& [below, entry] : anew) {
        // An entry this batch changed already is its own: the flush writes it
        // as it is. Any other gives way to what another process wrote there.
        const bool own = s.changed_from.contains(below) && !s.written_anew.contains(below);
        put(root, below, std::move(entry));
        if (!own) s.written_anew.insert(below);
    }
}

void RecordBook::put_pending(const fs::path& root, const fs::path& target, std::string_view item_id,
                             const fs::path& source, std::string pending_hash) {
    const ManagedEntry* e = entry(root, target);
    std::string key = entry_key(root, target);
    Slot& s = slot(root);
    if (s.problem) return;
    // A second mark of the key keeps what stood before the first.
    std::optional<ManagedEntry> before = e ? std::optional(*e) : std::nullopt;
    if (auto marked = s.before_pending.find(key); marked != s.before_pending.end()) before = marked->second;
    ManagedEntry pending{.item_id = std::string(item_id),
                         .source_path = source,
                         .source_hash = "",
                         .copy_hash = std::nullopt,
                         .pending_hash = std::nullopt,
                         .first_copy = true,
                         .files = std::nullopt,
                         .file = std::nullopt,
                         .folders_found = {},
                         .looked_at = {}};
    // A finished copy there, whatever source it came from, keeps what it was
    // written as: an edit of it is still seen, and a write that fails leaves
    // it recorded.
    if (e && !e->first_copy) {
        pending = *e;
        pending.item_id = std::string(item_id);
        pending.source_path = source;
    } else if (e && path_compare::same_path(e->source_path, source)) {
        pending = *e;
    }
    pending.pending_hash = std::move(pending_hash);
    put(root, key, std::move(pending));
    s.before_pending.insert_or_assign(std::move(key), std::move(before));
}

void RecordBook::drop_unfinished(const fs::path& root, const fs::path& target) {
    const ManagedEntry* e = entry(root, target);
    if (e && e->first_copy) erase(root, entry_key(root, target));
}

void RecordBook::unmark(const fs::path& root, const fs::path& target) {
    Slot& s = slot(root);
    auto it = s.before_pending.find(entry_key(root, target));
    if (it == s.before_pending.end()) return;
    std::string key = it->first;
    std::optional<ManagedEntry> before = std::move(it->second);
    if (before) put(root, std::move(key), std::move(*before));
    else erase(root, key);
}

std::vector<std::string> RecordBook::keys_for(const fs::path& root, std::string_view item_id) {
    const Slot& s = slot(root);
    auto it = s.by_item.find(item_id);
    if (it == s.by_item.end()) return {};
    return {it->second.begin(), it->second.end()};
}

namespace {

// What looking for a recorded copy found.
enum class Look { There, Gone, Unclear };

// What one look may spend before its copy stays unclear. A name found
// absent costs no ambiguity: only a second name there for the same place
// in a key does (folders "a" and "a\b" side by side), as each one opens a
// branch of its own. Every lookup costs against the second bound: even
// without a branch, a chain of k folders takes about k(k+1)/2 of them, as
// each part of a key may also begin a name that holds a "\".
struct LookBudget {
    int ambiguous_names = 64;
    int lookups = 4096;

    bool spend_lookup() { return --lookups >= 0; }
};

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The names in one folder that key_text spells as a text of one or more of
// a key's components. Without a U+FFFD in the text only one name does, the
// text with each "/" a "\" again; otherwise the folder's names tell, read
// once for every text asked about it.
class Spellings {
public:
    explicit Spellings(const fs::path& dir) : dir_(dir) {}

    // None when the folder's names cannot be read or the budget is spent.
    std::optional<std::vector<std::string>> of(std::string_view text, LookBudget& budget) {
        if (text.find(replacement_character) == std::string_view::npos) {
            std::string name(text);
            std::replace(name.begin(), name.end(), '/', '\\');
            return std::vector{std::move(name)};
        }
        if (!listed_ && !list(budget)) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& [spelled, name] : names_)
            if (spelled == text) names.push_back(name);
        return names;
    }

private:
    bool list(LookBudget& budget) {
        if (!budget.spend_lookup()) return false;
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().native();
            names_.emplace_back(key_text(name), std::move(name));
        }
        if (ec) names_.clear();
        listed_ = !ec;
        return listed_;
    }

    const fs::path& dir_;
    bool listed_ = false;
    // Each name with its spelling as a key, once read.
    std::vector<std::pair<std::string, std::string>> names_;
};

// Looks in `dir`, a folder, for the copy that `rest` (what is left of its
// key) names there: every name spelled as one or more of its next
// components, and below each one that is a folder or a link to one. Only a
// lookup that finds no entry at all (ENOENT, ENOTDIR, a name longer than
// any file system holds) rules a name out; a link that leads nowhere (or
// round in a loop, or where it cannot be followed) cuts the way, and what
// lies behind it may come back. Every step takes at least one component
// of the key, so no link can lead the look round for ever.
Look look_in(const fs::path& dir, std::string_view rest, LookBudget& budget) {
    Spellings spellings(dir);
    int found = 0;
    for (std::size_t end = rest.find('/');; end = rest.find('/', end + 1)) {
        const bool last = end == std::string_view::npos;
        auto names = spellings.of(rest.substr(0, end), budget);
        if (!names) return Look::Unclear;
        for (const std::string& name : *names) {
            if (name.size() > NAME_MAX) continue;
            if (!budget.spend_lookup()) return Look::Unclear;
            const fs::path path = dir / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return Look::Unclear;
            }
            if (found++ > 0 && --budget.ambiguous_names < 0) return Look::Unclear;
            if (last) return Look::There;
            if (S_ISLNK(st.st_mode) && (!budget.spend_lookup() || ::stat(path.c_str(), &st) != 0))
                return Look::Unclear;
            // Nothing lies below a file.
            if (!S_ISDIR(st.st_mode)) continue;
            if (Look below = look_in(path, rest.substr(end + 1), budget); below != Look::Gone) return below;
        }
        if (last) return Look::Gone;
    }
}

// Whether the copy recorded under `key`, a safe relative key, is gone from
// the root (a folder, reached through links or not). Most copies stand
// where the key reads, found with one call.
bool copy_gone(const fs::path& root, std::string_view key) {
    struct stat st {};
    const fs::path plain = root / fs::path(std::string(key));
    if (::lstat(plain.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    LookBudget budget;
    return look_in(root, key, budget) == Look::Gone;
}

}  // namespace

namespace {

// The files of the folder copy at `target`, recorded in the earlier form
// by `entry`, when it is file for file what a copy of its source writes
// now and its skill file is as the entry says it was written: each reached
// through real folders only, with the mode it has. None otherwise.
std::optional<WrittenFiles> written_as_now(const ManagedEntry& entry, const fs::path& target) {
    if (path_compare::type_at(target) != fs::file_type::directory) return std::nullopt;
    auto now = files_a_copy_writes(entry.source_path, entry.source_path);
    if (!now) return std::nullopt;
    auto skill_file = now->find("SKILL.md");
    if ((skill_file == now->end() ? std::string() : skill_file->second.sha256) != entry.source_hash) return std::nullopt;
    WrittenFiles files;
    for (const auto& [key, written] : *now) {
        if (key.find(replacement_character) != std::string::npos) return std::nullopt;
        const bool folder = key.ends_with('/');
        const fs::path path = target / fs::path(folder ? key.substr(0, key.size() - 1) : key);
        if (!path_compare::no_link_between(target, path)) return std::nullopt;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        if (folder) {
            if (!S_ISDIR(st.st_mode)) return std::nullopt;
            files.emplace(key, WrittenFile{});
            continue;
        }
        if (!S_ISREG(st.st_mode) || !as_written(path, written.sha256)) return std::nullopt;
        files.emplace(key, WrittenFile{written.sha256, static_cast<uint32_t>(st.st_mode & 0777), std::nullopt,
                                       std::nullopt});
    }
    return files;
}

// Whether some look of the entry's files vouches for nothing yet: taken
// before its file had settled, or none kept (a record of an earlier build,
// a file found changed). A source's file without a look is not waited
// for: it was found changed, and the copy is out of date.
bool looks_to_settle(const ManagedEntry& entry) {
    if (!entry.files && !entry.file) return false;
    const int64_t at = entry.looked_at.value_or(0);
    auto waits = [&](const WrittenFile& written) {
        if (!written.look || !file_look::settled(*written.look, at)) return true;
        return written.from && !file_look::settled(*written.from, at);
    };
    if (entry.file) return waits(*entry.file);
    for (const auto& [key, written] : *entry.files)
        if (!key.ends_with('/') && waits(written)) return true;
    return false;
}

// The entry with the looks of its files taken again, for each file (of the
// copy at `target`, and of the source) whose look vouched for nothing and
// that has settled now: the look is kept when the file's bytes are still
// those recorded, and dropped when they are not, so that the file is read
// from then on. None when no look changed.
std::optional<ManagedEntry> looked_at_anew(const ManagedEntry& entry, const fs::path& target) {
    const int64_t at = file_look::now();
    const int64_t before = entry.looked_at.value_or(0);
    bool changed = false;
    // Whether the file is there, a plain file.
    auto settle = [&](std::optional<file_look::Look>& kept, const fs::path& path, const std::string& sha256,
                      bool follow) {
        struct stat st {};
        if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode))
            return false;
        const file_look::Look look = file_look::of(st);
        if ((kept && *kept == look && file_look::settled(look, before)) || !file_look::settled(look, at)) return true;
        auto hash = read_cache::sha256_hex(path);
        const bool as_recorded = hash && *hash == sha256;
        // Found as recorded, the look vouches from now on, the same look
        // too: the entry's time of looking is now.
        if (!as_recorded && !kept) return true;
        kept = as_recorded ? std::optional(look) : std::nullopt;
        changed = true;
        return true;
    };
    ManagedEntry out = entry;
    // A converted copy's source holds other bytes than the copy.
    const bool same_bytes = !entry.copy_hash;
    // The source's file vouches for a file of the copy only: where the
    // copy holds none, there is nothing to vouch for.
    if (out.file) {
        if (settle(out.file->look, target, out.file->sha256, false) && same_bytes)
            settle(out.file->from, entry.source_path, out.file->sha256, true);
    } else {
        for (auto& [key, written] : *out.files) {
            // A name that is not UTF-8 cannot be found again by its key.
            if (key.ends_with('/') || key.find(replacement_character) != std::string::npos) continue;
            const fs::path relative(key);
            // A copy follows the links inside its source.
            if (settle(written.look, target / relative, written.sha256, false))
                settle(written.from, entry.source_path / relative, written.sha256, true);
        }
    }
    if (!changed) return std::nullopt;
    out.looked_at = at;
    return out;
}

}  // namespace

namespace {

// The copies whose looks a round asked the next tending of their record to
// take again, by the record file and key.
struct LooksToTake {
    std::mutex mu;
    std::set<std::pair<std::string, std::string>> asked;
};

LooksToTake& looks_to_take() {
    static LooksToTake l;
    return l;
}

bool take_asked(const fs::path& root, const std::string& key) {
    LooksToTake& l = looks_to_take();
    std::lock_guard lock(l.mu);
    return l.asked.erase({record_path(root).native(), key}) > 0;
}

}  // namespace

void settle_looks_later(const fs::path& root, const fs::path& target) {
    LooksToTake& l = looks_to_take();
    std::lock_guard lock(l.mu);
    // A bound on what a process keeps: a round asks again.
    if (l.asked.size() >= 4096) l.asked.clear();
    l.asked.emplace(record_path(root).native(), entry_key(root, target));
}

namespace {

// With `settling`, the keys of the entries whose looks wait to settle, as
// `looks_to_settle` finds them.
Tending tend_entries(const fs::path& root, const ManagedRecord& record, const std::set<std::string>* settling) {
    Tending out;
    for (const auto& [key, entry] : record.entries) {
        if (entry.pending_hash || !paths::is_safe_relative(key)) continue;
        if (copy_gone(root, key)) {
            out.gone.push_back(key);
        } else if (!entry.files && !entry.file && !entry.first_copy) {
            if (auto files = written_as_now(entry, root / fs::path(key))) {
                ManagedEntry full = entry;
                full.files = std::move(*files);
                out.anew.emplace_back(key, std::move(full));
            }
        } else if (take_asked(root, key) || (settling ? settling->contains(key) : looks_to_settle(entry))) {
            if (auto looked = looked_at_anew(entry, root / fs::path(key))) out.anew.emplace_back(key, std::move(*looked));
        }
    }
    return out;
}

// Which entries of a record as read wait for their looks to settle, found
// once for each record read: a record of many files would otherwise have
// every look of every file gone over at every round.
class Settling {
public:
    std::shared_ptr<const std::set<std::string>> of(const std::shared_ptr<const ManagedRecord>& record) {
        std::lock_guard lock(mu_);
        std::erase_if(found_, [](const auto& f) { return f.first.expired(); });
        for (const auto& [seen, keys] : found_)
            if (seen.lock() == record) return keys;
        auto keys = std::make_shared<std::set<std::string>>();
        for (const auto& [key, entry] : record->entries)
            if (looks_to_settle(entry)) keys->insert(key);
        found_.emplace_back(record, keys);
        return keys;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::weak_ptr<const ManagedRecord>, std::shared_ptr<const std::set<std::string>>>> found_;
};

Settling& settling() {
    static Settling s;
    return s;
}

}  // namespace

Tending what_to_tend(const fs::path& root, const ManagedRecord& record) { return tend_entries(root, record, nullptr); }

void RecordBook::tend(const fs::path& root) {
    Slot& s = slot(root);
    if (s.problem) return;
    take(root, what_to_tend(root, s.record), s.record);
}

void RecordBook::take(const fs::path& root, Tending tending, const ManagedRecord& seen) {
    Slot& s = slot(root);
    if (s.problem) return;
    for (const std::string& key : tending.gone) {
        erase(root, key);
        s.vanished.insert(key);
    }
    for (auto& [key, entry] : tending.anew) {
        // Only over the entry the tending looked at.
        auto mine = s.record.entries.find(key);
        auto was = seen.entries.find(key);
        if (&seen != &s.record &&
            (mine == s.record.entries.end() || was == seen.entries.end() || mine->second != was->second))
            continue;
        put(root, key, std::move(entry));
        s.written_anew.insert(std::move(key));
    }
}

bool RecordBook::is_changed(const fs::path& root) const {
    auto it = slots_.find(path_compare::normal_text(root));
    return it != slots_.end() && it->second.changed;
}

CoreResult<void> RecordBook::flush(const fs::path& root) {
    auto it = slots_.find(path_compare::normal_text(root));
    if (it == slots_.end() || !it->second.changed) return {};
    Slot& s = it->second;
    // Changes that came to nothing (a mark put back, a first copy that
    // failed) leave nothing to write, and no lock to wait for.
    const bool came_to_nothing = std::all_of(s.changed_from.begin(), s.changed_from.end(), [&](const auto& change) {
        auto mine = s.record.entries.find(change.first);
        return mine == s.record.entries.end() ? !change.second : change.second && mine->second == *change.second;
    });
    if (came_to_nothing) {
        s.changed_from.clear();
        s.vanished.clear();
        s.written_anew.clear();
        s.changed = false;
        return {};
    }
    std::lock_guard in_process(flush_mutex());
    if (auto made = paths::ensure_private_dir(paths::state_dir()); !made) return std::unexpected(made.error());
    auto across_processes = file_lock::Exclusive::take(lock_path());
    if (!across_processes) return std::unexpected(across_processes.error());
    auto now = read_record(root);
    if (!now) return std::unexpected(now.error());
    ManagedRecord merged = **now;
    for (const auto& [key, was] : s.changed_from) {
        auto theirs = merged.entries.find(key);
        if (auto mine = s.record.entries.find(key); mine != s.record.entries.end()) {
            const bool still_as_seen = theirs != merged.entries.end() && was && theirs->second == *was;
            if (!s.written_anew.contains(key) || still_as_seen) merged.entries.insert_or_assign(key, mine->second);
            continue;
        }
        if (theirs == merged.entries.end() || !was || theirs->second != *was) continue;
        if (s.vanished.contains(key) && !copy_gone(root, key)) continue;
        merged.entries.erase(theirs);
    }
    if (auto r = write_manifest(root, merged); !r) return r;
    s.record = std::move(merged);
    s.by_item.clear();
    for (const auto& [key, entry] : s.record.entries) s.by_item[entry.item_id].insert(key);
    s.changed_from.clear();
    s.vanished.clear();
    s.written_anew.clear();
    s.changed = false;
    return {};
}

CoreResult<void> write_managed_copy(const fs::path& source, const fs::path& target, const fs::path& root,
                                    std::string_view item_id, RecordBook& book,
                                    std::vector<std::string>* links_left_out) {
    if (const CoreError* problem = book.problem(root)) return std::unexpected(*problem);
    // What the program made there is told by the record as it stood before
    // this write was marked.
    std::optional<ManagedEntry> before;
    if (const ManagedEntry* settled = book.settled(root, target)) before = *settled;
    struct stat st {};
    const bool looked = ::stat(source.c_str(), &st) == 0;
    if (looked && S_ISDIR(st.st_mode)) {
        auto next = files_a_copy_writes(source, source);
        if (!next) return std::unexpected(next.error());
        const fs::file_type there = path_compare::type_at(target);
        if (there == fs::file_type::symlink) {
            if (auto r = remove_existing(target); !r) return r;
        } else if (there == fs::file_type::directory && before) {
            if (auto r = take_away_written(*before, target, &*next); !r) return r;
        }
        auto parents = make_parents(root, target);
        if (!parents) return std::unexpected(parents.error());
        // Links inside a skill folder are copied only when they stay inside it.
        FolderCopy copied;
        const int64_t looked_at = file_look::now();
        if (auto r = copy_dir(source, target, source, copied); !r) return r;
        // Of the folders that stood there, those the program did not make
        // before are not its own: a first copy's, or those it found then.
        std::vector<std::string> found;
        if (!before) {
            found = std::move(copied.folders_found);
        } else if (before->files && !before->first_copy) {
            const std::set<std::string> made = folders_made(*before);
            for (std::string& folder : copied.folders_found)
                if (!made.contains(folder)) found.push_back(std::move(folder));
        }
        std::sort(found.begin(), found.end());
        std::sort(copied.links_left_out.begin(), copied.links_left_out.end());
        if (links_left_out) *links_left_out = std::move(copied.links_left_out);
        // The skill file as just copied is the source's content hash;
        // without a copied one, the source says what it holds.
        auto skill_file = copied.files.find("SKILL.md");
        std::optional<std::string> source_hash =
            skill_file != copied.files.end() ? std::optional(skill_file->second.sha256) : content_hash(source, true);
        record_entry(book, root, target, item_id, source,
                     {std::move(source_hash), std::nullopt, std::move(copied.files), std::nullopt,
                      found.empty() ? std::nullopt : std::optional(std::move(found)), looked_at,
                      made_above(before ? &*before : nullptr, std::move(*parents))});
        return {};
    }
    // The source's look is taken before its bytes are read: a change while
    // they are read gives it another.
    const int64_t looked_at = file_look::now();
    struct stat source_look {};
    const bool from_file = ::stat(source.c_str(), &source_look) == 0 && S_ISREG(source_look.st_mode);
    auto bytes = file_io::read_bytes(source);
    if (!bytes) return std::unexpected(bytes.error());
    auto parents = make_parents(root, target);
    if (!parents) return std::unexpected(parents.error());
    mode_t mode = looked ? (st.st_mode & 0777) : 0666;
    auto written = write_file_bytes(*bytes, target, mode);
    if (!written) return std::unexpected(written.error());
    // The bytes just copied are the source as it is now.
    std::string hash = hash_bytes(*bytes);
    record_entry(book, root, target, item_id, source,
                 {hash, std::nullopt, {},
                  WrittenFile{hash, written->mode, written->look,
                              from_file ? std::optional(file_look::of(source_look)) : std::nullopt},
                  std::nullopt, looked_at, made_above(before ? &*before : nullptr, std::move(*parents))});
    return {};
}

CoreResult<void> write_managed_content(std::string_view bytes, const fs::path& target, const fs::path& root,
                                       std::string_view item_id, const fs::path& source, RecordBook& book) {
    if (const CoreError* problem = book.problem(root)) return std::unexpected(*problem);
    auto parents = make_parents(root, target);
    if (!parents) return std::unexpected(parents.error());
    const int64_t looked_at = file_look::now();
    auto written = write_file_bytes(bytes, target, 0666);
    if (!written) return std::unexpected(written.error());
    std::string hash = hash_bytes(bytes);
    // What it was made from is no file of its bytes: only the copy's look
    // is kept.
    record_entry(book, root, target, item_id, source,
                 {content_hash(source), hash, {}, WrittenFile{hash, written->mode, written->look, std::nullopt},
                  std::nullopt, looked_at, made_above(book.settled(root, target), std::move(*parents))});
    return {};
}

namespace {

// Takes away what the program wrote at the target, by its entry: a
// folder's files, or the one file. What stands there that is no file (a
// FIFO, a link of the user's) is nothing the program wrote, and stays.
CoreResult<void> take_away(const fs::path& target, const fs::path& root, RecordBook& book) {
    const ManagedEntry* entry = book.entry(root, target);
    if (!entry) return {};
    const fs::file_type type = path_compare::type_at(target);
    if (type == fs::file_type::directory) return take_away_written(*entry, target, nullptr);
    if (type == fs::file_type::symlink || type == fs::file_type::unknown) return {};
    return remove_existing(target);
}

}  // namespace

CoreResult<void> remove_managed_copy(const fs::path& target, const fs::path& root, RecordBook& book) {
    if (const CoreError* problem = book.problem(root)) return std::unexpected(*problem);
    if (auto r = take_away(target, root, book); !r) return r;
    book.forget(root, entry_key(root, target));
    return {};
}

CoreResult<void> prune_other_paths_for_item(const fs::path& root, std::string_view item_id, const fs::path& keep,
                                            RecordBook& book, const BeforeRemoval& before) {
    if (const CoreError* problem = book.problem(root)) return std::unexpected(*problem);
    std::string keep_key = entry_key(root, keep);
    std::vector<std::string> doomed;
    for (std::string& key : book.keys_for(root, item_id))
        if (key != keep_key && paths::is_safe_relative(key)) doomed.push_back(std::move(key));
    if (doomed.empty()) return {};
    // Any copy's entry may show a folder the program made: one made for a
    // copy gone since passed to those below it.
    std::set<std::string> made_above;
    for (const auto& [key, entry] : book.get(root).entries)
        if (entry.folders_made_above)
            made_above.insert(entry.folders_made_above->begin(), entry.folders_made_above->end());
    std::vector<std::string> removed;
    for (const std::string& key : doomed) {
        auto path = paths::join_relative(root, key);
        if (!path || !path_compare::no_link_between(root, *path)) continue;
        if (before)
            if (auto r = before(*path); !r) return r;
        if (auto r = take_away(*path, root, book); !r) return r;
        for (fs::path dir = path->parent_path(); path_compare::is_under(root, dir); dir = dir.parent_path())
            if (!made_above.contains(entry_key(root, dir) + "/") || ::rmdir(dir.c_str()) != 0) break;
        removed.push_back(key);
    }
    for (const std::string& key : removed) book.forget(root, key);
    return {};
}

CoreResult<void> tend_record(const fs::path& root) {
    // Most rounds find nothing to tend: the record as read and shared tells,
    // with no book's copy of it.
    auto record = read_record(root);
    if (!record) return {};
    Tending tending = tend_entries(root, **record, settling().of(*record).get());
    if (tending.empty()) return {};
    // What was found is changed on the record as it stands at the flush,
    // entry by entry only where it is still what was seen.
    return at_once(root, [&](RecordBook& book) -> CoreResult<void> {
        book.take(root, std::move(tending), **record);
        return {};
    });
}

CoreResult<void> write_managed_copy(const fs::path& source, const fs::path& target, const fs::path& root,
                                    std::string_view item_id) {
    return at_once(root, [&](RecordBook& book) { return write_managed_copy(source, target, root, item_id, book); });
}

CoreResult<void> write_managed_content(std::string_view bytes, const fs::path& target, const fs::path& root,
                                       std::string_view item_id, const fs::path& source) {
    return at_once(root,
                   [&](RecordBook& book) { return write_managed_content(bytes, target, root, item_id, source, book); });
}

CoreResult<void> remove_managed_copy(const fs::path& target, const fs::path& root) {
    return at_once(root, [&](RecordBook& book) { return remove_managed_copy(target, root, book); });
}

CoreResult<void> prune_other_paths_for_item(const fs::path& root, std::string_view item_id, const fs::path& keep) {
    return at_once(root, [&](RecordBook& book) { return prune_other_paths_for_item(root, item_id, keep, book); });
}

}  // namespace velmont_core::managed_copy

namespace velmont_core::json {

Status Codec<managed_copy::ManagedEntry>::read(const Value& v, managed_copy::ManagedEntry& out, const Ctx& ctx) {
    if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "struct ManagedEntry"));
    return RecordReader(v, ctx, "struct ManagedEntry")
        .required("itemId", out.item_id)
        .required("sourcePath", out.source_path)
        .required("sourceHash", out.source_hash)
        .optional("copyHash", out.copy_hash)
        .optional("pendingHash", out.pending_hash)
        .defaulted("firstCopy", out.first_copy)
        .optional("files", out.files)
        .optional("file", out.file)
        .optional("foldersFound", out.folders_found)
        .optional("foldersMadeAbove", out.folders_made_above)
        .optional("lookedAt", out.looked_at)
        .finish();
}

Value Codec<managed_copy::ManagedEntry>::write(const managed_copy::ManagedEntry& e) {
    Value o = Value::object();
    o.push("itemId", e.item_id);
    o.push("sourcePath", e.source_path);
    o.push("sourceHash", e.source_hash);
    if (e.copy_hash) o.push("copyHash", *e.copy_hash);
    // Only an unfinished write carries these.
    if (e.pending_hash) o.push("pendingHash", *e.pending_hash);
    if (e.first_copy) o.push("firstCopy", true);
    if (e.files) o.push("files", to_value(*e.files));
    if (e.file) o.push("file", to_value(*e.file));
    if (e.folders_found) o.push("foldersFound", to_value(*e.folders_found));
    if (e.folders_made_above) o.push("foldersMadeAbove", to_value(*e.folders_made_above));
    if (e.looked_at) o.push("lookedAt", to_value(*e.looked_at));
    return o;
}

// "<device> <inode> <size> <modification time> <change time>", the times
// in nanoseconds: one short text, as a record holds one or two for every
// file.
Status Codec<file_look::Look>::read(const Value& v, file_look::Look& out, const Ctx& ctx) {
    if (!v.is_string()) return std::unexpected(ctx.invalid_type(v, "a look"));
    const std::string& text = v.as_string();
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    auto number = [&](auto& into, bool last) {
        auto [next, ec] = std::from_chars(at, end, into);
        if (ec != std::errc() || next == at || (last ? next != end : next == end || *next != ' ')) return false;
        at = last ? next : next + 1;
        return true;
    };
    if (!number(out.dev, false) || !number(out.ino, false) || !number(out.size, false) ||
        !number(out.mtime, false) || !number(out.ctime, true))
        return std::unexpected(ctx.invalid_value(v, "five numbers"));
    return {};
}

Value Codec<file_look::Look>::write(const file_look::Look& l) {
    char text[128];
    std::snprintf(text, sizeof text, "%llu %llu %lld %lld %lld", static_cast<unsigned long long>(l.dev),
                  static_cast<unsigned long long>(l.ino), static_cast<long long>(l.size),
                  static_cast<long long>(l.mtime), static_cast<long long>(l.ctime));
    return Value(std::string(text));
}

// The mode as four octal digits ("0755"), as a person reads it.
Status Codec<managed_copy::WrittenFile>::read(const Value& v, managed_copy::WrittenFile& out, const Ctx& ctx) {
    if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "struct WrittenFile"));
    std::string mode;
    auto read = RecordReader(v, ctx, "struct WrittenFile")
                    .required("sha256", out.sha256)
                    .required("mode", mode)
                    .optional("look", out.look)
                    .optional("from", out.from)
                    .finish();
    if (!read) return read;
    out.mode = 0;
    auto octal_digit = [](char c) { return c >= '0' && c <= '7'; };
    const bool octal = mode.size() == 4 && std::all_of(mode.begin(), mode.end(), octal_digit);
    if (!octal) return std::unexpected(ctx.invalid_value(*v.find("mode"), "a mode of four octal digits"));
    for (char c : mode) out.mode = out.mode * 8 + static_cast<uint32_t>(c - '0');
    return {};
}

Value Codec<managed_copy::WrittenFile>::write(const managed_copy::WrittenFile& f) {
    Value o = Value::object();
    o.push("sha256", f.sha256);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", f.mode & 07777);
    o.push("mode", std::string(mode));
    if (f.look) o.push("look", to_value(*f.look));
    if (f.from) o.push("from", to_value(*f.from));
    return o;
}

Status Codec<managed_copy::ManagedRecord>::read(const Value& v, managed_copy::ManagedRecord& out, const Ctx& ctx) {
    if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "struct ManagedRecord"));
    return RecordReader(v, ctx, "struct ManagedRecord")
        .required("version", out.version)
        .required("entries", out.entries)
        .finish();
}

Value Codec<managed_copy::ManagedRecord>::write(const managed_copy::ManagedRecord& r) {
    Value o = Value::object();
    o.push("version", to_value(r.version));
    o.push("entries", to_value(r.entries));
    return o;
}

}  // namespace velmont_core::json
