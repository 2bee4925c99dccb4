/*
 * Drives fault-injection sweeps of a conversion tool. It supplies the fixed input, the per-way
 * environment and test names, and logs each call of a fault-free run. It builds fault-free
 * reference runs that serve as the oracle, then checks each faulted run's exit status, stderr,
 * stdout and patch against them. LogCalls numbers calls per kind, and FaultName turns a numbered
 * call into a fault name. PersistentStarts thins the logged calls to a budget, and
 * SweepFromTheKthOn runs one persistent fault from each chosen call onward.
 */
#include "sweep_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "fixtures.hpp"

namespace sweep {

const std::string& Input() {
    // Built once on first use and shared by every later caller: 2^20 + 1 bytes, where byte i is
    // the low eight bits of i*7 + i/251. For example, byte 251 comes from 1757 + 1 = 1758.
    static const std::string bytes = [] {
        std::string made((1u << 20) + 1, '\0');
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>(i * 7 + i / 251);
        return made;
    }();
    return bytes;
}

// ---- The Linux build's ways ---------------------------------------------------

bool CopiesIntoTheEarlierFile(Way way) {
    return way == Way::CopyInPlace || way == Way::CopyFromElsewhere || way == Way::RoomForOne;
}

// Every way except Unnamed sets an environment variable below, so only Unnamed runs without the
// library.
bool NeedsFaultLibrary(Way way) { return way != Way::Unnamed; }

std::vector<std::pair<std::string, std::string>> WayEnvironment(Way way) {
    switch (way) {
        case Way::Unnamed: return {};
        case Way::Named:
        case Way::CopyInPlace: return {{"VORENDIX_NO_TMPFILE", "1"}};
        case Way::CopyFromElsewhere: return {{"VORENDIX_REFUSE_NEW", "/program/"}, {"VORENDIX_NO_COPY_RANGE", "1"}};
        case Way::Direct: return {{"VORENDIX_REFUSE_NEW", "/"}};
        // Past the header and part of the code line of the sweep's input:
        // some content moves along.
        case Way::RoomForOne: return {{"VORENDIX_ROOM", "300000"}};
    }
    return {};
}

// Only CopyInPlace gives the patch a second name, through a hard link at link. The other ways
// leave the patch with a single name.
void SecondName(Way way, const fs::path& patch, const fs::path& link) {
    if (way == Way::CopyInPlace) fs::create_hard_link(patch, link);
}

std::string WayName(const testing::TestParamInfo<Way>& info) {
    switch (info.param) {
        case Way::Unnamed: return "UnnamedTemporaryFile";
        case Way::Named: return "NamedTemporaryFile";
        case Way::CopyInPlace: return "CopyIntoHardLinkedPatch";
        case Way::CopyFromElsewhere: return "CopyFromTemporaryFolder";
        case Way::Direct: return "WrittenDirectly";
        case Way::RoomForOne: return "RoomForOnePatch";
    }
    // Every enumerator returns inside the switch; this return is reached only for a value outside
    // the enum.
    return "";
}

// ---- Runs and the call log ----------------------------------------------------

harness::Outcome Sweep::Run(const std::string& fault, const std::string& config) const {
    return harness::Execute(conversion(fault, config), tool);
}

harness::Outcome Sweep::RunFromTheKthOn(const std::string& fault) const {
    harness::Run run = conversion(fault, Config());
    // Asks the library to keep failing from the named call onward, not only at that call.
    run.environment.push_back({"VORENDIX_FAULT_PERSIST", "1"});
    return harness::Execute(run, tool);
}

std::vector<Call> LogCalls(const Sweep& sweep) {
    const harness::ScratchDir scratch("vorendix-log");
    const fs::path log = scratch.path() / "calls";
    // No fault is named, so the log records a clean run's calls.
    harness::Run run = sweep.conversion("", sweep.Config());
    // tool_path converts the scratch path into the form the tool expects, so the library writes
    // its log where Slurp reads it.
    run.environment.push_back({"VORENDIX_FAULT_LOG", sweep.tool_path(log)});
    const harness::Outcome outcome = harness::Execute(run, sweep.tool);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    std::vector<Call> calls;
    std::map<std::string, long> seen;
    // The log is read while scratch is still alive; the folder is removed when scratch goes out of
    // scope at return.
    std::istringstream in(fixtures::Slurp(log));
    for (std::string line; std::getline(in, line);) {
        Call call;
        std::istringstream fields(line);
        std::getline(fields, call.kind, '\t');
        std::getline(fields, call.detail, '\t');
        std::getline(fields, call.target);
        // k counts calls per kind from 1. The third "write" line gets k 3 whatever other kinds
        // came before it.
        call.k = ++seen[call.kind];
        calls.push_back(call);
    }
    return calls;
}

std::string FaultName(const Call& call, const Fault& fault) {
    // For example, kind write, k 3 and what X give "write:3:X".
    return call.kind + ":" + std::to_string(call.k) + ":" + fault.what;
}

// ---- The oracle ---------------------------------------------------------------

References ReferenceRuns(const Sweep& sweep) {
    const auto reference = [&sweep](const std::string& config, bool input) {
        harness::Run run = sweep.conversion("", config);
        // Removing the input file gives the reference for runs where the input is not found.
        if (!input) run.files.erase("Test.bin");
        const harness::Outcome outcome = harness::Execute(run, sweep.tool);
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
        return Reference{outcome.stdout_bytes, sweep.observe(outcome).patch};
    };
    References references{.normal = reference(sweep.Config(), true), .no_input = reference(sweep.Config(), false)};
    for (std::size_t lookup = 1; lookup <= kConfigKeys.size(); ++lookup) {
        // Keys are 1-based here, so lookup n holds the run whose config leaves out the default of
        // kConfigKeys[n-1].
        references.with_default[static_cast<int>(lookup)] = reference(sweep.Config(kConfigKeys[lookup - 1].first), true);
    }
    return references;
}

std::string Describe(const std::string& patch, const std::string& normal) {
    // The earlier patch is tested first, so a patch equal to both is named as the earlier one. An
    // empty patch prefixes any output and reads "the first 0 bytes".
    if (patch == kEarlierPatch) return "the earlier patch";
    if (patch == normal) return "the new patch";
    if (normal.starts_with(patch)) return "the first " + std::to_string(patch.size()) + " bytes of the new patch";
    return std::to_string(patch.size()) + " bytes, neither patch";
}

void CheckNothingLost(const Sweep& sweep, const harness::Outcome& outcome, const Observed& observed,
                      const std::function<bool(const std::string& file)>& may_be_left) {
    const harness::Tree& files = observed.files;
    EXPECT_TRUE(files.count("Test.bin") && files.at("Test.bin") == Input()) << "the input changed";
    // A missing Config.ini compares "(none)" against the expected config text.
    EXPECT_EQ(files.count("Config.ini") ? files.at("Config.ini") : "(none)", sweep.Config());
    // An empty may_be_left allows no file.
    const auto left = [&may_be_left](const std::string& file) { return may_be_left && may_be_left(file); };
    for (const auto& [file, bytes] : files) {
        EXPECT_TRUE(sweep.known.count(file) || left(file)) << "left behind: " << file;
    }
    // The temporary folder is checked only for sweeps that can see it; there, every file left over
    // must be allowed.
    if (!sweep.sees_temporary_folder) return;
    for (const auto& [file, bytes] : outcome.temp_dir) EXPECT_TRUE(left(file)) << "left in TMPDIR: " << file;
}

std::optional<unsigned long long> CheckOneFailure(const Sweep& sweep, const harness::Outcome& outcome,
                                                  const Observed& observed, const Fault& fault,
                                                  const Expected& expected, int lookup, const References& references,
                                                  bool may_be_partial) {
    const std::string& patch = observed.patch;
    const std::string& normal = references.normal.patch;
    if (expected.outcome != Expected::Report) {
        SCOPED_TRACE(expected.why);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.stderr_bytes, "");
        if (expected.outcome == Expected::NoInput) {
            EXPECT_EQ(outcome.stdout_bytes, references.no_input.stdout_bytes);
            EXPECT_TRUE(patch == observed.earlier) << Describe(patch, normal) << ", not the earlier patch";
        } else {
            const Reference& reference =
                expected.outcome == Expected::LookupDefault ? references.with_default.at(lookup) : references.normal;
            EXPECT_EQ(outcome.stdout_bytes, reference.stdout_bytes);
            EXPECT_TRUE(patch == reference.patch) << Describe(patch, normal);
        }
        return std::nullopt;
    }
    EXPECT_EQ(outcome.status, 1);
    const std::regex report(fixtures::ReportPattern(fault.text, sweep.tool.ModuleName()));
    std::smatch found;
    EXPECT_TRUE(std::regex_match(outcome.stderr_bytes, found, report)) << outcome.stderr_bytes;
    // compare returns 0 only when the first stdout_bytes.size() bytes of the normal output equal
    // what the failed run printed.
    EXPECT_EQ(references.normal.stdout_bytes.compare(0, outcome.stdout_bytes.size(), outcome.stdout_bytes), 0)
        << "stdout is not a prefix of the normal output: " << outcome.stdout_bytes;
    // Only a failure while the content goes into the earlier patch itself
    // may leave part of it, as a plain create would.
    if (may_be_partial) {
        EXPECT_TRUE(patch == observed.earlier || normal.starts_with(patch)) << Describe(patch, normal);
    } else {
        EXPECT_TRUE(patch == observed.earlier || patch == normal) << Describe(patch, normal);
    }
    // With a failed match, found is empty. Only a pattern with exactly one capture group yields a
    // value, parsed as hex, so "1f" gives 31.
    if (found.size() != 2) return std::nullopt;
    return std::stoull(found[1].str(), nullptr, 16);
}

