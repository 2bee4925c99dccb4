// The one door through which the Windows layer calls the system: every
// Win32 call in win32/ is written SYS(Name)(arguments).
//
// The program that ships calls the system directly: SYS(Name) is ::Name,
// so its code and imports are those of plain calls. The fault-sweep build
// (VORENDIX_FAULT_SEAM) sends each call through seam.cpp instead,
// which can log it with the file it concerns and make any single one fail.
#pragma once

#include <windows.h>

#ifdef VORENDIX_FAULT_SEAM
#include "platform/win32/seam.hpp"
#define SYS(name) ::vorendix::platform::seam::name
#else
#define SYS(name) ::name
#endif
