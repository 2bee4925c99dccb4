// Every call of a normal conversion, failed once each: the k-th call of each
// kind, for every k and each errno that fits it. A failed call ends the run
// with status 1 and one report naming that failure, unless the tool is meant
// to absorb it (see Absorbed below); nothing is lost or left behind either way.
// The oracle and the call log are the sweep engine's (sweep_engine.hpp),
// shared with the Windows build's sweep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "harness.hpp"
#include "sweep_engine.hpp"

namespace {

namespace fs = std::filesystem;
using harness::Tree;

using harness::kBanner;
using sweep::Call;
using sweep::Expected;
using sweep::Fault;
using sweep::kConfigKeys;
using sweep::kEarlierPatch;
using sweep::Way;

harness::Tool Preloadable() { return {VORENDIX_DYNAMIC_BINARY, {}}; }

// Config.ini's last line has no line end here, so that the last lookup
// reads on to the end of the file.
constexpr fixtures::LastLine kConfigLastLine = fixtures::LastLine::Open;

// A default access list for the program folder, set after the earlier patch
// was made: a new file inherits it, and the replacement must shed it.
void AddDefaultAccessList(const fs::path& dir) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kNone = 0xFFFFFFFF;
    const std::uint32_t version = 2;
    const Entry entries[] = {{0x01, 6, kNone}, {0x02, 4, harness::kNobody}, {0x04, 4, kNone},
                             {0x10, 4, kNone}, {0x20, 0, kNone}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    if (::setxattr(dir.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) != 0) {
        throw std::runtime_error("cannot set a default access list on " + dir.string());
    }
}

// Marks `path` "no dump", a file flag the move must give the new file too.
// A file system without flags (tmpfs before Linux 6.0) leaves it out.
void SetNoDumpFlag(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_NODUMP_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
}

harness::Run Conversion(const std::string& fault, Way way = Way::Unnamed,
                        const std::string& config = fixtures::ConfigText(kConfigKeys, kConfigLastLine)) {
    harness::Run run{.args = {"03FC0000", "Test.bin"},
                     .files = {{"Test.bin", sweep::Input()}, {"Config.ini", config}, {"Test.fpa", kEarlierPatch}}};
    run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}};
    if (!fault.empty()) run.environment.push_back({"VORENDIX_FAULT", fault});
    for (const auto& variable : sweep::WayEnvironment(way)) run.environment.push_back(variable);
    run.prepare = [way](const fs::path& dir) {
        // What the user set on the earlier patch, each of which the move must
        // give the new file: a group (root only), a mode, an attribute.
        const fs::path patch = dir / "Test.fpa";
        if (::geteuid() == 0 && ::chown(patch.c_str(), 0, harness::kNobody) != 0) throw std::runtime_error("chown");
        fs::permissions(patch, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        if (::setxattr(patch.c_str(), "user.sweep", "kept", 4, 0) != 0) throw std::runtime_error("setxattr");
        SetNoDumpFlag(patch);
        AddDefaultAccessList(dir);
        sweep::SecondName(way, patch, dir / "Link.fpa");
    };
    return run;
}

// The Linux build taking `way`, as the engine drives it.
sweep::Sweep LinuxSweep(Way way) {
    std::set<std::string> known = {"Test.bin", "Config.ini", "Test.fpa"};
    if (way == Way::CopyInPlace) known.insert("Link.fpa");
    return {
        .tool = Preloadable(),
        .report_needs = {"write"},
        .config_last_line = kConfigLastLine,
        .sees_temporary_folder = true,
        .known = known,
        .tool_path = [](const fs::path& path) { return path.string(); },
        .conversion = [way](const std::string& fault, const std::string& config) {
            return Conversion(fault, way, config);
        },
        .observe = [](const harness::Outcome& outcome) {
            const Tree& files = outcome.program_dir;
            return sweep::Observed{files, files.count("Test.fpa") ? files.at("Test.fpa") : "(none)", kEarlierPatch};
        },
    };
}