bool FitsANewPatch(const std::string& patch, bool partial) {
    const fixtures::Header defaults;
    const std::string code_line = "03FC0000:" + fixtures::Hex(Input());
    // The three low bits choose, per header value, the fixture default (bit set) or kConfigKeys'
    // value (bit clear). Mask 5 takes defaults for sw_ver and author, and the config's
    // description. This needs at least three entries in kConfigKeys.
    for (int mask = 0; mask < 8; ++mask) {
        // The header values in kConfigKeys' order, each read or the default.
        const auto value = [mask](std::size_t n, const std::string& fallback) {
            return (mask >> n) & 1 ? fallback : kConfigKeys[n].second;
        };
        const std::string whole = fixtures::PatchText(
            code_line, {value(0, defaults.sw_ver), value(1, defaults.description), value(2, defaults.author)});
        if (patch == whole || (partial && whole.starts_with(patch))) return true;
    }
    return false;
}

void CheckFromTheKthOn(const Sweep& sweep, const harness::Outcome& outcome, const Observed& observed,
                       const Call& call, const std::string& normal, bool may_be_partial) {
    EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.status;
    // A kind listed in report_needs may fail with empty stderr, because its failing also stops the
    // report from being written.
    if (outcome.status == 1 && !(sweep.report_needs.count(call.kind) && outcome.stderr_bytes.empty())) {
        // (Every write failing takes the report's own write with it; on
        // Windows, so does every handle of a standard stream.)
        EXPECT_TRUE(fixtures::Reports(outcome.stderr_bytes, "[^\r\n]+", sweep.tool.ModuleName()));
    } else if (outcome.status == 0) {
        EXPECT_EQ(outcome.stderr_bytes, "");
    }
    const std::string& patch = observed.patch;
    if (patch == observed.earlier) {
        // Kept whole: after a failure, or where the input was not found.
        // (The prompt shows where the Enter lookup failed too.)
        if (outcome.status == 0) {
            // A clean exit that kept the earlier patch printed the banner, and at most the prompt,
            // before stopping.
            EXPECT_TRUE(outcome.stdout_bytes == harness::kBanner ||
                        outcome.stdout_bytes == harness::kBanner + harness::kPrompt)
                << outcome.stdout_bytes;
        }
    } else {
        // A prefix of a new patch is accepted only when the run failed and the sweep allows
        // partial content.
        EXPECT_TRUE(FitsANewPatch(patch, outcome.status == 1 && may_be_partial)) << Describe(patch, normal);
    }
}

