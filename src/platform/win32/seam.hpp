// The fault-sweep build's stand-ins for the Win32 calls of win32/, one
// for each, with the system's own signature (see calls.hpp). Only the
// test build (VORENDIX_FAULT_SEAM) has them.
#pragma once

#include <windows.h>

namespace vorendix::platform::seam {

// Calls that can fail: logged, counted and failed on request.
decltype(::CloseHandle) CloseHandle;
decltype(::CopyFileW) CopyFileW;
decltype(::CreateFileW) CreateFileW;
decltype(::CreateHardLinkW) CreateHardLinkW;
decltype(::DeleteFileW) DeleteFileW;
decltype(::FlushFileBuffers) FlushFileBuffers;
decltype(::GetDiskFreeSpaceExW) GetDiskFreeSpaceExW;
decltype(::GetFileAttributesW) GetFileAttributesW;
decltype(::GetFileInformationByHandle) GetFileInformationByHandle;
decltype(::GetFileInformationByHandleEx) GetFileInformationByHandleEx;
decltype(::GetFileSizeEx) GetFileSizeEx;
decltype(::GetFileType) GetFileType;
decltype(::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW;
decltype(::GetFullPathNameW) GetFullPathNameW;
decltype(::GetKernelObjectSecurity) GetKernelObjectSecurity;
decltype(::GetModuleFileNameW) GetModuleFileNameW;
decltype(::GetPrivateProfileStringW) GetPrivateProfileStringW;
decltype(::GetStdHandle) GetStdHandle;
decltype(::GetTempFileNameW) GetTempFileNameW;
decltype(::GetTempPathW) GetTempPathW;
decltype(::MoveFileExW) MoveFileExW;
decltype(::ReadFile) ReadFile;
decltype(::SetConsoleCtrlHandler) SetConsoleCtrlHandler;
decltype(::SetEndOfFile) SetEndOfFile;
decltype(::SetFileAttributesW) SetFileAttributesW;
decltype(::SetFileInformationByHandle) SetFileInformationByHandle;
decltype(::WriteFile) WriteFile;

// Calls that cannot fail as the tool makes them (the last error, the
// process's own number and module, a wait; text conversions whose size is
// asked first): passed straight on. A conversion from or to UTF-8 with a
// flag Windows refuses for it fails as there: Wine takes any flag.
inline DWORD GetLastError() { return ::GetLastError(); }
inline void SetLastError(DWORD error) { ::SetLastError(error); }
inline DWORD GetCurrentProcessId() { return ::GetCurrentProcessId(); }
inline HMODULE GetModuleHandleA(LPCSTR name) { return ::GetModuleHandleA(name); }
inline UINT SetErrorMode(UINT mode) { return ::SetErrorMode(mode); }
inline void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }
inline int MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text, int size, LPWSTR wide, int length) {
    if (code_page == CP_UTF8 && (flags & ~DWORD{MB_ERR_INVALID_CHARS}) != 0) {
        ::SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return ::MultiByteToWideChar(code_page, flags, text, size, wide, length);
}
inline int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH wide, int size, LPSTR text, int length,
                               LPCCH fallback, LPBOOL used) {
    if (code_page == CP_UTF8 && (flags & ~DWORD{WC_ERR_INVALID_CHARS}) != 0) {
        ::SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (code_page == CP_UTF8 && (fallback || used)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return ::WideCharToMultiByte(code_page, flags, wide, size, text, length, fallback, used);
}

}  // namespace vorendix::platform::seam
