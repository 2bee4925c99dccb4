// Every call of a normal conversion, failed once each: the k-th call of each
// kind, for every k and each errno that fits it. A failed call ends the run
// with status 1 and one report naming that failure, unless the tool is meant
// to absorb it (see Absorbed below); nothing is lost or left behind either way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "harness.hpp"
#include "sweep_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using harness::Tree;

using harness::kBanner;
using sweep::Expected;
using sweep::Fault;
using sweep::kConfigKeys;
using sweep::kEarlierPatch;
using sweep::kInput;
using sweep::Reference;

harness::Tool Preloadable() { return {VORENDIX_DYNAMIC_BINARY, {}}; }

// Config.ini with every key but `left_out`. Its last line has no line end,
// so that the last lookup reads on to the end of the file.
std::string ConfigText(const std::string& left_out = "") {
    std::string text = "[MAIN]";
    for (const auto& [key, value] : kConfigKeys) {
        if (key != left_out) text += "\r\n" + key + "=" + value;
    }
    return text;
}

// How the earlier patch gets replaced, and what makes the tool take that way.
enum class Way {
    Unnamed,    // an unnamed temporary file, named and moved over it at the end
    Named,      // a named temporary file, where unnamed ones are not to be had
    CopyInPlace,  // copied into it at the end, as it has a second name
    CopyFromElsewhere,  // the folder takes no new file: a temporary file in TMPDIR, copied by reads and writes
    Direct,     // no temporary file anywhere: written directly
    RoomForOne,  // room for the new patch in place of the earlier one, not beside it: moved to TMPDIR, copied in
};

bool CopiesIntoTheEarlierFile(Way way) {
    return way == Way::CopyInPlace || way == Way::CopyFromElsewhere || way == Way::RoomForOne;
}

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
                        const std::string& config = ConfigText()) {
    harness::Run run{.args = {"03FC0000", "Test.bin"},
                     .files = {{"Test.bin", kInput}, {"Config.ini", config}, {"Test.fpa", kEarlierPatch}}};
    run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}};
    if (!fault.empty()) run.environment.push_back({"VORENDIX_FAULT", fault});
    if (way == Way::Named || way == Way::CopyInPlace) run.environment.push_back({"VORENDIX_NO_TMPFILE", "1"});
    if (way == Way::CopyFromElsewhere) {
        run.environment.push_back({"VORENDIX_REFUSE_NEW", "/program/"});
        run.environment.push_back({"VORENDIX_NO_COPY_RANGE", "1"});
    }
    if (way == Way::Direct) run.environment.push_back({"VORENDIX_REFUSE_NEW", "/"});
    // Past the header and part of the code line: some content moves along.
    if (way == Way::RoomForOne) run.environment.push_back({"VORENDIX_ROOM", "300000"});
    run.prepare = [way](const fs::path& dir) {
        // What the user set on the earlier patch, each of which the move must
        // give the new file: a group (root only), a mode, an attribute.
        const fs::path patch = dir / "Test.fpa";
        if (::geteuid() == 0 && ::chown(patch.c_str(), 0, harness::kNobody) != 0) throw std::runtime_error("chown");
        fs::permissions(patch, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        if (::setxattr(patch.c_str(), "user.sweep", "kept", 4, 0) != 0) throw std::runtime_error("setxattr");
        SetNoDumpFlag(patch);
        AddDefaultAccessList(dir);
        if (way == Way::CopyInPlace) fs::create_hard_link(patch, dir / "Link.fpa");
    };
    return run;
}

// A patch's content in a few words, for failure messages.
std::string Describe(const std::string& patch, const std::string& normal) {
    if (patch == kEarlierPatch) return "the earlier patch";
    if (patch == normal) return "the new patch";
    if (normal.starts_with(patch)) return "the first " + std::to_string(patch.size()) + " bytes of the new patch";
    return std::to_string(patch.size()) + " bytes, neither patch";
}

