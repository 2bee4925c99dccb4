// A small Windows helper for the end-to-end rows, run under Wine:
//   file_probe attributes PATH        prints the file's attributes in hexadecimal
//   file_probe set-attributes PATH X  gives it the attributes X (hexadecimal)
//   file_probe hold PATH              opens it for reading, sharing reading and
//                                     writing but not deletion, prints "held",
//                                     and keeps it open until its input ends
//   file_probe full-pipe PROGRAM ARGS...
//                                     runs PROGRAM (a Unix path) with ARGS, its
//                                     standard output a pipe in non-blocking mode
//                                     that is full when it starts and emptied a
//                                     moment later; prints what PROGRAM wrote
//                                     there and ends with its status
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

int FullPipe(int argc, wchar_t** argv) {
    wchar_t name[64];
    std::swprintf(name, 64, L"\\\\.\\pipe\\vorendix-full-%lu", ::GetCurrentProcessId());
    const HANDLE server = ::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                             1, 4096, 4096, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return 3;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE client = ::CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                                        &inherited, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) return 3;
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!::SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) return 3;
    char filler[512];
    std::memset(filler, '#', sizeof filler);
    std::size_t filled = 0;
    for (;;) {
        DWORD written = 0;
        if (!::WriteFile(client, filler, sizeof filler, &written, nullptr) || written == 0) break;
        filled += written;
        if (filled > (1u << 20)) return 3;  // it never filled: no non-blocking mode here
    }

    std::wstring program = std::wstring(L"Z:") + argv[0];  // the Unix root is Z: under Wine
    for (wchar_t& c : program) c = c == L'/' ? L'\\' : c;
    std::wstring line = L"\"" + program + L"\"";
    for (int i = 1; i < argc; ++i) line += std::wstring(L" \"") + argv[i] + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = client;
    start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &started)) {
        return 3;
    }
    ::CloseHandle(client);
    ::Sleep(300);  // full for a moment
    std::string got;
    char piece[4096];
    DWORD read = 0;
    while (::ReadFile(server, piece, sizeof piece, &read, nullptr) && read > 0) got.append(piece, read);
    DWORD status = 3;
    ::WaitForSingleObject(started.hProcess, INFINITE);
    ::GetExitCodeProcess(started.hProcess, &status);
    if (got.size() < filled) return 3;
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), got.data() + filled, static_cast<DWORD>(got.size() - filled),
                &written, nullptr);
    return static_cast<int>(status);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 3 && std::wcscmp(argv[1], L"full-pipe") == 0) return FullPipe(argc - 2, argv + 2);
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
