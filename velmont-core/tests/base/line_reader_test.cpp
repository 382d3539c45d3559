#include "base/line_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_home.hpp"

namespace line_reader = velmont_core::line_reader;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

struct Read {
    std::vector<std::string> lines;
    std::string error;  // empty when the read succeeded
};

Read read_lines(const fs::path& p, std::size_t stop_after = SIZE_MAX) {
    Read r;
    auto done = line_reader::for_each_line(p, [&](std::string_view line) {
        r.lines.emplace_back(line);
        return r.lines.size() < stop_after;
    });
    if (!done) r.error = done.error().message();
    return r;
}

}  // namespace

TEST(LineReader, SplitsAtLineFeedsWhateverTheReadSizes) {
    // Lines far longer than one read, and many short ones, cross the
    // buffer's edges at every kind of place.
    const std::string long_line(300 * 1024, 'x');
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    };
    std::vector<std::string> many;
    std::string many_text;
    for (int i = 0; i < 50000; ++i) {
        many.push_back("line " + std::to_string(i));
        many_text += many.back() + "\n";
    }
    const std::vector<Case> cases{
        {"empty file", "", {}},
        {"last line without a line feed", "a\nb", {"a", "b"}},
        {"empty lines are lines", "\n\na\n", {"", "", "a"}},
        {"carriage returns are kept", "a\r\nb\r\n", {"a\r", "b\r"}},
        {"a line longer than the buffer", "a\n" + long_line + "\nb", {"a", long_line, "b"}},
        {"many short lines", many_text, many},
    };
    for (const Case& c : cases) {
        write_file(home() / "f.txt", c.content);
        Read r = read_lines(home() / "f.txt");
        EXPECT_EQ(r.error, "") << c.name;
        EXPECT_EQ(r.lines, c.lines) << c.name;
    }
}

TEST(LineReader, StopsWhenAskedAndFailsOnWhatIsNoTextFile) {
    write_file(home() / "f.txt", "a\nb\nc\n");
    EXPECT_EQ(read_lines(home() / "f.txt", 2).lines, (std::vector<std::string>{"a", "b"}));

    // The lines before the broken one were handed over; the read fails.
    write_file(home() / "bad.txt", "good\nbad \xFF\nnever\n");
    Read bad = read_lines(home() / "bad.txt");
    EXPECT_EQ(bad.lines, std::vector<std::string>{"good"});
    EXPECT_EQ(bad.error, "stream did not contain valid UTF-8");

    EXPECT_NE(read_lines(home() / "missing.txt").error, "");
    fs::create_directory(home() / "folder");
    EXPECT_NE(read_lines(home() / "folder").error, "");
    // A pipe without a writer is refused at once instead of waited on.
    ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_lines(home() / "pipe").error, "not a regular file");
}
