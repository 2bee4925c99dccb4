// Runs the tool as a user would: the binary copied into a fresh program
// folder with its fixtures, started from another current directory, with
// chosen arguments, standard streams and limits.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

// What every run prints first, and the exit prompt.
inline const std::string kBanner =
    "\r\n\r\nUse      Vorendix.exe StartAdr InputFile\r\nExample  Vorendix.exe 03FC0000 Test.bin\r\n\r\n";
inline const std::string kPrompt = "Press [Enter] to Exit\r\n";

// UTF-16 code units, lone surrogates included, little- or big-endian, with
// the byte-order mark unless `mark` is false.
inline std::string Utf16(std::u16string_view units, bool little, bool mark = true) {
    std::string bytes = !mark ? "" : little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : units) {
        const auto low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        bytes += little ? low : high;
        bytes += little ? high : low;
    }
    return bytes;
}

// ASCII `text` in UTF-16, as above.
inline std::string Utf16(const std::string& text, bool little, bool mark = true) {
    std::u16string units;
    for (const unsigned char c : text) units += static_cast<char16_t>(c);
    return Utf16(units, little, mark);
}

// A path as a Windows program under Wine names it: the Unix root is drive Z:.
inline std::string WinePath(const std::filesystem::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
}

// Relative path (to the program folder) -> bytes. A path ending in "/" is a folder;
// a link reads "-> target", other kinds of file "fifo", "socket", "char device",
// "block device".
using Tree = std::map<std::string, std::string>;

enum class StdoutTo { File, DevFull, ClosedPipe };

// What a full standard output pipe holds before the tool writes to it.
inline constexpr char kFiller = '#';

// Talks to a running tool through pipes: its standard input and output.
using Conversation = std::function<void(int to_stdin, int from_stdout, int pid)>;

struct Run {
    std::vector<std::string> args;
    Tree files;                    // laid out before the run; "../x" lands beside the folder
    std::string stdin_bytes;
    std::function<void(const fs::path& program_dir)> prepare;  // links, modes, ...
    StdoutTo stdout_to = StdoutTo::File;
    std::optional<long> file_size_limit;  // RLIMIT_FSIZE in the child, bytes
    Conversation converse;                // when set, stdin and stdout are pipes to it
    bool close_stdin = false;             // the tool starts with no standard input at all
    std::vector<std::pair<std::string, std::string>> environment;  // set in the child
    std::string program_folder = "program";  // name of the folder that holds the binary
    bool cwd_on_other_file_system = false;   // start from a folder in /dev/shm
    bool as_unprivileged_user = false;       // run the tool as "nobody"
    bool reachable_by_nobody = false;        // the folders lie where "nobody" can reach them (implied by the above)
    bool started_through_link = false;       // binary in a folder of its own, linked from the program folder
    bool hide_proc = false;                  // /proc unmounted for the tool (needs root)
    bool nonblocking_stdin = false;          // with `converse`: the tool's stdin pipe is non-blocking
    // With `converse`: the tool's stdout pipe is non-blocking and full of
    // kFiller bytes when the tool starts; the conversation reads them first.
    bool full_nonblocking_stdout = false;
    std::optional<long> open_files_limit;    // RLIMIT_NOFILE in the child
    std::optional<long> address_space_limit;  // RLIMIT_AS in the child, bytes
    bool started_through_descriptor = false;  // fexecve on a descriptor of the binary
    bool started_from_deleted_folder = false;  // by a relative name, from a current directory since removed
    int timeout_seconds = 60;                // then the tool is killed and the run fails
    // Mounts a file system on the program folder while it is still empty, and
    // gives what undoes that; it runs before the folders are removed.
    std::function<std::function<void()>(const fs::path& program_dir)> mount_program_folder;
    // Files bound over others for the tool alone, in a mount namespace of its
    // own (needs root): source and target, relative to the program folder.
    std::vector<std::pair<std::string, std::string>> bind_mounts;
    bool read_only_program_folder = false;   // the folder bound read-only for the tool alone, before the binds (needs root)
    bool read_program_dir = true;            // false: leave Outcome::program_dir empty (huge files)
};

