// The fault seam of the Windows build's sweep: every Win32 call of win32/
// that can fail comes through here in the test build (VORENDIX_FAULT_SEAM),
// where it is logged, counted and, on request, failed as the system would
// fail it. The program that ships has none of this.
//
//   VORENDIX_FAULT=Name:k:what[,Name:k:what...]
//       the k-th call of Name (a Win32 function, or "new" for the tool's
//       allocations) fails with the Win32 error number `what`; "short" makes
//       a ReadFile or WriteFile do half the bytes asked; "N+" lets the call
//       take effect and then reports error N (a move whose answer was lost)
//   VORENDIX_FAULT_PERSIST=1
//       with VORENDIX_FAULT: every call of Name from the k-th on fails, not
//       only the k-th, as on a disk that stays broken
//   VORENDIX_FAULT_LOG=path
//       one line per call: "Name<TAB>detail<TAB>file", the file being the path
//       the call names or the file behind its handle (stdin, stdout, stderr
//       for the standard handles)
//   VORENDIX_NO_TEMPORARY=1
//       every new file made with CREATE_NEW (a temporary one) is refused with
//       ERROR_ACCESS_DENIED, as by a folder that takes no new file
//   VORENDIX_SECURITY_SIZE=bytes
//       every file's security descriptor needs at least this many bytes, as
//       one with many entries does (on a machine in a domain), where Wine's
//       are short
//   VORENDIX_LONG_MODULE=1
//       the program's own path comes in the long form (\\?\ in front), as
//       Windows gives it to a program started from a folder past 260 characters
//   VORENDIX_ATTRIBUTES=hex
//       every file's information by handle shows these attributes too, as a
//       compressed or encrypted file's does where Wine has none
//   VORENDIX_PAUSE=Name:k  VORENDIX_PAUSE_GATE=path
//       once the k-th call of Name has taken effect, the seam makes the file
//       `path` and waits until it is gone again (at most a minute), so that a
//       test can interrupt the run at that very point
//   VORENDIX_TEMP=folder
//       the temporary folder, set as TMP for the process (Wine gives every
//       program the one its registry names)
//
// Wine deletes a file marked for deletion by the name it was opened with;
// Windows deletes the file itself, under whatever name it has by then. The
// seam does what Windows does for a marked file that a move has renamed, so
// that marking the new patch after its move loses it here as it would there.
//
// The seam itself allocates nothing and leaves the last error as the call left it.
#include "platform/win32/seam.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace vorendix::platform::seam {
namespace {

// clang-format off
enum Kind {
    kCloseHandle, kCreateFileW, kDeleteFileW, kFlushFileBuffers, kGetFileAttributesW, kGetFileInformationByHandle,
    kGetFileInformationByHandleEx, kGetFileSizeEx, kGetFileType, kGetFullPathNameW, kGetKernelObjectSecurity,
    kGetModuleFileNameW, kGetPrivateProfileStringW, kGetStdHandle, kGetTempPathW, kMoveFileExW, kReadFile,
    kSetConsoleCtrlHandler, kSetEndOfFile, kSetFileInformationByHandle, kWriteFile,
    kCopyFileW, kGetTempFileNameW, kSetFileAttributesW, kGetFinalPathNameByHandleW, kGetDiskFreeSpaceExW,
    kCreateHardLinkW, kNew, kKinds
};
constexpr std::array<const char*, kKinds> kKindNames = {
    "CloseHandle", "CreateFileW", "DeleteFileW", "FlushFileBuffers", "GetFileAttributesW", "GetFileInformationByHandle",
    "GetFileInformationByHandleEx", "GetFileSizeEx", "GetFileType", "GetFullPathNameW", "GetKernelObjectSecurity",
    "GetModuleFileNameW", "GetPrivateProfileStringW", "GetStdHandle", "GetTempPathW", "MoveFileExW", "ReadFile",
    "SetConsoleCtrlHandler", "SetEndOfFile", "SetFileInformationByHandle", "WriteFile",
    "CopyFileW", "GetTempFileNameW", "SetFileAttributesW", "GetFinalPathNameByHandleW", "GetDiskFreeSpaceExW",
    "CreateHardLinkW", "new"};
// clang-format on

enum class Act { Proceed, Fail, Short, After };

struct Fault {
    int kind = -1;
    long k = 0;
    Act act = Act::Fail;
    DWORD error = 0;
};

struct Plan {
    std::array<Fault, 8> faults{};
    int count = 0;
    bool persist = false;
    bool no_temporary = false;
    DWORD security_size = 0;
    bool long_module = false;
    DWORD attributes = 0;
    int pause_kind = -1;
    long pause_k = 0;
    wchar_t pause_gate[1024] = {};
    HANDLE log = INVALID_HANDLE_VALUE;
};

Plan plan;
std::array<long, kKinds> counts{};
bool ready = false;

// Reads the plan from the environment on the first call, whenever that is.
void Init() {
    if (ready) return;
    ready = true;
    char text[512] = {};
    const DWORD saved = ::GetLastError();
    if (::GetEnvironmentVariableA("VORENDIX_FAULT", text, sizeof text) - 1 < sizeof text - 1) {
        for (char* entry = std::strtok(text, ","); entry && plan.count < 8; entry = std::strtok(nullptr, ",")) {
            char name[64] = {};
            char what[32] = {};
            Fault fault;
            if (std::sscanf(entry, "%63[A-Za-z]:%ld:%31s", name, &fault.k, what) != 3) continue;
            for (int i = 0; i < kKinds; ++i) {
                if (std::strcmp(name, kKindNames[static_cast<std::size_t>(i)]) == 0) fault.kind = i;
            }
            if (std::strcmp(what, "short") == 0) {
                fault.act = Act::Short;
            } else {
                fault.error = static_cast<DWORD>(std::strtoul(what, nullptr, 10));
                if (what[0] != '\0' && what[std::strlen(what) - 1] == '+') fault.act = Act::After;
            }
            plan.faults[static_cast<std::size_t>(plan.count++)] = fault;
        }
    }
    wchar_t temp[1024] = {};
    const DWORD temp_length = ::GetEnvironmentVariableW(L"VORENDIX_TEMP", temp, 1024);
    if (temp_length > 0 && temp_length < 1024) ::SetEnvironmentVariableW(L"TMP", temp);
    char flag[8] = {};
    plan.persist = ::GetEnvironmentVariableA("VORENDIX_FAULT_PERSIST", flag, sizeof flag) > 0;
    plan.no_temporary = ::GetEnvironmentVariableA("VORENDIX_NO_TEMPORARY", flag, sizeof flag) > 0;
    char security_size[16] = {};
    if (::GetEnvironmentVariableA("VORENDIX_SECURITY_SIZE", security_size, sizeof security_size) - 1 <
        sizeof security_size - 1) {
        plan.security_size = static_cast<DWORD>(std::strtoul(security_size, nullptr, 10));
    }
    plan.long_module = ::GetEnvironmentVariableA("VORENDIX_LONG_MODULE", flag, sizeof flag) > 0;
    char attributes[16] = {};
    if (::GetEnvironmentVariableA("VORENDIX_ATTRIBUTES", attributes, sizeof attributes) - 1 < sizeof attributes - 1) {
        plan.attributes = static_cast<DWORD>(std::strtoul(attributes, nullptr, 16));
    }
    char pause[96] = {};
    char pause_name[64] = {};
    if (::GetEnvironmentVariableA("VORENDIX_PAUSE", pause, sizeof pause) - 1 < sizeof pause - 1 &&
        std::sscanf(pause, "%63[A-Za-z]:%ld", pause_name, &plan.pause_k) == 2) {
        for (int i = 0; i < kKinds; ++i) {
            if (std::strcmp(pause_name, kKindNames[static_cast<std::size_t>(i)]) == 0) plan.pause_kind = i;
        }
        ::GetEnvironmentVariableW(L"VORENDIX_PAUSE_GATE", plan.pause_gate, std::size(plan.pause_gate));
    }
    char log[1024] = {};
    const DWORD length = ::GetEnvironmentVariableA("VORENDIX_FAULT_LOG", log, sizeof log);
    if (length > 0 && length < sizeof log) {
        plan.log = ::CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ::SetLastError(saved);
}

// A wide path as UTF-8, without the \\?\ prefix of long paths.
void Describe(const wchar_t* path, char* out, int size) {
    out[0] = '\0';
    if (!path) return;
    if (std::wcsncmp(path, L"\\\\?\\", 4) == 0) path += 4;
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, path, -1, out, size, nullptr, nullptr);
    if (length == 0) out[0] = '\0';
}

void DescribeHandle(HANDLE handle, char* out, int size) {
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const char* names[] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; ++i) {
        if (handle == ::GetStdHandle(which[i])) {
            std::snprintf(out, static_cast<std::size_t>(size), "%s", names[i]);
            return;
        }
    }
    wchar_t path[2048];
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path, 2048, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= 2048) {
        out[0] = '\0';
        return;
    }
    Describe(path, out, size);
}

