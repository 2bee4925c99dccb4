#include "harness.hpp"

#include "fixtures.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <utility>

namespace harness {
namespace {

using fixtures::Slurp;
using fixtures::Spit;

fs::path MakeDir(const fs::path& base, const std::string& stem) {
    std::string pattern = (base / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
    return pattern;
}

// Where the child tells why it could not set itself up: a pipe that its
// exec closes, so the parent reads nothing once the tool runs.
int setup_report = -1;

// Ends the child that could not set itself up, saying what failed; the
// status tells a machine that lacks something (kNoNamespace) from a fault.
[[noreturn]] void SetupFailed(int status, const char* what) {
    char text[256];
    const int length = std::snprintf(text, sizeof text, "%s: %s", what, std::strerror(errno));
    if (length > 0 && setup_report >= 0) {
        (void)!::write(setup_report, text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
    }
    ::_exit(status);
}

[[noreturn]] void SetupFailed(const char* what) { SetupFailed(127, what); }

// Waits until the child has ended, at most `seconds`, by its pidfd or,
// where the kernel has none, by looking every few milliseconds.
bool EndedInTime(pid_t child, int seconds) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled = 0;
        do {
            polled = ::poll(&ready, 1, seconds * 1000);
        } while (polled < 0 && errno == EINTR);
        ::close(pidfd);
        return polled != 0;
    }
    return EndsWithin(child, seconds * 1000);
}

// Waits for the child at most `seconds`; kills it when that runs out.
int WaitFor(pid_t child, int seconds, bool& timed_out) {
    if (!EndedInTime(child, seconds)) {
        timed_out = true;
        ::kill(child, SIGKILL);
    }
    const int wait_status = Reap(child);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -WTERMSIG(wait_status);
}

// A mount namespace of the child's own, without /proc where asked, with
// `binds` (source, target) bound over their targets.
void OwnMounts(bool hide_proc, const std::string& read_only_folder,
               const std::vector<std::pair<std::string, std::string>>& binds) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        SetupFailed(kNoNamespace, "no mount namespace of its own");
    }
    if (hide_proc && ::umount2("/proc", MNT_DETACH) != 0) SetupFailed(kNoNamespace, "cannot hide /proc");
    if (!read_only_folder.empty()) {
        const char* folder = read_only_folder.c_str();
        if (::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            SetupFailed(kNoNamespace, "cannot bind the program folder read-only");
        }
    }
    for (const auto& [source, target] : binds) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            SetupFailed(kNoNamespace, "cannot bind a file in its own mount namespace");
        }
    }
}

// `word` with every kRootMark replaced by `root` as the tool writes it.
std::string WithRoot(std::string word, const fs::path& root, bool windows) {
    const std::string native = windows ? WinePath(root) : root.string();
    for (std::size_t at = word.find(kRootMark); at != std::string::npos; at = word.find(kRootMark, at)) {
        word.replace(at, kRootMark.size(), native);
        at += native.size();
    }
    return word;
}

void DropPrivileges() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        SetupFailed("cannot become nobody");
    }
}

void Redirect(int fd, const char* path, int flags) {
    const int opened = ::open(path, flags, 0666);
    if (opened < 0 || ::dup2(opened, fd) < 0) SetupFailed(path);
    ::close(opened);
}

// The machine's own devices a regression could replace: each must still be
// the character device it was after every run.
struct DeviceState {
    const char* path;
    struct stat info;
};

std::vector<DeviceState> GuardedDevices() {
    std::vector<DeviceState> devices;
    for (const char* path : {"/dev/null", "/dev/zero", "/dev/full"}) {
        DeviceState state{path, {}};
        if (::lstat(path, &state.info) == 0) devices.push_back(state);
    }
    return devices;
}

// Fails the test for every guarded device that is no longer what it was,
// and, as root, makes it again, so that the rest of the run is judged on a
// sound machine.
void CheckDevices(const std::vector<DeviceState>& before) {
    for (const DeviceState& device : before) {
        struct stat now {};
        const bool same = ::lstat(device.path, &now) == 0 && S_ISCHR(now.st_mode) &&
                          now.st_rdev == device.info.st_rdev;
        if (same) continue;
        ADD_FAILURE() << device.path << " is no longer the character device it was: the tool replaced it";
        if (::geteuid() != 0) continue;
        std::error_code ignored;
        fs::remove_all(device.path, ignored);
        if (::mknod(device.path, device.info.st_mode, device.info.st_rdev) != 0 ||
            ::chmod(device.path, device.info.st_mode & 07777) != 0) {
            ADD_FAILURE() << "cannot make " << device.path << " again";
        }
    }
}

