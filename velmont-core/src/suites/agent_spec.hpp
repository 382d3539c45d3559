#pragma once
// The limits of a suite's agent block. Only what a creation or a change of a
// suite brings in is checked; a block already in the suites file (edited by
// hand) is read and used as it stands.

#include <expected>
#include <string>

#include "model/suite.hpp"

namespace velmont_core::agent_spec {

inline constexpr std::size_t max_emoji_chars = 16;
inline constexpr std::size_t max_instructions_bytes = 32 * 1024;
inline constexpr std::size_t max_required_clis = 20;
inline constexpr std::size_t max_cli_id_chars = 64;

// The first limit the block breaks, as the reason text that the suite store
// wraps into CoreError::InvalidAgent; checked in the order of the fields.
std::expected<void, std::string> validate(const AgentSpec& spec);

}  // namespace velmont_core::agent_spec
