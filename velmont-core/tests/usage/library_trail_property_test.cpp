// The library trail's one promise, tried on seeded sequences of changes to a
// small library with links in and out of it: whenever the trail says
// "unchanged", a look now gives the catalog the last look gave, compared by
// what attribution uses (entries' ids, names and canonical paths, the names
// and front-matter names known, slugs, origins of installed copies). A look
// chooses for itself what its scan leaves out, as the collector's next look
// would: a trail recorded now, handed only the trees the last look left out.
// And it says "changed" sparingly: of the looks it makes while it vouches,
// fewer than one in five find the catalog they had (a trail that looked at
// every step would find it at more than four in five).
//
// 300 sequences of one seed by default, the same in every run, about 15
// seconds. A failure prints the seed ("Using configuration: seed=...") and
// the shortest steps found. RC_PARAMS replaces the default: without a seed
// it takes a random one ("max_success=3000", or "max_size=200" for longer
// sequences, runs longer), RC_PARAMS="seed=<seed>" replays a run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/state.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/status_trail.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"
#include "usage/usage_catalog.hpp"

namespace {

using namespace velmont_core;
using status_trail::Verdict;
namespace fs = std::filesystem;

// Where the steps make, move and link things, relative to HOME: the
// library's skills and agents, a tool's own skills, folders outside, and
// the program's own folder. "" is HOME itself.
const std::vector<std::string> spots = {
    "",
    ".velmont",
    ".velmont/skills",
    ".velmont/skills/pdf",
    ".velmont/skills/team",
    ".velmont/skills/a",
    ".velmont/skills/a/sub",
    ".velmont/skills/g",
    ".velmont/skills/g/a",
    ".velmont/agents",
    ".velmont/agents/a",
    ".claude/skills",
    ".claude/skills/pdf",
    ".claude/skills/a",
    ".claude/agents",
    "out",
    "out/team",
    "out/team/alpha",
    "out/a",
    "out/a/sub",
    ".velmont-deck",
    ".velmont-deck/a",
};
// What stands in them: a skill's file (and one a case-sensitive walk does
// not take for it), agents' files, and a file no rule names.
const std::vector<std::string> files = {"SKILL.md", "skill.md", "r.md", "c.toml", "notes.txt"};

fs::path at(const std::string& spot) { return spot.empty() ? vdeck_test::home() : vdeck_test::home() / spot; }

// Writes the file if the folders on the way let it be written.
void put(const fs::path& p, const std::string& content) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary) << content;
}

// What attribution takes from a tool's catalog, as text.
struct Summary {
    std::vector<std::string> entries;
    std::vector<std::string> names;
    std::vector<std::string> slugs;
    std::vector<std::string> origins;
    bool operator==(const Summary&) const = default;

    std::string show() const {
        std::ostringstream out;
        for (const auto* part : {&entries, &names, &slugs, &origins}) {
            out << "[";
            for (const std::string& s : *part) out << " " << s;
            out << " ] ";
        }
        return out.str();
    }
};

Summary summary_of(const Settings& settings, const std::vector<fs::path>& links_left_out) {
    const auto sources = usage_catalog::scan_global_sources(settings, {.links_left_out = links_left_out});
    const auto g = usage_catalog::build_global_catalog(settings, sources, "claude");
    Summary s;
    for (const auto& e : g->entries) s.entries.push_back(e.item.id + "|" + e.item.name + "|" + e.canonical_path.string());
    s.names.assign(g->names.known_names.begin(), g->names.known_names.end());
    for (const auto& [slug, name] : g->names.slug_names) s.slugs.push_back(slug + ">" + name.value_or("?"));
    for (const auto& [name, origin] : g->installed_origins)
        s.origins.push_back(name + ">" + (origin ? origin->string() : "?"));
    for (auto* part : {&s.entries, &s.names, &s.slugs, &s.origins}) std::sort(part->begin(), part->end());
    return s;
}

