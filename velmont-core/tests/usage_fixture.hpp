#pragma once
// Test helpers for the usage store: capability items, events, and rows put
// into the database as they stand, for shapes the store itself never
// writes (odd scopes, unreadable time stamps).

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/capability.hpp"
#include "usage/sqlite_db.hpp"
#include "usage/usage_schema.hpp"
#include "usage/usage_store.hpp"

namespace vdeck_test {

namespace core = velmont_core;

inline core::CapabilityItem usage_item(core::CapabilityKind kind, std::string id, std::string name,
                                       std::string relative_path = "") {
    core::CapabilityItem item;
    item.kind = kind;
    item.id = std::move(id);
    item.name = std::move(name);
    item.relative_path = relative_path.empty() ? item.name : relative_path;
    item.source_path = "/lib/" + item.relative_path.string();
    item.source_id = "default";
    item.source_label = "Default";
    item.source = {"~/.velmont", ".velmont"};
    item.valid = true;
    return item;
}

inline core::CapabilityItem skill(std::string name) {
    return usage_item(core::CapabilityKind::Skill, "skill:" + name, name);
}
inline core::CapabilityItem agent(std::string name) {
    return usage_item(core::CapabilityKind::Agent, "agent:" + name + ".md", name, name + ".md");
}
inline core::CapabilityItem command(std::string name) {
    return usage_item(core::CapabilityKind::Command, "command:" + name + ".md", name, name + ".md");
}
// A project item as the UI sends it: "ws::" before the id, the project
// folder in its source reference.
inline core::CapabilityItem workspace_item(core::CapabilityItem item, std::string root) {
    item.id = "ws::" + item.id;
    item.source_id = "workspace";
    item.source_label = "Workspace";
    item.source = {root, "project"};
    return item;
}

inline core::usage_store::UsageEventInput event(std::string tool, std::string type, std::string skill_name) {
    core::usage_store::UsageEventInput e;
    e.source_tool = std::move(tool);
    e.event_type = std::move(type);
    e.skill_name = std::move(skill_name);
    return e;
}

// One row with the given columns; the NOT NULL columns without a value get
// fillers (a unique dedupe hash among them).
inline void put_row(core::sqlite_db::Connection& db,
                    std::vector<std::pair<std::string, std::optional<std::string>>> columns) {
    static int serial = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> defaults = {
        {"event_id", "row-" + std::to_string(++serial)},
        {"timestamp", "2024-01-01T00:00:00Z"},
        {"source_tool", "codex"},
        {"event_type", "PostToolUse"},
        {"success", "1"},
        {"dedupe_hash", "hash-" + std::to_string(serial)},
        {"metadata_json", "{}"},
    };
    for (auto& d : defaults) {
        bool given = false;
        for (auto& c : columns) given = given || c.first == d.first;
        if (!given) columns.push_back(d);
    }
    std::string names, marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ", " : "") + columns[i].first;
        marks += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    auto stmt = db.prepare("INSERT INTO usage_events (" + names + ") VALUES (" + marks + ")");
    ASSERT_TRUE(stmt) << stmt.error().message();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& v = columns[i].second;
        // Integer columns take integers, so the store reads them as it would.
        bool integer = columns[i].first == "success" || columns[i].first == "attribution_rank" ||
                       columns[i].first == "duration_ms";
        auto bound = integer && v ? stmt->bind(static_cast<int>(i + 1), static_cast<int64_t>(std::stoll(*v)))
                                  : stmt->bind(static_cast<int>(i + 1), v);
        ASSERT_TRUE(bound);
    }
    auto ran = stmt->run();
    ASSERT_TRUE(ran) << ran.error().message();
}

inline void put_row(const core::usage_store::UsageStore& store,
                    std::vector<std::pair<std::string, std::optional<std::string>>> columns) {
    auto db = core::usage_store::schema::connect(store.path());
    ASSERT_TRUE(db) << db.error().message();
    put_row(*db, std::move(columns));
}

// The first column of every row of a query, as text ("NULL" for NULL).
// Waits out a moment's lock (a connection that closes last copies the log
// back under one) as the program's own readers do.
inline std::vector<std::string> column_values(const core::usage_store::UsageStore& store, const std::string& sql) {
    std::vector<std::string> out;
    auto db = core::sqlite_db::Connection::open(store.path(), {.busy_timeout_ms = 5000});
    if (!db) return {"open failed: " + db.error().message()};
    auto stmt = db->prepare(sql);
    if (!stmt) return {"prepare failed: " + stmt.error().message()};
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (auto t = stmt->optional_text(0); t) out.push_back(t->value_or("NULL"));
        else if (auto i = stmt->integer(0); i) out.push_back(std::to_string(*i));
        else out.push_back("?");
    }
    return out;
}

}  // namespace vdeck_test
