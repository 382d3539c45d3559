/*
 * Keeps the last few answered plans in a ring that the whole process shares behind one mutex.
 * `written` builds a batch, `keep` puts it in the ring, and `take` looks for it again by comparing
 * a JSON tree with the operations field by field, so a match needs no parsing. Batches are const
 * and held by shared pointer, so one that is still in use outlives the loss of its slot.
 */
#include "commands/plan_memo.hpp"

#include <array>
#include <mutex>
#include <string_view>

#include "json/read.hpp"

namespace velmont_deck::commands::plan_memo {

namespace core = velmont_core;
namespace json = core::json;

namespace {

// One plan for each tool of an Apply.
constexpr std::size_t kept_batches = 9;

// `next` is the slot the next keep overwrites. With nine slots the tenth plan kept replaces the
// first, even when a take has emptied another slot.
struct Store {
    std::mutex mu;
    std::array<std::shared_ptr<const Batch>, kept_batches> batches;
    std::size_t next = 0;
};

Store& store() {
    static Store s;
    return s;
}

bool text_member(const json::Member& m, std::string_view key, std::string_view want) {
    return m.key == key && m.value.is_string() && m.value.as_string() == want;
}

// An unset value must be there as an explicit null; a member left out does not match.
bool optional_text_member(const json::Member& m, std::string_view key, const std::optional<std::string_view>& want) {
    if (m.key != key) return false;
    return want ? m.value.is_string() && m.value.as_string() == *want : m.value.is_null();
}

// The tree reads to exactly `op` when it is what the writer made of it.
bool written_as(const json::Value& tree, const core::PlannedOperation& op) {
    if (!tree.is_object()) return false;
    const json::Object& m = tree.as_object();
    // Members are compared by position, so the count must hold before m[0] to m[8] are read. If
    // the writer gains a member, this check must follow, or every take misses.
    if (m.size() != 9) return false;
    std::optional<std::string_view> source, transform;
    if (op.source_path) source = op.source_path->native();
    if (op.content_transform) transform = core::wire_name(*op.content_transform);
    return text_member(m[0], "tool", core::wire_name(op.tool)) && text_member(m[1], "itemId", op.item_id) &&
           text_member(m[2], "targetRoot", op.target_root.native()) &&
           text_member(m[3], "targetPath", op.target_path.native()) && optional_text_member(m[4], "sourcePath", source) &&
           text_member(m[5], "kind", core::wire_name(op.kind)) && text_member(m[6], "reason", op.reason) &&
           m[7].key == "force" && m[7].value.is_bool() && m[7].value.as_bool() == op.force &&
           optional_text_member(m[8], "contentTransform", transform);
}

bool written_as(const json::Array& trees, const Batch& batch) {
    if (trees.size() != batch.operations.size()) return false;
    for (std::size_t i = 0; i < trees.size(); ++i)
        if (!written_as(trees[i], batch.operations[i])) return false;
    return true;
}

}  // namespace

std::optional<Batch> written(std::vector<core::PlannedOperation> operations) {
    Batch batch;
    batch.texts.resize(operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i)
        if (!json::append_text(batch.texts[i], operations[i])) return std::nullopt;
    // Moved only now, because the loop above still reads the operations; texts[i] belongs to
    // operations[i].
    batch.operations = std::move(operations);
    return batch;
}

void keep(std::shared_ptr<const Batch> batch) {
    if (batch->operations.empty()) return;
    Store& s = store();
    const std::lock_guard lock(s.mu);
    s.batches[s.next] = std::move(batch);
    s.next = (s.next + 1) % kept_batches;
}

std::shared_ptr<const Batch> take(const json::Value& tree) {
    if (!tree.is_array() || tree.as_array().empty()) return nullptr;
    std::array<std::shared_ptr<const Batch>, kept_batches> batches;
    {
        Store& s = store();
        const std::lock_guard lock(s.mu);
        batches = s.batches;
    }
    // Compared outside the lock: a kept batch never changes.
    for (const auto& batch : batches) {
        if (!batch || !written_as(tree.as_array(), *batch)) continue;
        Store& s = store();
        const std::lock_guard lock(s.mu);
        // Looked up again by pointer: a keep may have reused the slot while the lock was free, and
        // then there is nothing to clear.
        for (auto& kept : s.batches)
            if (kept == batch) kept.reset();
        return batch;
    }
    return nullptr;
}

}  // namespace velmont_deck::commands::plan_memo