void Log(Kind kind, const char* detail, const char* target) {
    if (plan.log == INVALID_HANDLE_VALUE) return;
    char line[4400];
    const int length = std::snprintf(line, sizeof line, "%s\t%s\t%s\n", kKindNames[kind], detail, target);
    DWORD written = 0;
    if (length > 0) {
        ::WriteFile(plan.log, line, static_cast<DWORD>(std::min<int>(length, sizeof line - 1)), &written, nullptr);
    }
}

// Whether `fault` hits the n-th call of `kind`.
bool Hits(const Fault& fault, int kind, long n) {
    return fault.kind == kind && (fault.k == n || (plan.persist && n > fault.k));
}

// Counts one call of `kind` and says what to do with it; a failing call's
// error is set here.
Act Next(Kind kind, const char* detail, const char* target) {
    Init();
    const DWORD saved = ::GetLastError();
    const long n = ++counts[kind];
    Log(kind, detail, target);
    ::SetLastError(saved);
    for (int i = 0; i < plan.count; ++i) {
        const Fault& fault = plan.faults[static_cast<std::size_t>(i)];
        if (!Hits(fault, kind, n)) continue;
        if (fault.act == Act::Fail) ::SetLastError(fault.error);
        return fault.act;
    }
    return Act::Proceed;
}

