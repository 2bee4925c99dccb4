// Replacing an earlier patch where it is hard: a shared sticky folder with
// another user's link, file systems without modes or renames, an
// append-only folder, a bind mount, a default ACL, and signals
// during a long conversion. Linux only; most of it needs root to set up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "harness.hpp"
#include "sweep_engine.hpp"

namespace {

using fixtures::Slurp;
using fixtures::Spit;
using fixtures::StatOf;
using fixtures::GiveToNobody;

namespace fs = std::filesystem;
using harness::kBanner;
using harness::kNobody;

using harness::Tree;

using fixtures::kTestBin;
using fixtures::kTestPatch;
using fixtures::With;

const std::string kHeader = fixtures::Echo();
// A patch up to its code line's start address.
const std::string kPatchStart = fixtures::PatchStart();
const std::string kEarlier = "earlier patch, longer than the new one: " + std::string(600, 'x');


// A tree as names, sizes and the start of each file: a failed comparison of a
// long patch stays readable.
std::string Describe(const Tree& tree) {
    std::string text;
    for (const auto& [name, bytes] : tree) {
        text += "\n  " + name + " (" + std::to_string(bytes.size()) + " bytes): " + bytes.substr(0, 60);
    }
    return text;
}

// Whether two trees are the same, and if not, what they hold.
testing::AssertionResult SameTree(const Tree& got, const Tree& expected) {
    if (got == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the folder holds:" << Describe(got) << "\nexpected:" << Describe(expected);
}



struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs a command without the shell, its output captured. The output goes
// through an unnamed file, not a pipe: a daemon the command leaves behind
// (a FUSE server) keeps it open.
CommandResult Command(const std::vector<std::string>& words) {
    std::FILE* captured = std::tmpfile();
    if (!captured) return {};
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(::fileno(captured), STDOUT_FILENO);
        ::dup2(::fileno(captured), STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const int status = harness::Reap(child);
    CommandResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::rewind(captured);
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, captured)) result.output.append(buffer, got);
    std::fclose(captured);
    return result;
}

// Unmounts `dir`, waiting for a file system server that is still busy.
void Unmount(const fs::path& dir) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (Command({"umount", dir.string()}).status == 0) return;
        ::usleep(100 * 1000);
    }
    Command({"umount", "--lazy", dir.string()});
}

