#include "projection/applier.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "json/write.hpp"
#include "projection/codex_agent.hpp"
#include "projection/copy_backup.hpp"
#include "projection/managed_copy_record.hpp"

namespace velmont_core::applier {

namespace {

using K = OperationKind;
using path_compare::type_at;

// What the operations of one apply share: the records of their roots, and
// the notes for the result.
struct Batch {
    managed_copy::RecordBook book;
    std::vector<std::string> notes;
    bool keep_edits_aside = true;
};

ApplyError failure(const PlannedOperation& op, std::string code, std::string message) {
    return ApplyError{op, std::move(message), std::move(code)};
}

ApplyError conflict(const PlannedOperation& op) {
    return failure(op, "conflict_real_file_at_target", "A real file or directory blocks " + paths::display(op.target_path));
}

ApplyError internal(const PlannedOperation& op, const CoreError& e) { return failure(op, "internal", e.message()); }

ApplyError missing_source(const PlannedOperation& op) {
    return failure(op, "internal", "Operation requires a source path but none was provided");
}

bool link_points_to(const fs::path& link, const fs::path& source) {
    auto text = path_compare::link_text(link);
    return text && path_compare::same_path(*text, source);
}

CoreResult<void> unlink_one(const fs::path& p) {
    if (::unlink(p.c_str()) != 0) return std::unexpected(CoreError::io_errno(errno));
    return {};
}

CoreResult<void> make_link(const fs::path& source, const fs::path& target) {
    // The link text is the source exactly as planned; nothing is made
    // relative. Its folder is usually there already, so it is made only
    // when the link cannot be.
    if (::symlink(source.c_str(), target.c_str()) == 0) return {};
    if (errno != ENOENT) return std::unexpected(CoreError::io_errno(errno));
    if (auto r = ensure_parent(target); !r) return r;
    if (::symlink(source.c_str(), target.c_str()) != 0) return std::unexpected(CoreError::io_errno(errno));
    return {};
}

// The content hash a write of the operation leaves at its target now: the
// source's, or that of its conversion.
std::optional<std::string> written_hash(const PlannedOperation& op, const fs::path& source) {
    if (!op.content_transform) return managed_copy::content_hash(source);
    auto text = file_io::read_text(source);
    if (!text) return std::nullopt;
    return managed_copy::hash_bytes(codex_agent::to_toml(*text, json::lossy_utf8(op.target_path.stem().string())));
}

// The record's entry for the target, as it stood before this apply marked
// anything pending, when it claims what stands there as the program's
// (managed_copy::claims), else none.
const managed_copy::ManagedEntry* claimed_entry(const PlannedOperation& op, managed_copy::RecordBook& book) {
    const managed_copy::ManagedEntry* entry = book.settled(op.target_root, op.target_path);
    if (!entry || !entry->first_copy) return entry;
    const fs::file_type type = type_at(op.target_path);
    auto found = managed_copy::content_hash(op.target_path, type == fs::file_type::directory);
    return managed_copy::claims(*entry, op.target_path, type, found, written_hash(op, entry->source_path)) ? entry
                                                                                                          : nullptr;
}

// A managed copy may be refreshed in place when the program made what is
// there: the record claims the target for this capability (or for its
// source, as the inspection counts it), or it is a link to the source.
bool may_refresh(const PlannedOperation& op, const fs::path& source, managed_copy::RecordBook& book) {
    if (type_at(op.target_path) == fs::file_type::symlink) return link_points_to(op.target_path, source);
    auto entry = claimed_entry(op, book);
    return entry && (entry->item_id == op.item_id || path_compare::same_path(entry->source_path, source));
}

bool writes_copy(K kind) { return kind == K::CreateManagedCopy || kind == K::ReplaceManagedCopy; }

// Why a copy may not be written at the operation's target, or none: a
// first copy never lands on anything already there, and without force a
// refresh replaces only what the program made.
std::optional<ApplyError> copy_refusal(const PlannedOperation& op, managed_copy::RecordBook& book) {
    if (!op.source_path) return missing_source(op);
    if (const CoreError* problem = book.problem(op.target_root)) return internal(op, *problem);
    if (op.kind == K::CreateManagedCopy) {
        if (type_at(op.target_path) != fs::file_type::not_found) return conflict(op);
    } else if (!op.force && !may_refresh(op, *op.source_path, book)) {
        return conflict(op);
    }
    return std::nullopt;
}

// How a note names the parts of a copy kept aside: a few, then how many
// more.
std::string parts_text(const std::vector<fs::path>& parts) {
    constexpr std::size_t named = 5;
    std::string text;
    for (std::size_t i = 0; i < parts.size() && i < named; ++i) {
        if (i > 0) text += ", ";
        text += json::lossy_utf8(parts[i].generic_string());
    }
    if (parts.size() > named) text += " and " + std::to_string(parts.size() - named) + " more";
    return text;
}

// What an operation does to a copy the program recorded.
enum class Purpose {
    // Writes it anew: what stands where the write puts something is in the
    // way, as are the program's files that the user changed.
    Write,
    // Takes the program's files away: those the user changed go aside, so
    // the tool no longer sees them; the rest stays.
    Remove,
    // Replaces it whole (a take-over by force): all of the user's goes
    // aside.
    TakeOver,
};

Purpose purpose_of(const PlannedOperation& op) {
    if (op.force) return Purpose::TakeOver;
    return writes_copy(op.kind) ? Purpose::Write : Purpose::Remove;
}

// The look at the copy the program recorded at `path` (in the operation's
// root), for what the operation does there: what of the user's is in the
// way (a file they edited or put where the program writes, or the whole
// copy, an empty path, when nothing of the program's is left in it), and
// what else of theirs stays. None for a first copy that never finished:
// that was no copy of the user's to keep, as what stands there was either
// being written or is theirs, to be taken over only by force.
managed_copy::CopyLook look_for(const PlannedOperation& op, const fs::path& path, managed_copy::RecordBook& book,
                                Purpose purpose) {
    const managed_copy::ManagedEntry* entry = book.settled(op.target_root, path);
    if (!entry || entry->first_copy) return {};
    const fs::file_type type = type_at(path);
    if (type != fs::file_type::regular && type != fs::file_type::directory) return {};
    std::optional<managed_copy::WrittenFiles> next;
    if (purpose == Purpose::Write && type == fs::file_type::directory && op.source_path && !op.content_transform)
        if (auto files = managed_copy::files_a_copy_writes(*op.source_path, *op.source_path)) next = std::move(*files);
    managed_copy::CopyLook look = managed_copy::look_at_copy(*entry, path, next ? &*next : nullptr);
    if (purpose == Purpose::TakeOver) {
        look.users.insert(look.users.end(), look.left.begin(), look.left.end());
        look.left.clear();
        std::sort(look.users.begin(), look.users.end());
    }
    return look;
}

bool edited_copy(const PlannedOperation& op, managed_copy::RecordBook& book) {
    return !look_for(op, op.target_path, book, purpose_of(op)).users.empty();
}

std::string left_as_edited(const fs::path& path) {
    return "The copy " + paths::display(path) +
           " holds changes Velmont Deck did not write there (an edit, or a file of yours where it writes one), so "
           "it was left as it is: an Apply in the Manager keeps them aside before it replaces or removes the copy";
}

// Before the program rewrites or removes its files in the copy it recorded
// at `path`: what of the user's is in the way goes to a backup folder
// first, at its place in the copy, and the result says where. Without
// keeping edits aside, the operation fails instead. What cannot be kept
// aside stays as it is, and the operation fails. Hands back what of the
// user's stays in the copy.
CoreResult<std::vector<fs::path>> keep_if_edited(const PlannedOperation& op, const fs::path& path, Batch& batch,
                                                 Purpose purpose) {
    managed_copy::CopyLook look = look_for(op, path, batch.book, purpose);
    const std::vector<fs::path>& users = look.users;
    if (users.empty()) return std::move(look.left);
    if (!batch.keep_edits_aside) return std::unexpected(CoreError::io_message(left_as_edited(path)));
    const bool whole = users.size() == 1 && users.front().empty();
    auto kept = copy_backup::move_aside(op.tool, path, users);
    if (!kept)
        return std::unexpected(CoreError::io_message(
            (whole ? "the edited copy " + paths::display(path) : "the files of yours in " + paths::display(path)) +
            " could not be kept aside, so " + (whole ? "it was" : "the copy was") + " left as it is: " +
            kept.error().message()));
    if (whole)
        batch.notes.push_back("Kept the edited copy " + paths::tildify(path) + " in " + paths::tildify(*kept));
    else
        batch.notes.push_back("Kept the files of yours in the copy " + paths::tildify(path) + " (" + parts_text(users) +
                              ") in " + paths::tildify(*kept));
    return std::move(look.left);
}

// Says what of the user's a removal left in the copy's folder: "Left
// ~/.claude/skills/lint with 2 files of yours (scripts/__pycache__)".
void note_left(const fs::path& path, const std::vector<fs::path>& left, Batch& batch) {
    if (left.empty()) return;
    constexpr std::size_t most = managed_copy::CopyLimits{}.max_entries;
    std::size_t files = 0;
    for (const fs::path& part : left) {
        const fs::path at = path / part;
        if (type_at(at) != fs::file_type::directory) {
            ++files;
            continue;
        }
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(at, ec); !ec && it != fs::end(it) && files <= most;
             it.increment(ec))
            if (it->symlink_status(ec).type() != fs::file_type::directory) ++files;
    }
    const std::size_t count = files ? files : left.size();
    const std::string what = files ? (count == 1 ? "file" : "files") : (count == 1 ? "folder" : "folders");
    const std::string number = count > most ? "more than " + std::to_string(most) : std::to_string(count);
    batch.notes.push_back("Left " + paths::tildify(path) + " with " + number + " " + what + " of yours (" +
                          parts_text(left) + ")");
}

// An older Markdown copy of a Codex agent beside its TOML goes only when it
// is provably the program's: recorded, a link to the source, or the very
// bytes of the library agent. Anything else is the user's and stays.
void remove_legacy_markdown(const PlannedOperation& op, const fs::path& source, Batch& batch) {
    fs::path legacy = op.target_path;
    legacy.replace_extension("md");
    std::error_code ec;
    if (!fs::is_regular_file(legacy, ec)) return;
    if (type_at(legacy) == fs::file_type::symlink) {
        if (link_points_to(legacy, source)) (void)unlink_one(legacy);
        return;
    }
    if (batch.book.entry(op.target_root, legacy)) {
        if (keep_if_edited(op, legacy, batch, Purpose::Remove))
            (void)managed_copy::remove_managed_copy(legacy, op.target_root, batch.book);
        return;
    }
    auto old_bytes = file_io::read_bytes(legacy);
    auto library_bytes = file_io::read_bytes(source);
    if (old_bytes && library_bytes && *old_bytes == *library_bytes) (void)unlink_one(legacy);
}

void count(ApplyResult& result, Outcome outcome) {
    switch (outcome) {
        case Outcome::Created: ++result.created; break;
        case Outcome::Removed: ++result.removed; break;
        case Outcome::Replaced: ++result.replaced; break;
        case Outcome::Refreshed: ++result.refreshed; break;
        case Outcome::Skipped: ++result.skipped; break;
    }
}

bool changes_record(K kind) {
    return kind == K::CreateManagedCopy || kind == K::RemoveManagedCopy || kind == K::ReplaceManagedCopy;
}

// The kinds that consult the target root's record.
bool reads_record(K kind) { return changes_record(kind) || kind == K::ReplaceLink; }

bool acts_on_disk(K kind) {
    return kind != K::SkipConflict && kind != K::SyncJsonSection && kind != K::ClearJsonSection;
}

}  // namespace

