#include "run.hpp"

#include <cstdint>
#include <new>
#include <span>
#include <string>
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

// clang-format off
constexpr std::string_view kBanner[] = {
    "",
    "",
    "Use      Vorendix.exe StartAdr InputFile",
    "Example  Vorendix.exe 03FC0000 Test.bin",
    "",
};
// clang-format on
constexpr std::string_view kExitPrompt = "Press [Enter] to Exit";

// Config.ini's bytes come through the platform layer.
constexpr config::IniReading kConfigReading = {platform::ReadIniFile, platform::IniValueText};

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
    for (const patch::HeaderKey& key : patch::HeaderKeys) {
        Result<std::string> value = config.LookupText(key.name, key.fallback);
        if (!value) return value.failure();
        const std::string line = patch::HeaderLine(key.name, value.value());
        if (Status s = WriteConsoleLine(line); !s) return s;
        if (Status s = patch.WriteLine(line); !s) return s;
    }
    return patch.WriteLine(patch::CodeSection);
}

Status Convert(const Arguments& arguments, const std::string& input_path, const std::string& patch_path,
               const config::ConfigFile& config) {
    Result<platform::InputFile> input = platform::InputFile::Open(input_path);
    if (!input) return input.failure();
    Result<platform::ReplacementFile> file = platform::ReplacementFile::Create(patch_path, input.value().identity());
    if (!file) return file.failure();
    PatchWriter patch([&file](std::span<const char> bytes) { return file.value().Write(bytes); });

    if (Status s = WriteHeader(config, patch); !s) return s;
    Result<std::uint64_t> size = input.value().Size();
    if (!size) return size.failure();
    const patch::ImageReader read = [&input](std::span<std::uint8_t> chunk) {
        return input.value().ReadExactly(chunk);
    };
    if (Status s = patch::WriteCodeLine(arguments.StartAdr, size.value(), read, patch); !s) return s;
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
    const config::ConfigFile config(ProgramDir + std::string(config::ConfigFileName), kConfigReading);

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
