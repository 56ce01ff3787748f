// Subcommands of the quillmere program. Each adds itself to the application; a failure inside a
// subcommand is raised as a support error (printed as "Type: message", exit status 1) or as
// CLI::RuntimeError(status) for another exit status.
#pragma once

#include <CLI/CLI.hpp>

namespace quillmere::app {

// Each subcommand file defines one of these; main.cpp calls them in order.
using AddCommand = void (*)(CLI::App& app);

// quillmere organize DOCS [--layout hierarchical|flat]
void add_organize_command(CLI::App& app);

// quillmere crosslink DOCS [--tree FILE] [--graph FILE]
void add_crosslink_command(CLI::App& app);

// quillmere tally DIR [--skip PART ...]
void add_tally_command(CLI::App& app);

// quillmere prices [list | set AGENT MODEL --input X --cached-input Y --output Z |
//                   unset AGENT MODEL]
void add_prices_command(CLI::App& app);

// quillmere outline DOCS --graph FILE [--candidates FILE] [--session-id ID] [--workspace DIR]
void add_outline_command(CLI::App& app);

// quillmere agent [--provider KEY] [--model M] [--system-prompt TEXT] [--tools reader,...]
//                 [--json] [--interactive] PROMPT
void add_agent_command(CLI::App& app);

// quillmere document REPO --graph F --tree F --docs D [--provider claude-code|codex] [--model M]
//                    [--layout hierarchical|flat] [--max-depth N] [--max-token-per-leaf-module N]
void add_document_command(CLI::App& app);

}  // namespace quillmere::app