Act NextOnPath(Kind kind, const char* detail, const wchar_t* path) {
    Init();
    char target[4096] = "";
    if (plan.log != INVALID_HANDLE_VALUE) Describe(path, target, sizeof target);
    return Next(kind, detail, target);
}

Act NextOnHandle(Kind kind, const char* detail, HANDLE handle) {
    Init();
    char target[4096] = "";
    if (plan.log != INVALID_HANDLE_VALUE) DescribeHandle(handle, target, sizeof target);
    return Next(kind, detail, target);
}

// A file's identity: its index (the move keeps to one volume; Wine gives
// the volume's number only to some handles).
struct Identity {
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const Identity&) const = default;
};

bool IdentityOf(HANDLE handle, Identity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return false;
    identity = {info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// The last file moved, and the name it got.
struct Moved {
    bool valid = false;
    Identity identity;
    wchar_t to[4096] = {};
} moved;

// The handles whose file is marked for deletion, with the file's identity.
struct Marked {
    HANDLE handle = nullptr;
    Identity identity;
};
std::array<Marked, 8> marked{};

// The error of a fault that lets its call take effect first.
DWORD AfterError(Kind kind) {
    for (int i = 0; i < plan.count; ++i) {
        const Fault& fault = plan.faults[static_cast<std::size_t>(i)];
        if (Hits(fault, kind, counts[kind])) return fault.error;
    }
    return ERROR_GEN_FAILURE;
}

// A plain failure (also for "short" or "N+" where they mean nothing).
bool Failed(Act act, Kind kind) {
    if (act == Act::Proceed) return false;
    if (act != Act::Fail) ::SetLastError(AfterError(kind));
    return true;
}

// Holds the run still after the call chosen for VORENDIX_PAUSE, while its gate is there.
void PauseAfter(Kind kind) {
    if (kind != plan.pause_kind || counts[kind] != plan.pause_k || plan.pause_gate[0] == L'\0') return;
    const DWORD saved = ::GetLastError();
    const HANDLE gate = ::CreateFileW(plan.pause_gate, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (gate != INVALID_HANDLE_VALUE) ::CloseHandle(gate);
    for (int waited = 0; waited < 6000 && ::GetFileAttributesW(plan.pause_gate) != INVALID_FILE_ATTRIBUTES; ++waited) {
        ::Sleep(10);
    }
    ::SetLastError(saved);
}

const char* Disposition(DWORD disposition) {
    switch (disposition) {
        case CREATE_NEW: return "new";
        case CREATE_ALWAYS: return "always";
        case OPEN_EXISTING: return "existing";
        default: return "other";
    }
}

const char* InformationClass(FILE_INFO_BY_HANDLE_CLASS information) {
    switch (information) {
        case FileBasicInfo: return "basic";
        case FileDispositionInfo: return "disposition";
        case FileStreamInfo: return "streams";
        case FileStandardInfo: return "standard";
        case FileAllocationInfo: return "allocation";
        default: return "other";
    }
}

}  // namespace

BOOL WINAPI CloseHandle(HANDLE handle) {
    const Act act = NextOnHandle(kCloseHandle, "", handle);
    // A failed close has still released the handle.
    const DWORD saved = ::GetLastError();
    const BOOL closed = ::CloseHandle(handle);
    for (Marked& mark : marked) {
        if (mark.handle != handle) continue;
        mark.handle = nullptr;
        if (moved.valid && moved.identity == mark.identity) ::DeleteFileW(moved.to);  // as Windows would
    }
    ::SetLastError(saved);
    if (Failed(act, kCloseHandle)) return FALSE;
    return closed;
}

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE model) {
    if (Failed(NextOnPath(kCreateFileW, Disposition(disposition), path), kCreateFileW)) {
        return INVALID_HANDLE_VALUE;
    }
    if (disposition == CREATE_NEW && plan.no_temporary) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(path, access, share, security, disposition, flags, model);
}

BOOL WINAPI CreateHardLinkW(LPCWSTR name, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
    if (Failed(NextOnPath(kCreateHardLinkW, "", name), kCreateHardLinkW)) return FALSE;
    return ::CreateHardLinkW(name, existing, security);
}

BOOL WINAPI DeleteFileW(LPCWSTR path) {
    if (Failed(NextOnPath(kDeleteFileW, "", path), kDeleteFileW)) return FALSE;
    return ::DeleteFileW(path);
}

BOOL WINAPI FlushFileBuffers(HANDLE handle) {
    if (Failed(NextOnHandle(kFlushFileBuffers, "", handle), kFlushFileBuffers)) return FALSE;
    return ::FlushFileBuffers(handle);
}

DWORD WINAPI GetFileAttributesW(LPCWSTR path) {
    if (Failed(NextOnPath(kGetFileAttributesW, "", path), kGetFileAttributesW)) return INVALID_FILE_ATTRIBUTES;
    return ::GetFileAttributesW(path);
}

BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR folder, PULARGE_INTEGER available, PULARGE_INTEGER total,
                                PULARGE_INTEGER free) {
    if (Failed(NextOnPath(kGetDiskFreeSpaceExW, "", folder), kGetDiskFreeSpaceExW)) return FALSE;
    return ::GetDiskFreeSpaceExW(folder, available, total, free);
}

