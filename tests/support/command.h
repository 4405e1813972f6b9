// Programs run from a test as a user runs them: a shell command line (with
// arguments quoted for the shell), its exit status and what it wrote on
// each stream.
#pragma once

#include <string>

namespace x9tr::test {

struct CommandResult {
    int Exit;
    std::string Out;
    std::string Err;
};

// The text as one shell word.
std::string Quoted(const std::string& text);

// Runs a shell command: its exit status and what it wrote on each stream.
CommandResult Command(const std::string& command);

} // namespace x9tr::test
