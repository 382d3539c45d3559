#pragma once
// What stands where a capability would be projected into a tool, and the
// file operations that bring the tool to the state the caller wants. The
// planner only reads the disk (through the inspection); the applier acts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/quiet_folders.hpp"
#include "model/capability.hpp"
#include "model/plan.hpp"
#include "projection/managed_copy_record.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"

namespace velmont_core::planner {

namespace fs = std::filesystem;

// The folders a projected link may lead into: the configured library
// sources (as configured and as they resolve on disk) and the program's own
// state folder. A link at a target that leads anywhere else was put there
// by the user, whatever it points at, and counts as their own file.
class LinkOwners {
public:
    explicit LinkOwners(std::vector<fs::path> roots);
    static LinkOwners of(const Settings& settings);
    // Whether the link at `link`, whose text is `text`, leads into one of
    // the folders; a relative text is read from the link's folder.
    bool leads_inside(const fs::path& link, const fs::path& text) const;

private:
    std::vector<fs::path> roots_;
};

// Inspects many items in one pass over the disk: each managed-copy record
// and each instruction file is read once per inspector, so one call over
// many items stays linear. An inspector sees the disk as it was when it
// first read a file; use a fresh one for each round.
class Inspector {
public:
    // Inspectors that look at one round side by side may share what they
    // found of the folders that sources and targets lie in.
    explicit Inspector(LinkOwners owners,
                       std::shared_ptr<link_way::Folders> folders = std::make_shared<link_way::Folders>())
        : owners_(std::move(owners)), ways_(std::move(folders)), watching_(quiet_folders::on()) {
        if (watching_) quiet_folders::take_in();
    }
    std::optional<ToolCapabilityState> inspect(const CapabilityItem& item, const ResolvedAdapter& adapter);

private:
    struct Instructions {
        bool has_block = false;
        bool malformed = false;
        // Relative path -> the Source texts listed under that heading.
        std::map<std::string, std::vector<std::string>, std::less<>> listed;
    };

    // What a path leads to, links followed.
    struct Resolved {
        bool exists = false;
        bool folder = false;
        // Its permission bits.
        uint32_t mode = 0;
        file_look::Look look;
    };

    // The root's record, or the empty record when it cannot be read.
    const managed_copy::ManagedRecord& record(const fs::path& root);
    const Instructions& instructions(const fs::path& file);
    // Absolute paths are looked at once per inspector: a library item's
    // source is met again for every tool, and every link to it carries
    // the same text.
    Resolved resolve(const fs::path& p);
    // Whether the link at `link`, whose text is `text`, leads anywhere.
    bool link_resolves(const fs::path& link, const fs::path& text);
    // The content hash of a source, read once per inspector.
    const std::optional<std::string>& source_hash(const fs::path& source, bool folder);
    // The files a copy of a source folder writes, looked at once per
    // inspector; a file that looks as `known` says is not read. `marked`:
    // the folders walked are marked, when this inspector walks it first.
    struct SourceFiles {
        CoreResult<managed_copy::WrittenFiles> files;
        quiet_folders::Marks marks;
    };
    const SourceFiles& source_files(const fs::path& source, managed_copy::KnownFiles known, bool marked);
    // The root's record as read, when it reads.
    const std::shared_ptr<const managed_copy::ManagedRecord>* record_read(const fs::path& root) const;
    // Whether nothing stands at the target's folder, so nothing stands at
    // the target either: one look answers for every target of a folder
    // that a tool does not have yet.
    bool folder_missing(const fs::path& target);

    // A working link that is not the item's own: another source's
    // projection ("foreign_link"), or, leading anywhere else, the user's
    // own file ("foreign_file").
    std::optional<ToolCapabilityState> foreign(ToolCapabilityState s, fs::path text) const;
    std::optional<ToolCapabilityState> inspect_link(const CapabilityItem& item, ToolCapabilityState s);
    // A link where a copy goes: the item's own source left by a link
    // projection is stale, anything else foreign.
    std::optional<ToolCapabilityState> inspect_copy_link(const CapabilityItem& item, ToolCapabilityState s);
    std::optional<ToolCapabilityState> inspect_copy(const CapabilityItem& item, const fs::path& root,
                                                    ToolCapabilityState s);
    // A copy recorded file by file, not pending.
    std::optional<ToolCapabilityState> judge_copy(const managed_copy::ManagedEntry& entry, const fs::path& root,
                                                  const fs::path& source_path, const Resolved& source,
                                                  ToolCapabilityState s);
    std::optional<ToolCapabilityState> inspect_toml(const CapabilityItem& item, const fs::path& root,
                                                    ToolCapabilityState s);

    LinkOwners owners_;
    std::map<std::string, CoreResult<std::shared_ptr<const managed_copy::ManagedRecord>>, std::less<>> records_;
    std::map<std::string, Instructions, std::less<>> instructions_;
    // Hashed: one entry per source and link text, met once per tool.
    std::unordered_map<std::string, Resolved> resolved_;
    std::unordered_map<std::string, std::optional<std::string>> source_hashes_;
    std::unordered_map<std::string, SourceFiles> source_files_;
    std::unordered_map<std::string, bool> folders_missing_;
    // Where sources and targets lead, each followed once.
    link_way::Ways ways_;
    // Whether copies found in step are known so at the next round.
    const bool watching_;
};

// Why nothing is written at `target` (the tool's, in link or copy mode):
// the item's `source`, followed through its links, meets it there.
std::string source_at_target_reason(const fs::path& source, const link_way::Meeting& met, const fs::path& target,
                                    ToolId tool, bool link);

std::optional<ToolCapabilityState> inspect_item(const CapabilityItem& item, const ResolvedAdapter& adapter,
                                                const LinkOwners& owners);

// inspect_item for each item in order; items without a state are left out.
std::vector<ToolCapabilityState> inspect_tool(const std::vector<CapabilityItem>& items, const ResolvedAdapter& adapter,
                                              const LinkOwners& owners);

// Item id -> whether the caller wants it projected; a missing id is false.
using DesiredMap = std::map<std::string, bool>;

// A record of copies that cannot be read, with its file.
struct UnreadableRecord {
    fs::path file;
    CoreError error;
};

// The first record, of the roots the tool copies these items into, that
// cannot be read: nothing may be planned into that root.
std::optional<UnreadableRecord> unreadable_record(const std::vector<CapabilityItem>& items,
                                                  const ResolvedAdapter& adapter);

// At most one operation per item, in item order, for the items projected
// as links or managed copies; no two writing operations share a target.
// In a root whose record cannot be read every copy target looks like the
// user's (`unreadable_record` tells; the applier refuses to act there).
std::vector<PlannedOperation> build_plan(const std::vector<CapabilityItem>& items, const ResolvedAdapter& adapter,
                                         const DesiredMap& desired, bool force, const LinkOwners& owners);

// A target that an item already projects there and is still wanted for:
// no other item may take it over.
struct TargetHold {
    fs::path target_path;
    std::string item_id;
};

// Leaves one writing operation per target path: the holder's when the
// target is held (then every writing operation there yields), else the one
// whose item id sorts first. The others become "skip_conflict".
void resolve_target_collisions(std::vector<PlannedOperation>& operations, const std::vector<TargetHold>& held = {});

}  // namespace velmont_core::planner