// Every call a normal conversion makes, in order, with what this build's
// log tells of it: which Config.ini lookup made it, and whether the copy
// into the earlier patch had begun by its end.
std::vector<Call> CallsOf(const sweep::Sweep& linux_sweep) {
    std::vector<Call> calls = sweep::LogCalls(linux_sweep);
    int config_opens = 0;
    bool in_copy = false;
    for (Call& call : calls) {
        if (call.target.ends_with("/Config.ini")) {
            if (call.kind == "open") ++config_opens;
            call.lookup = config_opens;
        }
        // From the first byte copied into the earlier patch on.
        in_copy = in_copy ||
                  ((call.kind == "copyrange" || call.kind == "pwrite") && call.target.ends_with("/program/Test.fpa"));
        call.into_earlier = in_copy;
    }
    return calls;
}


Fault Errno(int number, std::string text) { return {std::to_string(number), std::move(text)}; }
const Fault kInterrupted = Errno(EINTR, "");
const Fault kShort = {"short", ""};
const Fault kAccess = Errno(EACCES, "File access denied");
const Fault kReadOnlyFs = Errno(EROFS, "File access denied");
const Fault kIsFolder = Errno(EISDIR, "File access denied");
const Fault kNoFiles = Errno(EMFILE, "Too many open files");
const Fault kNoMemory = Errno(ENOMEM, "I/O error 12");
const Fault kIo = Errno(EIO, "I/O error 5");
const Fault kNoSpace = Errno(ENOSPC, "Disk full");
const Fault kQuota = Errno(EDQUOT, "Disk full");
const Fault kTooBig = Errno(EFBIG, "Disk full");
const Fault kNotSupported = Errno(EOPNOTSUPP, "I/O error " + std::to_string(EOPNOTSUPP));

const Fault kBusy = Errno(EBUSY, "I/O error " + std::to_string(EBUSY));
const Fault kNotPermitted = Errno(EPERM, "File access denied");
const Fault kInvalid = Errno(EINVAL, "I/O error " + std::to_string(EINVAL));
const Fault kNoSystemCall = Errno(ENOSYS, "I/O error " + std::to_string(ENOSYS));
const Fault kCrossDevice = Errno(EXDEV, "I/O error " + std::to_string(EXDEV));

const std::map<std::string, std::vector<Fault>> kFaultsByKind = {
    {"open", {kAccess, kReadOnlyFs, kIsFolder, kNotSupported, kNoFiles, kNoMemory, kIo, kNoSpace, kQuota}},
    {"read", {kIo, kNoMemory, kInterrupted, kShort}},
    {"write", {kNoSpace, kQuota, kTooBig, kIo, kInterrupted, kShort}},
    {"pread", {kIo, kInterrupted, kShort}},
    {"pwrite", {kNoSpace, kIo, kInterrupted, kShort}},
    {"copyrange", {kNoSpace, kIo, kCrossDevice, kInterrupted, kShort}},
    {"close", {kIo, kNoSpace, kQuota}},
    {"rename", {kAccess, kBusy, kReadOnlyFs, kIo, kNoSpace}},
    {"unlink", {kAccess, kIo}},
    {"stat", {kAccess, kIo}},
    {"readlink", {kAccess, kIo}},
    {"access", {kAccess, kIo}},
    {"ioctl", {kNotSupported, kIo}},
    {"fsync", {kIo, kNoSpace}},
    {"fchmod", {kNotPermitted, kNoSystemCall, kIo}},
    {"fchown", {kNotPermitted, kInvalid, kIo}},
    {"listxattr", {kNotSupported, kIo}},
    {"getxattr", {kNotSupported, kIo}},
    {"setxattr", {kNotSupported, kNotPermitted, kIo}},
    {"removexattr", {kNotSupported, kNotPermitted, kIo}},
    {"linkat", {kAccess, kIo, kNoSpace}},
    {"ftruncate", {kIo, kTooBig}},
    {"fallocate", {kNoSpace, kQuota, kNotSupported, kIo}},
    {"lseek", {kIo}},
    {"getrandom", {kNoSystemCall, Errno(EAGAIN, "I/O error 11")}},
    {"new", {{"1", "I/O error 12"}}},  // ENOMEM, the system's own number
};