BOOL WINAPI GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
    if (Failed(NextOnHandle(kGetFileInformationByHandle, "", handle), kGetFileInformationByHandle)) return FALSE;
    if (!::GetFileInformationByHandle(handle, info)) return FALSE;
    info->dwFileAttributes |= plan.attributes;
    return TRUE;
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS information, LPVOID buffer,
                                         DWORD size) {
    const Act act = NextOnHandle(kGetFileInformationByHandleEx, InformationClass(information), handle);
    if (Failed(act, kGetFileInformationByHandleEx)) return FALSE;
    return ::GetFileInformationByHandleEx(handle, information, buffer, size);
}

BOOL WINAPI GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
    if (Failed(NextOnHandle(kGetFileSizeEx, "", handle), kGetFileSizeEx)) return FALSE;
    return ::GetFileSizeEx(handle, size);
}

DWORD WINAPI GetFileType(HANDLE handle) {
    if (Failed(NextOnHandle(kGetFileType, "", handle), kGetFileType)) return FILE_TYPE_UNKNOWN;
    return ::GetFileType(handle);
}

DWORD WINAPI GetFinalPathNameByHandleW(HANDLE handle, LPWSTR path, DWORD size, DWORD flags) {
    if (Failed(NextOnHandle(kGetFinalPathNameByHandleW, "", handle), kGetFinalPathNameByHandleW)) return 0;
    return ::GetFinalPathNameByHandleW(handle, path, size, flags);
}

