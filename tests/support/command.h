// Runs a helper program (zstd, fls, icat) without a shell, so that paths need no quoting.
#pragma once

#include <string>
#include <vector>

namespace command {

// Runs argv[0] (looked up in PATH) with argv. Its standard output goes to *out when out is not
// null, else to the file outfile when that is not empty, else to /dev/null; its standard error
// goes to *err when err is not null, else to /dev/null. Returns the exit status, 127 when the
// program could not be started, or 128 + the signal that ended it.
int run(const std::vector<std::string>& argv, std::string* out, const std::string& outfile = "",
        std::string* err = nullptr);

// Whether a program of that name is found in PATH and is executable.
bool exists(const std::string& program);

}  // namespace command
