// Loaded into Wine's loader (LD_PRELOAD) by the Wine start tests. In the
// loader's process, and only there:
//   VORENDIX_TAKE_WINE_PAGE set: takes the page at 0x7ffe0000, which Wine
//     keeps for the data it shares with every process, as the loader's heap
//     does when the kernel happens to place it there;
//   VORENDIX_LOADER_HEAP=file: appends where the kernel put the heap.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool InWineLoader() {
    char exe[4096];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return false;
    exe[length] = '\0';
    return std::string(exe).ends_with("/wine64");
}

// The 47th field of /proc/self/stat: where the heap began.
unsigned long long HeapStart() {
    std::FILE* stat = std::fopen("/proc/self/stat", "r");
    if (!stat) return 0;
    char text[4096] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[got] = '\0';
    const char* field = std::strrchr(text, ')');  // the name may hold blanks
    for (int number = 2; field && number < 47; ++number) field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

__attribute__((constructor)) void Probe() {
    if (!InWineLoader()) return;
    if (std::getenv("VORENDIX_TAKE_WINE_PAGE")) {
        (void)::mmap(reinterpret_cast<void*>(0x7ffe0000), 4096, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    if (const char* record = std::getenv("VORENDIX_LOADER_HEAP")) {
        const std::string line = std::to_string(HeapStart()) + "\n";
        const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
}

}  // namespace