// What the runs found, over every sequence.
struct Tally {
    long steps = 0;
    long unchanged = 0;
    // Said "changed".
    long changed = 0;
    // Could not tell: the check took the trail past its bound.
    long unknown = 0;
    // The trail vouched for nothing: its roots' own folders pass the bound.
    long unvouched = 0;
    // Of the first two, where a look gave the same catalog.
    long needless = 0;
    long needless_unknown = 0;
    // Steps after which a look gave the same catalog, while the trail
    // vouched: what a trail that always says "changed" would look needlessly.
    long same = 0;
    long vouched = 0;

    // Of the looks the trail made while it vouched, the share a look found
    // needless.
    double needless_share() const {
        const long looks = changed + unknown;
        return looks == 0 ? 0 : double(needless + needless_unknown) / double(looks);
    }
};
// The share of needless looks a trail may take: a trail that looked at
// every step would take more than four in five.
constexpr double most_needless = 0.20;
Tally tally;

// The library on disk, the trail of its last look and what that look's
// scan gave.
struct World {
    Settings settings;
    status_trail::Options options;
    // Whether a look is handed the trees the last one left out, as the
    // collector's looks are within ten minutes.
    bool remembers = false;
    status_trail::Trail trail;
    std::vector<fs::path> left_out;
    Summary kept;

    World(std::size_t max_entries, bool remember) : remembers(remember) {
        vdeck_test::write_file(at(".velmont/skills/pdf/SKILL.md"), "---\nname: pdf\n---\n");
        vdeck_test::write_file(at(".velmont/skills/g/docx/SKILL.md"), "---\nname: word\n---\n");
        vdeck_test::write_file(at(".velmont/agents/rev.md"), "You review.\n");
        vdeck_test::write_file(at("out/team/alpha/SKILL.md"), "---\nname: alpha\n---\n");
        vdeck_test::write_file(at(".velmont-deck/config.json"), "{}");
        fs::create_directories(at(".claude/skills"));
        fs::create_directory_symlink(at("out/team"), at(".velmont/skills/team"));
        fs::create_directory_symlink(at(".velmont/skills/pdf"), at(".claude/skills/pdf"));
        settings = Settings::defaults();
        for (ToolId t : all_tools) settings.tools.get(t).enabled = false;
        settings.tools.claude.enabled = true;
        options.max_entries = max_entries;
        look();
    }
    ~World() {
        open_up(vdeck_test::home());
        std::error_code ec;
        fs::remove_all(vdeck_test::home(), ec);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Gives back what the steps made unreadable, so that it can be removed.
    static void open_up(const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        (void)::chmod(p.c_str(), 0755);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(p, ec)) open_up(e.path());
    }

    void look() {
        status_trail::Options o = options;
        if (remembers) o.links_left_out = left_out;
        trail = usage_catalog::record_library_trail(settings, o);
        RC_ASSERT(trail.entries() <= options.max_entries);
        // Where everything fits, no tree is left out.
        if (o.links_left_out.empty() && trail.entries() < options.max_entries) {
            status_trail::Options unbounded = options;
            unbounded.max_entries = SIZE_MAX;
            if (usage_catalog::record_library_trail(settings, unbounded).entries() <= options.max_entries)
                RC_ASSERT(trail.links_left_out().empty());
        }
        left_out = trail.links_left_out();
        kept = summary_of(settings, left_out);
    }

    // What the collector's next look would give now.
    Summary fresh_look() const {
        status_trail::Options o = options;
        o.links_left_out = left_out;
        return summary_of(settings, usage_catalog::record_library_trail(settings, o).links_left_out());
    }

    // After each step: the trail's verdict against a fresh look.
    void judge() {
        ++tally.steps;
        const bool vouched = trail.vouches();
        const Verdict verdict = trail.check();
        const Summary fresh = fresh_look();
        if (vouched) {
            ++tally.vouched;
            if (fresh == kept) ++tally.same;
        }
        if (verdict == Verdict::Unchanged) {
            ++tally.unchanged;
            if (!(fresh == kept))
                RC_FAIL("the trail says unchanged, yet a look now gives " + fresh.show() + "where the last gave " +
                        kept.show());
            return;
        }
        if (!vouched) ++tally.unvouched;
        else if (verdict == Verdict::Unknown) ++tally.unknown;
        else ++tally.changed;
        if (vouched && fresh == kept) ++(verdict == Verdict::Changed ? tally.needless : tally.needless_unknown);
        look();
    }
};

