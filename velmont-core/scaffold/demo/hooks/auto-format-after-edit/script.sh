#!/usr/bin/env bash
# Demo PostToolUse hook of Velmont Deck.
#
# Replace the body below with a real formatter, linter or audit step.
#
# What each tool hands the hook:
#   Cursor: the event payload as JSON on standard input
#           (see Cursor's hooks documentation).
#   Codex:  the event payload as JSON on standard input
#           (see the Codex hooks documentation).
#   Claude Code: the variables $CLAUDE_TOOL_NAME, $CLAUDE_TOOL_INPUT,
#           $CLAUDE_TOOL_OUTPUT and $CLAUDE_PROJECT_DIR
#           (see Claude Code's hooks documentation).
set -euo pipefail

echo "[velmont-deck] auto-format-after-edit fired" >&2
exit 0
