#include "platform/rtl/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Kernel.h"

namespace {

constexpr DWORD ERROR_FILE_NOT_FOUND_ = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND_ = 3;
constexpr DWORD ERROR_ACCESS_DENIED_ = 5;
constexpr DWORD ERROR_WRITE_FAULT_ = 29;
constexpr DWORD ERROR_READ_FAULT_ = 30;

DWORD ErrorFromErrno(int e, DWORD fallback) {
    switch (e) {
        // Load handles a missing file before coming here, so ENOENT mostly comes from creating the
        // file, where it means a missing folder.
        case ENOENT: return ERROR_PATH_NOT_FOUND_;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND_;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return ERROR_ACCESS_DENIED_;
        default: return fallback;
    }
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds only the letters A to Z, independent of the locale; all other bytes must match exactly.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// One line of the file as read, without its line break.
struct Line {
    std::string text;
    bool IsComment() const {
        auto t = Trim(text);
        return !t.empty() && t.front() == ';';
    }
    std::optional<std::string_view> Section() const {
        auto t = Trim(text);
        if (t.empty() || t.front() != '[') return std::nullopt;
        auto close = t.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return Trim(t.substr(1, close - 1));
    }
    std::optional<std::string_view> Key() const {
        if (IsComment() || Section()) return std::nullopt;
        auto eq = text.find('=');
        if (eq == std::string::npos) return std::nullopt;
        return Trim(std::string_view(text).substr(0, eq));
    }
    std::string_view ValueText() const { return Trim(std::string_view(text).substr(text.find('=') + 1)); }
};

struct ProfileText {
    std::vector<Line> lines;
    std::string eol = "\n";
};

// nullopt with the error set when the file exists but cannot be read; a missing file is empty.
std::optional<ProfileText> Load(const char* path, bool& exists) {
    ProfileText p;
    exists = false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as empty. Any other failure must stop the caller, or a write
        // would replace settings it could not read.
        if (errno == ENOENT) return p;
        SetLastError(ErrorFromErrno(errno, ERROR_READ_FAULT_));
        return std::nullopt;
    }
    exists = true;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrorFromErrno(errno, ERROR_READ_FAULT_));
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A single CRLF anywhere selects CRLF for all the lines a later write puts out; a new or empty
    // file keeps "\n".
    if (data.find("\r\n") != std::string::npos) p.eol = "\r\n";
    std::size_t start = 0;
    // A final line break adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
    while (start < data.size()) {
        std::size_t nl = data.find('\n', start);
        std::size_t end = nl == std::string::npos ? data.size() : nl;
        std::string text = data.substr(start, end - start);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        p.lines.push_back({std::move(text)});
        start = end + 1;
    }
    return p;
}

// Index of the section's header line, or -1.
long FindSection(const ProfileText& p, std::string_view section) {
    // The first matching header wins; a later section of the same name is not looked at.
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
        auto s = p.lines[i].Section();
        if (s && SameText(*s, section)) return static_cast<long>(i);
    }
    return -1;
}

std::size_t CopyOut(std::string_view value, LPSTR out, DWORD nSize) {
    // The zero test also keeps nSize - 1 from wrapping. With nSize 4, a value of five characters
    // is cut to three plus the terminator, and 3 is returned.
    if (!out || nSize == 0) return 0;
    std::size_t n = value.size() < nSize - 1 ? value.size() : nSize - 1;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return n;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than offered, so the loop goes on from where it stopped.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrorFromErrno(errno, ERROR_WRITE_FAULT_));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the file whole or not at all: a full disk halfway through must not cost the user
