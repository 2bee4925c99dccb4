// The Windows build's fault sweep, under Wine. A test build of the program
// (seam/Vorendix.exe) sends every Win32 call through a seam that logs
// it and can fail it. Every call of a normal conversion is failed once, the
// k-th call of each function for every k, with each error that fits it. A
// failed call ends the run with status 1 and one report naming that failure
// at that call, unless the tool is meant to absorb it (see Absorbed below);
// nothing is lost or left behind either way. The oracle and the call log are
// the sweep engine's (sweep_engine.hpp), shared with the Linux build's sweep.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "harness.hpp"
#include "sweep_engine.hpp"

namespace {

namespace fs = std::filesystem;
using harness::Tree;

using sweep::Call;
using sweep::Expected;
using sweep::Fault;
using sweep::kEarlierPatch;

harness::Tool SeamBuild() { return {VORENDIX_SEAM_BINARY, {VORENDIX_WINE}}; }

// Config.ini's last line has its line end here.
constexpr fixtures::LastLine kConfigLastLine = fixtures::LastLine::Ended;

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

harness::Run Conversion(const std::string& fault, Way way,
                        const std::string& config = fixtures::ConfigText(sweep::kConfigKeys, kConfigLastLine)) {
    harness::Run run{.args = {"03FC0000", "Test.bin"},
                     .files = {{"Test.bin", sweep::Input()}, {"Config.ini", config}, {"Test.fpa", kEarlierPatch}}};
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

// The program folder after a run, flat, and the patch in it: at the end of
// the patch name's link while there is one, else at the name itself.
sweep::Observed Observe(Way way, const harness::Outcome& outcome) {
    Tree after = outcome.program_dir;
    if (way == Way::WriteDirect) {  // the deep folder's own levels
        std::erase_if(after, [](const auto& entry) { return entry.first.ends_with("/"); });
        Tree flat;
        for (const auto& [path, bytes] : after) flat[fs::path(path).filename().string()] = bytes;
        after = flat;
    }
    const bool linked = way == Way::DanglingLink && !(after.count("Test.fpa") && !after.at("Test.fpa").starts_with("-> "));
    const std::string name = linked ? "made.fpa" : "Test.fpa";
    std::string patch = after.count(name) ? after.at(name) : "(none)";
    return {after, patch, Earlier(way)};
}

// The Windows build taking `way`, as the engine drives it.
sweep::Sweep WindowsSweep(Way way) {
    return {
        .tool = SeamBuild(),
        .report_needs = {"WriteFile", "GetStdHandle"},
        .config_last_line = kConfigLastLine,
        // Wine gives the program the temporary folder its registry names.
        .sees_temporary_folder = false,
        .known = {"Test.bin", "Config.ini", "Test.fpa", "Link.fpa", "made.fpa"},
        .tool_path = harness::WinePath,
        .conversion = [way](const std::string& fault, const std::string& config) {
            return Conversion(fault, way, config);
        },
        .observe = [way](const harness::Outcome& outcome) { return Observe(way, outcome); },
    };
}

// Every call a normal conversion makes, in order, with what this build's
// log tells of it: which Config.ini lookup made it, and whether anything
// was written into the earlier patch before it.
std::vector<Call> CallsOf(const sweep::Sweep& windows_sweep) {
    std::vector<Call> calls = sweep::LogCalls(windows_sweep);
    bool written = false;
    int lookups = 0;
    bool in_lookup = false;
    for (Call& call : calls) {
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
        call.into_earlier = written;
        // Anything written into the earlier patch: a cut, or a write that is neither
        // to a standard handle nor to the temporary file.
        written = written || call.kind == "SetEndOfFile" ||
                  (call.kind == "WriteFile" && !call.target.starts_with("std") &&
                   call.target.find("\\.vorendix-") == std::string::npos);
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


// The address the seam build is linked at, from which a report's code
// location counts.
constexpr unsigned long long kImageBase = 0x140000000ull;

// The source line (file and number) that addr2line gives for each code
// location by the README's recipe, the innermost of inlined calls.
std::map<unsigned long long, std::pair<std::string, int>> LinesAt(const std::set<unsigned long long>& sites) {
    std::set<unsigned long long> addresses;
    for (const unsigned long long site : sites) addresses.insert(kImageBase + site);
    std::map<unsigned long long, std::pair<std::string, int>> found;
    for (const auto& [address, places] :
         harness::SourcePlacesAt("x86_64-w64-mingw32-", VORENDIX_SEAM_BINARY, addresses)) {
        if (!places.empty()) found[address - kImageBase] = {places.front().file, places.front().line};
    }
    return found;
}

// The system call that the source line `number` of `file` checks: the
// nearest call at or above it. Helpers that wrap one call count as it.
std::string CallCheckedAt(const std::string& file, int number) {
    std::istringstream in(fixtures::Slurp(file));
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
    const sweep::Sweep windows_sweep = WindowsSweep(way);
    const sweep::References references = sweep::ReferenceRuns(windows_sweep);
    ASSERT_NE(references.normal.patch, kEarlierPatch);
    // Under Wine the system's INI reader finds no Config.ini beyond 260
    // characters, so the deep folder's run without input shows the prompt.
    ASSERT_EQ(references.no_input.patch, Earlier(way));

    std::vector<Call> calls = CallsOf(windows_sweep);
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
            const std::string name = sweep::FaultName(call, fault);
            SCOPED_TRACE(name + " (" + call.detail + ") on " + call.target);
            const harness::Outcome run = windows_sweep.Run(name);
            ++injected;
            ASSERT_FALSE(run.timed_out);
            const sweep::Observed observed = Observe(way, run);
            const Tree& after = observed.files;
            const Expected expected = Absorbed(call, fault, way);
            if (way == Way::CopyInPlace) {
                EXPECT_EQ(after.count("Link.fpa") ? after.at("Link.fpa") : "",
                          after.count("Test.fpa") ? after.at("Test.fpa") : "(none)");
            }
            if (way == Way::DanglingLink) {
                const std::string at_name = after.count("Test.fpa") ? after.at("Test.fpa") : "";
                if (expected.outcome == Expected::MovedOverLink) {
                    EXPECT_FALSE(at_name.empty() || at_name.starts_with("-> ")) << "the patch is not at its name";
                } else {
                    EXPECT_EQ(at_name, "-> made.fpa") << "the link is gone";
                }
            }
            sweep::CheckNothingLost(windows_sweep, run, observed);
            // Once the copy into the earlier patch has begun, a failure may stop it part-way.
            const bool may_be_partial = EarlierMayEndPartWritten(way) && call.into_earlier;
            const auto site = sweep::CheckOneFailure(windows_sweep, run, observed, fault, expected, call.lookup,
                                                     references, may_be_partial);
            if (call.kind != "new" && site) site_calls[*site][call.kind] = name;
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

// Runs the persistent sweep takes at most per way. A run costs 0.1 to 0.3 s
// under Wine, and each way's log has 45 to 60 calls that can fail (beside
// as many allocations): each is failed from every one of them. A longer log
// is walked with a stride instead (see sweep::PersistentStarts), which still
// fails from the first call of each function, detail and file.
constexpr std::size_t kPersistentBudget = 120;

// The same calls failed from the k-th on, every later call of the function
// too, as a disk that stays broken: clean-up runs while clean-up itself
// fails. Whatever the run gives, it loses nothing and leaves nothing behind
// but what it could not remove.
TEST_P(WindowsFaultSweep, FailuresFromTheKthCallOnLoseNothing) {
    const Way way = GetParam();
    const sweep::Sweep windows_sweep = WindowsSweep(way);
    const sweep::References references = sweep::ReferenceRuns(windows_sweep);
    const std::vector<Call> calls = CallsOf(windows_sweep);
    ASSERT_FALSE(calls.empty());
    std::vector<const Call*> starts = sweep::PersistentStarts(calls, kFaultsByKind, kPersistentBudget);
    // The move that the way itself refuses, it refuses from the first on.
    if (way == Way::MoveRefused) std::erase_if(starts, [](const Call* call) { return call->kind == "MoveFileExW"; });
    sweep::SweepFromTheKthOn(windows_sweep, starts, kFaultsByKind, [&](const Call& call, const harness::Outcome& outcome) {
        const sweep::Observed observed = Observe(way, outcome);
        sweep::CheckNothingLost(windows_sweep, outcome, observed);
        sweep::CheckFromTheKthOn(windows_sweep, outcome, observed, call, references.normal.patch,
                                 EarlierMayEndPartWritten(way));
        const Tree& after = observed.files;
        if (way == Way::CopyInPlace) {
            EXPECT_TRUE(after.count("Link.fpa") && after.at("Link.fpa") == observed.patch)
                << "the second name lost the patch";
        }
        if (way == Way::DanglingLink && observed.patch == observed.earlier) {
            EXPECT_EQ(after.count("Test.fpa") ? after.at("Test.fpa") : "", "-> made.fpa") << "the link is gone";
        }
    });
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
