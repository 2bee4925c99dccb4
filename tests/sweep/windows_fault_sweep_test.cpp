// The Windows build's fault sweep, under Wine. A test build of the program
// (seam/Vorendix.exe) sends every Win32 call through a seam that logs
// it and can fail it. Every call of a normal conversion is failed once, the
// k-th call of each function for every k, with each error that fits it. A
// failed call ends the run with status 1 and one report naming that failure
// at that call, unless the tool is meant to absorb it (see Absorbed below);
// nothing is lost or left behind either way.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "sweep_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using harness::Tree;

using sweep::Expected;
using sweep::Fault;
using sweep::kConfigKeys;
using sweep::kEarlierPatch;
using sweep::kInput;
using sweep::Reference;

harness::Tool SeamBuild() { return {VORENDIX_SEAM_BINARY, {VORENDIX_WINE}}; }

// Config.ini with every key but `left_out`.
std::string ConfigText(const std::string& left_out = "") {
    std::string text = "[MAIN]\r\n";
    for (const auto& [key, value] : kConfigKeys) {
        if (key != left_out) text += key + "=" + value + "\r\n";
    }
    return text;
}

// A path as a Windows program under Wine names it.
std::string WinePath(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
}

// How the new patch takes the earlier one's place.
enum class Way {
    Move,         // a temporary file beside it, moved over it
    MoveRefused,  // the move refused (another program has the patch open): copied in place
    CopyInPlace,  // the earlier patch has a second name: copied into it
    WriteDirect,  // no temporary file anywhere: written straight into it (in a folder beyond 260 characters)
    DanglingLink,  // no earlier patch, the name a link to nothing: its target made at the commit, the patch copied in
};

// A run that fails part-way through a copy into the earlier patch may leave it part-written;
// the target this run made for a link vanishes instead.
bool EarlierMayEndPartWritten(Way way) { return way != Way::Move && way != Way::DanglingLink; }

// What the patch name holds before the run.
std::string Earlier(Way way) { return way == Way::DanglingLink ? "(none)" : kEarlierPatch; }

// The patch after a run: at the name, or at the end of its link.
std::string PatchOf(Way way, const Tree& after) {
    const std::string name = way == Way::DanglingLink ? "made.fpa" : "Test.fpa";
    return after.count(name) ? after.at(name) : "(none)";
}

harness::Run Conversion(const std::string& fault, Way way, const std::string& config = ConfigText()) {
    harness::Run run{.args = {"03FC0000", "Test.bin"},
                     .files = {{"Test.bin", kInput}, {"Config.ini", config}, {"Test.fpa", kEarlierPatch}}};
    std::string faults = fault;
    if (way == Way::MoveRefused) faults = "MoveFileExW:1:32" + (fault.empty() ? "" : "," + fault);
    if (!faults.empty()) run.environment.push_back({"VORENDIX_FAULT", faults});
    if (way == Way::WriteDirect) {
        run.environment.push_back({"VORENDIX_NO_TEMPORARY", "1"});
        run.program_folder = std::string(120, 'p') + "/" + std::string(120, 'q') + "/program";
    }
    if (way == Way::CopyInPlace) {
        run.prepare = [](const fs::path& dir) { fs::create_hard_link(dir / "Test.fpa", dir / "Link.fpa"); };
    }
    if (way == Way::DanglingLink) {
        run.files.erase("Test.fpa");
        run.prepare = [](const fs::path& dir) { fs::create_symlink("made.fpa", dir / "Test.fpa"); };
    }
    return run;
}

struct Call {
    std::string kind;    // the Win32 function, or "new"
    std::string detail;  // what the seam tells apart: CREATE_NEW, an information class, ...
    std::string target;  // the file it concerns: a path, or stdin, stdout, stderr
    long k = 0;          // its number among the calls of its kind
    int lookup = 0;      // for a Config.ini lookup: which one (1 to 4)
    bool existence_test = false;   // asks whether the input is there
    bool before_any_write = true;  // comes before anything is written into the earlier patch
};

