// The start's pass over stored events without a capability, read from the
// store a page at a time.

#include "usage_collector/stored_resolution.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "settings/settings.hpp"
#include "test_home.hpp"
#include "usage/usage_store.hpp"
#include "usage_collector/post_resolver.hpp"
#include "usage_collector/stalled_places.hpp"
#include "usage_fixture.hpp"

namespace {

namespace core = velmont_core;
namespace fs = std::filesystem;
using namespace velmont_deck::usage_collector;
using namespace std::chrono_literals;
using vdeck_test::home;

// Each stored event in a project of its own, so that the catalogs asked for
// tell which were tried; half name a skill the library holds, which their
// resolution takes out of what the pass reads on.
TEST(StoredResolutionTest, APassOverMorePagesTriesEveryEventOnceAndNoneStoredAfterIt) {
    core::Settings settings = core::Settings::defaults();
    ASSERT_TRUE(settings.save());
    vdeck_test::write_file(home() / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    const core::usage_store::UsageStore store;
    // Open throughout, as the collector's writer is: no connection of the
    // pass is the last to close, which would copy the log back each time.
    auto db = core::usage_store::schema::connect(store.path());
    ASSERT_TRUE(db);
    const int events = 2 * static_cast<int>(StoredResolution::page) + 1;
    auto project = [](int n) { return "w/" + std::to_string(n); };
    auto put = [&](int n, const char* skill) {
        fs::create_directories(home() / project(n));
        vdeck_test::put_row(*db, {{"source_tool", "claude"}, {"skill_name", skill}, {"workspace", "~/" + project(n)}});
    };
    ASSERT_TRUE(db->exec("BEGIN"));
    for (int n = 0; n < events; ++n) put(n, n % 2 ? "pdf" : "gone");
    ASSERT_TRUE(db->exec("COMMIT"));
    const int64_t upto = store.unresolved_upto().value();
    // Stored after the pass was asked for.
    put(events, "pdf");

    std::mutex mu;
    std::map<std::string, int> asked;
    const auto global = core::usage_catalog::build_global_catalog(settings, "claude");
    core::usage_catalog::CatalogSource catalogs = [&](std::string_view tool, const std::vector<fs::path>& roots) {
        {
            std::lock_guard lock(mu);
            for (const fs::path& root : roots) ++asked[fs::relative(root, home()).string()];
        }
        core::usage_catalog::Catalog catalog(global);
        catalog.add_repository_entries(tool, roots);
        return catalog;
    };

    boost::asio::thread_pool pool(2);
    PostResolver resolver(pool);
    StoredResolution resolution(pool, resolver, std::make_shared<StalledPlaces>(5s), 5s);
    std::promise<void> done;
    ASSERT_TRUE(resolution.resolve(catalogs, upto, [&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);

    std::lock_guard lock(mu);
    std::vector<std::string> not_once;
    for (int n = 0; n <= events; ++n)
        if (const int times = asked.contains(project(n)) ? asked[project(n)] : 0; times != (n < events ? 1 : 0))
            not_once.push_back(project(n) + " tried " + std::to_string(times) + " times");
    EXPECT_TRUE(not_once.empty()) << ::testing::PrintToString(not_once);
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT count(*) FROM usage_events WHERE capability_id IS NULL"),
              std::vector<std::string>{std::to_string(events / 2 + 2)});
}

}  // namespace
