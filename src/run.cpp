#include "run.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "config/config_file.hpp"
#include "patch/patch_file.hpp"
#include "patch/patch_writer.hpp"
#include "platform/platform.hpp"
#include "failure.hpp"
#include "paths.hpp"

namespace vorendix {
namespace {

using patch::PatchWriter;
using platform::Result;
using platform::Status;

constexpr std::string_view kBanner[] = {
    "",
    "",
    "Use      Vorendix.exe StartAdr InputFile",
    "Example  Vorendix.exe 03FC0000 Test.bin",
    "",
};
constexpr std::string_view kExitPrompt = "Press [Enter] to Exit";

// The input streams through this buffer. Its digits make a megabyte, and
// writes of a megabyte or so go through the page cache markedly faster here
// than smaller ones.
constexpr std::size_t kChunkBytes = 512 * 1024;
std::array<std::uint8_t, kChunkBytes> ImageBuffer;

Status WriteConsoleLine(std::string_view text) {
    std::string line(text);
    line += patch::LineEnd;
    return platform::WriteStdout(line);
}

Status WriteBanner() {
    for (const std::string_view line : kBanner) {
        if (Status written = WriteConsoleLine(line); !written) return written;
    }
    return {};
}

// Each header value is looked up when its turn comes, echoed, then written.
Status WriteHeader(const config::ConfigFile& config, PatchWriter& patch) {
    if (Status s = patch.WriteLine(patch::HeaderComment); !s) return s;
    if (Status s = patch.WriteLine(patch::InfoSection); !s) return s;
    for (const config::TextKey& key : config::HeaderKeys) {
        Result<std::string> value = config.LookupText(key.name, key.fallback);
        if (!value) return value.failure();
        const std::string line = patch::HeaderLine(key.name, value.value());
        if (Status s = WriteConsoleLine(line); !s) return s;
        if (Status s = patch.WriteLine(line); !s) return s;
    }
    return patch.WriteLine(patch::CodeSection);
}

// Streams `size` bytes of the input through ImageBuffer into hex digits.
Status WriteCodeText(platform::InputFile& input, std::uint64_t size, PatchWriter& patch) {
    patch::CodeTextRenderer code;
    for (std::uint64_t done = 0; done < size;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, size - done));
        const std::span<std::uint8_t> chunk(ImageBuffer.data(), count);
        if (Status read = input.ReadExactly(chunk); !read) return read;
        Result<char*> digits = patch.Reserve(2 * count);
        if (!digits) return digits.failure();
        code.Render(chunk, digits.value());
        patch.Advance(2 * count);
        done += count;
    }
    return patch.Write(code.End());
}

Status Convert(const Arguments& arguments, const std::string& input_path,
               const std::string& patch_path, const config::ConfigFile& config) {
    Result<platform::InputFile> input = platform::InputFile::Open(input_path);
    if (!input) return input.failure();
    Result<platform::ReplacementFile> file =
        platform::ReplacementFile::Create(patch_path, input.value().identity());
    if (!file) return file.failure();
    // Room for one chunk's digits and the header: each write then hands a
    // megabyte to the file.
    PatchWriter patch([&file](std::span<const char> bytes) { return file.value().Write(bytes); },
                      2 * kChunkBytes + 64 * 1024);

    if (Status s = WriteHeader(config, patch); !s) return s;
    Result<std::uint64_t> size = input.value().Size();
    if (!size) return size.failure();
    if (Status s = patch.Write(arguments.StartAdr); !s) return s;
    if (Status s = patch.Write(":"); !s) return s;
    if (Status s = WriteCodeText(input.value(), size.value(), patch); !s) return s;
    if (Status s = patch.Write(patch::LineEnd); !s) return s;
    if (Status s = patch.Finish(); !s) return s;

    if (Status s = input.value().Close(); !s) return s;
    return file.value().Commit();
}

Status ExitPrompt(const config::ConfigFile& config) {
    Result<std::int32_t> enter = config.LookupNumber(config::EnterKey, config::EnterDefault);
    if (!enter) return enter.failure();
    if (enter.value() != 1) return {};
    if (Status s = WriteConsoleLine(kExitPrompt); !s) return s;
    return platform::SkipStdinLine();
}

// `executable` is the program's own path, read once at the start.
Status RunSteps(const Arguments& arguments, const Result<std::string>& executable) {
    if (Status s = platform::PrepareProcess(); !s) return s;
    if (Status s = WriteBanner(); !s) return s;

    if (!executable) return executable.failure();
    const std::string ProgramDir = FolderPart(executable.value());
    const config::ConfigFile config(ProgramDir + std::string(config::ConfigFileName));

    // A missing input is not an error: the run goes on to the prompt.
    const std::string InputPath = ProgramDir + arguments.InputFile;
    if (platform::IsPlainFile(InputPath)) {
        const std::string PatchPath = ProgramDir + patch::PatchFileName(arguments.InputFile);
        if (Status s = Convert(arguments, InputPath, PatchPath, config); !s) return s;
    }
    return ExitPrompt(config);
}

// The run with an allocation failure taken as a failure like any other. The
// unwinding closes the files, and a patch not yet committed goes with it.
// The program's path is read once, first: the report names the program as
// it was started even if its file goes meanwhile, and the program's folder
// comes from the same reading (its failure is reported at that step).
Status RunStepsCatchingOutOfMemory(const Arguments& arguments, std::string& module) {
    try {
        Result<std::string> executable = platform::ExecutablePath();
        if (executable) module = FileNamePart(executable.value());
        return RunSteps(arguments, executable);
    } catch (const std::bad_alloc&) {
        return platform::OutOfMemoryHere();
    }
}

}  // namespace

Arguments ReadArguments(int argc, const char* const* argv) {
    Arguments arguments;
    if (argc > 1) arguments.StartAdr = argv[1];
    if (argc > 2) arguments.InputFile = argv[2];
    return arguments;
}

#ifdef _WIN32
Arguments ReadArguments(int argc, const wchar_t* const* argv) {
    Arguments arguments;
    if (argc > 1) arguments.StartAdr = platform::ArgumentText(argv[1]);
    if (argc > 2) arguments.InputFile = platform::ArgumentPath(argv[2]);
    return arguments;
}
#endif

int Run(const Arguments& arguments) {
    std::string module(kProgramFileName);
    const Status outcome = RunStepsCatchingOutOfMemory(arguments, module);
    if (outcome) return 0;
    // The single failure path: stdout is unbuffered, so only the report is left.
    platform::WriteStderr(FailureReport(outcome.failure(), module));
    return 1;
}

}  // namespace vorendix