struct Model {};
using Step = rc::state::Command<Model, World>;

std::string link_text(const std::string& target, const std::string& where, bool relative) {
    if (!relative) return at(target).string();
    return at(target).lexically_relative(at(where).parent_path()).string();
}
// As the steps print it: below HOME, whatever HOME the run had.
std::string shown(const std::string& target, const std::string& where, bool relative) {
    return relative ? link_text(target, where, relative) : "~/" + target;
}

void set_times(const fs::path& p, const struct stat& like) {
    const timespec times[2] = {like.st_atim, like.st_mtim};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct MakeSkill : Step {
    std::string spot = *rc::gen::elementOf(spots);
    int front = *rc::gen::inRange(0, 3);
    void run(const Model&, World& w) const override {
        const std::string name = front == 0 ? at(spot).filename().string() : front == 1 ? "other" : "";
        put(at(spot) / "SKILL.md", name.empty() ? "No front matter.\n" : "---\nname: " + name + "\n---\n");
        w.judge();
    }
    void show(std::ostream& os) const override { os << "make skill " << spot << " (front matter " << front << ")"; }
};

struct WriteFile : Step {
    std::string spot = *rc::gen::elementOf(spots);
    std::string file = *rc::gen::elementOf(files);
    int variant = *rc::gen::inRange(0, 3);
    void run(const Model&, World& w) const override {
        // Of one length whatever the variant, so that only the bytes differ.
        put(at(spot) / file, "---\nname: n" + std::to_string(variant) + "\n---\n");
        w.judge();
    }
    void show(std::ostream& os) const override { os << "write " << spot << "/" << file << " #" << variant; }
};

struct Remove : Step {
    std::string spot = *rc::gen::elementOf(spots);
    std::string file = *rc::gen::oneOf(rc::gen::just(std::string()), rc::gen::elementOf(files));
    void run(const Model&, World& w) const override {
        std::error_code ec;
        fs::remove_all(file.empty() ? at(spot) : at(spot) / file, ec);
        w.judge();
    }
    void show(std::ostream& os) const override { os << "rm -rf " << spot << (file.empty() ? "" : "/" + file); }
};

// mv, over what stands at the destination when rename may replace it.
struct Move : Step {
    std::string from = *rc::gen::elementOf(spots);
    std::string to = *rc::gen::elementOf(spots);
    void run(const Model&, World& w) const override {
        std::error_code ec;
        fs::create_directories(at(to).parent_path(), ec);
        fs::rename(at(from), at(to), ec);
        w.judge();
    }
    void show(std::ostream& os) const override { os << "mv " << from << " " << to; }
};

// ln -s, or with -f over a link that stands there (re-pointed).
struct Link : Step {
    std::string where = *rc::gen::elementOf(spots);
    std::string target = *rc::gen::elementOf(spots);
    bool relative = *rc::gen::arbitrary<bool>();
    bool over = *rc::gen::arbitrary<bool>();
    void run(const Model&, World& w) const override {
        std::error_code ec;
        fs::create_directories(at(where).parent_path(), ec);
        if (over && fs::is_symlink(at(where), ec)) fs::remove(at(where), ec);
        (void)::symlink(link_text(target, where, relative).c_str(), at(where).c_str());
        w.judge();
    }
    void show(std::ostream& os) const override {
        os << "ln -s" << (over ? "f " : " ") << shown(target, where, relative) << " " << where;
    }
};

// A folder moved away and a link to it left in its place.
struct MoveAwayAndLink : Step {
    std::string from = *rc::gen::elementOf(spots);
    std::string to = *rc::gen::elementOf(spots);
    bool relative = *rc::gen::arbitrary<bool>();
    void run(const Model&, World& w) const override {
        std::error_code ec;
        fs::create_directories(at(to).parent_path(), ec);
        fs::rename(at(from), at(to), ec);
        if (!ec) (void)::symlink(link_text(to, from, relative).c_str(), at(from).c_str());
        w.judge();
    }
    void show(std::ostream& os) const override {
        os << "mv " << from << " " << to << "; ln -s " << shown(to, from, relative) << " " << from;
    }
};

// cp -a: the copy keeps the stamps of what it copies.
struct CopyKeepingStamps : Step {
    std::string from = *rc::gen::elementOf(spots);
    std::string to = *rc::gen::elementOf(spots);
    void run(const Model&, World& w) const override {
        std::error_code ec;
        // Never into itself, which would copy for ever.
        const fs::path source = fs::weakly_canonical(at(from), ec);
        const fs::path dest = fs::weakly_canonical(at(to), ec);
        const auto rel = dest.lexically_relative(source);
        if (ec || (!rel.empty() && *rel.begin() != "..")) return w.judge();
        fs::create_directories(at(to).parent_path(), ec);
        fs::copy(at(from), at(to), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        std::vector<std::pair<fs::path, fs::path>> pairs{{at(from), at(to)}};
        for (fs::recursive_directory_iterator it(at(from), ec), end; !ec && it != end; it.increment(ec))
            pairs.emplace_back(it->path(), at(to) / it->path().lexically_relative(at(from)));
        // Deepest first, so that setting a file's stamps does not move its
        // folder's again.
        for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
            struct stat st {};
            if (::lstat(p->first.c_str(), &st) == 0) set_times(p->second, st);
        }
        w.judge();
    }
    void show(std::ostream& os) const override { os << "cp -a " << from << " " << to; }
};

// touch -r: a file's or folder's stamps set to another's.
struct TouchLike : Step {
    std::string ref = *rc::gen::elementOf(spots);
    std::string spot = *rc::gen::elementOf(spots);
    std::string file = *rc::gen::oneOf(rc::gen::just(std::string()), rc::gen::elementOf(files));
    void run(const Model&, World& w) const override {
        struct stat st {};
        if (::stat(at(ref).c_str(), &st) == 0) set_times(file.empty() ? at(spot) : at(spot) / file, st);
        w.judge();
    }
    void show(std::ostream& os) const override {
        os << "touch -r " << ref << " " << spot << (file.empty() ? "" : "/" + file);
    }
};

// Other bytes of the same length, the stamp put back as it was: an edit in
// the same clock tick.
struct EditKeepingStamp : Step {
    std::string spot = *rc::gen::elementOf(spots);
    std::string file = *rc::gen::elementOf(files);
    int variant = *rc::gen::inRange(0, 3);
    void run(const Model&, World& w) const override {
        const fs::path p = at(spot) / file;
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            put(p, "---\nname: e" + std::to_string(variant) + "\n---\n");
            set_times(p, st);
        }
        w.judge();
    }
    void show(std::ostream& os) const override { os << "edit " << spot << "/" << file << " #" << variant << ", stamp kept"; }
};