// Whether the unprivileged user may open `path` for reading.
bool ReadableByNobody(const fs::path& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        ::_exit(::open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    const int status = harness::Reap(child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}



// A kernel setting under /proc/sys, set for the object's life and then put
// back as it was, whatever the test did meanwhile.
class KernelSetting {
public:
    KernelSetting(const std::string& name, const std::string& value) : path_("/proc/sys/" + name) {
        std::ifstream in(path_);
        if (!std::getline(in, previous_)) return;
        set_ = Write(value);
    }
    KernelSetting(const KernelSetting&) = delete;
    ~KernelSetting() {
        if (set_) Write(previous_);
    }
    bool set() const { return set_; }

private:
    bool Write(const std::string& value) {
        std::ofstream out(path_);
        out << value << '\n';
        out.flush();
        return static_cast<bool>(out);
    }
    std::string path_;
    std::string previous_;
    bool set_ = false;
};

// A loop device over an image file, detached with the object.
class LoopDevice {
public:
    explicit LoopDevice(const fs::path& image) {
        CommandResult attached = Command({"losetup", "--find", "--show", image.string()});
        if (attached.status == 0) {
            device_ = attached.output.substr(0, attached.output.find('\n'));
        } else {
            why_not_ = attached.output;
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    ~LoopDevice() {
        if (!device_.empty()) Command({"losetup", "--detach", device_});
    }
    const std::string& device() const { return device_; }
    const std::string& why_not() const { return why_not_; }

private:
    std::string device_;
    std::string why_not_;
};

bool Installed(const std::string& program) { return Command({"sh", "-c", "command -v " + program}).status == 0; }

// A sparse file of 1 GiB beside the program folder, named "big.bin" in it by a
// link: the tool is still writing the code line when a signal comes.
void MakeBigInput(const fs::path& dir) {
    const fs::path input = dir.parent_path() / "big.bin";
    { std::ofstream create(input); }
    fs::resize_file(input, std::uintmax_t{1} << 30);
    fs::create_symlink(input, dir / "big.bin");
}

// Ends the tool with `signal_number` once its header is on the console,
// after `delay_ms` more.
harness::Conversation SignalDuringTheCodeLine(int signal_number, std::string& shown, int delay_ms = 300) {
    return [signal_number, &shown, delay_ms](int, int from_stdout, int pid) {
        shown = harness::ReadUntil(from_stdout, kHeader);
        ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
        ::kill(pid, signal_number);
    };
}

// Whether `text` is what a plain create of the patch for a zero input of
// 1 GiB at start address "0" holds when it is cut short.
bool PrefixOfTheZeroPatch(const std::string& text) {
    const std::string start = kPatchStart + "0:";
    if (text.size() <= start.size()) return start.compare(0, text.size(), text) == 0;
    return text.starts_with(start) && text.find_first_not_of('0', start.size()) == std::string::npos;
}

// ---- The kernel resolves the patch name --------------------------------------

// Another user's link in a shared sticky folder, to a file that is not
// theirs: the tool run there by root must not reach that file, neither to
// replace it nor to create it.
TEST(KernelResolvesTheName, OtherUsersLinkInStickyFolderRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
    const KernelSetting protect("fs/protected_symlinks", "1");
    if (!protect.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to an existing file");
        const std::string victim_text = "the victim's own file\n";
        harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = kTestBin};
        fs::path victim;
        run.prepare = [&](const fs::path& dir) {
            // The victim's file lies outside the shared folder, in a folder of root's.
            victim = dir.parent_path() / "victim" / "profile";
            fs::create_directories(victim.parent_path());
            if (!dangling) Spit(victim, victim_text);
            ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
            fs::create_symlink(victim, dir / "Test.fpa");
            ASSERT_EQ(::lchown((dir / "Test.fpa").c_str(), kNobody, kNobody), 0);
        };
        const harness::Outcome outcome = harness::Execute(run);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.stdout_bytes, kBanner);
        EXPECT_TRUE(outcome.stderr_bytes.ends_with("\r\nFile access denied.\r\n\r\n")) << outcome.stderr_bytes;
        EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", "-> " + victim.string()}}));
        if (dangling) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "the victim's file was created";
        } else {
            EXPECT_EQ(Slurp(victim), victim_text);
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(victim.parent_path())) left.push_back(entry.path().string());
        EXPECT_EQ(left, dangling ? std::vector<std::string>{} : std::vector<std::string>{victim.string()});
    }
}

// ---- Only what differs is changed --------------------------------------------

// A group-writable exFAT stick, used by a member of its group who does not
// own the mount: no mode can be set there, yet the replacement is whole and an
// interruption leaves the earlier patch as it was.
TEST(OnlyWhatDiffersIsChanged, GroupWritableExfatStick) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (!fs::exists("/dev/fuse") || !Installed("mount.exfat-fuse") || !Installed("mkfs.exfat")) {
        GTEST_SKIP() << "no FUSE, or no exFAT tools (exfat-fuse, exfatprogs)";
    }
    const harness::ScratchDir scratch("vorendix-exfat");
    const fs::path image = scratch.path() / "stick.img";
    { std::ofstream create(image); }
    fs::resize_file(image, std::uintmax_t{1} << 30);  // sparse: costs only what is written
    // exFAT over FUSE wants a block device.
    const LoopDevice loop(image);
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here: " << loop.why_not();
    const auto mount_stick = [&loop](const fs::path& dir) -> std::function<void()> {
        const CommandResult made = Command({"mkfs.exfat", loop.device()});
        if (made.status != 0) throw harness::Unavailable("mkfs.exfat failed: " + made.output);
        const std::string options = "uid=0,gid=" + std::to_string(kNobody) + ",umask=002,allow_other";
        const CommandResult mounted = Command({"mount.exfat-fuse", "-o", options, loop.device(), dir.string()});
        if (mounted.status != 0) throw harness::Unavailable("no FUSE exFAT mount here: " + mounted.output);
        return [dir] { Unmount(dir); };
    };
    try {
        {
            SCOPED_TRACE("a whole run");
            const harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", kEarlier}}),
                          .stdin_bytes = "\n", .as_unprivileged_user = true, .mount_program_folder = mount_stick};
            const harness::Outcome outcome = harness::Execute(run);
            EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
            EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", kTestPatch}}));
        }
        for (const int signal_number : {SIGINT, SIGQUIT}) {
            SCOPED_TRACE("signal " + std::to_string(signal_number));
            std::string shown;
            const Tree files = {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"OutFile.fpa", kEarlier}};
            // The input lies outside the stick, beside the program folder.
            const harness::Run run{.args = {"0", "../big.bin"}, .files = files,
                          .prepare = [](const fs::path& dir) {
                              const fs::path input = dir.parent_path() / "big.bin";
                              { std::ofstream create(input); }
                              fs::resize_file(input, std::uintmax_t{1} << 30);
                          },
                          .converse = SignalDuringTheCodeLine(signal_number, shown),
                          .as_unprivileged_user = true, .mount_program_folder = mount_stick};
            const harness::Outcome outcome = harness::Execute(run);
            EXPECT_EQ(shown, kBanner + kHeader);
            EXPECT_EQ(outcome.status, -signal_number) << outcome.stderr_bytes;
            EXPECT_TRUE(SameTree(outcome.program_dir, files));
            EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
        }
    } catch (const harness::Unavailable& why) {
        GTEST_SKIP() << why.what();
    }
}