// Calls that move bytes and may legitimately be retried or cut short.
bool Transfers(const std::string& kind) {
    return kind == "read" || kind == "write" || kind == "pread" || kind == "pwrite" || kind == "copyrange";
}


bool Is(const Fault& fault, const std::initializer_list<Fault>& any) {
    for (const Fault& one : any) {
        if (fault.what == one.what) return true;
    }
    return false;
}

// The calls whose failure the tool absorbs, and why; every other failure
// must end the run with its report.
Expected Absorbed(const Call& call, const Fault& fault, Way way) {
    if (fault.text.empty()) return {Expected::Normal, "EINTR and short counts are retried"};
    // Config.ini: a failed open, stat or read leaves the lookup nothing to
    // go on, so it gives the default, as for a missing file; only the want
    // of the process's own resources (descriptors, memory) is a failure.
    // Its close comes after the last byte was read, so nothing is lost.
    if (call.lookup > 0) {
        if (call.kind == "close") return {Expected::Normal, "Config.ini was read in full before its close"};
        if (fault.what != kNoFiles.what && fault.what != kNoMemory.what) {
            return {Expected::LookupDefault, "an unreadable Config.ini counts as absent"};
        }
    }
    if (call.existence_test) return {Expected::NoInput, "the existence test answers no, silently"};
    // The folders' own handles are only looked through.
    const bool folder = call.target.ends_with("/program") || call.target.ends_with("/tmp");
    const bool probe = (call.kind == "open" && call.target.ends_with("/.")) || (call.kind == "ioctl" && folder);
    if (probe) {
        return {Expected::Normal, "the append-only probe: a folder that says nothing is taken to allow moves, "
                                  "and a move it refuses after all is copied in"};
    }
    if (call.kind == "close" && folder) return {Expected::Normal, "a folder's handle, only looked through, has nothing to lose"};
    const bool unnamed = call.kind == "open" && call.target.ends_with("/<unnamed>");
    const bool temporary = unnamed || (call.kind == "open" && call.target.find("/.vorendix-") != std::string::npos);
    const bool in_temporary_folder = call.target.find("/tmp/<unnamed>") != std::string::npos ||
                                     call.target.find("/tmp/.vorendix-") != std::string::npos;
    if ((temporary && in_temporary_folder) || (call.kind == "open" && call.target.ends_with("/tmp"))) {
        return {Expected::Normal, "the next temporary folder serves, or none does and the earlier patch is "
                                  "written directly"};
    }
    if (temporary && Is(fault, {kAccess, kReadOnlyFs, kNoSpace, kQuota})) {
        return {Expected::Normal, "a folder that takes no new file: the content is copied into the earlier patch"};
    }
    if ((unnamed && Is(fault, {kIsFolder, kNotSupported})) || call.kind == "access") {
        return {Expected::Normal, "no unnamed temporary files there: a named one serves"};
    }
    const bool beside = call.target.find("/program/") != std::string::npos &&
                        (call.target.ends_with("(deleted)") || call.target.find("/.vorendix-") != std::string::npos);
    if (call.kind == "write" && beside && Is(fault, {kNoSpace, kQuota})) {
        return {Expected::Normal, "no room beside the earlier patch: the content goes on in the temporary folder "
                                  "and is copied in"};
    }
    if (call.kind == "getrandom") return {Expected::Normal, "no random source: the clock picks the name"};
    if (call.kind == "fallocate" && Is(fault, {kNotSupported})) {
        return {Expected::Normal, "no reservation here: the copy goes ahead as it is known to fit"};
    }
    const bool gives_what_the_user_set = call.kind == "fchown" || call.kind == "fchmod" ||
                                         call.kind.ends_with("xattr") || call.kind == "ioctl";
    if (gives_what_the_user_set && !Is(fault, {kIo})) {
        return {Expected::Normal, "not to be given here: the result is checked, and the content is copied in"};
    }
    if (call.kind == "rename" && Is(fault, {kAccess, kBusy})) {
        return {Expected::Normal, "a move refused by the folder or the mount: the content is copied in"};
    }
    if (call.kind == "copyrange" && Is(fault, {kCrossDevice})) {
        return {Expected::Normal, "no copy by the kernel here: reads and writes serve"};
    }
    if (way == Way::RoomForOne && call.kind == "close" && call.target.find("/program/#") != std::string::npos) {
        return {Expected::Normal, "the unnamed file beside the patch, dropped once its content moved on"};
    }
    if (call.kind == "close" && call.target.ends_with("/Test.fpa (deleted)")) {
        return {Expected::Normal, "the earlier patch, moved away, was never written through this descriptor"};
    }
    return {Expected::Report, ""};
}

