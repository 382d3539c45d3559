/*
 * Remembers project folders and which of them is active in one JSON state file. A change loads the
 * state, edits that copy in memory and hands the whole of it to write(), so overlapping changes
 * would undo one another. A read that fails ends the change before anything is written, which
 * leaves an unreadable file as it was. add() rebuilds the list and its order, while set_active()
 * and remove() keep the order they find.
 */
#include "library/workspace_target_store.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/uuid.hpp"
#include "json/write.hpp"

namespace velmont_core::workspace_target_store {

WorkspaceTargetStore::WorkspaceTargetStore() : file_(default_path()) {}

fs::path WorkspaceTargetStore::default_path() { return paths::home_dir() / ".velmont-deck" / "state.json"; }

CoreResult<WorkspaceTargetsState> WorkspaceTargetStore::read() const {
    auto text = file_io::read_text(file_);
    if (!text) {
        // ENOENT alone means that nothing has been remembered yet. If a permission error were also
        // taken as the empty state, the next add() would replace the whole list with a single
        // target.
        if (text.error().kind() == CoreError::Kind::Io && text.error().os_error() == ENOENT)
            return WorkspaceTargetsState{};
        return std::unexpected(text.error());
    }
    auto state = json::from_text<WorkspaceTargetsState>(*text);
    if (!state) return std::unexpected(CoreError::state_parse(state.error().text()));
    return std::move(*state);
}

CoreResult<void> WorkspaceTargetStore::write(const WorkspaceTargetsState& state) const {
    auto text = json::write(json::to_value(state), json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto written = file_io::write_state_file(file_, *text);
    if (!written) return std::unexpected(written.error());
    return {};
}

CoreResult<WorkspaceTarget> WorkspaceTargetStore::add(const fs::path& folder) const {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::unexpected(CoreError::not_a_directory(folder));
    fs::path dir = fs::canonical(folder, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    // A canonical path has a last component unless it is the root: "/work/site" is labelled
    // "site", and "/" is labelled "/".
    std::string label = paths::display(dir.has_filename() ? dir.filename() : dir);
    std::string now = managed_copy::now_iso8601();

    auto state = read();
    if (!state) return std::unexpected(state.error());
    auto& targets = state->workspace_targets;
    // A folder already remembered keeps its id, so an id handed out earlier still names it; its
    // label and time alone are refreshed.
    auto same = std::find_if(targets.begin(), targets.end(),
                             [&](const WorkspaceTarget& t) { return path_compare::same_path(t.dir, dir); });
    if (same != targets.end()) {
        same->label = label;
        same->last_used_at = now;
    } else {
        targets.push_back(WorkspaceTarget{"ws-" + uuid::new_v4(), label, dir, now});
        same = std::prev(targets.end());
    }
    WorkspaceTarget added = *same;

    std::vector<WorkspaceTarget> others;
    for (const WorkspaceTarget& t : targets)
        if (t.id != added.id) others.push_back(t);
    // The times are UTC text of fixed width, so comparing them as strings puts the newest first.
    // Targets used in the same second keep the order they had in the file.
    std::stable_sort(others.begin(), others.end(), [](const WorkspaceTarget& a, const WorkspaceTarget& b) {
        return a.last_used_at > b.last_used_at;
    });
    // One place is held for the added target. With twelve others, the last one after sorting is
    // dropped, and twelve targets are written in all.
    if (others.size() > max_targets - 1) others.resize(max_targets - 1);

    WorkspaceTargetsState next;
    next.workspace_targets.push_back(added);
    next.workspace_targets.insert(next.workspace_targets.end(), others.begin(), others.end());
    next.workspace_active_id = added.id;
    if (auto w = write(next); !w) return std::unexpected(w.error());
    return added;
}

CoreResult<void> WorkspaceTargetStore::set_active(std::string_view id) const {
    auto state = read();
    if (!state) return std::unexpected(state.error());
    bool known = std::any_of(state->workspace_targets.begin(), state->workspace_targets.end(),
                             [&](const WorkspaceTarget& t) { return t.id == id; });
    if (!known) return std::unexpected(CoreError::path_not_found(fs::path(std::string(id))));
    state->workspace_active_id = std::string(id);
    return write(*state);
}

CoreResult<std::optional<WorkspaceTarget>> WorkspaceTargetStore::get_active() const {
    auto state = read();
    if (!state) return std::unexpected(state.error());
    if (!state->workspace_active_id) return std::optional<WorkspaceTarget>{};
    // An active id that names no remembered target gives an empty result, not an error.
    for (const WorkspaceTarget& t : state->workspace_targets)
        if (t.id == *state->workspace_active_id) return std::optional<WorkspaceTarget>{t};
    return std::optional<WorkspaceTarget>{};
}

CoreResult<void> WorkspaceTargetStore::remove(std::string_view id) const {
    auto state = read();
    if (!state) return std::unexpected(state.error());
    auto& targets = state->workspace_targets;
    std::erase_if(targets, [&](const WorkspaceTarget& t) { return t.id == id; });
    // An unset active id equals no id, so removing a target does not make another one active. With
    // a, b and c remembered and a active, removing a makes b active.
    if (state->workspace_active_id == id) {
        if (targets.empty()) state->workspace_active_id.reset();
        else state->workspace_active_id = targets.front().id;
    }
    return write(*state);
}

}  // namespace velmont_core::workspace_target_store
