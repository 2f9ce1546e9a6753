// Profile (ini) files on a full path: sections in brackets, "key=value" lines, ';' comments.
#pragma once

#include "platform/core/Types.h"

// Copies the value of Key in Section (both matched without regard to case) into
// ReturnedString, at most nSize - 1 characters and a terminating zero, and gives the number of
// characters copied. Blanks around the value and one pair of enclosing quotes are dropped. A
// missing file, section or key gives Default (null: empty) the same way.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);

// Sets Key in Section to String: an existing key's line is rewritten in place, a new key goes
// after the last entry of its section, a new section at the end of the file, which is created
// when missing. Every other line stays as it was. FALSE, with the system's error code in
// GetLastError, when the file cannot be read or written.
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