// In an argument, stands for the folder that holds the program folder, in the
// form the build's platform writes an absolute path.
inline const std::string kRootMark = "<root>";

// What a test cannot set up on this machine: thrown from `prepare` or
// `mount_program_folder`, it skips the test with its message.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The exit status of a run whose mount namespace could not be had.
inline constexpr int kNoNamespace = 124;

// The user an unprivileged run takes.
inline constexpr unsigned kNobody = 65534;

// What a run did. It owns the folders the run was made in and removes them
// when it goes, so no test leaves anything behind.
struct Outcome {
    Outcome() = default;
    Outcome(Outcome&& other) noexcept;
    Outcome& operator=(Outcome&&) = delete;
    ~Outcome();

    int status = -1;        // exit status, or -signal when killed by a signal
    bool timed_out = false;
    std::string stdout_bytes;
    std::string stderr_bytes;
    Tree program_dir;       // what the folder holds afterwards, binary left out
    Tree temp_dir;          // what the run's own TMPDIR holds afterwards
    std::string setup_failure;  // why the child could not start the tool, if it could not
    fs::path root;          // parent of the program folder, for extra checks
    fs::path elsewhere;     // the current directory the tool started from
    std::function<void()> unmount;  // undoes `mount_program_folder`
};

// A folder of its own under TMPDIR, removed with the object.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& stem);
    ScratchDir(const ScratchDir&) = delete;
    ~ScratchDir();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A build of the tool and what starts it (Wine for a Windows build, qemu-user
// for another processor).
struct Tool {
    fs::path binary;
    std::vector<std::string> emulator;
    bool IsWindows() const { return binary.extension() == ".exe"; }
    // A Linux build for another processor, run under an emulator.
    bool IsEmulated() const { return !IsWindows() && !emulator.empty(); }
    // The binary's own file name, as the failure report names it.
    std::string ModuleName() const { return binary.filename().string(); }
};

// The build under test: the one beside the tests, or the one that
// VORENDIX_BINARY names; a Windows build is started under Wine, and any
// build under the emulator that VORENDIX_EMULATOR names.
Tool ToolUnderTest();

// VorendixCheck of the same build as `tool`: the program beside it.
inline Tool CheckToolOf(Tool tool) {
    tool.binary = tool.binary.parent_path() / ("VorendixCheck" + tool.binary.extension().string());
    return tool;
}

Outcome Execute(const Run& run, const Tool& tool = ToolUnderTest());

// What a command run by the shell prints on its standard output, with each
// word quoted for the shell.
std::string CommandOutput(const std::vector<std::string>& words);

// Everything `fd` gives until its end.
std::string ReadAll(int fd);

// Reads `fd` until what was read ends with `end`, or the input ends.
std::string ReadUntil(int fd, const std::string& end);

// True when the process `pid` has ended within `ms` milliseconds (0: has it
// ended now); it is left for its parent to reap.
bool EndsWithin(int pid, int ms);

// Reaps the child `pid`, waiting as long as it runs, and gives its wait status.
int Reap(int pid);

// One place addr2line names for a code address: the function and its
// source line, innermost first, then each caller it was inlined into.
struct SourcePlace {
    std::string function;
    std::string file;
    int line = 0;
};

// What the addr2line of the binutils named by `prefix` ("" for the host's,
// "x86_64-w64-mingw32-" ...) gives for each of `addresses` in `binary`.
std::map<unsigned long long, std::vector<SourcePlace>> SourcePlacesAt(
    const std::string& prefix, const fs::path& binary, const std::set<unsigned long long>& addresses);

// Everything a folder holds, as a Tree.
Tree ReadTree(const fs::path& dir, const std::string& skip_name = "");

}  // namespace harness
