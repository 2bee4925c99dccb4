// The floor a conversion cannot go below: the same reads and writes as the
// tool (the input in 512 KiB chunks, twice as many bytes out in page-aligned
// megabyte writes to a fresh file beside it), with no rendering at all.
// Usage: io_floor INPUT OUTPUT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    constexpr std::size_t kChunk = 512 * 1024;
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (in < 0 || out < 0) return 1;
    auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    auto digits = std::make_unique_for_overwrite<char[]>(2 * kChunk);
    for (;;) {
        const ssize_t got = ::read(in, chunk.get(), kChunk);
        if (got < 0) return 1;
        if (got == 0) break;
        // Touch the output as the rendering would, without computing digits.
        std::memcpy(digits.get(), chunk.get(), static_cast<std::size_t>(got));
        std::memcpy(digits.get() + got, chunk.get(), static_cast<std::size_t>(got));
        for (ssize_t done = 0; done < 2 * got;) {
            const ssize_t put = ::write(out, digits.get() + done, static_cast<std::size_t>(2 * got - done));
            if (put <= 0) return 1;
            done += put;
        }
    }
    return ::close(out) == 0 && ::close(in) == 0 ? 0 : 1;
}
