// VorendixCheck's run: the command line, the patch read back in one pass,
// the answer on standard output, and a failure to read or write reported
// on standard error.
#pragma once

#include <string>
#include <vector>

namespace vorendix::check {

// The arguments after the program's name; on Windows from the wide command
// line, as paths go here (UTF-8).
std::vector<std::string> ReadArguments(int argc, const char* const* argv);
#ifdef _WIN32
std::vector<std::string> ReadArguments(int argc, const wchar_t* const* argv);
#endif

// Status 0: the form is right (and the image the same); 1: a fault in the
// form or a difference; 2: a failure to read or write, or a usage error.
int Run(const std::vector<std::string>& arguments);

}  // namespace vorendix::check
