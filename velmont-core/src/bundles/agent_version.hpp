#pragma once
// The agent version of a suite: 12 hexadecimal digits of one SHA-256 over
// the suite's identity (id, name, description, agent block) and the current
// content of every capability it references, walked in a fixed order. The
// same suite over the same files always gives the same version; a changed
// byte, name, link target or resolution gives another. Time stamps,
// permissions and the base flag do not count.
//
// Nothing here fails: what cannot be read leaves a marker in the stream, so
// an unreadable state hashes the same way each time.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/tree_walk.hpp"
#include "json/value.hpp"
#include "model/capability.hpp"
#include "model/suite.hpp"

namespace velmont_core::agent_version {

// One distinct capability id of a suite and the library item it resolves
// to, or none. Borrows from the item list it was resolved against.
struct ResolvedCap {
    std::string id;
    const CapabilityItem* item = nullptr;
};

// The suite's references, one entry per distinct id (the first reference
// that matches wins), sorted by id. Built-in items never match.
std::vector<ResolvedCap> resolve_caps(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items);

// Compact JSON with every object's keys in byte order.
std::string canonical_json(const json::Value& v);

class Fingerprints;

// With `shared`, what other suites of the same call already read is fed
// again rather than read again.
std::string agent_version(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items,
                          Fingerprints* shared = nullptr);
// The same over `caps`, the suite's references as resolve_caps gave them,
// for a caller that has them already.
std::string agent_version(const SuiteDefinition& suite, const std::vector<ResolvedCap>& caps,
                          Fingerprints* shared = nullptr);

// What the content of each capability feeds into a fingerprint, read once
// and fed again into every other suite's fingerprint that references it:
// for the versions of many suites in one call, which should not walk the
// same folders once per suite. Kept only as long as the caller keeps it
// (one call); a capability whose frames would take more than what is left
// of 16 MiB is read again each time instead.
class Fingerprints {
public:
    // `listed`: what the scan of the same call listed (scanner::scan_all),
    // so that the folders it listed are not listed again. Not owned.
    explicit Fingerprints(const tree_walk::Listings* listed = nullptr) : listed_(listed) {}

private:
    friend std::string agent_version(const SuiteDefinition& suite, const std::vector<ResolvedCap>& caps,
                                     Fingerprints* shared);
    // By the capability's path.
    std::unordered_map<std::string, std::string> kept_;
    std::size_t kept_bytes_ = 0;
    const tree_walk::Listings* listed_;
};

}  // namespace velmont_core::agent_version