// A default ACL the folder gained after the earlier patch was made: the new
// patch does not take it, so whoever could read the earlier one reads the new.
TEST(OnlyWhatDiffersIsChanged, FolderDefaultAclNotInherited) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    if (!Installed("setfacl")) GTEST_SKIP() << "no setfacl (acl)";
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", kEarlier}}), .stdin_bytes = "\n",
                     .reachable_by_nobody = true};
    run.prepare = [](const fs::path& dir) {
        const fs::path patch = dir / "Test.fpa";
        // The unprivileged user reads the earlier patch through its group.
        ASSERT_EQ(::chown(patch.c_str(), 0, kNobody), 0);
        ASSERT_EQ(::chmod(patch.c_str(), 0640), 0);
        ASSERT_EQ(::chmod(dir.parent_path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_TRUE(ReadableByNobody(patch));
        const CommandResult set = Command({"setfacl", "-d", "-m", "u:12345:rwx,g::-,o::-", dir.string()});
        if (set.status != 0) throw harness::Unavailable("no ACLs here: " + set.output);
    };
    try {
        const harness::Outcome outcome = harness::Execute(run);
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
        EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", kTestPatch}}));
        const fs::path patch = outcome.root / "program" / "Test.fpa";
        EXPECT_LT(::getxattr(patch.c_str(), "system.posix_acl_access", nullptr, 0), 0) << "an access ACL was added";
        EXPECT_TRUE(ReadableByNobody(patch));
        const struct stat info = StatOf(patch);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(info.st_gid, kNobody);
    } catch (const harness::Unavailable& why) {
        GTEST_SKIP() << why.what();
    }
}

// ---- Ways of replacing -----------------------------------------------------

// A folder that takes new names but gives none up: both a fresh and an
// earlier patch go in, and no temporary name is left (nor could be removed).
TEST(WaysOfReplacing, AppendOnlyFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the append-only flag needs root";
    const harness::ScratchDir scratch("vorendix-append");
    // Where TMPDIR has no such flag (tmpfs), a small ext4 image serves.
    const bool flag_here = Command({"chattr", "+a", scratch.path().string()}).status == 0;
    Command({"chattr", "-a", scratch.path().string()});
    std::unique_ptr<LoopDevice> loop;
    if (!flag_here) {
        const fs::path image = scratch.path() / "ext4.img";
        { std::ofstream create(image); }
        fs::resize_file(image, std::uintmax_t{64} << 20);
        const CommandResult made = Command({"mkfs.ext4", "-q", "-F", image.string()});
        if (made.status != 0) GTEST_SKIP() << "mkfs.ext4 failed: " << made.output;
        loop = std::make_unique<LoopDevice>(image);
        if (loop->device().empty()) GTEST_SKIP() << "no loop device here: " << loop->why_not();
    }
    const auto mount = [&loop](const fs::path& dir) -> std::function<void()> {
        if (loop) {
            const CommandResult mounted = Command({"mount", loop->device(), dir.string()});
            if (mounted.status != 0) throw harness::Unavailable("no ext4 mount here: " + mounted.output);
        }
        const bool mounted = loop != nullptr;
        return [dir, mounted] {
            Command({"chattr", "-a", dir.string()});
            if (mounted) {
                // Empty the file system for the next run.
                for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
                Unmount(dir);
            }
        };
    };
    try {
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(earlier ? "earlier patch" : "fresh patch");
            const Tree files = earlier ? With(kTestBin, {{"Test.fpa", kEarlier}}) : kTestBin;
            const harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = files, .stdin_bytes = "\n",
                          .prepare = [](const fs::path& dir) {
                              const CommandResult flagged = Command({"chattr", "+a", dir.string()});
                              if (flagged.status != 0) throw harness::Unavailable("chattr +a: " + flagged.output);
                          },
                          .mount_program_folder = mount};
            const harness::Outcome outcome = harness::Execute(run);
            EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
            Tree after = outcome.program_dir;
            after.erase("lost+found/");
            EXPECT_EQ(after, With(kTestBin, {{"Test.fpa", kTestPatch}}));
            EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
        }
    } catch (const harness::Unavailable& why) {
        GTEST_SKIP() << why.what();
    }
}