DWORD WINAPI GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* name) {
    if (Failed(NextOnPath(kGetFullPathNameW, size == 0 ? "size" : "path", path), kGetFullPathNameW)) return 0;
    return ::GetFullPathNameW(path, size, buffer, name);
}

BOOL WINAPI GetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION which, PSECURITY_DESCRIPTOR descriptor,
                                    DWORD size, LPDWORD needed) {
    const char* detail = (which & OWNER_SECURITY_INFORMATION) != 0 ? "owner" : "group+list";
    if (Failed(NextOnHandle(kGetKernelObjectSecurity, detail, handle), kGetKernelObjectSecurity)) return FALSE;
    if (size < plan.security_size) {
        *needed = plan.security_size;
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return ::GetKernelObjectSecurity(handle, which, descriptor, size, needed);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    if (Failed(Next(kGetModuleFileNameW, "", ""), kGetModuleFileNameW)) return 0;
    if (!plan.long_module) return ::GetModuleFileNameW(module, buffer, size);
    wchar_t path[4096] = L"\\\\?\\";
    const DWORD length = ::GetModuleFileNameW(module, path + 4, std::size(path) - 4);
    if (length == 0 || length >= std::size(path) - 4) return 0;
    // Cut to the buffer as the system cuts it.
    const DWORD whole = length + 4;
    const DWORD given = std::min(whole, size - 1);
    std::wmemcpy(buffer, path, given);
    buffer[given] = L'\0';
    if (given < whole) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return whole;
}

// Fails as the system's reader does with a file it cannot read: the default comes back.
DWORD WINAPI GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR fallback, LPWSTR value, DWORD size,
                                      LPCWSTR path) {
    char detail[256] = "";
    Describe(key, detail, sizeof detail);
    if (Failed(NextOnPath(kGetPrivateProfileStringW, detail, path), kGetPrivateProfileStringW)) {
        const DWORD error = ::GetLastError();
        DWORD length = 0;
        while (fallback && fallback[length] != L'\0' && length + 1 < size) {
            value[length] = fallback[length];
            ++length;
        }
        if (size > 0) value[length] = L'\0';
        ::SetLastError(error);
        return length;
    }
    return ::GetPrivateProfileStringW(section, key, fallback, value, size, path);
}

HANDLE WINAPI GetStdHandle(DWORD which) {
    const char* detail = which == STD_INPUT_HANDLE ? "stdin" : which == STD_OUTPUT_HANDLE ? "stdout" : "stderr";
    if (Failed(Next(kGetStdHandle, detail, ""), kGetStdHandle)) return INVALID_HANDLE_VALUE;
    return ::GetStdHandle(which);
}

DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer) {
    if (Failed(Next(kGetTempPathW, "", ""), kGetTempPathW)) return 0;
    return ::GetTempPathW(size, buffer);
}

