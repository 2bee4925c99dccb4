#include "check/check_run.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "check/command_line.hpp"
#include "patch/patch_file.hpp"
#include "patch/patch_reader.hpp"
#include "patch/patch_writer.hpp"
#include "platform/platform.hpp"
#include "sha256.hpp"

namespace vorendix::check {
namespace {

using platform::Failure;
using platform::InputFile;
using platform::Result;
using platform::Status;

constexpr std::string_view kProgram = "VorendixCheck";
constexpr std::string_view kEnd = platform::NativeLineEnd;

// The patch streams through in pieces of a megabyte of text; the image to
// compare with in pieces of the half that such a piece holds.
constexpr std::size_t kPatchPiece = 1 << 20;
constexpr std::size_t kImagePiece = kPatchPiece / 2;
std::array<char, kPatchPiece> PatchBuffer;
std::array<std::uint8_t, kImagePiece> ImageBuffer;

// The run's answer, or the failure of one of its reads or writes with what
// it was doing then.
struct Trouble {
    Failure failure;
    std::string doing;  // "read Test.fpa", "write out.bin", ...
};
using Outcome = std::variant<int, Trouble>;

// Text with the lines the answer is made of, written at once at the end.
class Answer {
public:
    void Line(std::string_view text) {
        text_ += text;
        text_ += kEnd;
    }
    void Lines(std::string_view text) { text_ += text; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The code text's bytes with the last one held back: when it is 00 it may
// be the pad, and the image one byte shorter has a hash of its own.
class LastByteHeld {
public:
    // Hands on every byte but the last one seen so far.
    template <class Use>
    Status Take(std::span<const std::uint8_t> bytes, Use&& use) {
        if (bytes.empty()) return {};
        if (last_) {
            if (Status s = use(std::span<const std::uint8_t>(&*last_, 1)); !s) return s;
        }
        if (Status s = use(bytes.first(bytes.size() - 1)); !s) return s;
        last_ = bytes.back();
        return {};
    }
    const std::optional<std::uint8_t>& last() const { return last_; }
    // True when the code text may end in the pad: its last byte is 00.
    bool MayEndInPad() const { return last_ == std::uint8_t{0}; }

private:
    std::optional<std::uint8_t> last_;
};

class Runner {
public:
    Outcome Go(const Command& command);

private:
    // Reads PATCH to its end or to the first fault of `reader`, handing
    // each piece to `take`, which feeds it to the reader.
    Status ReadPatch(InputFile& patch, const std::string& name, patch::PatchReader& reader,
                     const std::function<Status(std::span<const char>)>& take);
    Result<InputFile> Open(const std::string& name);
    int Fault(const patch::PatchReader& reader);
    void Summary(const patch::PatchReader& reader);

    Outcome Check(const Command& command);
    Outcome Compare(const Command& command);
    Outcome Extract(const Command& command);

    Trouble Failed(const Failure& failure) const { return Trouble{failure, doing_}; }

    std::string doing_;
    Answer answer_;
};

Result<InputFile> Runner::Open(const std::string& name) {
    doing_ = "read " + name;
    return InputFile::Open(name);
}

Status Runner::ReadPatch(InputFile& patch, const std::string& name, patch::PatchReader& reader,
                         const std::function<Status(std::span<const char>)>& take) {
    const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(PatchBuffer.data()), PatchBuffer.size());
    while (!reader.fault()) {
        doing_ = "read " + name;
        Result<std::size_t> got = patch.ReadSome(buffer);
        if (!got) return got.failure();
        if (got.value() == 0) {
            reader.Finish();
            return {};
        }
        if (Status s = take(std::span<const char>(PatchBuffer.data(), got.value())); !s) return s;
    }
    return {};
}

// The pieces fed to `reader`, and the bytes it gives to `use`.
template <class Use>
auto Through(patch::PatchReader& reader, Use use) {
    return [&reader, use](std::span<const char> piece) { return use(reader.Feed(piece)); };
}

int Runner::Fault(const patch::PatchReader& reader) {
    answer_.Line(patch::DescribeFault(*reader.fault()));
    return 1;
}

void Runner::Summary(const patch::PatchReader& reader) {
    answer_.Line("StartAdr=" + reader.start_address());
    for (std::size_t i = 0; i < std::size(patch::HeaderKeys); ++i) {
        answer_.Line(patch::HeaderLine(patch::HeaderKeys[i].name, reader.header_value(i)));
    }
}

std::string Count(std::uint64_t n) { return std::to_string(n); }

Outcome Runner::Check(const Command& command) {
    Result<InputFile> file = Open(command.patch);
    if (!file) return Failed(file.failure());
    patch::PatchReader reader;
    LastByteHeld held;
    vorendix::Sha256 hash;  // of every byte but the last
    auto update = [&hash](std::span<const std::uint8_t> bytes) -> Status {
        hash.Update(bytes);
        return {};
    };
    if (Status s =
            ReadPatch(file.value(), command.patch, reader,
                      Through(reader, [&](std::span<const std::uint8_t> bytes) { return held.Take(bytes, update); }));
        !s) {
        return Failed(s.failure());
    }
    if (reader.fault()) return Fault(reader);

    Summary(reader);
    const std::uint64_t count = reader.byte_count();
    vorendix::Sha256 whole = hash;
    if (held.last()) whole.Update(std::span<const std::uint8_t>(&*held.last(), 1));
    const std::string whole_digest = vorendix::Sha256::Text(whole.Final());
    if (held.MayEndInPad()) {
        // An odd-length image and its pad, or an even one that ends in 00.
        answer_.Line("Bytes=" + Count(count) + " or " + Count(count - 1) + " (the last 00 may be the pad)");
        answer_.Line("SHA-256=" + whole_digest + " (" + Count(count) + " bytes)");
        answer_.Line("SHA-256=" + vorendix::Sha256::Text(hash.Final()) + " (" + Count(count - 1) + " bytes)");
    } else {
        answer_.Line("Bytes=" + Count(count));
        answer_.Line("SHA-256=" + whole_digest);
    }
    return 0;
}

Outcome Runner::Compare(const Command& command) {
    Result<InputFile> file = Open(command.patch);
    if (!file) return Failed(file.failure());
    Result<InputFile> image = Open(command.image);
    if (!image) return Failed(image.failure());

    // The image's bytes in ImageBuffer from `at` to `filled`; `offset` is the
    // image's offset of ImageBuffer[at].
    std::size_t at = 0;
    std::size_t filled = 0;
    std::uint64_t offset = 0;
    bool image_ended = false;
    auto refill = [&]() -> Status {
        doing_ = "read " + command.image;
        Result<std::size_t> got = image.value().ReadSome(ImageBuffer);
        if (!got) return got.failure();
        at = 0;
        filled = got.value();
        image_ended = filled == 0;
        return {};
    };
    struct Difference {
        std::uint64_t offset;
        std::uint8_t in_patch;
        std::uint8_t in_image;
    };
    std::optional<Difference> difference;
    std::optional<std::uint8_t> last;
    auto compare = [&](std::span<const std::uint8_t> bytes) -> Status {
        if (!bytes.empty()) last = bytes.back();
        while (!bytes.empty() && !difference && !image_ended) {
            if (at == filled) {
                if (Status s = refill(); !s) return s;
                continue;
            }
            const std::size_t count = std::min(bytes.size(), filled - at);
            const auto mismatch = std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count),
                                                ImageBuffer.begin() + static_cast<std::ptrdiff_t>(at));
            const auto same = static_cast<std::size_t>(mismatch.first - bytes.begin());
            if (same < count) difference = Difference{offset + same, *mismatch.first, *mismatch.second};
            at += count;
            offset += count;
            bytes = bytes.subspan(count);
        }
        return {};
    };
    patch::PatchReader reader;
    if (Status s = ReadPatch(file.value(), command.patch, reader, Through(reader, compare)); !s) {
        return Failed(s.failure());
    }
    if (reader.fault()) return Fault(reader);
    if (difference) {
        answer_.Line("Differs at byte " + Count(difference->offset) + ": the patch has " +
                     patch::HexByte(difference->in_patch) + ", the image has " + patch::HexByte(difference->in_image));
        return 1;
    }
    // The image's length: what it holds beyond the code text is counted.
    offset += filled - at;
    while (!image_ended) {
        if (Status s = refill(); !s) return Failed(s.failure());
        offset += filled;
    }
    const std::uint64_t count = reader.byte_count();
    const bool pad = last == std::uint8_t{0};
    if (offset == count) {
        answer_.Line("Same image: " + Count(count) + " bytes");
        return 0;
    }
    if (pad && offset == count - 1) {
        answer_.Line("Same image: " + Count(offset) + " bytes and the pad byte 00");
        return 0;
    }
    std::string patch_holds = Count(count) + " bytes";
    if (pad) patch_holds += " (or " + Count(count - 1) + " and the pad byte 00)";
    answer_.Line("Differs in length: the patch holds " + patch_holds + ", the image " + Count(offset));
    return 1;
}

Outcome Runner::Extract(const Command& command) {
    Result<InputFile> file = Open(command.patch);
    if (!file) return Failed(file.failure());
    // OUT never replaces PATCH itself, as the patch never replaces its input.
    doing_ = "write " + command.out;
    Result<platform::ReplacementFile> out = platform::ReplacementFile::Create(command.out, file.value().identity());
    if (!out) return Failed(out.failure());
    // The bytes are read into the writer's own buffer, which hands them to
    // OUT in whole pages, as a patch is written. The last byte so far stays
    // out of it until --length says whether it belongs to the image; it
    // goes first into the room for the next piece.
    constexpr std::size_t kRoom = patch::PatchReader::MostBytes(kPatchPiece) + 1;
    patch::PatchWriter sink([&out](std::span<const char> bytes) { return out.value().Write(bytes); },
                            kRoom + patch::PatchWriter::kPage);
    patch::PatchReader reader;
    std::optional<std::uint8_t> held;
    auto take = [&](std::span<const char> piece) -> Status {
        doing_ = "write " + command.out;
        Result<char*> room = sink.Reserve(kRoom);
        if (!room) return room.failure();
        auto* at = reinterpret_cast<std::uint8_t*>(room.value());
        if (held) *at++ = *held;
        const auto bytes = reader.Feed(piece, at);
        if (bytes.empty()) return {};
        sink.Advance(static_cast<std::size_t>(at - reinterpret_cast<std::uint8_t*>(room.value())) + bytes.size() - 1);
        held = bytes.back();
        return {};
    };
    if (Status s = ReadPatch(file.value(), command.patch, reader, take); !s) return Failed(s.failure());
    // A fault leaves OUT as it was.
    if (reader.fault()) return Fault(reader);
    const std::uint64_t count = reader.byte_count();
    const std::uint64_t length = command.length.value_or(count);
    if (length != count && !(count > 0 && length == count - 1)) {
        answer_.Line("--length " + Count(length) + " is neither the code text's " + Count(count) +
                     " bytes nor one less; " + command.out + " is left as it was");
        return 1;
    }
    doing_ = "write " + command.out;
    if (length == count && held) {
        if (Status s = sink.Write(std::string_view(reinterpret_cast<const char*>(&*held), 1)); !s) {
            return Failed(s.failure());
        }
    }
    if (Status s = sink.Finish(); !s) return Failed(s.failure());
    if (Status s = out.value().Commit(); !s) return Failed(s.failure());
    answer_.Line("Wrote " + Count(length) + " bytes to " + command.out);
    return 0;
}

Outcome Runner::Go(const Command& command) {
    Outcome outcome = 0;
    switch (command.mode) {
        case Mode::Help: answer_.Lines(HelpText(kEnd)); break;
        case Mode::Version: answer_.Line(std::string(kProgram) + " " VORENDIX_VERSION); break;
        case Mode::Check: outcome = Check(command); break;
        case Mode::Compare: outcome = Compare(command); break;
        case Mode::Extract: outcome = Extract(command); break;
    }
    if (std::holds_alternative<Trouble>(outcome)) return outcome;
    doing_ = "write to standard output";
    if (Status s = platform::WriteStdout(answer_.text()); !s) return Failed(s.failure());
    return outcome;
}

// The report of a failure to read or write, in the tool's own form.
std::string Report(const Trouble& trouble) {
    return std::string(kProgram) + ": cannot " + trouble.doing + ": " + vorendix::FailureText(trouble.failure) + "." +
           std::string(kEnd);
}

}  // namespace

std::vector<std::string> ReadArguments(int argc, const char* const* argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

#ifdef _WIN32
std::vector<std::string> ReadArguments(int argc, const wchar_t* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(platform::ArgumentPath(argv[i]));
    return arguments;
}
#endif

int Run(const std::vector<std::string>& arguments) {
    const auto parsed = ParseCommand(arguments);
    if (const auto* usage = std::get_if<UsageError>(&parsed)) {
        platform::WriteStderr(std::string(kProgram) + ": " + usage->problem + std::string(kEnd) + UsageText(kEnd));
        return 2;
    }
    Runner runner;
    Outcome outcome = 0;
    try {
        if (Status prepared = platform::PrepareProcess(); !prepared) {
            outcome = Trouble{prepared.failure(), "prepare the process"};
        } else {
            outcome = runner.Go(std::get<Command>(parsed));
        }
    } catch (const std::bad_alloc&) {
        outcome = Trouble{platform::OutOfMemoryHere(), "go on"};
    }
    if (const auto* trouble = std::get_if<Trouble>(&outcome)) {
        platform::WriteStderr(Report(*trouble));
        return 2;
    }
    return std::get<int>(outcome);
}

}  // namespace vorendix::check
