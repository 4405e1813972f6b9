// Runs a scenario given as text, as "x9tr scenario" runs a file, and keeps
// its exit code, transcript and error line.
#pragma once

#include "tests/handset/temp_file.h"
#include "tools/scenario.h"

#include <sstream>
#include <string>

namespace x9tr::test {

struct Outcome {
    int Exit;
    std::string Out;
    std::string Err;
};

inline Outcome RunText(const std::string& text, ScenarioOptions options = {})
{
    TempFile file(".json");
    file.Write(text);
    std::ostringstream out;
    std::ostringstream err;
    const int exit = RunScenario(file.Path(), options, out, err);
    return {exit, out.str(), err.str()};
}

} // namespace x9tr::test
