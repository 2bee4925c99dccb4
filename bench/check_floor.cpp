// The floor a VorendixCheck --extract cannot go below: the same reads and
// writes (the patch in pieces of a megabyte, half as many bytes out to a
// fresh file), with no reading of digits at all.
// Usage: check_floor PATCH OUTPUT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    constexpr std::size_t kPiece = 1 << 20;
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (in < 0 || out < 0) return 1;
    auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
    auto bytes = std::make_unique_for_overwrite<char[]>(kPiece / 2);
    for (;;) {
        const ssize_t got = ::read(in, piece.get(), kPiece);
        if (got < 0) return 1;
        if (got == 0) break;
        // Touch the output as the reading of digits would, without reading them.
        std::memcpy(bytes.get(), piece.get(), static_cast<std::size_t>(got / 2));
        for (ssize_t done = 0; done < got / 2;) {
            const ssize_t put = ::write(out, bytes.get() + done, static_cast<std::size_t>(got / 2 - done));
            if (put <= 0) return 1;
            done += put;
        }
    }
    return ::close(out) == 0 && ::close(in) == 0 ? 0 : 1;
}