// every other setting. The new text goes to a file beside it that then replaces it, keeping
// its permissions; a link is followed, not replaced.
bool Store(const char* path, const std::string& data, const struct stat* existing) {
    std::string target = path;
    if (existing) {
        // Resolving links first puts the temporary file in the real file's folder, and so on the
        // same file system, as rename requires.
        if (char* real = ::realpath(path, nullptr)) {
            target = real;
            std::free(real);
        }
    }
    static std::atomic<unsigned> counter{0};
    // The process id and counter keep names apart between processes and threads, as in
    // "app.ini.tmp1234-0"; O_EXCL refuses a name that already exists.
    const std::string temp = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A folder we may not add to: the file itself may still be writable, in place.
    const bool inPlace = fd < 0 && (errno == EACCES || errno == EPERM);
    if (inPlace) fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno, ERROR_WRITE_FAULT_));
        return false;
    }
    // The mode given to open is cut by the process's umask, so the old permission bits are set
    // explicitly.
    if (existing && !inPlace) ::fchmod(fd, existing->st_mode & 07777);  // best effort, like the owner it cannot keep
    bool ok = WriteAll(fd, data);
    // Data must reach the disk before the rename, or a crash could leave the file's name on
    // incomplete contents.
    if (ok && !inPlace && ::fsync(fd) != 0) {
        SetLastError(ERROR_WRITE_FAULT_);
        ok = false;
    }
    // close can report a delayed write error. It runs in either case, but an earlier failure keeps
    // its own error code.
    if (::close(fd) != 0 && ok) {
        SetLastError(ERROR_WRITE_FAULT_);
        ok = false;
    }
    if (inPlace) return ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno, ERROR_WRITE_FAULT_));
        ok = false;
    }
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName) {
    std::string_view def = Trim(lpDefault ? std::string_view(lpDefault) : std::string_view());
    if (!lpAppName || !lpKeyName || !lpFileName) return static_cast<DWORD>(CopyOut(def, lpReturnedString, nSize));
    bool exists = false;
    auto p = Load(lpFileName, exists);
    if (!p) return static_cast<DWORD>(CopyOut(def, lpReturnedString, nSize));
    if (!exists) SetLastError(ERROR_FILE_NOT_FOUND_);
    long sec = FindSection(*p, lpAppName);
    if (sec >= 0) {
        for (std::size_t i = static_cast<std::size_t>(sec) + 1; i < p->lines.size() && !p->lines[i].Section(); ++i) {
            auto key = p->lines[i].Key();
            if (!key || !SameText(*key, lpKeyName)) continue;
            std::string_view v = p->lines[i].ValueText();
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            return static_cast<DWORD>(CopyOut(v, lpReturnedString, nSize));
        }
    }
    return static_cast<DWORD>(CopyOut(def, lpReturnedString, nSize));
}

BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    if (!lpAppName || !lpKeyName || !lpString || !lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool exists = false;
    auto loaded = Load(lpFileName, exists);
    if (!loaded) return FALSE;
    ProfileText& p = *loaded;
    // The file's read-only attribute holds for every user, root included.
    struct stat st {};
    const bool known = exists && ::stat(lpFileName, &st) == 0;
    // Needed because replacing a file takes write permission on its folder only, so the rename
    // would succeed on a read-only file.
    if (known && (st.st_mode & 0222) == 0) {
        SetLastError(ERROR_ACCESS_DENIED_);
        return FALSE;
    }

    std::string entry = std::string(lpKeyName) + "=" + lpString;
    long sec = FindSection(p, lpAppName);
    if (sec < 0) {
        p.lines.push_back({std::string("[") + lpAppName + "]"});
        p.lines.push_back({entry});
    } else {
        std::size_t i = static_cast<std::size_t>(sec) + 1;
        // Starting at the header makes a key for an empty section land directly below it.
        std::size_t lastEntry = static_cast<std::size_t>(sec);
        bool replaced = false;
        for (; i < p.lines.size() && !p.lines[i].Section(); ++i) {
            auto key = p.lines[i].Key();
            if (key && SameText(*key, lpKeyName)) {
                p.lines[i].text = entry;
                replaced = true;
                break;
            }
            // Blank lines do not count, so those before the next header stay there. With "[A]",
            // "x=1", "", "[B]", lastEntry ends at 1 and the new line goes in at index 2.
            if (!Trim(p.lines[i].text).empty()) lastEntry = i;
        }
        if (!replaced) p.lines.insert(p.lines.begin() + static_cast<long>(lastEntry) + 1, Line{entry});
    }

    std::string out;
    // The last line gets a line break too, even if the file had none there.
    for (const Line& l : p.lines) out += l.text + p.eol;
    return Store(lpFileName, out, known ? &st : nullptr) ? TRUE : FALSE;
}