CoreResult<void> ensure_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    return {};
}

namespace {

CoreResult<void> write_managed(const PlannedOperation& op, const fs::path& source, Batch& batch) {
    managed_copy::RecordBook& book = batch.book;
    // What the record said of the target before, for a prune that fails; a
    // first copy still pending says nothing stood there.
    std::optional<managed_copy::ManagedEntry> before;
    if (const managed_copy::ManagedEntry* e = book.entry(op.target_root, op.target_path); e && !e->first_copy)
        before = *e;
    if (auto kept = keep_if_edited(op, op.target_path, batch, Purpose::Write); !kept)
        return std::unexpected(kept.error());
    if (!op.content_transform) {
        std::vector<std::string> links_left_out;
        if (auto r = managed_copy::write_managed_copy(source, op.target_path, op.target_root, op.item_id, book,
                                                      &links_left_out);
            !r)
            return r;
        if (!links_left_out.empty()) {
            const std::vector<fs::path> links(links_left_out.begin(), links_left_out.end());
            batch.notes.push_back("The copy " + paths::tildify(op.target_path) + " leaves out " + parts_text(links) +
                                  ": links that lead out of the skill's folder are not copied");
        }
    } else {
        auto text = file_io::read_text(source);
        if (!text) return std::unexpected(text.error());
        std::string name = json::lossy_utf8(op.target_path.stem().string());
        std::string toml = codex_agent::to_toml(*text, name);
        if (auto r = managed_copy::write_managed_content(toml, op.target_path, op.target_root, op.item_id, source, book);
            !r)
            return r;
        remove_legacy_markdown(op, source, batch);
    }
    auto pruned = managed_copy::prune_other_paths_for_item(
        op.target_root, op.item_id, op.target_path, book, [&](const fs::path& path) -> CoreResult<void> {
            auto left = keep_if_edited(op, path, batch, Purpose::Remove);
            if (!left) return std::unexpected(left.error());
            note_left(path, *left, batch);
            return {};
        });
    if (pruned) return pruned;
    // The operation failed: the record keeps what it said of the target,
    // and a copy made where none was recorded goes again, so nothing of
    // the program's stands there unrecorded.
    std::string key = managed_copy::entry_key(op.target_root, op.target_path);
    if (before) {
        book.put(op.target_root, std::move(key), std::move(*before));
    } else {
        book.erase(op.target_root, key);
        (void)managed_copy::remove_existing(op.target_path);
    }
    return pruned;
}

// One operation of a batch: record changes stay in the batch's book for
// the caller.
std::expected<Outcome, ApplyError> execute(const PlannedOperation& op, Batch& batch) {
    managed_copy::RecordBook& book = batch.book;
    const fs::path& target = op.target_path;
    auto done = [&](CoreResult<void> r, Outcome o) -> std::expected<Outcome, ApplyError> {
        if (!r) return std::unexpected(internal(op, r.error()));
        return o;
    };
    // A record that cannot be read says nothing of what the program made in
    // its root: nothing there is judged by it until the user mends it.
    if (reads_record(op.kind))
        if (const CoreError* problem = book.problem(op.target_root)) return std::unexpected(internal(op, *problem));
    switch (op.kind) {
        case K::CreateLink:
            if (!op.source_path) return std::unexpected(missing_source(op));
            return done(make_link(*op.source_path, target), Outcome::Created);

        case K::RemoveLink:
            if (type_at(target) != fs::file_type::symlink) return std::unexpected(conflict(op));
            return done(unlink_one(target), Outcome::Removed);

        case K::ReplaceLink: {
            if (!op.source_path) return std::unexpected(missing_source(op));
            if (op.force) {
                if (auto r = keep_if_edited(op, target, batch, Purpose::TakeOver); !r)
                    return std::unexpected(internal(op, r.error()));
                if (auto r = managed_copy::remove_existing(target); !r) return std::unexpected(internal(op, r.error()));
            } else if (type_at(target) == fs::file_type::symlink) {
                if (auto r = unlink_one(target); !r) return std::unexpected(internal(op, r.error()));
            } else {
                // Without force only the program's own copy gives way.
                if (!claimed_entry(op, book)) return std::unexpected(conflict(op));
                if (auto r = keep_if_edited(op, target, batch, Purpose::Remove); !r)
                    return std::unexpected(internal(op, r.error()));
                if (type_at(target) != fs::file_type::not_found)
                    if (auto r = unlink_one(target); !r) return std::unexpected(internal(op, r.error()));
            }
            return done(make_link(*op.source_path, target), Outcome::Replaced);
        }

        case K::CreateManagedCopy:
            if (auto refused = copy_refusal(op, book)) return std::unexpected(std::move(*refused));
            return done(write_managed(op, *op.source_path, batch), Outcome::Created);

        case K::RemoveManagedCopy: {
            if (type_at(target) == fs::file_type::symlink) return std::unexpected(conflict(op));
            if (!claimed_entry(op, book)) return std::unexpected(conflict(op));
            auto left = keep_if_edited(op, target, batch, Purpose::Remove);
            if (!left) return std::unexpected(internal(op, left.error()));
            if (auto r = managed_copy::remove_managed_copy(target, op.target_root, book); !r)
                return std::unexpected(internal(op, r.error()));
            note_left(target, *left, batch);
            return Outcome::Removed;
        }

        case K::ReplaceManagedCopy: {
            if (auto refused = copy_refusal(op, book)) return std::unexpected(std::move(*refused));
            if (op.force) {
                if (auto r = keep_if_edited(op, target, batch, Purpose::TakeOver); !r)
                    return std::unexpected(internal(op, r.error()));
                if (auto r = managed_copy::remove_existing(target); !r) return std::unexpected(internal(op, r.error()));
            }
            return done(write_managed(op, *op.source_path, batch), Outcome::Refreshed);
        }

        case K::SyncJsonSection:
        case K::ClearJsonSection:
        case K::SkipConflict: return Outcome::Skipped;
    }
    return Outcome::Skipped;
}

}  // namespace