// The patch name is a file bound over it: it cannot be renamed over, so the
// bound file takes the new patch in place.
TEST(WaysOfReplacing, BindMountedPatchName) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    const harness::Run run{.args = {"03FC0000", "Test.bin"},
                  .files = With(kTestBin, {{"Test.fpa", "under the mount"}, {"../bound.fpa", kEarlier}}),
                  .stdin_bytes = "\n",
                  .bind_mounts = {{"../bound.fpa", "Test.fpa"}}};
    const harness::Outcome outcome = harness::Execute(run);
    if (outcome.status == harness::kNoNamespace) GTEST_SKIP() << outcome.setup_failure;
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, kBanner + kHeader + harness::kPrompt);
    EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", "under the mount"}}));
    EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
    EXPECT_EQ(Slurp(outcome.root / "bound.fpa"), kTestPatch);
}

// ---- At the edges --------------------------------------------------------------

// A tmpfs of the test's own on the program folder, with `options`; what
// the binary copied into it takes is added to a size given.
std::function<std::function<void()>(const fs::path&)> Tmpfs(const std::string& options) {
    return [options](const fs::path& dir) -> std::function<void()> {
        const CommandResult mounted = Command({"mount", "-t", "tmpfs", "-o", options, "vorendix-test", dir.string()});
        if (mounted.status != 0) throw harness::Unavailable("no tmpfs mount here: " + mounted.output);
        return [dir] { Unmount(dir); };
    };
}

// "size=" for a tmpfs that holds the binary of `tool` and `bytes` more.
std::string TmpfsSize(std::uintmax_t bytes, const harness::Tool& tool = harness::ToolUnderTest()) {
    return "size=" + std::to_string(fs::file_size(tool.binary) + bytes);
}

// The patch for `size` zero bytes at start address "0", with the defaults.
std::string ZeroPatch(std::size_t size) { return kPatchStart + "0:" + std::string(2 * size, '0') + "\r\n"; }