std::vector<Call> LogCalls(Way way) {
    const harness::ScratchDir scratch("vorendix-log");
    const fs::path log = scratch.path() / "calls";
    harness::Run run = Conversion("", way);
    run.environment.push_back({"VORENDIX_FAULT_LOG", WinePath(log)});
    const harness::Outcome outcome = harness::Execute(run, SeamBuild());
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    std::vector<Call> calls;
    std::map<std::string, long> seen;
    std::ifstream in(log);
    std::string line;
    bool written = false;
    int lookups = 0;
    bool in_lookup = false;
    while (std::getline(in, line)) {
        Call call;
        std::istringstream fields(line);
        std::getline(fields, call.kind, '\t');
        std::getline(fields, call.detail, '\t');
        std::getline(fields, call.target);
        call.k = ++seen[call.kind];
        // A lookup's calls on Config.ini: the path's, then the reader's (or,
        // for a long path, the reads and the close of its own handle, which
        // Wine cannot always name). Something is written between two
        // lookups, to the console at least.
        if (call.target.ends_with("\\Config.ini")) {
            if (!in_lookup) ++lookups;
            in_lookup = true;
        }
        const bool unnamed_handle = call.target.empty() && (call.kind == "ReadFile" || call.kind == "CloseHandle");
        if (in_lookup && (call.target.ends_with("\\Config.ini") || unnamed_handle)) call.lookup = lookups;
        if (call.kind == "WriteFile") in_lookup = false;
        call.before_any_write = !written;
        // Anything written into the earlier patch: a cut, or a write that is neither
        // to a standard handle nor to the temporary file.
        written = written || call.kind == "SetEndOfFile" ||
                  (call.kind == "WriteFile" && !call.target.starts_with("std") &&
                   call.target.find("\\.vorendix-") == std::string::npos);
        calls.push_back(call);
    }
    return calls;
}


Fault Error(int number, std::string text = "") {
    return {std::to_string(number), text.empty() ? "I/O error " + std::to_string(number) : text};
}
const Fault kAccess = Error(5, "File access denied");
const Fault kSharing = Error(32);
const Fault kLock = Error(33);
const Fault kDiskFull = Error(112, "Disk full");
const Fault kHandleDiskFull = Error(39, "Disk full");
const Fault kNoMemory = Error(8);
const Fault kInvalidFunction = Error(1);
const Fault kNotSupported = Error(50);
const Fault kNetnameDeleted = Error(64);
const Fault kNoFiles = Error(4, "Too many open files");
const Fault kBadHandle = Error(6);
const Fault kShort = {"short", ""};
// The move done, its answer lost on the way back, or its write-through failed after it.
const Fault kMovedNetnameDeleted = {"64+", "I/O error 64"};
const Fault kMovedDiskFull = {"112+", "Disk full"};

const std::map<std::string, std::vector<Fault>> kFaultsByKind = {
    {"CreateFileW", {kAccess, kSharing, kLock, kDiskFull, kNoMemory, kNotSupported, kNetnameDeleted, kNoFiles}},
    {"ReadFile", {kAccess, kLock, kNoMemory, kInvalidFunction, kNetnameDeleted, kShort}},
    {"WriteFile",
     {kAccess, kLock, kDiskFull, kHandleDiskFull, kNoMemory, kInvalidFunction, kNetnameDeleted, kShort}},
    {"CloseHandle", {kInvalidFunction, kNetnameDeleted, kDiskFull}},
    {"DeleteFileW", {kAccess, kSharing}},
    {"FlushFileBuffers", {kAccess, kDiskFull, kInvalidFunction, kNetnameDeleted}},
    {"GetFileAttributesW", {kAccess, kNoMemory, kNetnameDeleted}},
    {"GetFileInformationByHandle", {kAccess, kInvalidFunction, kNotSupported, kNetnameDeleted}},
    {"GetFileInformationByHandleEx", {kAccess, kInvalidFunction, kNotSupported, kNetnameDeleted}},
    {"GetFinalPathNameByHandleW", {kAccess, kNoMemory, kNotSupported, kNetnameDeleted}},
    {"GetDiskFreeSpaceExW", {kAccess, kNoMemory, kNetnameDeleted}},
    {"CreateHardLinkW", {kAccess, kInvalidFunction, kNotSupported, kDiskFull, kNetnameDeleted}},
    {"GetFileSizeEx", {kInvalidFunction, kNetnameDeleted}},
    {"GetFileType", {kInvalidFunction, kNetnameDeleted}},
    {"GetFullPathNameW", {kNoMemory}},
    {"GetKernelObjectSecurity", {kAccess, kNoMemory, kNotSupported, kNetnameDeleted}},
    {"GetModuleFileNameW", {kNoMemory}},
    {"GetPrivateProfileStringW", {kAccess, kSharing, kNoMemory}},
    {"GetStdHandle", {kBadHandle}},
    {"GetTempPathW", {kNoMemory}},
    {"GetTempFileNameW", {kAccess, kDiskFull}},
    {"CopyFileW", {kAccess, kSharing, kDiskFull}},
    {"SetFileAttributesW", {kAccess}},
    {"MoveFileExW",
     {kAccess, kSharing, kLock, kDiskFull, kNoMemory, kNotSupported, kNetnameDeleted, kMovedNetnameDeleted,
      kMovedDiskFull}},
    {"SetConsoleCtrlHandler", {kNoMemory}},
    {"SetEndOfFile", {kAccess, kLock, kDiskFull, kNetnameDeleted}},
    {"SetFileInformationByHandle", {kAccess, kSharing, kInvalidFunction, kNotSupported, kNetnameDeleted, kDiskFull}},
    {"new", {kNoMemory}},
};