struct Call {
    std::string kind;
    long k = 0;           // its number among the calls of its kind
    std::string target;   // path, or fd0..fd2 for the standard streams
    int lookup = 0;       // for calls on Config.ini: which lookup (1 to 4) made it
    bool existence_test = false;  // the stat that asks whether the input is there
    bool probe = false;           // asks whether the folder is append-only
    bool folder_handle = false;   // closes a folder's handle
    bool in_copy = false;         // made once the copy into the earlier patch has begun
};

// Every call a normal conversion makes, in order.
std::vector<Call> LogCalls(Way way) {
    const harness::ScratchDir scratch("vorendix-log");
    const std::string log = (scratch.path() / "calls").string();
    harness::Run run = Conversion("", way);
    run.environment.push_back({"VORENDIX_FAULT_LOG", log});
    const harness::Outcome outcome = harness::Execute(run, Preloadable());
    EXPECT_EQ(outcome.status, 0);
    std::vector<Call> calls;
    std::map<std::string, long> seen;
    int config_opens = 0;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        Call call;
        const std::size_t blank = line.find(' ');
        call.kind = line.substr(0, blank);
        call.target = blank == std::string::npos ? "" : line.substr(blank + 1);
        call.k = ++seen[call.kind];
        if (call.target.ends_with("/Config.ini")) {
            if (call.kind == "open") ++config_opens;
            call.lookup = config_opens;
        }
        // The folders' own handles are only looked through.
        const bool folder = call.target.ends_with("/program") || call.target.ends_with("/tmp");
        call.probe = (call.kind == "open" && call.target.ends_with("/.")) || (call.kind == "ioctl" && folder);
        call.folder_handle = call.kind == "close" && folder;
        // From the first byte copied into the earlier patch on.
        call.in_copy = (!calls.empty() && calls.back().in_copy) ||
                       ((call.kind == "copyrange" || call.kind == "pwrite") && call.target.ends_with("/program/Test.fpa"));
        calls.push_back(call);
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
    if (call.probe) {
        return {Expected::Normal, "the append-only probe: a folder that says nothing is taken to allow moves, "
                                  "and a move it refuses after all is copied in"};
    }
    if (call.folder_handle) return {Expected::Normal, "a folder's handle, only looked through, has nothing to lose"};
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


Reference ReferenceRun(Way way, const std::string& config) {
    const harness::Outcome outcome = harness::Execute(Conversion("", way, config), Preloadable());
    EXPECT_EQ(outcome.status, 0);
    return {outcome.stdout_bytes, outcome.program_dir.at("Test.fpa")};
}

// The function names addr2line gives for each code location, inlined callers included.
std::map<std::string, std::string> FunctionsAt(const std::set<std::string>& sites) {
    std::vector<std::string> command = {"addr2line", "-a", "-f", "-i", "-C", "-e", VORENDIX_DYNAMIC_BINARY};
    for (const std::string& site : sites) command.push_back("0x" + site);
    std::istringstream lines(harness::CommandOutput(command));
    std::map<std::string, std::string> names;
    std::string text;
    std::string current;
    bool name_line = false;
    while (std::getline(lines, text)) {
        if (text.starts_with("0x")) {
            current = std::to_string(std::stoull(text, nullptr, 16));
            name_line = true;
        } else if (name_line) {
            names[current] += text + "\n";
            name_line = false;
        } else {
            name_line = true;  // a file:line line; an inlined caller's name may follow
        }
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
    const Reference normal = ReferenceRun(way, ConfigText());
    // Every way gives the same patch, whatever its steps.
    ASSERT_EQ(normal.patch, ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\nSW_Ver=9.9\r\n"
                            "Description=swept\r\nAuthor=Sweeper\r\n[Patch_Code]\r\n03FC0000:" +
                                fixtures::Hex(kInput) + "\r\n");
    std::map<int, Reference> with_default;  // lookup number -> output with that key's default
    for (std::size_t lookup = 1; lookup <= kConfigKeys.size(); ++lookup) {
        with_default[static_cast<int>(lookup)] = ReferenceRun(way, ConfigText(kConfigKeys[lookup - 1].first));
    }

    std::vector<Call> calls = LogCalls(way);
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

    std::map<std::string, std::string> site_expected;  // site (decimal) -> function
    std::map<std::string, std::string> site_fault;
    std::map<std::string, std::set<std::string>> kinds_at_site;
    int injected = 0;
    for (const Call& call : calls) {
        const auto faults = kFaultsByKind.find(call.kind);
        ASSERT_NE(faults, kFaultsByKind.end()) << "no faults listed for " << call.kind;
        for (const Fault& fault : faults->second) {
            if (fault.text.empty() && !Transfers(call.kind)) continue;
            const std::string name = call.kind + ":" + std::to_string(call.k) + ":" + fault.what;
            SCOPED_TRACE(name + " on " + call.target);
            // The run sees a fresh program folder of its own, so the paths
            // in the log stand for the same files in it.
            const harness::Outcome run = harness::Execute(Conversion(name, way), Preloadable());
            ++injected;
            ASSERT_FALSE(run.timed_out);
            const Tree& after = run.program_dir;
            EXPECT_EQ(after.size(), way == Way::CopyInPlace ? 4u : 3u) << "a file was left behind or lost";
            EXPECT_EQ(run.temp_dir, Tree{}) << "a temporary file was left behind";
            if (way == Way::CopyInPlace) {
                EXPECT_TRUE(after.count("Link.fpa") && after.at("Link.fpa") == after.at("Test.fpa"))
                    << "the second name no longer names the patch";
            }
            EXPECT_TRUE(after.count("Test.bin") && after.at("Test.bin") == kInput) << "the input changed";
            EXPECT_EQ(after.count("Config.ini") ? after.at("Config.ini") : "", ConfigText());
            const std::string patch = after.count("Test.fpa") ? after.at("Test.fpa") : "(none)";

            const Expected expected = Absorbed(call, fault, way);
            if (expected.outcome != Expected::Report) {
                SCOPED_TRACE(expected.why);
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.stderr_bytes, "");
                const Reference& reference =
                    expected.outcome == Expected::LookupDefault ? with_default.at(call.lookup) : normal;
                if (expected.outcome == Expected::NoInput) {
                    EXPECT_EQ(run.stdout_bytes, kBanner);
                    EXPECT_EQ(Describe(patch, normal.patch), "the earlier patch");
                } else {
                    EXPECT_EQ(run.stdout_bytes, reference.stdout_bytes);
                    EXPECT_TRUE(patch == reference.patch) << Describe(patch, normal.patch);
                }
                continue;
            }
            EXPECT_EQ(run.status, 1);
            const std::regex report("Exception EInOutError in module Vorendix at ([0-9A-F]{8})\\.\r\n" +
                                    fault.text + "\\.\r\n\r\n");
            std::smatch found;
            EXPECT_TRUE(std::regex_match(run.stderr_bytes, found, report)) << run.stderr_bytes;
            EXPECT_EQ(normal.stdout_bytes.compare(0, run.stdout_bytes.size(), run.stdout_bytes), 0)
                << "stdout is not a prefix of the normal output: " << run.stdout_bytes;
            // Only a failure while the content goes into the earlier patch
            // itself may leave part of it, as a plain create would.
            const bool may_be_partial = way == Way::Direct || call.in_copy;
            if (may_be_partial) {
                EXPECT_TRUE(patch == kEarlierPatch || normal.patch.starts_with(patch)) << Describe(patch, normal.patch);
            } else {
                EXPECT_TRUE(patch == kEarlierPatch || patch == normal.patch) << Describe(patch, normal.patch);
            }
            if (found.size() == 2) {
                const std::string site = std::to_string(std::stoull(found[1].str(), nullptr, 16));
                kinds_at_site[site].insert(call.kind);
                if (const std::string function = ReportingFunction(call, input_path); !function.empty()) {
                    site_expected[site] = function;
                    site_fault[site] = name;
                }
            }
        }
    }
    // Each kind of call reports a place of its own.
    for (const auto& [site, site_kinds] : kinds_at_site) {
        EXPECT_EQ(site_kinds.size(), 1u) << "one place reported for " << testing::PrintToString(site_kinds);
    }
    std::set<std::string> hex_sites;
    for (const auto& [site, function] : site_expected) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llX", std::stoull(site));
        hex_sites.insert(hex);
    }
    const std::map<std::string, std::string> names = FunctionsAt(hex_sites);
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

// Whether `patch` is the new patch, each header value read from Config.ini
// or (once its lookups began to fail) the default; or, where `partial`, the
// start of one.
bool FitsANewPatch(const std::string& patch, bool partial) {
    const std::string defaults[] = {"Custom SW", "Test", "Vorendix by Kemrod"};
    for (int mask = 0; mask < 8; ++mask) {
        std::string whole = ";This Patch Generated Vorendix by Kemrod\r\n[Patch_Info]\r\n";
        for (int n = 0; n < 3; ++n) {
            const auto& [key, value] = kConfigKeys[static_cast<std::size_t>(n)];
            whole += key + "=" + ((mask >> n) & 1 ? defaults[n] : value) + "\r\n";
        }
        whole += "[Patch_Code]\r\n03FC0000:" + fixtures::Hex(kInput) + "\r\n";
        if (patch == whole || (partial && whole.starts_with(patch))) return true;
    }
    return false;
}

// The same calls failed from the k-th on, every later call of the kind too,
// as a disk that stays broken: clean-up runs while clean-up itself fails.
// Whatever the run gives (the report, or the normal output where the tool
// gets round the failure), it loses nothing and leaves nothing behind but
// what it could not remove, a named temporary file when every removal fails.
TEST_P(FaultSweep, FailuresFromTheKthCallOnLoseNothing) {
    const Way way = GetParam();
    const Reference normal = ReferenceRun(way, ConfigText());
    const std::vector<Call> calls = LogCalls(way);
    ASSERT_FALSE(calls.empty());
    int injected = 0;
    for (const Call& call : calls) {
        if (call.kind == "new") continue;  // the allocator is the process's own: a persistent failure ends all
        const std::vector<Fault>& faults = kFaultsByKind.at(call.kind);
        const auto fault = std::find_if(faults.begin(), faults.end(), [](const Fault& f) { return !f.text.empty(); });
        if (fault == faults.end()) continue;
        const std::string name = call.kind + ":" + std::to_string(call.k) + ":" + fault->what;
        SCOPED_TRACE(name + " and on, on " + call.target);
        harness::Run run = Conversion(name, way);
        run.environment.push_back({"VORENDIX_FAULT_PERSIST", "1"});
        const harness::Outcome outcome = harness::Execute(run, Preloadable());
        ++injected;
        ASSERT_FALSE(outcome.timed_out);
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.status;
        if (outcome.status == 1 && !(call.kind == "write" && outcome.stderr_bytes.empty())) {
            // (Every write failing takes the report's own write with it.)
            const std::regex report("Exception EInOutError in module Vorendix at [0-9A-F]{8}\\.\r\n[^\r\n]+\\.\r\n\r\n");
            EXPECT_TRUE(std::regex_match(outcome.stderr_bytes, report)) << outcome.stderr_bytes;
        } else if (outcome.status == 0) {
            EXPECT_EQ(outcome.stderr_bytes, "");
        }
        Tree after = outcome.program_dir;
        EXPECT_EQ(after.count("Test.bin") ? after.at("Test.bin") : "", kInput) << "the input changed";
        const std::string patch = after.count("Test.fpa") ? after.at("Test.fpa") : "(none)";
        const bool may_be_partial = way == Way::Direct || call.in_copy || CopiesIntoTheEarlierFile(way);
        if (patch == kEarlierPatch) {
            // Kept whole: after a failure, or where the input was not found.
            // (The prompt shows where the Enter lookup failed too.)
            if (outcome.status == 0) {
                EXPECT_TRUE(outcome.stdout_bytes == kBanner || outcome.stdout_bytes == kBanner + harness::kPrompt)
                    << outcome.stdout_bytes;
            }
        } else {
            EXPECT_TRUE(FitsANewPatch(patch, outcome.status == 1 && may_be_partial)) << Describe(patch, normal.patch);
        }
        // What every removal failing may leave: a named temporary file.
        const auto leftover = [&call](const std::string& file) {
            return call.kind == "unlink" && file.starts_with(".vorendix-");
        };
        for (const auto& [file, bytes] : after) {
            if (file == "Test.bin" || file == "Test.fpa" || file == "Config.ini" || file == "Link.fpa") continue;
            EXPECT_TRUE(leftover(file)) << "left behind: " << file;
        }
        for (const auto& [file, bytes] : outcome.temp_dir) {
            EXPECT_TRUE(leftover(file)) << "left in TMPDIR: " << file;
        }
        if (way == Way::CopyInPlace) {
            EXPECT_TRUE(after.count("Link.fpa") && after.at("Link.fpa") == patch) << "the second name lost the patch";
        }
    }
    std::printf("persistent faults injected: %d over %zu calls\n", injected, calls.size());
}

INSTANTIATE_TEST_SUITE_P(EveryWay, FaultSweep,
                         testing::Values(Way::Unnamed, Way::Named, Way::CopyInPlace, Way::CopyFromElsewhere,
                                         Way::Direct, Way::RoomForOne),
                         [](const testing::TestParamInfo<Way>& info) {
                             switch (info.param) {
                                 case Way::Unnamed: return std::string("UnnamedTemporaryFile");
                                 case Way::Named: return std::string("NamedTemporaryFile");
                                 case Way::CopyInPlace: return std::string("CopyIntoHardLinkedPatch");
                                 case Way::CopyFromElsewhere: return std::string("CopyFromTemporaryFolder");
                                 case Way::Direct: return std::string("WrittenDirectly");
                                 case Way::RoomForOne: return std::string("RoomForOnePatch");
                             }
                             return std::string();
                         });

// At the prompt, a failed read of standard input is a failure like any other.
TEST(FaultSweepAlone, FailedReadAtThePromptIsReported) {
    harness::Run run{.args = {}};
    run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}, {"VORENDIX_FAULT", "read:1:" + kIo.what}};
    const harness::Outcome outcome = harness::Execute(run, Preloadable());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.stdout_bytes, kBanner + harness::kPrompt);
    EXPECT_TRUE(outcome.stderr_bytes.ends_with("\r\nI/O error 5.\r\n\r\n")) << outcome.stderr_bytes;
}