// The earlier patch has a second name, so the content is copied into it at
// the end; the disk has room for the finished temporary file but not for
// the copy. The room is reserved first, or, where the file system reserves
// none, the copy starts only when it is known to fit: the earlier patch
// stays whole.
TEST(AtTheEdges, DiskFullDuringTheCopyKeepsTheEarlierPatch) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string earlier(600000, 'e');
    const std::size_t input = 1200000;  // a patch of 2.4 MB
    for (const bool reserves : {true, false}) {
        SCOPED_TRACE(reserves ? "room reserved" : "a file system that reserves no room");
        const harness::Tool tool = reserves ? harness::ToolUnderTest() : harness::Tool{VORENDIX_DYNAMIC_BINARY, {}};
        harness::Run run{.args = {"0", "../big.bin"},
                         .files = {{"../big.bin", std::string(input, '\0')}, {"OutFile.fpa", earlier}},
                         .stdin_bytes = "\n",
                         .prepare = [](const fs::path& dir) { fs::create_hard_link(dir / "OutFile.fpa", dir / "Other.fpa"); },
                         .mount_program_folder = Tmpfs(TmpfsSize(earlier.size() + 2 * input + 900000, tool))};
        if (!reserves) {
            run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY},
                               {"VORENDIX_FAULT", "fallocate:1:" + std::to_string(EOPNOTSUPP)},
                               {"VORENDIX_FAULT_PERSIST", "1"}};
        }
        try {
            const harness::Outcome outcome = harness::Execute(run, tool);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_TRUE(outcome.stderr_bytes.ends_with("\r\nDisk full.\r\n\r\n")) << outcome.stderr_bytes;
            EXPECT_TRUE(SameTree(outcome.program_dir, {{"OutFile.fpa", earlier}, {"Other.fpa", earlier}}));
            EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
        } catch (const harness::Unavailable& why) {
            GTEST_SKIP() << why.what();
        }
    }
}

// Room for the new patch in place of the earlier one, but not beside it
// (nor for another inode): as with a plain create, the run succeeds, the
// temporary file sitting in TMPDIR and copied in.
TEST(AtTheEdges, RoomForOnePatchButNotTwo) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::size_t input = 1200000;
    const std::string earlier(2 * input, 'e');
    const struct {
        const char* name;
        std::string options;
    } limits[] = {
        {"no room for a second patch", TmpfsSize(earlier.size() + 1000000)},
        {"no inode for a second file", "nr_inodes=3"},  // the folder, the binary, the earlier patch
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.name);
        harness::Run run{.args = {"0", "../big.bin"},
                         .files = {{"../big.bin", std::string(input, '\0')}, {"OutFile.fpa", earlier}},
                         .stdin_bytes = "\n", .mount_program_folder = Tmpfs(limit.options)};
        try {
            const harness::Outcome outcome = harness::Execute(run);
            EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
            EXPECT_TRUE(SameTree(outcome.program_dir, {{"OutFile.fpa", ZeroPatch(input)}}));
            EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
        } catch (const harness::Unavailable& why) {
            GTEST_SKIP() << why.what();
        }
    }
}

// A writable patch file bound into a read-only folder, as in a container:
// the folder takes no new file, so the content is copied in from TMPDIR.
TEST(AtTheEdges, WritablePatchInAReadOnlyFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    const harness::Run run{.args = {"03FC0000", "Test.bin"},
                           .files = With(kTestBin, {{"Test.fpa", "under the mount"}, {"../bound.fpa", kEarlier}}),
                           .stdin_bytes = "\n",
                           .bind_mounts = {{"../bound.fpa", "Test.fpa"}},
                           .read_only_program_folder = true};
    const harness::Outcome outcome = harness::Execute(run);
    if (outcome.status == harness::kNoNamespace) GTEST_SKIP() << outcome.setup_failure;
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(Slurp(outcome.root / "bound.fpa"), kTestPatch);
    EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", "under the mount"}}));
    EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
}

// The user's folder takes no new file and TMPDIR cannot be written: /tmp
// takes the temporary file, so the earlier patch is not cut at the start,
// and an interruption leaves it whole.
TEST(AtTheEdges, UnwritableTmpdirFallsBackToTmp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    std::string shown;
    harness::Run run{.args = {"0", "big.bin"}, .files = {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"big.fpa", kEarlier}},
                     .converse = SignalDuringTheCodeLine(SIGINT, shown), .as_unprivileged_user = true};
    run.prepare = [](const fs::path& dir) {
        MakeBigInput(dir);
        ASSERT_EQ(::chown((dir / "big.fpa").c_str(), kNobody, kNobody), 0);
        const fs::path locked = dir.parent_path() / "locked";
        fs::create_directories(locked);
        fs::permissions(locked, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    };
    // Relative to the tool's current folder, beside the program folder.
    run.environment = {{"TMPDIR", "../locked"}};
    const harness::Outcome outcome = harness::Execute(run);
    EXPECT_EQ(shown, kBanner + kHeader);
    EXPECT_EQ(outcome.status, -SIGINT) << outcome.stderr_bytes;
    Tree after = outcome.program_dir;
    EXPECT_EQ(after.erase("big.bin"), 1u);
    EXPECT_TRUE(SameTree(after, {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"big.fpa", kEarlier}}));
    EXPECT_TRUE(fs::is_empty(outcome.root / "locked"));
}

