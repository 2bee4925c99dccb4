// A small Windows helper for the end-to-end rows, run under Wine:
//   file_probe attributes PATH        prints the file's attributes in hexadecimal
//   file_probe set-attributes PATH X  gives it the attributes X (hexadecimal)
//   file_probe hold PATH              opens it for reading, sharing reading and
//                                     writing but not deletion, prints "held",
//                                     and keeps it open until its input ends
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const wchar_t* path = argv[2];
    if (std::wcscmp(argv[1], L"attributes") == 0) {
        const DWORD attributes = ::GetFileAttributesW(path);
        if (attributes == INVALID_FILE_ATTRIBUTES) return 1;
        std::printf("%lx\n", attributes);
        return 0;
    }
    if (std::wcscmp(argv[1], L"set-attributes") == 0 && argc > 3) {
        return ::SetFileAttributesW(path, static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 16))) ? 0 : 1;
    }
    if (std::wcscmp(argv[1], L"hold") == 0) {
        const HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 1;
        std::printf("held\n");
        std::fflush(stdout);
        char line[16];
        while (std::fgets(line, sizeof line, stdin)) {
        }
        ::CloseHandle(file);
        return 0;
    }
    return 2;
}
