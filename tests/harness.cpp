/*
 * Runs the tool under test in a throwaway folder tree and records what it did. Execute makes a
 * root folder, copies the tool into a program folder, writes the run's files, and forks a child.
 * The child redirects its standard streams, sets its environment and limits, may hide /proc and
 * drop to the unprivileged user, and then execs the tool, through the emulator if there is one.
 * The parent may talk to the child over pipes, waits for it with a timeout, and gathers its output
 * and folder trees into an Outcome. The Outcome owns the root and any extra working folder, and
 * deletes them when destroyed.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace harness {
namespace {

// A file that cannot be opened gives an empty string, so a missing output file reads as no output.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void Spit(const fs::path& path, const std::string& bytes) {
    // Parent folders are made first, so a run file such as "a/b/c" can be written without listing
    // "a/" and "a/b/".
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path MakeDir(const fs::path& base, const std::string& stem) {
    std::string pattern = (base / (stem + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's in the buffer, so the returned pattern is the path of the
    // folder it actually created.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
    return pattern;
}

// Waits for the child at most `seconds`; kills it when that runs out.
int WaitFor(pid_t child, int seconds, bool& timed_out) {
    // A pidfd becomes readable when the child exits. If pidfd_open fails, the poll is skipped and
    // the wait below blocks with no timeout.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled = 0;
        do {
            // A signal interruption restarts the poll with the full timeout, so the total wait can
            // exceed `seconds`.
            polled = ::poll(&ready, 1, seconds * 1000);
        } while (polled < 0 && errno == EINTR);
        ::close(pidfd);
        if (polled == 0) {
            // The SIGKILL only ends the child; the waitpid below still reaps it.
            timed_out = true;
            ::kill(child, SIGKILL);
        }
    }
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A child that exits with 3 gives 3, and one killed by SIGKILL gives -9, so negative results
    // always mean a signal.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -WTERMSIG(wait_status);
}

// A mount namespace of the child's own, without /proc.
void HideProc() {
    // Making mounts private first keeps the detach of /proc out of the host's namespace. Exit
    // codes 124 to 127 mark where the child's setup failed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
        ::_exit(124);
    }
}

void DropPrivileges() {
    // Groups and gid must change before the uid: once the process runs as nobody, it may change
    // neither.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
}

void Redirect(int fd, const char* path, int flags) {
    const int opened = ::open(path, flags, 0666);
    // Exit code 126 is shared with the other setup failures in the child.
    if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
    ::close(opened);
}

}  // namespace

ScratchDir::ScratchDir(const std::string& stem) : path_(MakeDir(fs::temp_directory_path(), stem)) {}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Errors are swallowed, so a destructor never throws during cleanup.
    fs::remove_all(path_, ignored);
}

// The root and elsewhere paths are emptied in the moved-from object, so only one destructor
// deletes the folders.
Outcome::Outcome(Outcome&& other) noexcept
    : status(other.status),
      timed_out(other.timed_out),
      stdout_bytes(std::move(other.stdout_bytes)),
      stderr_bytes(std::move(other.stderr_bytes)),
      program_dir(std::move(other.program_dir)),
      temp_dir(std::move(other.temp_dir)),
      root(std::exchange(other.root, {})),
      elsewhere(std::exchange(other.elsewhere, {})) {}

Outcome::~Outcome() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
    if (!elsewhere.empty()) fs::remove_all(elsewhere, ignored);
}

Tool ToolUnderTest() {
    Tool tool{VORENDIX_DEFAULT_BINARY, {}};
    // Precedence: VORENDIX_BINARY overrides the built-in binary, a Windows binary gets Wine, and a
    // non-empty VORENDIX_EMULATOR overrides both.
    if (const char* chosen = std::getenv("VORENDIX_BINARY")) tool.binary = chosen;
    if (tool.IsWindows()) tool.emulator = {VORENDIX_WINE};
    if (const char* emulator = std::getenv("VORENDIX_EMULATOR"); emulator && *emulator) tool.emulator = {emulator};
    return tool;
}

std::string CommandOutput(const std::vector<std::string>& words) {
    std::string command;
    for (const auto& word : words) {
        std::string quoted = "'";
        // Each word is single-quoted for the shell, with an embedded quote closed, escaped and
        // reopened: it's becomes 'it'\''s'.
        for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    // Only standard output is captured; if popen fails, the result is an empty string.
    if (!pipe) return "";
    std::string output;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
    return output;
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
        // The whole relative path is compared, so only an entry at exactly that path is left out.
        if (relative == skip_name) continue;
        if (it->is_symlink()) {
            // Links are recorded by their target, not followed.
            tree[relative] = "-> " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            // Folders get a trailing slash and an empty value, so an empty folder still shows in
            // the tree.
            tree[relative + "/"] = "";
        } else if (it->is_fifo()) {
            tree[relative] = "fifo";
        } else {
            tree[relative] = Slurp(it->path());
        }
    }
    return tree;
}

Outcome Execute(const Run& run, const Tool& tool) {
    // A tool that is gone before a conversation's write must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    Outcome outcome;
    outcome.root = MakeDir(fs::temp_directory_path(), "vorendix-e2e");
    const fs::path program_dir = outcome.root / run.program_folder;
    fs::create_directories(program_dir);
    fs::path elsewhere = outcome.root / "elsewhere";
    if (run.cwd_on_other_file_system) {
        // The working folder is made under /dev/shm rather than the root. It is stored in the
        // Outcome so the destructor removes it too.
        elsewhere = outcome.elsewhere = MakeDir("/dev/shm", "vorendix-cwd");
    } else {
        fs::create_directories(elsewhere);
    }
    if (run.as_unprivileged_user) {
        // The root becomes 0711, so nobody can pass through it to its folders without listing it;
        // the working folder is fully open.
        fs::permissions(outcome.root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(elsewhere, fs::perms::all);
    }
    // A temporary folder of the run's own, open to every user as /tmp is,
    // so that whatever the tool leaves there shows.
    const fs::path temp_dir = outcome.root / "tmp";
    fs::create_directories(temp_dir);
    // Mode 1777, as on /tmp: anyone may create files here, but only the owner may delete them.
    fs::permissions(temp_dir, fs::perms::all | fs::perms::sticky_bit);
    const fs::path binary = program_dir / tool.binary.filename();
    if (run.started_through_link) {
        const fs::path real = outcome.root / "real" / tool.binary.filename();
        fs::create_directories(real.parent_path());
        fs::copy_file(tool.binary, real);
        // The program folder holds only a link, while the real copy lives under root/real.
        fs::create_symlink(real, binary);
    } else {
        fs::copy_file(tool.binary, binary);
    }

    for (const auto& [path, bytes] : run.files) {
        // A path ending in '/' stands for a folder, and its bytes are ignored.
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
    if (run.stdout_to == StdoutTo::ClosedPipe && ::pipe(closed_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Pipes are made before fork so that both processes hold their ends.
    if (run.converse && (::pipe(to_stdin) != 0 || ::pipe(from_stdout) != 0)) {
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> words = tool.emulator;
    words.push_back(binary.string());
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    // argv points into words, which stays unchanged until execv, so the pointers stay valid. execv
    // does no PATH search, so the first word must be a path.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(elsewhere.c_str()) != 0) ::_exit(126);
        Redirect(STDIN_FILENO, stdin_path.c_str(), O_RDONLY);
        // Closing comes after the redirect, so fd 0 is left closed rather than inherited.
        if (run.close_stdin) ::close(STDIN_FILENO);
        ::setenv("TMPDIR", temp_dir.c_str(), 1);
        for (const auto& [name, value] : run.environment) ::setenv(name.c_str(), value.c_str(), 1);
        Redirect(STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        switch (run.stdout_to) {
            case StdoutTo::File: Redirect(STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC); break;
            // Writes to /dev/full fail with ENOSPC.
            case StdoutTo::DevFull: Redirect(STDOUT_FILENO, "/dev/full", O_WRONLY); break;
            case StdoutTo::ClosedPipe:
                ::close(closed_pipe[0]);
                if (::dup2(closed_pipe[1], STDOUT_FILENO) < 0) ::_exit(126);
                break;
        }
        if (run.converse) {
            // Conversation overrides the stdin and stdout set up above.
            if (::dup2(to_stdin[0], STDIN_FILENO) < 0 || ::dup2(from_stdout[1], STDOUT_FILENO) < 0) ::_exit(126);
            for (const int fd : {to_stdin[0], to_stdin[1], from_stdout[0], from_stdout[1]}) ::close(fd);
        }
        // This applies to whichever stdin is in place at this point; with fd 0 closed, fcntl fails
        // and the child exits.
        if (run.nonblocking_stdin && ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) != 0) ::_exit(126);
        if (run.hide_proc) HideProc();
        if (run.file_size_limit) {
            const auto limit = static_cast<rlim_t>(*run.file_size_limit);
            // Equal soft and hard limits stop the tool from raising the bound.
            const rlimit bound{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(126);
        }
        // A file-size limit must fail the write, not kill the emulator.
        if (!tool.emulator.empty()) ::signal(SIGXFSZ, SIG_IGN);
        // This comes last, because unsharing and unmounting in HideProc need privileges.
        if (run.as_unprivileged_user) DropPrivileges();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (run.stdout_to == StdoutTo::ClosedPipe) {
        ::close(closed_pipe[0]);  // the reader is gone before the tool writes
        ::close(closed_pipe[1]);
    }
    if (run.converse) {
        ::close(to_stdin[0]);
        ::close(from_stdout[1]);
        run.converse(to_stdin[1], from_stdout[0], child);
        ::close(to_stdin[1]);
        ::close(from_stdout[0]);
    }
    outcome.status = WaitFor(child, run.timeout_seconds, outcome.timed_out);
    // Under a conversation or a closed pipe, no stdout file is made, so stdout_bytes is empty.
    outcome.stdout_bytes = Slurp(stdout_path);
    outcome.stderr_bytes = Slurp(stderr_path);
    // The tool's own copy is left out of the tree.
    if (run.read_program_dir) outcome.program_dir = ReadTree(program_dir, binary.filename().string());
    outcome.temp_dir = ReadTree(temp_dir);
    return outcome;
}

}  // namespace harness