// The calls whose failure the tool absorbs, and why; every other failure
// must end the run with its report.
Expected Absorbed(const Call& call, const Fault& fault, Way way) {
    if (fault.text.empty()) return {Expected::Normal, "short counts are taken up by the next call"};
    if (call.lookup > 0) {
        if (call.kind == "CreateFileW" && (fault.what == kNoMemory.what || fault.what == kNoFiles.what)) {
            return {Expected::Report, ""};  // the process's own want of resources is a failure
        }
        if (call.kind == "CreateFileW" || call.kind == "GetFullPathNameW" || call.kind == "GetPrivateProfileStringW" ||
            (call.kind == "ReadFile" && fault.what != kNoMemory.what)) {
            return {Expected::LookupDefault, "an unreadable Config.ini counts as absent"};
        }
        return {Expected::Report, ""};  // the close of the tool's own handle, or the want of memory
    }
    if (call.existence_test) return {Expected::NoInput, "the existence test answers no, silently"};
    if ((call.kind == "GetStdHandle" && call.detail == "stdin") ||
        (call.kind == "ReadFile" && call.target == "stdin" && fault.what == kInvalidFunction.what)) {
        return {Expected::Normal, "no usable standard input: the prompt does not wait"};
    }
    if (call.kind == "CreateFileW" && call.detail == "new" && fault.what == kAccess.what) {
        return {Expected::Normal, "a folder that takes no new file: a temporary file elsewhere, or none"};
    }
    if (call.kind == "GetKernelObjectSecurity" ||
        (call.kind == "SetFileInformationByHandle" && call.detail == "basic") ||
        (call.kind == "GetFileInformationByHandleEx" && call.detail == "streams")) {
        return {Expected::Normal, "what cannot be read or given to a new file sends the patch in by a copy"};
    }
    if (call.kind == "SetFileInformationByHandle" && call.detail == "allocation" &&
        (fault.what == kInvalidFunction.what || fault.what == kNotSupported.what)) {
        return {Expected::Normal, "a file system that reserves no room: the free room is looked at instead"};
    }
    if (call.kind == "GetFinalPathNameByHandleW" && way != Way::DanglingLink) {
        return {Expected::Normal, "a patch name that is no link names the earlier file itself"};
    }
    if (call.kind == "CreateHardLinkW" && fault.what != kDiskFull.what && fault.what != kNetnameDeleted.what) {
        // Wine shows a link to nothing as no file, and moves over it.
        return {Expected::MovedOverLink, "a file system without links: the patch is moved to its name instead"};
    }
    if (call.kind == "MoveFileExW" && way == Way::Move &&
        (fault.what == kAccess.what || fault.what == kSharing.what)) {
        return {Expected::Normal, "a refused move, where a plain create would succeed: copied in place"};
    }
    return {Expected::Report, ""};
}


Reference ReferenceRun(Way way, const std::string& config, bool input = true) {
    harness::Run run = Conversion("", way, config);
    if (!input) run.files.erase("Test.bin");
    const harness::Outcome outcome = harness::Execute(run, SeamBuild());
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    return {outcome.stdout_bytes, PatchOf(way, outcome.program_dir)};
}

// The source line (file and number) that addr2line gives for each code
// location by the README's recipe, the innermost of inlined calls.
std::map<unsigned long long, std::pair<std::string, int>> LinesAt(const std::set<unsigned long long>& sites) {
    std::vector<std::string> command = {"x86_64-w64-mingw32-addr2line", "-a", "-i", "-e", VORENDIX_SEAM_BINARY};
    for (const unsigned long long site : sites) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llX", 0x140000000ull + site);
        command.push_back(hex);
    }
    std::istringstream lines(harness::CommandOutput(command));
    std::map<unsigned long long, std::pair<std::string, int>> found;
    std::string text;
    unsigned long long current = 0;
    bool first = false;
    while (std::getline(lines, text)) {
        if (text.starts_with("0x")) {
            current = std::stoull(text, nullptr, 16) - 0x140000000ull;
            first = true;
        } else if (first) {
            const std::size_t colon = text.rfind(':');
            if (colon != std::string::npos) {
                found[current] = {text.substr(0, colon), std::atoi(text.c_str() + colon + 1)};
            }
            first = false;
        }
    }
    return found;
}