// "No dump" and "no atime", and any other flag a user may set, survive the
// new content, as they do a plain create.
TEST(AtTheEdges, FileFlagsKept) {
    if (!Installed("chattr") || !Installed("lsattr")) GTEST_SKIP() << "no chattr (e2fsprogs)";
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", kEarlier}}),
                     .stdin_bytes = "\n"};
    run.prepare = [](const fs::path& dir) {
        const CommandResult flagged = Command({"chattr", "+d", "+A", (dir / "Test.fpa").string()});
        if (flagged.status != 0) throw harness::Unavailable("no file flags here: " + flagged.output);
    };
    try {
        const harness::Outcome outcome = harness::Execute(run);
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
        EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", kTestPatch}}));
        const CommandResult listed = Command({"lsattr", (outcome.root / "program" / "Test.fpa").string()});
        const std::string flags = listed.output.substr(0, listed.output.find(' '));
        EXPECT_NE(flags.find('d'), std::string::npos) << listed.output;
        EXPECT_NE(flags.find('A'), std::string::npos) << listed.output;
    } catch (const harness::Unavailable& why) {
        GTEST_SKIP() << why.what();
    }
}

// Another user took the temporary names first, in a shared folder: the
// tool makes others, and the run is as any other.
TEST(AtTheEdges, TemporaryNamesTakenByOthers) {
    const harness::Tool preloadable{VORENDIX_DYNAMIC_BINARY, {}};
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a named temporary file" : "an unnamed one, named before the move");
        harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", kEarlier}}),
                         .stdin_bytes = "\n"};
        run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}, {"VORENDIX_TAKEN", "500"}};
        if (named) run.environment.push_back({"VORENDIX_NO_TMPFILE", "1"});
        const harness::Outcome outcome = harness::Execute(run, preloadable);
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
        EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", kTestPatch}}));
        EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
    }
}

// Every descriptor of process `pid` whose file lies in `folder`, or that
// has no name: the temporary files.
std::vector<std::string> TemporaryFilesOf(int pid, const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with(folder + "/")) found.push_back(entry.path().string());
    }
    return found;
}

// A temporary file is the user's alone while the tool writes it: in TMPDIR,
// named or not, as the content may be more than the patch's folder shows
// others; beside the patch, until the earlier patch's mode is given to it
// (here never: it is copied in, the earlier patch having a second name).
TEST(AtTheEdges, TemporaryFileIsPrivate) {
    const harness::Tool preloadable{VORENDIX_DYNAMIC_BINARY, {}};
    const struct {
        const char* name;
        bool in_tmpdir;
        bool named;
    } cases[] = {{"unnamed, in TMPDIR", true, false}, {"named, in TMPDIR", true, true}, {"named, beside", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> modes;
        fs::path program_dir;
        harness::Run run{.args = {"0", "big.bin"}, .files = {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"big.fpa", kEarlier}}};
        run.prepare = [&c, &program_dir](const fs::path& dir) {
            program_dir = dir;
            MakeBigInput(dir);
            ASSERT_EQ(::chmod((dir / "big.fpa").c_str(), 0644), 0);
            if (!c.in_tmpdir) fs::create_hard_link(dir / "big.fpa", dir / "other.fpa");
        };
        run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}};
        if (c.in_tmpdir) run.environment.push_back({"VORENDIX_REFUSE_NEW", "/program/"});
        if (c.named) run.environment.push_back({"VORENDIX_NO_TMPFILE", "1"});
        run.converse = [&modes, &c, &program_dir](int, int from_stdout, int pid) {
            harness::ReadUntil(from_stdout, kHeader);
            const std::string environ_text = Slurp("/proc/" + std::to_string(pid) + "/environ");
            const std::size_t at = environ_text.find("TMPDIR=");
            const std::string tmpdir = environ_text.substr(at + 7, environ_text.find('\0', at) - at - 7);
            const std::string folder = c.in_tmpdir ? tmpdir : program_dir.string();
            for (const std::string& fd : TemporaryFilesOf(pid, folder)) {
                std::error_code gone;
                if (!c.in_tmpdir && !fs::read_symlink(fd, gone).filename().string().starts_with(".vorendix-")) continue;
                struct stat info {};
                if (::stat(fd.c_str(), &info) == 0) modes.push_back(info.st_mode & 0777);
            }
            ::kill(pid, SIGTERM);
        };
        const harness::Outcome outcome = harness::Execute(run, preloadable);
        EXPECT_EQ(outcome.status, -SIGTERM) << outcome.stderr_bytes;
        ASSERT_EQ(modes.size(), 1u) << "no temporary file found";
        EXPECT_EQ(modes[0] & 077, 0u) << std::oct << modes[0];
        EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
    }
}

