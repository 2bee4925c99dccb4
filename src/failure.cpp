/*
 * Maps the system's error numbers to failure kinds and writes a failure as text. Windows numbers
 * are matched by value and POSIX ones by errno name. Several numbers can share a kind, and any
 * unlisted number is SystemError, which carries the raw number. FailureReport puts the module and
 * the call site on the first line, the failure text on the second, and leaves a blank third line,
 * each ended by LineEnd.
 */
#include "failure.hpp"

#include <cerrno>
#include <cstdio>

namespace vorendix {

#ifdef _WIN32
// Windows error numbers (winerror.h), by value, so that this file needs no OS header.
FailureKind KindOfSystemError(int error) {
    switch (error) {
        case 2: return FailureKind::FileNotFound;      // ERROR_FILE_NOT_FOUND
        case 3: return FailureKind::InvalidFilename;   // ERROR_PATH_NOT_FOUND
        case 4: return FailureKind::TooManyOpenFiles;  // ERROR_TOO_MANY_OPEN_FILES
        case 5: return FailureKind::AccessDenied;      // ERROR_ACCESS_DENIED
        case 38: return FailureKind::ReadBeyondEnd;    // ERROR_HANDLE_EOF
        case 39: return FailureKind::DiskFull;         // ERROR_HANDLE_DISK_FULL
        // Both disk-full numbers give the same kind and text.
        case 112: return FailureKind::DiskFull;        // ERROR_DISK_FULL
        default: return FailureKind::SystemError;
    }
}
#else
FailureKind KindOfSystemError(int error) {
    switch (error) {
        case ENOENT: return FailureKind::FileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return FailureKind::InvalidFilename;
        case EMFILE:
        case ENFILE: return FailureKind::TooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY: return FailureKind::AccessDenied;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return FailureKind::DiskFull;
        default: return FailureKind::SystemError;
    }
}
#endif

std::string FailureText(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::FileNotFound: return "File not found";
        case FailureKind::InvalidFilename: return "Invalid filename";
        case FailureKind::TooManyOpenFiles: return "Too many open files";
        case FailureKind::AccessDenied: return "File access denied";
        case FailureKind::ReadBeyondEnd: return "Read beyond end of file";
        case FailureKind::DiskFull: return "Disk full";
        case FailureKind::SystemError: break;
    }
    // SystemError reaches here; for example system_error 6 gives "I/O error 6".
    return "I/O error " + std::to_string(failure.system_error);
}

std::string FailureReport(const Failure& failure, std::string_view module) {
    // Room for eight hex digits and the terminating NUL; a 32-bit site never needs more, so 0x4A2C
    // prints as "00004A2C".
    char site[9];
    std::snprintf(site, sizeof site, "%08X", static_cast<unsigned>(failure.site));
    std::string report = "Exception EInOutError in module ";
    report += module;
    report += " at ";
    report += site;
    report += '.';
    report += LineEnd;
    report += FailureText(failure) + '.';
    report += LineEnd;
    // This second LineEnd makes the empty third line of the report.
    report += LineEnd;
    return report;
}

}  // namespace vorendix
