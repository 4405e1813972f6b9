// Running a shell command from a test, its standard error caught in a file.
#include "tests/support/command.h"

#include "tests/handset/temp_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

namespace x9tr::test {

// Wraps the text in single quotes and turns each single quote inside it into '\'' (close the word,
// an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

CommandResult Command(const std::string& command)
{
    TempFile err(".err");
    std::string out;
    // Standard error goes to the temporary file, so the pipe carries only standard output.
    FILE* pipe = ::popen((command + " 2>" + Quoted(err.Path())).c_str(), "r");
    if (pipe == nullptr) {
        return {-1, {}, "popen failed"};
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) != 0) {
        out.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    std::ifstream in(err.Path(), std::ios::binary);
    std::string errText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Exit is -1 when the shell did not exit normally, as when a signal ended it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, errText};
}

} // namespace x9tr::test