// The system call that the source line `number` of `file` checks: the
// nearest call at or above it. Helpers that wrap one call count as it.
std::string CallCheckedAt(const std::string& file, int number) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::regex call("SYS\\((\\w+)\\)|(WriteAll|WriteConsole)\\(|(SetDeleteOnClose)\\(");
    for (int n = number; n >= 1 && n > number - 8 && n <= static_cast<int>(lines.size()); --n) {
        const std::string& line = lines[static_cast<std::size_t>(n - 1)];
        for (auto it = std::sregex_iterator(line.begin(), line.end(), call); it != std::sregex_iterator(); ++it) {
            if ((*it)[1].matched && ((*it)[1] == "GetLastError" || (*it)[1] == "SetLastError")) continue;
            if ((*it)[1].matched) return (*it)[1];
            return (*it)[2].matched ? "WriteFile" : "SetFileInformationByHandle";
        }
    }
    return "(no call near " + file + ":" + std::to_string(number) + ")";
}

class WindowsFaultSweep : public testing::TestWithParam<Way> {};

TEST_P(WindowsFaultSweep, EveryFailedCallFailsTheRunOrIsAbsorbed) {
    const Way way = GetParam();
    const Reference normal = ReferenceRun(way, ConfigText());
    ASSERT_NE(normal.patch, kEarlierPatch);
    // Under Wine the system's INI reader finds no Config.ini beyond 260
    // characters, so the deep folder's run without input shows the prompt.
    const Reference no_input = ReferenceRun(way, ConfigText(), false);
    ASSERT_EQ(no_input.patch, Earlier(way));
    std::map<int, Reference> with_default;  // lookup number -> output with that key's default
    for (std::size_t lookup = 1; lookup <= kConfigKeys.size(); ++lookup) {
        with_default[static_cast<int>(lookup)] = ReferenceRun(way, ConfigText(kConfigKeys[lookup - 1].first));
    }

    std::vector<Call> calls = LogCalls(way);
    ASSERT_FALSE(calls.empty());
    std::map<std::string, int> kinds;
    for (const Call& call : calls) ++kinds[call.kind + ":" + call.detail];
    // Each way makes the calls that are its own.
    EXPECT_EQ(kinds["MoveFileExW:"], way == Way::Move || way == Way::MoveRefused ? 1 : 0);
    EXPECT_EQ(kinds["SetEndOfFile:"], way == Way::Move ? 0 : 1);
    EXPECT_EQ(kinds["CreateFileW:new"], way == Way::WriteDirect ? 2 : 1) << "temporary files tried";
    EXPECT_EQ(kinds["GetFullPathNameW:size"] > 0, way == Way::WriteDirect);
    std::string input_path;
    for (const Call& call : calls) {
        if (call.kind == "CreateFileW" && call.target.ends_with("\\program\\Test.bin")) input_path = call.target;
    }
    ASSERT_NE(input_path, "");
    // The existence test: the input's first GetFileAttributesW, and the path's calls before it.
    for (Call& call : calls) {
        call.existence_test = call.target == input_path;
        if (call.existence_test && call.kind == "GetFileAttributesW") break;
    }

    // code location -> each call whose failure it reported, with one fault that did
    std::map<unsigned long long, std::map<std::string, std::string>> site_calls;
    int injected = 0;
    for (const Call& call : calls) {
        const auto faults = kFaultsByKind.find(call.kind);
        ASSERT_NE(faults, kFaultsByKind.end()) << "no faults listed for " << call.kind;
        // The move that the way itself refuses takes no second fault.
        if (way == Way::MoveRefused && call.kind == "MoveFileExW") continue;
        for (const Fault& fault : faults->second) {
            if (fault.what == "short" && call.kind != "ReadFile" && call.kind != "WriteFile") continue;
            const std::string name = call.kind + ":" + std::to_string(call.k) + ":" + fault.what;
            SCOPED_TRACE(name + " (" + call.detail + ") on " + call.target);
            const harness::Outcome run = harness::Execute(Conversion(name, way), SeamBuild());
            ++injected;
            ASSERT_FALSE(run.timed_out);
            Tree after = run.program_dir;
            if (way == Way::WriteDirect) {  // the deep folder's own levels
                std::erase_if(after, [](const auto& entry) { return entry.first.ends_with("/"); });
                Tree flat;
                for (const auto& [path, bytes] : after) flat[fs::path(path).filename().string()] = bytes;
                after = flat;
            }
            const Expected expected = Absorbed(call, fault, way);
            std::string patch = PatchOf(way, after);
            if (expected.outcome == Expected::MovedOverLink) patch = after.count("Test.fpa") ? after.at("Test.fpa") : "";
            if (way == Way::CopyInPlace) {
                EXPECT_EQ(after.count("Link.fpa") ? after.at("Link.fpa") : "", after.at("Test.fpa"));
            }
            if (way == Way::DanglingLink && expected.outcome != Expected::MovedOverLink) {
                EXPECT_EQ(after.count("Test.fpa") ? after.at("Test.fpa") : "", "-> made.fpa") << "the link is gone";
            }
            EXPECT_EQ(after.count("Test.bin") ? after.at("Test.bin") : "", kInput);
            EXPECT_EQ(after.count("Config.ini") ? after.at("Config.ini") : "", ConfigText());
            for (const char* name : {"Test.bin", "Config.ini", "Test.fpa", "Link.fpa", "made.fpa"}) after.erase(name);
            EXPECT_EQ(after, Tree{}) << "a file was left behind";

            if (expected.outcome != Expected::Report) {
                SCOPED_TRACE(expected.why);
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.stderr_bytes, "");
                const Reference& reference =
                    expected.outcome == Expected::LookupDefault ? with_default.at(call.lookup) : normal;
                if (expected.outcome == Expected::NoInput) {
                    EXPECT_EQ(run.stdout_bytes, no_input.stdout_bytes);
                    EXPECT_TRUE(patch == Earlier(way)) << "not the earlier patch";
                } else {
                    EXPECT_EQ(run.stdout_bytes, reference.stdout_bytes);
                    EXPECT_TRUE(patch == reference.patch) << "not the expected patch (" << patch.size() << " bytes)";
                }
                continue;
            }
            EXPECT_EQ(run.status, 1);
            const std::regex report("Exception EInOutError in module Vorendix\\.exe at ([0-9A-F]{8})\\.\r\n" +
                                    fault.text + "\\.\r\n\r\n");
            std::smatch found;
            EXPECT_TRUE(std::regex_match(run.stderr_bytes, found, report)) << run.stderr_bytes;
            EXPECT_EQ(normal.stdout_bytes.compare(0, run.stdout_bytes.size(), run.stdout_bytes), 0)
                << "stdout is not a prefix of the normal output: " << run.stdout_bytes;
            // Once the copy into the earlier patch has begun, a failure may stop it part-way.
            if (!EarlierMayEndPartWritten(way) || call.before_any_write) {
                EXPECT_TRUE(patch == Earlier(way) || patch == normal.patch) << "partial patch file";
            }
            if (call.kind != "new" && found.size() == 2) {
                const unsigned long long site = std::stoull(found[1].str(), nullptr, 16);
                site_calls[site][call.kind] = name;
            }
        }
    }
    std::set<unsigned long long> sites;
    for (const auto& [site, kinds] : site_calls) sites.insert(site);
    const auto lines = LinesAt(sites);
    for (const auto& [site, kinds] : site_calls) {
        const auto line = lines.find(site);
        for (const auto& [kind, fault] : kinds) {
            ASSERT_NE(line, lines.end()) << fault << ": no line for its code location";
            EXPECT_EQ(CallCheckedAt(line->second.first, line->second.second), kind)
                << fault << " reported " << line->second.first << ":" << line->second.second;
        }
    }
    std::printf("faults injected: %d over %zu calls, %zu code locations\n", injected, calls.size(), sites.size());
}

INSTANTIATE_TEST_SUITE_P(EveryWay, WindowsFaultSweep,
                         testing::Values(Way::Move, Way::MoveRefused, Way::CopyInPlace, Way::WriteDirect,
                                         Way::DanglingLink),
                         [](const testing::TestParamInfo<Way>& info) {
                             switch (info.param) {
                                 case Way::Move: return std::string("Move");
                                 case Way::MoveRefused: return std::string("MoveRefused");
                                 case Way::CopyInPlace: return std::string("CopyInPlace");
                                 case Way::WriteDirect: return std::string("WriteDirect");
                                 case Way::DanglingLink: return std::string("DanglingLink");
                             }
                             return std::string();
                         });

}  // namespace