const Fault* PersistentFault(const std::vector<Fault>& faults) {
    // The first fault with non-empty text is the persistent one; null when no fault has text.
    const auto fault = std::find_if(faults.begin(), faults.end(), [](const Fault& f) { return !f.text.empty(); });
    return fault == faults.end() ? nullptr : &*fault;
}

std::vector<const Call*> PersistentStarts(const std::vector<Call>& calls,
                                          const std::map<std::string, std::vector<Fault>>& faults_by_kind,
                                          std::size_t budget) {
    std::vector<const Call*> failing;
    for (const Call& call : calls) {
        const auto faults = faults_by_kind.find(call.kind);
        // "new" calls are never chosen as starts.
        if (call.kind != "new" && (faults == faults_by_kind.end() || PersistentFault(faults->second))) {
            failing.push_back(&call);  // (a kind without faults listed fails the sweep)
        }
    }
    // Ceiling division. 250 candidates with budget 100 give stride 3, so indices 0, 3, ..., 249
    // are kept. A budget of 0 is only safe with no candidates.
    const std::size_t stride = failing.size() <= budget ? 1 : (failing.size() + budget - 1) / budget;
    std::set<std::string> places;
    std::vector<const Call*> starts;
    for (std::size_t i = 0; i < failing.size(); ++i) {
        const Call& call = *failing[i];
        // Each distinct kind, detail and target is kept the first time it appears, even off the
        // stride, so starts may exceed the budget.
        const bool first_here = places.insert(call.kind + "\t" + call.detail + "\t" + call.target).second;
        if (i % stride == 0 || first_here) starts.push_back(&call);
    }
    // The pointers point into calls, which must outlive the returned vector.
    return starts;
}

void SweepFromTheKthOn(const Sweep& sweep, const std::vector<const Call*>& starts,
                       const std::map<std::string, std::vector<Fault>>& faults_by_kind,
                       const std::function<void(const Call&, const harness::Outcome&)>& check) {
    int injected = 0;
    for (const Call* call : starts) {
        const auto faults = faults_by_kind.find(call->kind);
        // ASSERT returns from this function, so one bad start ends the rest of the sweep.
        ASSERT_NE(faults, faults_by_kind.end()) << "no faults listed for " << call->kind;
        const Fault* fault = PersistentFault(faults->second);
        ASSERT_NE(fault, nullptr);
        const std::string name = FaultName(*call, *fault);
        SCOPED_TRACE(name + " and on (" + call->detail + ") on " + call->target);
        const harness::Outcome outcome = sweep.RunFromTheKthOn(name);
        ++injected;
        // A timed-out run stops the sweep before check sees it.
        ASSERT_FALSE(outcome.timed_out);
        check(*call, outcome);
    }
    std::printf("persistent faults injected: %d\n", injected);
}

}  // namespace sweep