// The function whose check a failure on `call` must report, if it is one of
// the steps that each have a place of their own.
std::string ReportingFunction(const Call& call, const std::string& input_path) {
    if (call.kind == "write" && call.target == "fd1") return "WriteStdout";
    if (call.kind == "write") return "ReplacementFile::State::Write";
    if (call.kind == "read" && call.target == input_path) return "InputFile::ReadExactly";
    if (call.kind == "rename") return "ReplacementFile::State::Move";
    if (call.kind == "copyrange" || call.kind == "pwrite") return "CopyContent";
    if (call.kind == "fallocate") return "ReserveRoom";
    return "";
}



// The function names addr2line gives for each code location, inlined callers
// included, one a line.
std::map<unsigned long long, std::string> FunctionsAt(const std::set<unsigned long long>& sites) {
    std::map<unsigned long long, std::string> names;
    for (const auto& [site, places] : harness::SourcePlacesAt("", VORENDIX_DYNAMIC_BINARY, sites)) {
        for (const harness::SourcePlace& place : places) names[site] += place.function + "\n";
    }
    return names;
}

// The calls that only some ways make, and which ways make them.
const std::map<std::string, std::set<Way>> kCallsOfTheirOwn = {
    {"linkat", {Way::Unnamed}},
    {"rename", {Way::Unnamed, Way::Named}},
    {"fsync", {Way::Unnamed, Way::Named}},
    {"fchmod", {Way::Unnamed, Way::Named, Way::RoomForOne}},
    {"setxattr", {Way::Unnamed, Way::Named, Way::RoomForOne}},
    {"removexattr", {Way::Unnamed, Way::Named, Way::RoomForOne}},
    {"copyrange", {Way::CopyInPlace, Way::CopyFromElsewhere, Way::RoomForOne}},
    {"lseek", {Way::RoomForOne}},
    {"getrandom", {Way::Unnamed, Way::Named, Way::CopyInPlace}},
    {"pread", {Way::CopyFromElsewhere}},
    {"pwrite", {Way::CopyFromElsewhere}},
    {"unlink", {Way::CopyInPlace}},
    {"fallocate", {Way::CopyInPlace, Way::CopyFromElsewhere, Way::RoomForOne}},
    {"ftruncate", {Way::CopyInPlace, Way::CopyFromElsewhere, Way::Direct, Way::RoomForOne}},
};

// The step a failure in each way must be reported at, beside the console, the writes and the input.
std::set<std::string> ReportingFunctions(Way way) {
    std::set<std::string> functions = {"WriteStdout", "ReplacementFile::State::Write", "InputFile::ReadExactly"};
    if (way == Way::Unnamed || way == Way::Named) functions.insert("ReplacementFile::State::Move");
    if (CopiesIntoTheEarlierFile(way)) functions.insert({"CopyContent", "ReserveRoom"});
    return functions;
}

class FaultSweep : public testing::TestWithParam<Way> {};

