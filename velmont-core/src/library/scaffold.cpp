/*
 * Rebuilds the embedded starter files as a folder tree and writes such a tree to disk. build_demo
 * makes DEMO from the generated table; scaffold_demo passes it to scaffold_tree, which flattens it
 * with collect_files and handles one file at a time. Problems with single files are gathered in
 * the result, while a destination that cannot be used ends the call with an error.
 */
#include "library/scaffold.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/file_io.hpp"
#include "base/paths.hpp"

namespace velmont_core::scaffold {

namespace {

// The tree of the generated table: each file goes into the folders of its
// path, which are made in the order they are first met.
EmbeddedEntry build_demo() {
    EmbeddedEntry root;
    for (std::size_t i = 0; i < detail::demo_blob_count; ++i) {
        const detail::EmbeddedBlob& blob = detail::demo_blobs[i];
        std::string_view path(blob.path);
        EmbeddedEntry* folder = &root;
        // The search starts just behind the current folder's path and its slash. For "a/b/c.txt"
        // it finds the slash at 1 and enters "a", then from 2 the slash at 3 and enters "a/b", and
        // from 4 finds none, so the file goes there.
        for (std::size_t slash; (slash = path.find('/', folder->path.empty() ? 0 : folder->path.size() + 1)) !=
                                std::string_view::npos;) {
            std::string_view sub = path.substr(0, slash);
            EmbeddedEntry* next = nullptr;
            for (EmbeddedEntry& e : folder->entries)
                if (e.kind == EmbeddedEntry::Kind::Folder && e.path == sub) next = &e;
            if (!next) {
                folder->entries.push_back(EmbeddedEntry{EmbeddedEntry::Kind::Folder, std::string(sub), {}, false, {}});
                // Taken after the push_back, which may move the siblings. For the same reason each
                // blob starts again from the root instead of keeping folder pointers.
                next = &folder->entries.back();
            }
            folder = next;
        }
        // The entry only views the table's bytes, so the table must outlive the tree.
        folder->entries.push_back(EmbeddedEntry{EmbeddedEntry::Kind::File, std::string(path),
                                                std::string_view(reinterpret_cast<const char*>(blob.bytes), blob.size),
                                                blob.executable, {}});
    }
    return root;
}

void collect_into(const EmbeddedEntry& folder, std::vector<const EmbeddedEntry*>& out) {
    for (const EmbeddedEntry& e : folder.entries)
        if (e.kind == EmbeddedEntry::Kind::File) out.push_back(&e);
    for (const EmbeddedEntry& e : folder.entries)
        if (e.kind == EmbeddedEntry::Kind::Folder) collect_into(e, out);
}

// A dangling link, or any other failure of stat, counts as absent.
bool exists_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

const EmbeddedEntry DEMO = build_demo();

// The pointers lead into the given tree and hold only while it lives unchanged.
std::vector<const EmbeddedEntry*> collect_files(const EmbeddedEntry& folder) {
    std::vector<const EmbeddedEntry*> out;
    collect_into(folder, out);
    return out;
}

CoreResult<ScaffoldResult> scaffold_tree(const EmbeddedEntry& tree, const fs::path& destination, ScaffoldMode mode) {
    std::error_code ec;
    auto status = fs::status(destination, ec);
    // Checked first so that an existing file gets its own error kind; a status that cannot be read
    // is left to create_directories to settle.
    if (!ec && fs::exists(status) && !fs::is_directory(status))
        return std::unexpected(CoreError::not_a_directory(destination));
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(CoreError::io(ec));

    ScaffoldResult result;
    result.destination_root = destination;
    // Each file ends in exactly one of written, skipped, replaced or errors, so together they add
    // up to the number of files.
    for (const EmbeddedEntry* file : collect_files(tree)) {
        auto target = paths::join_relative(destination, file->path);
        if (!target) {
            result.errors.push_back(file->path + ": unsafe path skipped");
            continue;
        }
        // Must be asked before the write, since afterwards a new file and a replaced one look the
        // same to the counters.
        const bool existed = exists_following_links(*target);
        if (existed && mode == ScaffoldMode::Merge) {
            ++result.skipped;
            continue;
        }
        file_io::WriteOptions opts;
        // A script must stay runnable, also when it replaces a file of
        // another mode.
        opts.new_file_mode = file->executable ? 0777 : 0666;
        opts.owner_executable = file->executable;
        auto written = file_io::write_atomic(*target, file->bytes, opts);
        if (!written) {
            result.errors.push_back(file->path + ": " + written.error().message());
            continue;
        }
        ++(existed ? result.replaced : result.written);
    }
    return result;
}

CoreResult<ScaffoldResult> scaffold_demo(const fs::path& destination, ScaffoldMode mode) {
    return scaffold_tree(DEMO, destination, mode);
}

}  // namespace velmont_core::scaffold

namespace velmont_core::json {

Value Codec<scaffold::ScaffoldResult>::write(const scaffold::ScaffoldResult& r) {
    Value o = Value::object();
    o.push("written", r.written);
    o.push("skipped", r.skipped);
    o.push("replaced", r.replaced);
    o.push("errors", to_value(r.errors));
    o.push("destinationRoot", r.destination_root);
    return o;
}

}  // namespace velmont_core::json
