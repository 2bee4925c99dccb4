// The one engine of both fault sweeps: the Linux build's, whose calls fail
// through a preloaded library (fault_inject.cpp), and the Windows build's,
// whose calls fail through the seam of its test program
// (src/platform/win32/seam.cpp). Both log the calls of a normal conversion in
// the same form, fail them in turn and hold every run to the same oracle.
// What differs per build stays with its sweep: its table of faults, the
// faults it absorbs and why, its ways of replacing the patch, and how a
// report's code location is traced back to its call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "harness.hpp"

namespace sweep {

namespace fs = std::filesystem;

inline const std::string kEarlierPatch = "earlier patch";

// Values that differ from every default, so that a lost lookup shows.
inline const std::vector<std::pair<std::string, std::string>> kConfigKeys = {
    {"SW_Ver", "9.9"}, {"Description", "swept"}, {"Author", "Sweeper"}, {"Enter", "0"}};

// Several chunks, of odd length.
const std::string& Input();

// ---- The Linux build's ways of replacing the earlier patch --------------------

// How the earlier patch gets replaced, and what makes the tool take that way.
// The fault sweep and the interruption tests run the same ways.
enum class Way {
    Unnamed,            // an unnamed temporary file, named and moved over it at the end
    Named,              // a named temporary file, where unnamed ones are not to be had
    CopyInPlace,        // copied into it at the end, as it has a second name
    CopyFromElsewhere,  // the folder takes no new file: a temporary file in TMPDIR, copied by reads and writes
    Direct,             // no temporary file anywhere: written directly
    RoomForOne,         // room for the new patch in place of the earlier one, not beside it: moved to TMPDIR, copied in
};

bool CopiesIntoTheEarlierFile(Way way);

// Whether the tool takes `way` only with the fault library preloaded; the
// others are the program's own choice.
bool NeedsFaultLibrary(Way way);

// The fault library preloaded, with what makes the tool take `way`. A way
// that copies in place also needs the patch's second name (SecondName).
std::vector<std::pair<std::string, std::string>> WayEnvironment(Way way);

// Gives `patch` the second name `link` where `way` copies in place.
void SecondName(Way way, const fs::path& patch, const fs::path& link);

// The test name of each way.
std::string WayName(const testing::TestParamInfo<Way>& info);

// ---- Faults and what a run must give ------------------------------------------

// One failure a call is made to give.
struct Fault {
    std::string what;  // the system's error number, or a word the fault library or seam knows ("short", ...)
    std::string text;  // the failure text it gives; empty where the tool simply goes on
};

// What a run must give when a fault hits a call.
struct Expected {
    enum { Normal, LookupDefault, NoInput, MovedOverLink, Report } outcome;
    std::string why;
};

// The output of a run without a fault.
struct Reference {
    std::string stdout_bytes;
    std::string patch;
};

struct References {
    Reference normal;
    Reference no_input;                     // the input absent
    std::map<int, Reference> with_default;  // lookup number -> that key left out of Config.ini
};

// ---- One build, as a sweep drives it ------------------------------------------

// What a run left, as the sweep of one way reads it.
struct Observed {
    harness::Tree files;  // the program folder, flat
    std::string patch;    // what the patch holds afterwards (at the end of its link), or "(none)"
    std::string earlier;  // what it held before the run
};

// One build taking one way of replacing the patch.
struct Sweep {
    harness::Tool tool;
    std::set<std::string> report_needs;  // the kinds of call the report itself needs (its handle, its write)
    fixtures::LastLine config_last_line;  // how Config.ini ends (see fixtures::ConfigText)
    bool sees_temporary_folder;   // the tool's temporary folder is the run's own TMPDIR
    std::set<std::string> known;  // the files a run may leave in the program folder
    std::function<std::string(const fs::path&)> tool_path;  // a host path as the tool names it
    std::function<harness::Run(const std::string& fault, const std::string& config)> conversion;
    std::function<Observed(const harness::Outcome&)> observe;