TEST_P(FaultSweep, EveryFailedCallFailsTheRunOrIsAbsorbed) {
    const Way way = GetParam();
    const sweep::Sweep linux_sweep = LinuxSweep(way);
    const sweep::References references = sweep::ReferenceRuns(linux_sweep);
    const sweep::Reference& normal = references.normal;
    // Every way gives the same patch, whatever its steps.
    ASSERT_EQ(normal.patch, fixtures::PatchText("03FC0000:" + fixtures::Hex(sweep::Input()),
                                                {.sw_ver = "9.9", .description = "swept", .author = "Sweeper"}));
    ASSERT_EQ(references.no_input.stdout_bytes, kBanner);
    ASSERT_EQ(references.no_input.patch, kEarlierPatch);

    std::vector<Call> calls = CallsOf(linux_sweep);
    ASSERT_FALSE(calls.empty());
    std::set<std::string> kinds;
    for (const Call& call : calls) kinds.insert(call.kind);
    for (const auto& [kind, ways] : kCallsOfTheirOwn) {
        EXPECT_EQ(kinds.count(kind), ways.count(way)) << kind;
    }
    if (::geteuid() == 0) {
        EXPECT_EQ(kinds.count("fchown"), way == Way::Unnamed || way == Way::Named || way == Way::RoomForOne ? 1u : 0u);
    }
    // Every lookup reads Config.ini, and the last one reads on to its end.
    std::map<int, int> config_reads;
    for (const Call& call : calls) {
        if (call.lookup > 0 && call.kind == "read") ++config_reads[call.lookup];
    }
    EXPECT_EQ(config_reads.size(), kConfigKeys.size());
    EXPECT_EQ(config_reads[static_cast<int>(kConfigKeys.size())], 2);
    // The harness lays out the program folder in the same place every run.
    std::string input_path;
    for (const Call& call : calls) {
        if (call.kind == "open" && call.target.ends_with("/program/Test.bin")) input_path = call.target;
    }
    ASSERT_NE(input_path, "");
    for (Call& call : calls) {
        if (call.kind == "open" && call.target == input_path) break;
        call.existence_test = call.kind == "stat" && call.target == input_path;
    }

    std::map<unsigned long long, std::string> site_expected;  // site -> function
    std::map<unsigned long long, std::string> site_fault;
    std::map<unsigned long long, std::set<std::string>> kinds_at_site;
    int injected = 0;
    for (const Call& call : calls) {
        const auto faults = kFaultsByKind.find(call.kind);
        ASSERT_NE(faults, kFaultsByKind.end()) << "no faults listed for " << call.kind;
        for (const Fault& fault : faults->second) {
            if (fault.text.empty() && !Transfers(call.kind)) continue;
            const std::string name = sweep::FaultName(call, fault);
            SCOPED_TRACE(name + " on " + call.target);
            // The run sees a fresh program folder of its own, so the paths
            // in the log stand for the same files in it.
            const harness::Outcome run = linux_sweep.Run(name);
            ++injected;
            ASSERT_FALSE(run.timed_out);
            const sweep::Observed observed = linux_sweep.observe(run);
            sweep::CheckNothingLost(linux_sweep, run, observed);
            if (way == Way::CopyInPlace) {
                const Tree& after = observed.files;
                EXPECT_TRUE(after.count("Link.fpa") && after.count("Test.fpa") && after.at("Link.fpa") == after.at("Test.fpa"))
                    << "the second name no longer names the patch";
            }
            // Only a failure while the content goes into the earlier patch
            // itself may leave part of it, as a plain create would.
            const bool may_be_partial = way == Way::Direct || call.into_earlier;
            const auto site = sweep::CheckOneFailure(linux_sweep, run, observed, fault, Absorbed(call, fault, way),
                                                     call.lookup, references, may_be_partial);
            if (site) {
                kinds_at_site[*site].insert(call.kind);
                if (const std::string function = ReportingFunction(call, input_path); !function.empty()) {
                    site_expected[*site] = function;
                    site_fault[*site] = name;
                }
            }
        }
    }
    // Each kind of call reports a place of its own.
    for (const auto& [site, site_kinds] : kinds_at_site) {
        EXPECT_EQ(site_kinds.size(), 1u) << "one place reported for " << testing::PrintToString(site_kinds);
    }
    std::set<unsigned long long> sites;
    for (const auto& [site, function] : site_expected) sites.insert(site);
    const std::map<unsigned long long, std::string> names = FunctionsAt(sites);
    for (const auto& [site, function] : site_expected) {
        EXPECT_NE(names.count(site) ? names.at(site).find(function) : std::string::npos, std::string::npos)
            << site_fault.at(site) << " reported a place in " << (names.count(site) ? names.at(site) : "?")
            << ", not in " << function;
    }
    std::set<std::string> functions;
    for (const auto& [site, function] : site_expected) functions.insert(function);
    EXPECT_EQ(functions, ReportingFunctions(way)) << "each step kind reports its own place";
    std::printf("faults injected: %d over %zu calls\n", injected, calls.size());
}

