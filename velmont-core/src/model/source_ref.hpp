#pragma once
#include <string>

#include "json/read.hpp"

namespace velmont_core {

// The portable form of a library source: its folder as "~/..." text and the
// folder's last component.
struct SourceRef {
    std::string rel_home;
    std::string folder;
    bool operator==(const SourceRef&) const = default;
};

}  // namespace velmont_core

namespace velmont_core::json {
template <>
struct Codec<SourceRef> {
    static Status read(const Value& v, SourceRef& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct SourceRef")
            .required("relHome", out.rel_home)
            .required("folder", out.folder)
            .finish();
    }
    static Value write(const SourceRef& s) {
        Value o = Value::object();
        o.push("relHome", s.rel_home);
        o.push("folder", s.folder);
        return o;
    }
};
}  // namespace velmont_core::json