// The input changes size between the size check and the read.
TEST(FaultSweepAlone, InputThatShrinksOrGrowsDuringTheRead) {
    harness::Run shrink = Conversion("");
    shrink.environment.push_back({"VORENDIX_RESIZE", "-1000"});
    const harness::Outcome shrunk = harness::Execute(shrink, Preloadable());
    EXPECT_EQ(shrunk.status, 1);
    EXPECT_NE(shrunk.stderr_bytes.find("Read beyond end of file.\r\n"), std::string::npos) << shrunk.stderr_bytes;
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
    EXPECT_EQ(failed.stdout_bytes, kBanner + "SW_Ver=Custom SW\r\nDescription=Test\r\nAuthor=Vorendix by Kemrod\r\n");
    run.environment.pop_back();
    const harness::Outcome normal = harness::Execute(run, Preloadable());
    EXPECT_EQ(normal.stdout_bytes,
              kBanner + "SW_Ver=" + std::string(100, 'v') + "\r\nDescription=Test\r\nAuthor=Vorendix by Kemrod\r\n");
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
                         .files = {{"Test.bin", "\x12\x34"}, {"Config.ini", "[MAIN]\nEnter=0\n"}, {"Test.fpa", kEarlierPatch}}};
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
    EXPECT_EQ(outcome.stdout_bytes, kBanner + "SW_Ver=old\r\nDescription=new\r\nAuthor=Vorendix by Kemrod\r\n");
    EXPECT_FALSE(outcome.program_dir.count("next.ini"));
}


}  // namespace