// True when every folder from the root down to `dir` lets any user pass.
bool PassableByAnyone(const fs::path& dir) {
    fs::path at;
    for (const fs::path& part : fs::absolute(dir)) {
        at /= part;
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

// Where a run's folders go: under TMPDIR, or, for a run as another user
// when TMPDIR is private (a folder from mktemp -d), under the first shared
// temporary folder that user can reach.
fs::path RunBase(bool as_another_user) {
    const fs::path chosen = fs::temp_directory_path();
    if (!as_another_user || PassableByAnyone(chosen)) return chosen;
    for (const fs::path shared : {"/tmp", "/var/tmp", "/dev/shm"}) {
        if (PassableByAnyone(shared)) return shared;
    }
    throw std::runtime_error("no temporary folder that the user nobody can reach");
}

}  // namespace

ScratchDir::ScratchDir(const std::string& stem) : path_(MakeDir(fs::temp_directory_path(), stem)) {}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

Outcome::Outcome(Outcome&& other) noexcept
    : status(other.status),
      timed_out(other.timed_out),
      stdout_bytes(std::move(other.stdout_bytes)),
      stderr_bytes(std::move(other.stderr_bytes)),
      program_dir(std::move(other.program_dir)),
      temp_dir(std::move(other.temp_dir)),
      setup_failure(std::move(other.setup_failure)),
      root(std::exchange(other.root, {})),
      elsewhere(std::exchange(other.elsewhere, {})),
      unmount(std::exchange(other.unmount, {})) {}

Outcome::~Outcome() {
    if (unmount) unmount();
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
    if (!elsewhere.empty()) fs::remove_all(elsewhere, ignored);
}

Tool ToolUnderTest() {
    Tool tool{VORENDIX_DEFAULT_BINARY, {}};
    if (const char* chosen = std::getenv("VORENDIX_BINARY")) tool.binary = chosen;
    if (tool.IsWindows()) tool.emulator = {VORENDIX_WINE};
    if (const char* emulator = std::getenv("VORENDIX_EMULATOR"); emulator && *emulator) tool.emulator = {emulator};
    return tool;
}

std::string CommandOutput(const std::vector<std::string>& words) {
    std::string command;
    for (const auto& word : words) {
        std::string quoted = "'";
        for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    std::string output;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

bool EndsWithin(int pid, int ms) {
    for (int waited_ms = 0;; waited_ms += 10) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        if (waited_ms >= ms) return false;
        ::usleep(10 * 1000);
    }
}

int Reap(int pid) {
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return wait_status;
}

std::map<unsigned long long, std::vector<SourcePlace>> SourcePlacesAt(
    const std::string& prefix, const fs::path& binary, const std::set<unsigned long long>& addresses) {
    std::vector<std::string> command = {prefix + "addr2line", "-a", "-f", "-i", "-C", "-e", binary.string()};
    for (const unsigned long long address : addresses) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llX", address);
        command.push_back(hex);
    }
    // Each address on a line of its own ("0x..."), then a function's name
    // and its "file:line" for the place and for each inlined caller.
    std::istringstream lines(CommandOutput(command));
    std::map<unsigned long long, std::vector<SourcePlace>> found;
    std::vector<SourcePlace>* places = nullptr;
    std::string function;
    bool name_next = true;
    for (std::string text; std::getline(lines, text);) {
        if (text.starts_with("0x")) {
            places = &found[std::stoull(text, nullptr, 16)];
            name_next = true;
        } else if (places && name_next) {
            function = text;
            name_next = false;
        } else if (places) {
            const std::size_t colon = text.rfind(':');
            SourcePlace place{function, text.substr(0, colon), 0};
            if (colon != std::string::npos) place.line = std::atoi(text.c_str() + colon + 1);
            places->push_back(place);
            name_next = true;
        }
    }
    return found;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string ReadUntil(int fd, const std::string& end) {
    std::string text;
    char c = 0;
    while (!text.ends_with(end) && ::read(fd, &c, 1) == 1) text += c;
    return text;
}

Tree ReadTree(const fs::path& dir, const std::string& skip_name) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(dir).generic_string();
        if (relative == skip_name) continue;
        if (it->is_symlink()) {
            tree[relative] = "-> " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            tree[relative + "/"] = "";
        } else if (it->is_fifo()) {
            tree[relative] = "fifo";
        } else if (it->is_socket()) {
            tree[relative] = "socket";
        } else if (it->is_character_file()) {
            tree[relative] = "char device";
        } else if (it->is_block_file()) {
            tree[relative] = "block device";
        } else {
            tree[relative] = Slurp(it->path());
        }
    }
    return tree;
}