// The same calls failed from the k-th on, every later call of the kind too,
// as a disk that stays broken: clean-up runs while clean-up itself fails.
// Whatever the run gives, it loses nothing and leaves nothing behind but
// what it could not remove, a named temporary file when every removal fails.
TEST_P(FaultSweep, FailuresFromTheKthCallOnLoseNothing) {
    const Way way = GetParam();
    const sweep::Sweep linux_sweep = LinuxSweep(way);
    const sweep::References references = sweep::ReferenceRuns(linux_sweep);
    const std::vector<Call> calls = CallsOf(linux_sweep);
    ASSERT_FALSE(calls.empty());
    // A run takes about 10 ms here: every call is a start.
    const auto starts = sweep::PersistentStarts(calls, kFaultsByKind, calls.size());
    sweep::SweepFromTheKthOn(linux_sweep, starts, kFaultsByKind, [&](const Call& call, const harness::Outcome& outcome) {
        const sweep::Observed observed = linux_sweep.observe(outcome);
        // What every removal failing may leave: a named temporary file.
        sweep::CheckNothingLost(linux_sweep, outcome, observed, [&call](const std::string& file) {
            return call.kind == "unlink" && file.starts_with(".vorendix-");
        });
        const bool may_be_partial = way == Way::Direct || call.into_earlier || sweep::CopiesIntoTheEarlierFile(way);
        sweep::CheckFromTheKthOn(linux_sweep, outcome, observed, call, references.normal.patch, may_be_partial);
        if (way == Way::CopyInPlace) {
            EXPECT_TRUE(observed.files.count("Link.fpa") && observed.files.at("Link.fpa") == observed.patch)
                << "the second name lost the patch";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(EveryWay, FaultSweep,
                         testing::Values(Way::Unnamed, Way::Named, Way::CopyInPlace, Way::CopyFromElsewhere,
                                         Way::Direct, Way::RoomForOne),
                         sweep::WayName);

// At the prompt, a failed read of standard input is a failure like any other.
TEST(FaultSweepAlone, FailedReadAtThePromptIsReported) {
    harness::Run run{.args = {}};
    run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}, {"VORENDIX_FAULT", "read:1:" + kIo.what}};
    const harness::Outcome outcome = harness::Execute(run, Preloadable());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.stdout_bytes, kBanner + harness::kPrompt);
    EXPECT_TRUE(fixtures::Reports(outcome.stderr_bytes, "I/O error 5", Preloadable().ModuleName()));
}

// The input changes size between the size check and the read.
TEST(FaultSweepAlone, InputThatShrinksOrGrowsDuringTheRead) {
    harness::Run shrink = Conversion("");
    shrink.environment.push_back({"VORENDIX_RESIZE", "-1000"});
    const harness::Outcome shrunk = harness::Execute(shrink, Preloadable());
    EXPECT_EQ(shrunk.status, 1);
    EXPECT_TRUE(fixtures::Reports(shrunk.stderr_bytes, "Read beyond end of file", Preloadable().ModuleName()));
    EXPECT_EQ(shrunk.program_dir.at("Test.fpa"), kEarlierPatch);
    EXPECT_EQ(shrunk.program_dir.size(), 3u);

    harness::Run grow = Conversion("");
    grow.environment.push_back({"VORENDIX_RESIZE", "+1000"});
    const harness::Outcome grown = harness::Execute(grow, Preloadable());
    const harness::Outcome normal = harness::Execute(Conversion(""), Preloadable());
    EXPECT_EQ(grown.status, 0);
    // The bytes that were there when the size was asked, and no more.
    EXPECT_EQ(grown.program_dir.at("Test.fpa"), normal.program_dir.at("Test.fpa"));
}

// A read of Config.ini that fails part-way through a value: the lookup
// gives the default, not the part of the value read so far.
TEST(FaultSweepAlone, ConfigReadFailingPartWayGivesTheDefault) {
    // The first read takes 64 KiB; the value straddles its end.
    const std::string head = "[MAIN]\r\n;" + std::string(65468, 'p') + "\r\nSW_Ver=";
    ASSERT_EQ(head.size(), 65536u - 50);
    const std::string config = head + std::string(100, 'v') + "\r\nEnter=0\r\n";
    harness::Run run{.args = {"1", "Test.bin"}, .files = {{"Test.bin", "\x01"}, {"Config.ini", config}}};
    run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}, {"VORENDIX_FAULT", "read:2:" + kIo.what}};
    const harness::Outcome failed = harness::Execute(run, Preloadable());
    EXPECT_EQ(failed.status, 0) << failed.stderr_bytes;
    EXPECT_EQ(failed.stdout_bytes, kBanner + fixtures::Echo());
    run.environment.pop_back();
    const harness::Outcome normal = harness::Execute(run, Preloadable());
    EXPECT_EQ(normal.stdout_bytes, kBanner + fixtures::Echo({.sw_ver = std::string(100, 'v')}));
}