    // Config.ini with every key of kConfigKeys but `left_out`.
    std::string Config(const std::string& left_out = "") const {
        return fixtures::ConfigText(kConfigKeys, config_last_line, left_out);
    }
    // Runs the conversion with the faults `fault` names ("" for none).
    harness::Outcome Run(const std::string& fault, const std::string& config) const;
    harness::Outcome Run(const std::string& fault) const { return Run(fault, Config()); }
    // Runs the conversion with every call of the kind `fault` names failing
    // from its k-th on (VORENDIX_FAULT_PERSIST, known to both).
    harness::Outcome RunFromTheKthOn(const std::string& fault) const;
};

// ---- The call log -------------------------------------------------------------

// One call of a normal conversion, as the log names it.
struct Call {
    std::string kind;    // the system call or Win32 function; "new" for an allocation
    std::string detail;  // what the Windows seam tells apart (CREATE_NEW, an information class); empty on Linux
    std::string target;  // the file it concerns: a path, or a standard stream
    long k = 0;          // its number among the calls of its kind
    int lookup = 0;      // for a call of a Config.ini lookup: which one (1 to 4)
    bool existence_test = false;  // part of asking whether the input is there
    bool into_earlier = false;    // made once writing into the earlier patch has begun
};

// Every call a normal conversion makes, in order, each numbered among its
// kind. Both logs have one "kind<TAB>detail<TAB>file" a line.
std::vector<Call> LogCalls(const Sweep& sweep);

// A fault's name for VORENDIX_FAULT: "kind:k:what".
std::string FaultName(const Call& call, const Fault& fault);

// ---- The oracle ---------------------------------------------------------------

// The runs without a fault that the oracle compares with.
References ReferenceRuns(const Sweep& sweep);

// A patch's content in a few words, for failure messages.
std::string Describe(const std::string& patch, const std::string& normal);

// What every run keeps, whatever failed: the input and Config.ini as they
// were, and nothing in the program folder (nor, where the sweep sees it, in
// TMPDIR) but the files it knows, and what `may_be_left` allows.
void CheckNothingLost(const Sweep& sweep, const harness::Outcome& outcome, const Observed& observed,
                      const std::function<bool(const std::string& file)>& may_be_left = {});

// The oracle of one failed call. Absorbed: status 0, nothing on standard
// error and exactly the output the reason predicts. Otherwise: status 1 and
// one report in its form with the failure's text, the output so far a start
// of the normal one, and the patch the earlier one or the new one, or, where
// `may_be_partial`, the start of the new one. Gives the code location the
// report names, if it has the form.
std::optional<unsigned long long> CheckOneFailure(const Sweep& sweep, const harness::Outcome& outcome,
                                                  const Observed& observed, const Fault& fault,
                                                  const Expected& expected, int lookup, const References& references,
                                                  bool may_be_partial);

// Whether `patch` is the new patch, each header value read from Config.ini
// or (once its lookups began to fail) the default; or, where `partial`, the
// start of one.
bool FitsANewPatch(const std::string& patch, bool partial);

// The oracle of a run whose calls of one kind all fail from the k-th on.
// Whatever the run gives (the report, or the normal output where the tool
// gets round the failure), it ends with status 0 or 1 and a report in its
// form (unless the failing kind is one the report itself needs), keeps
// the input, and leaves the earlier patch whole or a new one (part of one
// only where `may_be_partial`). `normal` is the normal run's patch, for
// failure messages.
void CheckFromTheKthOn(const Sweep& sweep, const harness::Outcome& outcome, const Observed& observed,
                       const Call& call, const std::string& normal, bool may_be_partial);

// The fault a persistent sweep gives a call of its kind: the first of its
// table that is a failure, or none.
const Fault* PersistentFault(const std::vector<Fault>& faults);

// The calls a persistent sweep starts failing at: those that can fail
// (allocations aside: the allocator is the process's own, and its failing
// for good ends everything), every one, or, where there are more than
// `budget`, every n-th with a stride that keeps to about the budget, and
// besides them the first call of each place (kind, detail and file), so
// that every distinct call is failed from at least once.
std::vector<const Call*> PersistentStarts(const std::vector<Call>& calls,
                                          const std::map<std::string, std::vector<Fault>>& faults_by_kind,
                                          std::size_t budget);

// The persistent sweep: from each of `starts`, its kind failed from there
// on with PersistentFault, and each run held to the oracle by `check`.
void SweepFromTheKthOn(const Sweep& sweep, const std::vector<const Call*>& starts,
                       const std::map<std::string, std::vector<Fault>>& faults_by_kind,
                       const std::function<void(const Call&, const harness::Outcome&)>& check);

}  // namespace sweep