// Another program holds a read lease on the earlier patch (a file server):
// the tool waits for it to let go, as a plain create does.
TEST(AtTheEdges, ReadLeaseOnTheEarlierPatchIsWaitedFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "a lease on another's file needs root";
    pid_t holder = -1;
    int ready[2] = {-1, -1};
    ASSERT_EQ(::pipe(ready), 0);
    harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", kEarlier}}),
                     .stdin_bytes = "\n"};
    run.prepare = [&](const fs::path& dir) {
        const std::string patch = (dir / "Test.fpa").string();
        holder = ::fork();
        if (holder == 0) {
            // Holds the lease until the kernel asks for it, then a moment more.
            sigset_t asked;
            sigemptyset(&asked);
            sigaddset(&asked, SIGIO);
            ::sigprocmask(SIG_BLOCK, &asked, nullptr);
            const int fd = ::open(patch.c_str(), O_RDONLY);
            const char taken = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
            if (::write(ready[1], &taken, 1) != 1 || taken != 'y') ::_exit(2);
            const struct timespec bound = {60, 0};
            if (::sigtimedwait(&asked, nullptr, &bound) != SIGIO) ::_exit(3);
            ::usleep(300 * 1000);
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            ::_exit(0);
        }
        char taken = 'n';
        if (::read(ready[0], &taken, 1) != 1 || taken != 'y') throw harness::Unavailable("no leases here");
    };
    try {
        const harness::Outcome outcome = harness::Execute(run);
        EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
        EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", kTestPatch}}));
    } catch (const harness::Unavailable& why) {
        if (holder > 0) ::kill(holder, SIGKILL);
        harness::Reap(holder);
        ::close(ready[0]);
        ::close(ready[1]);
        GTEST_SKIP() << why.what();
    }
    const int status = harness::Reap(holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder was never asked to let go";
    ::close(ready[0]);
    ::close(ready[1]);
}

// The patch's folder path is near PATH_MAX: the patch's own path fits, a
// temporary name beside it would not, yet names are made relative to the
// folder, so only each name's own length counts.
TEST(AtTheEdges, FolderPathNearPathMax) {
    const std::size_t root = (fs::temp_directory_path() / "vorendix-e2e-XXXXXX").string().size();
    std::string folder;
    while (root + 1 + folder.size() < 4078) folder += std::string(100, 'f') + '/';
    folder.resize(4078 - root - 1);
    if (folder.back() == '/') folder.back() = 'f';
    const harness::Run run{.args = {"03FC0000", "Test.bin"}, .files = With(kTestBin, {{"Test.fpa", kEarlier}}),
                           .stdin_bytes = "\n", .program_folder = folder};
    const harness::Outcome outcome = harness::Execute(run);
    ASSERT_LT((outcome.root / folder / "Test.fpa").string().size(), 4096u);
    ASSERT_GE((outcome.root / folder / ".vorendix-XXXXXXXXXXXX.tmp").string().size(), 4096u);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.program_dir, With(kTestBin, {{"Test.fpa", kTestPatch}}));
}

// ---- Interruption -------------------------------------------------------------

// The ways of replacing are the fault sweep's (sweep_engine.hpp).
using sweep::Way;

class Interruption : public testing::TestWithParam<Way> {};