// The set-id bits of an earlier patch are given to the new one at commit,
// after its content: a failure of that step is reported and keeps the
// earlier patch; a refusal (a file system without them) is no failure, and
// the content is copied in instead.
TEST(FaultSweepAlone, SetIdBitsGivenAtCommit) {
    if (::geteuid() != 0) GTEST_SKIP() << "set-id bits on a file of the run's own need root";
    const struct {
        const char* what;
        int status;
        std::string patch_starts;
    } cases[] = {
        {"5", 1, kEarlierPatch},  // EIO
        {"1", 0, ";This Patch"},  // EPERM
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        harness::Run run{.args = {"03FC0000", "Test.bin"},
                         .files = fixtures::With(fixtures::kTestBin,
                                                 {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"Test.fpa", kEarlierPatch}})};
        run.prepare = [](const fs::path& dir) { fs::permissions(dir / "Test.fpa", static_cast<fs::perms>(06755)); };
        // The first fchmod gives the permission bits before the content, the
        // second the set-id bits after it.
        run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}, {"VORENDIX_FAULT", std::string("fchmod:2:") + c.what}};
        const harness::Outcome outcome = harness::Execute(run, Preloadable());
        EXPECT_EQ(outcome.status, c.status) << outcome.stderr_bytes;
        EXPECT_TRUE(outcome.program_dir.at("Test.fpa").starts_with(c.patch_starts)) << outcome.program_dir.at("Test.fpa");
        EXPECT_EQ(outcome.program_dir.size(), 3u);
        struct stat info {};
        ASSERT_EQ(::stat((outcome.root / "program" / "Test.fpa").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 06755u);
    }
}

TEST(FaultSweepAlone, ConfigReplacedBetweenLookupsIsSeenByTheLaterOnes) {
    harness::Run run{.args = {"1", "Test.bin"},
                     .files = {{"Test.bin", "\x01"},
                               {"Config.ini", "[MAIN]\nSW_Ver=old\nDescription=old\nEnter=0\n"},
                               {"next.ini", "[MAIN]\nSW_Ver=new\nDescription=new\nEnter=0\n"}}};
    run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}, {"VORENDIX_SWAP", "next.ini"}};
    const harness::Outcome outcome = harness::Execute(run, Preloadable());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.stdout_bytes, kBanner + fixtures::Echo({.sw_ver = "old", .description = "new"}));
    EXPECT_FALSE(outcome.program_dir.count("next.ini"));
}


}  // namespace