UINT WINAPI GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR name) {
    if (Failed(NextOnPath(kGetTempFileNameW, "", folder), kGetTempFileNameW)) return 0;
    return ::GetTempFileNameW(folder, prefix, unique, name);
}

BOOL WINAPI CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
    if (Failed(NextOnPath(kCopyFileW, "", from), kCopyFileW)) return FALSE;
    return ::CopyFileW(from, to, fail_if_exists);
}

BOOL WINAPI SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    if (Failed(NextOnPath(kSetFileAttributesW, "", path), kSetFileAttributesW)) return FALSE;
    return ::SetFileAttributesW(path, attributes);
}

// The identity of the file at `path`, or none.
bool IdentityAt(LPCWSTR path, Identity& identity) {
    const DWORD saved = ::GetLastError();
    const HANDLE file =
        ::CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    const bool known = file != INVALID_HANDLE_VALUE && IdentityOf(file, identity);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::SetLastError(saved);
    return known;
}

// The real move; one that took place is noted with the name it gave.
BOOL RealMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
    Identity identity;
    const bool known = IdentityAt(from, identity);
    const BOOL done = ::MoveFileExW(from, to, flags);
    if (done && known && std::wcslen(to) < std::size(moved.to)) {
        moved.valid = true;
        moved.identity = identity;
        std::wcscpy(moved.to, to);
    }
    return done;
}

BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    const Act act = NextOnPath(kMoveFileExW, "", to);
    if (act == Act::After) {
        if (!RealMove(from, to, flags)) return FALSE;
        ::SetLastError(AfterError(kMoveFileExW));
        return FALSE;
    }
    if (Failed(act, kMoveFileExW)) return FALSE;
    return RealMove(from, to, flags);
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED at) {
    const Act act = NextOnHandle(kReadFile, "", handle);
    if (act == Act::Short) {
        if (count > 1) count /= 2;
    } else if (Failed(act, kReadFile)) {
        if (got) *got = 0;
        return FALSE;
    }
    return ::ReadFile(handle, buffer, count, got, at);
}

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (Failed(Next(kSetConsoleCtrlHandler, "", ""), kSetConsoleCtrlHandler)) return FALSE;
    return ::SetConsoleCtrlHandler(handler, add);
}

BOOL WINAPI SetEndOfFile(HANDLE handle) {
    if (Failed(NextOnHandle(kSetEndOfFile, "", handle), kSetEndOfFile)) return FALSE;
    return ::SetEndOfFile(handle);
}

BOOL WINAPI SetFileInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS information, LPVOID buffer,
                                       DWORD size) {
    const Act act = NextOnHandle(kSetFileInformationByHandle, InformationClass(information), handle);
    if (Failed(act, kSetFileInformationByHandle)) return FALSE;
    const BOOL done = ::SetFileInformationByHandle(handle, information, buffer, size);
    PauseAfter(kSetFileInformationByHandle);
    if (done && information == FileDispositionInfo) {
        const DWORD saved = ::GetLastError();
        for (Marked& mark : marked) {
            if (mark.handle == handle) mark.handle = nullptr;
        }
        Identity identity;
        if (static_cast<const FILE_DISPOSITION_INFO*>(buffer)->DeleteFile && IdentityOf(handle, identity)) {
            for (Marked& mark : marked) {
                if (mark.handle == nullptr) {
                    mark = {handle, identity};
                    break;
                }
            }
        }
        ::SetLastError(saved);
    }
    return done;
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED at) {
    const Act act = NextOnHandle(kWriteFile, "", handle);
    if (act == Act::Short) {
        if (count > 1) count /= 2;
    } else if (Failed(act, kWriteFile)) {
        if (written) *written = 0;
        return FALSE;
    }
    return ::WriteFile(handle, buffer, count, written, at);
}

}  // namespace vorendix::platform::seam

// The tool's own allocations; a chosen one fails as memory running out would.
void* operator new(std::size_t size) {
    using namespace vorendix::platform::seam;
    if (Next(kNew, "", "") != Act::Proceed) throw std::bad_alloc();
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