// Ctrl-C, Ctrl-\, a kill or a closed terminal during a long conversion: the
// signal still ends the tool, and the earlier patch is as it was, with nothing
// beside it. Written directly, the patch is what a plain create leaves: the
// part written so far.
TEST_P(Interruption, LeavesTheEarlierPatch) {
    const Way way = GetParam();
    const harness::Tool preloadable{VORENDIX_DYNAMIC_BINARY, {}};
    const harness::Tool tool = sweep::NeedsFaultLibrary(way) ? preloadable : harness::ToolUnderTest();
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1}) {
        SCOPED_TRACE("signal " + std::to_string(signal_number));
        std::string shown;
        // Written directly, the earlier patch is cut at the start: one far
        // longer than what is written before the signal shows that.
        const std::string earlier = way == Way::Direct ? std::string(64u << 20, 'x') : kEarlier;
        harness::Run run{.args = {"0", "big.bin"}, .files = {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"big.fpa", earlier}},
                .converse = SignalDuringTheCodeLine(signal_number, shown, way == Way::Direct ? 0 : 300)};
        run.prepare = [way](const fs::path& dir) {
            MakeBigInput(dir);
            sweep::SecondName(way, dir / "big.fpa", dir / "other.fpa");
        };
        if (sweep::NeedsFaultLibrary(way)) run.environment = {{"LD_PRELOAD", VORENDIX_FAULT_LIBRARY}};
        for (const auto& variable : sweep::WayEnvironment(way)) run.environment.push_back(variable);
        const harness::Outcome outcome = harness::Execute(run, tool);
        EXPECT_EQ(shown, kBanner + kHeader);
        EXPECT_EQ(outcome.status, -signal_number) << "not ended by the signal: " << outcome.stderr_bytes;
        Tree after = outcome.program_dir;
        EXPECT_EQ(after.erase("big.bin"), 1u);
        Tree expected = {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"big.fpa", earlier}};
        if (way == Way::CopyInPlace) expected["other.fpa"] = kEarlier;
        if (way == Way::Direct && after.count("big.fpa")) {
            EXPECT_TRUE(PrefixOfTheZeroPatch(after["big.fpa"])) << after["big.fpa"].substr(0, 200);
            expected["big.fpa"] = after["big.fpa"];
        }
        EXPECT_TRUE(SameTree(after, expected));
        EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWay, Interruption,
                         testing::Values(Way::Unnamed, Way::Named, Way::CopyInPlace,
                                                         Way::CopyFromElsewhere, Way::Direct),
                         sweep::WayName);

// A signal mid-conversion takes away the file the kernel made at a dangling
// link's end, as a failed run does.
TEST(Interruption, DanglingLinksTargetGoesWithTheSignal) {
    std::string shown;
    harness::Run run{.args = {"0", "big.bin"}, .files = {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"patches/", ""}},
                     .converse = SignalDuringTheCodeLine(SIGTERM, shown)};
    run.prepare = [](const fs::path& dir) {
        MakeBigInput(dir);
        fs::create_symlink("patches/big.fpa", dir / "big.fpa");
    };
    const harness::Outcome outcome = harness::Execute(run);
    EXPECT_EQ(outcome.status, -SIGTERM) << outcome.stderr_bytes;
    Tree after = outcome.program_dir;
    EXPECT_EQ(after.erase("big.bin"), 1u);
    EXPECT_TRUE(SameTree(after, {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"patches/", ""}, {"big.fpa", "-> patches/big.fpa"}}));
    EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
}

// SIGKILL, which no handler sees, mid-conversion: nothing is left beside
// the earlier patch, which stays as it was (the temporary file has no name).
TEST(Interruption, KilledOutrightLeavesNothing) {
    harness::Run run{.args = {"0", "big.bin"}, .files = {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"big.fpa", kEarlier}}};
    std::string shown;
    run.prepare = [](const fs::path& dir) { MakeBigInput(dir); };
    run.converse = SignalDuringTheCodeLine(SIGKILL, shown, 300);
    const harness::Outcome outcome = harness::Execute(run);
    EXPECT_EQ(outcome.status, -SIGKILL);
    Tree after = outcome.program_dir;
    EXPECT_EQ(after.erase("big.bin"), 1u);
    EXPECT_TRUE(SameTree(after, {{"Config.ini", "[MAIN]\nEnter=0\n"}, {"big.fpa", kEarlier}}));
    EXPECT_TRUE(SameTree(outcome.temp_dir, {}));
}

}  // namespace