namespace {

Outcome ExecuteOnce(const Run& run, const Tool& tool) {
    const std::vector<DeviceState> devices = GuardedDevices();
    // A tool that is gone before a conversation's write must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    Outcome outcome;
    outcome.root = MakeDir(RunBase(run.as_unprivileged_user || run.reachable_by_nobody), "vorendix-e2e");
    const fs::path program_dir = outcome.root / run.program_folder;
    fs::create_directories(program_dir);
    if (run.mount_program_folder) outcome.unmount = run.mount_program_folder(program_dir);
    fs::path elsewhere = outcome.root / "elsewhere";
    if (run.cwd_on_other_file_system) {
        elsewhere = outcome.elsewhere = MakeDir("/dev/shm", "vorendix-cwd");
    } else {
        fs::create_directories(elsewhere);
    }
    if (run.as_unprivileged_user) {
        fs::permissions(outcome.root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(elsewhere, fs::perms::all);
    }
    // A temporary folder of the run's own, open to every user as /tmp is,
    // so that whatever the tool leaves there shows.
    const fs::path temp_dir = outcome.root / "tmp";
    fs::create_directories(temp_dir);
    fs::permissions(temp_dir, fs::perms::all | fs::perms::sticky_bit);
    const fs::path binary = program_dir / tool.binary.filename();
    if (run.started_through_link) {
        const fs::path real = outcome.root / "real" / tool.binary.filename();
        fs::create_directories(real.parent_path());
        fs::copy_file(tool.binary, real);
        fs::create_symlink(real, binary);
    } else {
        fs::copy_file(tool.binary, binary);
    }

    for (const auto& [path, bytes] : run.files) {
        if (!path.empty() && path.back() == '/') {
            fs::create_directories(program_dir / path);
        } else {
            Spit(program_dir / path, bytes);
        }
    }
    if (run.prepare) run.prepare(program_dir);

    const fs::path stdin_path = outcome.root / "stdin";
    const fs::path stdout_path = outcome.root / "stdout";
    const fs::path stderr_path = outcome.root / "stderr";
    Spit(stdin_path, run.stdin_bytes);

    int closed_pipe[2] = {-1, -1};
    int to_stdin[2] = {-1, -1};
    int from_stdout[2] = {-1, -1};
    if (run.stdout_to == StdoutTo::ClosedPipe) {
        if (::pipe(closed_pipe) != 0) throw std::runtime_error("pipe failed");
        // The reader is gone before the tool starts, however fast it writes.
        ::close(closed_pipe[0]);
    }
    if (run.converse && (::pipe(to_stdin) != 0 || ::pipe(from_stdout) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    if (run.converse && run.full_nonblocking_stdout) {
        // The smallest pipe the kernel gives, quick to fill; the flag is the
        // open pipe's, so the tool's stdout shares it.
        (void)::fcntl(from_stdout[1], F_SETPIPE_SZ, 4096);
        if (::fcntl(from_stdout[1], F_SETFL, O_NONBLOCK) != 0) throw std::runtime_error("fcntl failed");
        const std::string filler(4096, kFiller);
        while (::write(from_stdout[1], filler.data(), filler.size()) > 0) {
        }
        if (errno != EAGAIN) throw std::runtime_error("cannot fill the pipe");
    }

    std::vector<std::string> words = tool.emulator;
    words.push_back(binary.string());
    if (run.started_from_deleted_folder) words.back() = "../" + run.program_folder + "/" + binary.filename().string();
    for (const std::string& arg : run.args) words.push_back(WithRoot(arg, outcome.root, tool.IsWindows()));
    std::vector<std::pair<std::string, std::string>> binds;
    for (const auto& [source, target] : run.bind_mounts) {
        binds.emplace_back((program_dir / source).string(), (program_dir / target).string());
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        setup_report = report[1];
        if (::chdir(elsewhere.c_str()) != 0) SetupFailed("cannot enter the current directory");
        Redirect(STDIN_FILENO, stdin_path.c_str(), O_RDONLY);
        if (run.close_stdin) ::close(STDIN_FILENO);
        ::setenv("TMPDIR", temp_dir.c_str(), 1);
        for (const auto& [name, value] : run.environment) ::setenv(name.c_str(), value.c_str(), 1);
        Redirect(STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        switch (run.stdout_to) {
            case StdoutTo::File: Redirect(STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC); break;
            case StdoutTo::DevFull: Redirect(STDOUT_FILENO, "/dev/full", O_WRONLY); break;
            case StdoutTo::ClosedPipe:
                if (::dup2(closed_pipe[1], STDOUT_FILENO) < 0) SetupFailed("cannot give standard output a pipe");
                break;
        }
        if (run.converse) {
            if (::dup2(to_stdin[0], STDIN_FILENO) < 0 || ::dup2(from_stdout[1], STDOUT_FILENO) < 0) {
                SetupFailed("cannot give the conversation its pipes");
            }
            for (const int fd : {to_stdin[0], to_stdin[1], from_stdout[0], from_stdout[1]}) ::close(fd);
        }
        if (run.nonblocking_stdin && ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) != 0) {
            SetupFailed("cannot make standard input non-blocking");
        }
        if (run.hide_proc || run.read_only_program_folder || !binds.empty()) {
            OwnMounts(run.hide_proc, run.read_only_program_folder ? program_dir.string() : "", binds);
        }
        if (run.file_size_limit) {
            const auto limit = static_cast<rlim_t>(*run.file_size_limit);
            const rlimit bound{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) SetupFailed("cannot limit the file size");
        }
        // A file-size limit must fail the write, not kill the emulator.
        if (!tool.emulator.empty()) ::signal(SIGXFSZ, SIG_IGN);
        if (run.address_space_limit) {
            const auto limit = static_cast<rlim_t>(*run.address_space_limit);
            const rlimit bound{limit, limit};
            if (::setrlimit(RLIMIT_AS, &bound) != 0) SetupFailed("cannot limit the address space");
        }
        if (run.open_files_limit) {
            const auto limit = static_cast<rlim_t>(*run.open_files_limit);
            const rlimit bound{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &bound) != 0) SetupFailed("cannot limit the open files");
        }
        if (run.as_unprivileged_user) DropPrivileges();
        if (run.started_from_deleted_folder && ::rmdir(elsewhere.c_str()) != 0) {
            SetupFailed("cannot remove the current directory");
        }
        if (run.started_through_descriptor) {
            const int program = ::open(argv[0], O_RDONLY | O_CLOEXEC);
            if (program >= 0) ::fexecve(program, argv.data(), environ);
            SetupFailed("cannot start the tool through a descriptor");
        }
        ::execv(argv[0], argv.data());
        SetupFailed(run.as_unprivileged_user ? "cannot start the tool as nobody" : "cannot start the tool");
    }
    if (run.stdout_to == StdoutTo::ClosedPipe) ::close(closed_pipe[1]);
    ::close(report[1]);
    outcome.setup_failure = ReadAll(report[0]);
    ::close(report[0]);
    if (run.converse) {
        ::close(to_stdin[0]);
        ::close(from_stdout[1]);
        run.converse(to_stdin[1], from_stdout[0], child);
        ::close(to_stdin[1]);
        ::close(from_stdout[0]);
    }
    outcome.status = WaitFor(child, run.timeout_seconds, outcome.timed_out);
    // A machine without mount namespaces is the caller's to skip on.
    if (!outcome.setup_failure.empty() && outcome.status != kNoNamespace) {
        ADD_FAILURE() << "the child: " << outcome.setup_failure;
    }
    outcome.stdout_bytes = Slurp(stdout_path);
    outcome.stderr_bytes = Slurp(stderr_path);
    if (run.read_program_dir) outcome.program_dir = ReadTree(program_dir, binary.filename().string());
    outcome.temp_dir = ReadTree(temp_dir);
    CheckDevices(devices);
    return outcome;
}

// Whether a run under Wine ended before the tool ran: status 1, nothing
// on standard output, and on standard error only Wine's own lines about its
// memory set-up, which wine-run.sh lets through for this case alone (the
// tool writes no such line). A run of the tool's own that gives status 1
// always has its banner or its report, so it is never taken for this.
bool WineNeverStartedTheTool(const Run& run, const Tool& tool, const Outcome& outcome) {
    if (!tool.IsWindows() || outcome.status != 1 || !outcome.stdout_bytes.empty() || outcome.stderr_bytes.empty() ||
        run.stdout_to != StdoutTo::File || run.converse) {
        return false;
    }
    std::istringstream lines(outcome.stderr_bytes);
    for (std::string line; std::getline(lines, line);) {
        // A thread's number comes first once Wine has one.
        std::size_t from = line.find_first_not_of("0123456789abcdef");
        from = from != std::string::npos && from > 0 && line[from] == ':' ? from + 1 : 0;
        if (line.compare(from, 12, "err:virtual:") != 0) return false;
    }
    return true;
}

}  // namespace

Outcome Execute(const Run& run, const Tool& tool) {
    Outcome first = ExecuteOnce(run, tool);
    if (!WineNeverStartedTheTool(run, tool, first)) return first;
    // Wine gave up before the tool ran, and said so: the same run again, in
    // fresh folders.
    std::fprintf(stderr, "harness: Wine ended before the tool ran (%s); the run is made once more\n",
                 first.stderr_bytes.substr(0, first.stderr_bytes.find('\n')).c_str());
    return ExecuteOnce(run, tool);
}

}  // namespace harness