CoreResult<void> write_managed(const PlannedOperation& op, const fs::path& source) {
    Batch batch;
    if (auto r = write_managed(op, source, batch); !r) return r;
    return batch.book.flush(op.target_root);
}

std::expected<Outcome, ApplyError> execute(const PlannedOperation& op) {
    ApplyResult result = apply({op});
    if (!result.errors.empty()) return std::unexpected(std::move(result.errors.front()));
    if (result.created) return Outcome::Created;
    if (result.removed) return Outcome::Removed;
    if (result.replaced) return Outcome::Replaced;
    if (result.refreshed) return Outcome::Refreshed;
    return Outcome::Skipped;
}

ApplyResult apply(const std::vector<PlannedOperation>& operations) { return apply(operations, {}, {}); }

ApplyResult apply(const std::vector<PlannedOperation>& operations, const Progress& progress, const Guard& guard,
                  const Options& options) {
    const std::size_t n = operations.size();
    // Each root's record is written once, right after the last operation
    // that may change it; a failing write fails that operation.
    std::vector<bool> flush_after(n, false);
    {
        std::map<std::string, std::size_t> last_for_root;
        for (std::size_t i = 0; i < n; ++i)
            if (changes_record(operations[i].kind))
                last_for_root[path_compare::normal_text(operations[i].target_root)] = i;
        for (const auto& [root, i] : last_for_root) flush_after[i] = true;
    }
    Batch batch;
    batch.keep_edits_aside = options.keep_edits_aside;
    managed_copy::RecordBook& book = batch.book;
    // An apply that keeps no edit aside refuses, before anything runs, an
    // operation that would replace or remove an edited copy at its target.
    std::vector<std::optional<ApplyError>> refused(n);
    for (std::size_t i = 0; i < n; ++i) {
        const PlannedOperation& op = operations[i];
        if (!acts_on_disk(op.kind)) continue;
        if (guard) refused[i] = guard(op);
        if (!refused[i] && !options.keep_edits_aside && reads_record(op.kind) && edited_copy(op, book))
            refused[i] = failure(op, "edited_copy_left", left_as_edited(op.target_path));
    }

    // Every copy this apply writes stands in its root's record, pending,
    // before the first of them is made, so a kill at any point leaves
    // nothing of the program's unrecorded; the record is written once more
    // after the last operation on its root. Only a copy that may be written
    // is marked (whose target is whose is judged on the record as it
    // stands, never on a mark), so a refused one leaves the record as it was.
    std::vector<bool> pending(n, false);
    std::map<std::string, CoreError> unrecorded;
    auto mark_pending = [&](std::size_t i) {
        const PlannedOperation& op = operations[i];
        book.put_pending(op.target_root, op.target_path, op.item_id, *op.source_path,
                         written_hash(op, *op.source_path).value_or(""));
        pending[i] = true;
    };
    {
        std::map<std::string, const fs::path*> marked;
        for (std::size_t i = 0; i < n; ++i) {
            const PlannedOperation& op = operations[i];
            if (refused[i] || !writes_copy(op.kind) || copy_refusal(op, book)) continue;
            mark_pending(i);
            marked.emplace(path_compare::normal_text(op.target_root), &op.target_root);
        }
        for (const auto& [key, root] : marked)
            if (auto flushed = book.flush(*root); !flushed) unrecorded.emplace(key, std::move(flushed.error()));
    }

    ApplyResult result;
    for (std::size_t i = 0; i < n; ++i) {
        const PlannedOperation& op = operations[i];
        std::expected<Outcome, ApplyError> outcome = Outcome::Skipped;
        // An operation before this one may have cleared the way (a copy
        // removed where another goes): marked now, before it writes.
        if (!refused[i] && !pending[i] && writes_copy(op.kind) && !copy_refusal(op, book)) {
            mark_pending(i);
            if (auto flushed = book.flush(op.target_root); !flushed) {
                book.unmark(op.target_root, op.target_path);
                pending[i] = false;
                refused[i] = internal(op, flushed.error());
            }
        }
        if (refused[i]) {
            outcome = std::unexpected(std::move(*refused[i]));
        } else if (auto cannot = pending[i] ? unrecorded.find(path_compare::normal_text(op.target_root))
                                            : unrecorded.end();
                   cannot != unrecorded.end()) {
            outcome = std::unexpected(internal(op, cannot->second));
        } else {
            outcome = execute(op, batch);
        }
        if (!outcome && pending[i]) book.drop_unfinished(op.target_root, op.target_path);
        if (flush_after[i]) {
            if (auto flushed = book.flush(op.target_root); !flushed && outcome)
                outcome = std::unexpected(internal(op, flushed.error()));
        }
        if (outcome) {
            count(result, *outcome);
            if (progress) progress(i, op, true, nullptr);
        } else {
            result.errors.push_back(std::move(outcome.error()));
            if (progress) progress(i, op, false, &result.errors.back());
        }
    }
    result.notes = std::move(batch.notes);
    return result;
}

}  // namespace velmont_core::applier
