#pragma once
// The plans cmd_plan answered lately. The Manager hands a plan straight back
// to cmd_apply; an operation list that is, member for member, one of these
// answers is taken as it was planned instead of being read again, and each
// operation's text, written once for the answer, serves its progress event.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "model/plan.hpp"

namespace velmont_deck::commands::plan_memo {

// Operations with the compact text of each, as the answer wrote them.
struct Batch {
    std::vector<velmont_core::PlannedOperation> operations;
    std::vector<std::string> texts;
};

// The batch for a plan, its texts written; none when a text in it is not
// UTF-8 (the plan then cannot be answered either).
std::optional<Batch> written(std::vector<velmont_core::PlannedOperation> operations);

// Kept for a later `take`, unless empty; the oldest of a few goes.
void keep(std::shared_ptr<const Batch> batch);

// The kept batch whose operations `tree` is exactly as written (the same
// members in the same order, the same values), or null. A plan is applied
// once: the batch found is no longer kept.
std::shared_ptr<const Batch> take(const velmont_core::json::Value& tree);

}  // namespace velmont_deck::commands::plan_memo