// A folder made unreadable (or unsearchable), or opened again; or a file's
// mode.
struct Chmod : Step {
    std::string spot = *rc::gen::elementOf(spots);
    std::string file = *rc::gen::oneOf(rc::gen::just(std::string()), rc::gen::elementOf(files));
    mode_t mode = *rc::gen::element<mode_t>(0, 0111, 0444, 0644, 0755);
    void run(const Model&, World& w) const override {
        (void)::chmod((file.empty() ? at(spot) : at(spot) / file).c_str(), mode);
        w.judge();
    }
    void show(std::ostream& os) const override {
        os << "chmod " << std::oct << mode << std::dec << " " << spot << (file.empty() ? "" : "/" + file);
    }
};

// What an editor's atomic save and a checkout do: the file written anew
// beside and renamed over, or removed and written again; with the bytes it
// held or others.
struct Replace : Step {
    std::string spot = *rc::gen::elementOf(spots);
    std::string file = *rc::gen::elementOf(files);
    bool by_rename = *rc::gen::arbitrary<bool>();
    bool same_bytes = *rc::gen::arbitrary<bool>();
    void run(const Model&, World& w) const override {
        const fs::path p = at(spot) / file;
        std::string bytes = "---\nname: saved\n---\n";
        if (same_bytes) {
            std::ifstream in(p, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::error_code ec;
        if (by_rename) {
            const fs::path temp = at(spot) / ".save.tmp";
            put(temp, bytes);
            fs::rename(temp, p, ec);
            fs::remove(temp, ec);
        } else {
            fs::remove(p, ec);
            put(p, bytes);
        }
        w.judge();
    }
    void show(std::ostream& os) const override {
        os << (by_rename ? "save over " : "rm and write ") << spot << "/" << file
           << (same_bytes ? ", same bytes" : ", other bytes");
    }
};

// ln, or with -f over what stands there: a second name for a file.
struct HardLink : Step {
    std::string from = *rc::gen::elementOf(spots);
    std::string file = *rc::gen::elementOf(files);
    std::string to = *rc::gen::elementOf(spots);
    std::string name = *rc::gen::elementOf(files);
    bool over = *rc::gen::arbitrary<bool>();
    void run(const Model&, World& w) const override {
        const fs::path dest = at(to) / name;
        if (over) {
            const fs::path temp = at(to) / ".link.tmp";
            if (::link((at(from) / file).c_str(), temp.c_str()) == 0 && ::rename(temp.c_str(), dest.c_str()) != 0)
                (void)::unlink(temp.c_str());
        } else {
            (void)::link((at(from) / file).c_str(), dest.c_str());
        }
        w.judge();
    }
    void show(std::ostream& os) const override {
        os << "ln" << (over ? " -f " : " ") << from << "/" << file << " " << to << "/" << name;
    }
};

}  // namespace

TEST(LibraryTrailProperty, SaysUnchangedOnlyWhenAFreshScanWouldGiveTheSameCatalog) {
    // Run as a user that file modes stop, so that a folder made unreadable
    // is unreadable to the trail and the scan.
    vdeck_test::hand_over(vdeck_test::home());
    const fs::path base = vdeck_test::home();
    auto result = vdeck_test::run_unprivileged([&base] {
        if (!std::getenv("RC_PARAMS")) ::setenv("RC_PARAMS", "max_success=300 seed=2718281828", 1);
        const bool held = rc::check("the trail says unchanged only when a look now would give the same catalog", [&] {
            // A HOME of its own for each sequence, shrunk ones too.
            std::string dir = (base / "run-XXXXXX").string();
            if (!::mkdtemp(dir.data())) RC_FAIL("no folder for the run");
            ::setenv("HOME", dir.c_str(), 1);
            // Bounds that leave the trees of some links out, and none.
            const auto bound = *rc::gen::element<std::size_t>(12, 20, 30, 200'000);
            World world(bound, *rc::gen::arbitrary<bool>());
            rc::state::check(Model{}, world,
                             rc::state::gen::execOneOfWithArgs<MakeSkill, WriteFile, Remove, Move, Link, MoveAwayAndLink,
                                                               CopyKeepingStamps, TouchLike, EditKeepingStamp, Chmod, Replace,
                                                               HardLink>());
        });
        std::cerr << "trail against a look: " << tally.steps << " steps, " << tally.unchanged << " said unchanged, "
                  << tally.changed << " changed (" << tally.needless << " of them needlessly), " << tally.unknown
                  << " could not tell (" << tally.needless_unknown << " needlessly), " << tally.unvouched
                  << " vouched for nothing; " << tally.same << " of " << tally.vouched
                  << " steps where it vouched changed nothing\n";
        if (!held) return std::string("failed");
        // Too few looks to tell a share by.
        if (tally.changed + tally.unknown < 200) return std::string("held");
        const double share = tally.needless_share();
        std::cerr << "needless looks: " << 100 * share << " %\n";
        return share < most_needless ? std::string("held")
                                     : "held, but " + std::to_string(100 * share) + " % of the looks were needless";
    });
    if (!result) GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(*result, "held");
}
