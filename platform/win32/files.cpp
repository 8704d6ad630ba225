// File attributes, directories, file search and the profile (INI) reader.
#include "platform/win32/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

namespace {

// Maps a stat result to Windows attribute bits. Anything that is neither a folder nor a regular
// file counts as a device. Read-only means no write bit for anyone, and a leading dot in the name
// marks the entry hidden. With no bit set the result is FILE_ATTRIBUTE_NORMAL, never 0.
DWORD attributesOf(const struct stat& st, const char* name) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) a |= FILE_ATTRIBUTE_DEVICE;
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) a |= FILE_ATTRIBUTE_READONLY;
    if (name && name[0] == '.') a |= FILE_ATTRIBUTE_HIDDEN;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME fileTime(const struct timespec& ts) {
    // 100-ns steps between 1601-01-01 and 1970-01-01.
    const uint64_t kEpochDiff = 116444736000000000ull;
    // tv_sec 1 and tv_nsec 500 give 116444736000000000 + 10000000 + 5.
    uint64_t v = kEpochDiff + static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// The fields that an attribute record and a find record share, from one stat.
template <typename Record>
void fillFromStat(Record* r, const struct stat& st, const char* name) {
    r->dwFileAttributes = attributesOf(st, name);
    // The creation time comes from st_ctim, the last status change, because struct stat holds no
    // birth time.
    r->ftCreationTime = fileTime(st.st_ctim);
    r->ftLastAccessTime = fileTime(st.st_atim);
    r->ftLastWriteTime = fileTime(st.st_mtim);
    // Folders report size 0; the 64-bit size is split across the two DWORD halves.
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    r->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    r->nFileSizeLow = static_cast<DWORD>(size);
}

// Only the last component decides the hidden bit. '/a/.cache/x' is not hidden, '.cache' is, and a
// trailing slash gives an empty name that is never hidden.
const char* baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

DWORD GetFileAttributesA(LPCSTR path) {
    struct stat st;
    // stat follows symbolic links, so the attributes are those of the target.
    if (!path || stat(path, &st) != 0) {
        SetLastError(path ? kesErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributesOf(st, baseName(path));
}

BOOL GetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    struct stat st;
    // Only the standard information level is supported; any other level is a parameter error.
    if (!path || !info || level != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (stat(path, &st) != 0) {
        SetLastError(kesErrorFromErrno(errno));
        return FALSE;
    }
    fillFromStat(static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info), st, baseName(path));
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
    // Mode 0777 is narrowed by the process umask.
    if (!path || mkdir(path, 0777) != 0) {
        SetLastError(path ? kesErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------- file handles

namespace {

// The folder part of a path, for syncing its entries ("." for a bare name).
std::string folderOf(const char* path) {
    // 'a/b/c' gives 'a/b', '/x' gives '/', and a bare 'x' gives '.'.
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

bool syncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // EINVAL means the folder's file system cannot sync a folder and counts as success. errno is
    // saved across close so the caller still sees the fsync's error.
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// Whether the path still names the open file (it was not renamed or deleted meanwhile).
bool stillAt(int fd, const char* path) {
    // lstat, not stat: a symbolic link now standing at the path is another inode and does not
    // match the open file.
    struct stat open, named;
    return fstat(fd, &open) == 0 && lstat(path, &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// Syncs an open file to the disk. Only a file that holds nothing to sync by its nature (a pipe, a
// socket, a character device such as /dev/null) passes when the sync fails; any other file's failed
// sync is a failure, whatever its errno: an EROFS after a file system aborted on an error, or an
// EINVAL, leaves data unsynced as surely as an EIO.
bool syncFile(int fd) {
    if (fsync(fd) == 0) return true;
    const int err = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode))) return true;
    // The fsync's errno is restored, since the fstat may have changed it.
    errno = err;
    return false;
}

// Closes fd when one is open (pass -1 for none), sets the error and returns the invalid handle, so
// each failure in CreateFileA ends in one call.
HANDLE fileFailure(int fd, DWORD error) {
    if (fd >= 0) close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
    // Access must include GENERIC_READ or GENERIC_WRITE; other access bits alone are a parameter
    // error.
    if (!path || !*path || !(access & (GENERIC_READ | GENERIC_WRITE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // O_NOFOLLOW refuses a symbolic link as the last component; its ELOOP is reported as
    // ERROR_CANT_RESOLVE_FILENAME. FILE_FLAG_OPEN_NO_WAIT adds O_NONBLOCK so the open itself does
    // not wait.
    int flags = O_CLOEXEC | O_NOFOLLOW | ((flagsAndAttributes & FILE_FLAG_OPEN_NO_WAIT) ? O_NONBLOCK : 0);
    flags |= (access & GENERIC_READ) && (access & GENERIC_WRITE) ? O_RDWR
             : (access & GENERIC_WRITE)                          ? O_WRONLY
                                                                 : O_RDONLY;
    // Any other disposition is refused. CREATE_ALWAYS is not given O_TRUNC: the file is cut only
    // after the hold below is taken, so a file another holder is writing is never cut.
    switch (disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case OPEN_EXISTING: break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // Without FILE_SHARE_WRITE the open takes an exclusive flock that does not wait; with it, no
    // lock is taken. flock is advisory, so it only keeps out openers that also lock.
    const bool hold = !(shareMode & FILE_SHARE_WRITE);
    int fd = -1;
    // A holder renames or deletes its file before it lets go, so a hold taken on a file that has
    // left the path meanwhile is given up for the file now there.
    for (int attempt = 0;; ++attempt) {
        fd = open(path, flags, 0666);
        if (fd < 0) return fileFailure(-1, errno == ELOOP ? ERROR_CANT_RESOLVE_FILENAME : kesErrorFromErrno(errno));
        if (!hold) break;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            return fileFailure(fd, errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : kesErrorFromErrno(errno));
        // Suppose a holder renamed the file away and then let go, so this open locked the old
        // inode. stillAt sees that the path now names another file, and the loop opens again.
        if (stillAt(fd, path)) break;
        close(fd);
        // After nine opens in a row whose file has left the path, the path is reported as held by
        // others.
        if (attempt == 8) return fileFailure(-1, ERROR_SHARING_VIOLATION);
    }
    if (disposition == CREATE_ALWAYS && ftruncate(fd, 0) != 0) return fileFailure(fd, kesErrorFromErrno(errno));
    // From here fd belongs to the object behind the returned handle.
    auto* obj = new (std::nothrow) KesKernelObject(KesKind::File);
    if (!obj) return fileFailure(fd, ERROR_NOT_ENOUGH_MEMORY);
    obj->fd = fd;
    SetLastError(ERROR_SUCCESS);
    return kesNewObject(obj);
}

namespace {

// Moves `size` bytes at the file's position with `step` (a read or a write of the descriptor),
// carried on when the system cuts a step short; *moved (when given) receives the count. A step
// that moves nothing ends a read (the end of the file) and fails a write, which would move
// nothing again.
template <typename Step>
BOOL moveBytes(HANDLE file, const void* buffer, DWORD size, LPDWORD moved, void* overlapped, bool reading, Step step) {
    // *moved is zeroed first, so it is valid on every return, parameter errors included.
    if (moved) *moved = 0;
    // Overlapped I/O is not supported, and a null buffer is accepted only for a size of 0.
    if (overlapped || (!buffer && size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    KesKernelObject* o = kesAcquire(file, KesKind::File);
    if (!o) return FALSE;
    DWORD done = 0;
    BOOL ok = TRUE;
    // A 10000-byte write that the system takes as 8192 and then 1808 bytes loops twice, with done
    // at 8192 and then at 10000.
    while (done < size) {
        const ssize_t n = step(o->fd, done, size - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        // A read returning 0 is the end of the file, and the call still succeeds with fewer bytes.
        // A write returning 0 is reported as ERROR_DISK_FULL.
        if (n == 0 && reading) break;
        // An interrupted step is repeated without counting anything.
        if (n < 0 && errno == EINTR) continue;
        SetLastError(n < 0 ? kesErrorFromErrno(errno) : ERROR_DISK_FULL);
        ok = FALSE;
        break;
    }
    kesRelease(o);
    // *moved holds the bytes moved even on failure, such as the part written before the disk
    // filled.
    if (moved) *moved = done;
    return ok;
}

}  // namespace

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, void* overlapped) {
    const char* p = static_cast<const char*>(buffer);
    // The lambda holds the buffer start, and moveBytes passes the offset already done.
    return moveBytes(file, buffer, size, written, overlapped, false,
                     [p](int fd, DWORD at, DWORD n) { return write(fd, p + at, n); });
}

DWORD GetFileType(HANDLE file) {
    KesKernelObject* o = kesAcquire(file, KesKind::File);
    if (!o) return FILE_TYPE_UNKNOWN;
    struct stat st;
    DWORD type = FILE_TYPE_UNKNOWN;
    // Regular files are disk, character and block devices are char, and FIFOs and sockets are
    // pipes. Anything else, such as a folder, is unknown with ERROR_SUCCESS, which tells it apart
    // from a failed fstat.
    if (fstat(o->fd, &st) != 0)
        SetLastError(kesErrorFromErrno(errno));
    else if (S_ISREG(st.st_mode))
        type = FILE_TYPE_DISK;
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        type = FILE_TYPE_CHAR;
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        type = FILE_TYPE_PIPE;
    else
        SetLastError(ERROR_SUCCESS);
    kesRelease(o);
    return type;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, void* overlapped) {
    char* p = static_cast<char*>(buffer);
    return moveBytes(file, buffer, size, read, overlapped, true,
                     [p](int fd, DWORD at, DWORD n) { return ::read(fd, p + at, n); });
}

BOOL SetEndOfFile(HANDLE file) {
    KesKernelObject* o = kesAcquire(file, KesKind::File);
    if (!o) return FALSE;
    // The file ends at the descriptor's current offset, which ReadFile and WriteFile advance. An
    // offset inside the file drops the rest, and one past the end extends the file with zeros.
    off_t at = lseek(o->fd, 0, SEEK_CUR);
    BOOL ok = at >= 0 && ftruncate(o->fd, at) == 0;
    if (!ok) SetLastError(kesErrorFromErrno(errno));
    kesRelease(o);
    return ok;
}

BOOL FlushFileBuffers(HANDLE file) {
    KesKernelObject* o = kesAcquire(file, KesKind::File);
    if (!o) return FALSE;
    // Pipes, sockets and character devices count as synced even when fsync fails.
    BOOL ok = syncFile(o->fd);
    if (!ok) SetLastError(kesErrorFromErrno(errno));
    kesRelease(o);
    return ok;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
    if (!existing || !target || !*existing || !*target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without MOVEFILE_REPLACE_EXISTING, RENAME_NOREPLACE makes the rename fail with EEXIST when
    // the target exists, in the same step rather than through a separate check.
    int rc = (flags & MOVEFILE_REPLACE_EXISTING) ? rename(existing, target)
                                                 : renameat2(AT_FDCWD, existing, AT_FDCWD, target, RENAME_NOREPLACE);
    if (rc != 0) {
        SetLastError(kesErrorFromErrno(errno));
        return FALSE;
    }
    // Write-through makes the rename itself durable by syncing the target's folder and, when it
    // differs, the source's: 'a/x' to 'b/y' syncs 'b', then 'a'. The file's data is not synced
    // here. When a folder sync fails, the rename has already happened but FALSE is returned.
    if (flags & MOVEFILE_WRITE_THROUGH) {
        const std::string from = folderOf(existing), to = folderOf(target);
        if (!syncFolder(to) || (from != to && !syncFolder(from))) {
            SetLastError(kesErrorFromErrno(errno));
            return FALSE;
        }
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR path) {
    // unlink removes the name only; a file still open elsewhere remains until it is closed.
    if (!path || unlink(path) != 0) {
        SetLastError(path ? kesErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// Returns 0, or -1 with errno as the fsync left it; MediaFileOut::Buf::Sync hands that errno to
// Failed.
int _commit(int fd) { return syncFile(fd) ? 0 : -1; }

DWORD ResolveFinalLinkA(LPCSTR path, LPSTR buffer, DWORD size) {
    if (!path || !buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string at(path);
    // Follows symbolic links one at a time without resolving '.', '..' or links inside the folder
    // part. A path that does not exist ends the walk and is returned as it stands.
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        // A chain of 40 links is taken for a loop.
        if (hops == 40) {
            SetLastError(ERROR_CANT_RESOLVE_FILENAME);
            return 0;
        }
        // st_size is the length of the link text, and one extra byte lets a text that grew
        // meanwhile show up as readlink filling the whole buffer. A size of 0 falls back to 256
        // bytes.
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = readlink(at.c_str(), &link[0], link.size());
        if (n < 0 || static_cast<size_t>(n) >= link.size()) {
            SetLastError(n < 0 ? kesErrorFromErrno(errno) : ERROR_CANT_RESOLVE_FILENAME);
            return 0;
        }
        link.resize(static_cast<size_t>(n));
        // An absolute target replaces the path, and a relative one is joined to the link's folder,
        // so 'd/l' pointing to 'f' becomes 'd/f'. A bare name's target is used as it stands.
        at = (link[0] == '/' || at.find('/') == std::string::npos) ? link : folderOf(at.c_str()) + "/" + link;
    }
    // size must hold the text and its NUL; the return value is the length without the NUL.
    if (at.size() >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, at.c_str(), at.size() + 1);
    return static_cast<DWORD>(at.size());
}

bool kesFillFindData(const std::string& path, const char* name, LPWIN32_FIND_DATAA data) {
    struct stat st;
    // A name of MAX_PATH bytes or more would not fit cFileName with its NUL. Such an entry, or one
    // that vanished before its stat, is skipped as if absent.
    if (strlen(name) >= MAX_PATH || stat(path.c_str(), &st) != 0) return false;
    memset(data, 0, sizeof *data);
    fillFromStat(data, st, name);
    strcpy(data->cFileName, name);
    return true;
}

// Skips '.', '..', names the pattern does not match, and entries kesFillFindData rejects.
// FNM_PERIOD keeps a wildcard from matching a leading dot, so hidden entries need a pattern that
// starts with '.'.
static bool nextMatch(KesKernelObject* o, LPWIN32_FIND_DATAA data) {
    while (struct dirent* e = readdir(o->dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (fnmatch(o->pattern.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
        if (kesFillFindData(o->folder + e->d_name, e->d_name, data)) return true;
    }
    return false;
}

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (!pattern || !data || !*pattern) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string p(pattern);
    size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    auto* obj = new (std::nothrow) KesKernelObject(KesKind::Find);
    if (!obj) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Wildcards count only in the last component; a '*' or '?' in the folder part is taken
    // literally by opendir.
    if (last.find_first_of("*?") == std::string::npos) {
        // A plain path: the look-up finds the path itself, or nothing.
        struct stat st;
        if (last.empty() || stat(p.c_str(), &st) != 0) {
            SetLastError(last.empty() ? ERROR_FILE_NOT_FOUND : kesErrorFromErrno(errno));
            delete obj;
            return INVALID_HANDLE_VALUE;
        }
        if (!kesFillFindData(p, last.c_str(), data)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            delete obj;
            return INVALID_HANDLE_VALUE;
        }
        // This handle has no directory stream, so FindNextFileA reports ERROR_NO_MORE_FILES at
        // once.
        return kesNewObject(obj);  // no directory: FindNextFileA reports the end
    }
    obj->dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!obj->dir) {
        SetLastError(kesErrorFromErrno(errno));
        delete obj;
        return INVALID_HANDLE_VALUE;
    }
    obj->folder = folder;
    obj->pattern = last;
    // A pattern that matches nothing fails with ERROR_FILE_NOT_FOUND and leaves no handle open.
    if (!nextMatch(obj, data)) {
        closedir(obj->dir);
        delete obj;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return kesNewObject(obj);
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
    KesKernelObject* o = kesAcquire(find, KesKind::Find);
    if (!o) return FALSE;
    // A null data pointer reads nothing and reports the end, as a plain-path handle does.
    bool found = o->dir && data && nextMatch(o, data);
    kesRelease(o);
    if (!found) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    KesKernelObject* o = kesAcquire(find, KesKind::Find);
    if (!o) return FALSE;
    // The kind is checked first so that a handle of another kind is not closed here, and the
    // reference just taken is given back before CloseHandle.
    kesRelease(o);
    return CloseHandle(find);
}

// ---------------------------------------------------------------- profile reader

namespace {

// '  a b \r' gives 'a b', and a line of blanks gives an empty string.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Looks the key up; true with its value when found.
bool findProfileValue(const char* section, const char* key, const char* fileName, std::string* value) {
    FILE* f = fopen(fileName, "rb");
    if (!f) return false;
    std::string line;
    bool inSection = false, sectionSeen = false, found = false, first = true;
    int c;
    auto handleLine = [&](std::string raw) {
        // The mark is stripped only from the file's first line.
        if (first) {  // a UTF-8 byte-order mark is not part of the first line
            first = false;
            if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
        }
        std::string l = trim(raw);
        if (l.empty() || l[0] == ';') return;
        if (l[0] == '[') {
            // Only the first section with the name is read. The next header after it ends the
            // search for good, so the same key in a later section of that name is never found.
            if (inSection) {  // the first section of the name is the one read
                sectionSeen = true;
                inSection = false;
                return;
            }
            size_t close = l.find(']');
            // Text after ']' is ignored, a missing ']' takes the rest of the line, and names
            // compare without regard to case.
            std::string name = trim(l.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            inSection = !sectionSeen && strcasecmp(name.c_str(), section) == 0;
            return;
        }
        if (!inSection) return;
        // A line without '=' is a key with an empty value. Keys compare without regard to case,
        // and the first matching line wins.
        size_t eq = l.find('=');
        std::string k = trim(l.substr(0, eq));
        if (strcasecmp(k.c_str(), key) != 0) return;
        std::string v = eq == std::string::npos ? std::string() : trim(l.substr(eq + 1));
        // One pair of matching quotes around the value is removed, so "a b" in double quotes
        // yields a b with its inner space kept.
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
        *value = v;
        found = true;
    };
    // The file is read byte by byte and reading stops at the first match. A last line without a
    // newline is handled after the loop, and '\r' is removed by trim.
    while (!found && (c = fgetc(f)) != EOF) {
        if (c == '\n') {
            handleLine(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!found && !line.empty()) handleLine(line);
    fclose(f);
    return found;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultText, LPSTR buffer, DWORD size,
                               LPCSTR fileName) {
    // With no buffer or no room, nothing is written, not even a NUL, and 0 is returned.
    if (!buffer || size == 0) return 0;
    std::string value;
    bool found = section && key && fileName && findProfileValue(section, key, fileName, &value);
    if (!found) {
        // The default loses trailing spaces, but not tabs. ERROR_FILE_NOT_FOUND marks that the
        // default was used, also when the file was read but held no such key.
        value = defaultText ? defaultText : "";
        size_t e = value.find_last_not_of(' ');
        value.erase(e == std::string::npos ? 0 : e + 1);
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
        SetLastError(ERROR_SUCCESS);
    }
    // The value is cut to size - 1 bytes plus the NUL, with no sign of the cut: a 10-byte value
    // with a size of 8 copies 7 bytes and returns 7.
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

// ---------------------------------------------------------------- media-set files

DWORD GetMaxComponentLengthA(LPCSTR folder) {
    // pathconf asks the folder's file system; when it cannot say, or the folder is null, 255 is
    // assumed.
    const long n = folder ? pathconf(folder, _PC_NAME_MAX) : -1;
    return n > 0 ? static_cast<DWORD>(n) : 255;
}

BOOL GetFileIdA(LPCSTR path, ULONGLONG* volume, ULONGLONG* index) {
    struct stat st;
    if (!path || !volume || !index) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (stat(path, &st) != 0) {
        SetLastError(kesErrorFromErrno(errno));
        return FALSE;
    }
    *volume = static_cast<ULONGLONG>(st.st_dev);
    *index = static_cast<ULONGLONG>(st.st_ino);
    return TRUE;
}

DWORD GetAbsolutePathA(LPCSTR path, LPSTR buffer, DWORD size) {
    if (!path || !buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string at(path);
    // A relative path is joined to the working folder without resolving '.', '..' or links, and an
    // empty path yields the working folder followed by a slash.
    if (at.empty() || at[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) {
            SetLastError(kesErrorFromErrno(errno));
            return 0;
        }
        // cwd[1] is NUL only when the working folder is '/', which then gets no second slash: 'x'
        // gives '/x' in '/' and '/tmp/x' in '/tmp'.
        at = std::string(cwd) + (cwd[1] ? "/" : "") + at;
    }
    if (at.size() >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, at.c_str(), at.size() + 1);
    return static_cast<DWORD>(at.size());
}

BOOL FlushFolderOfA(LPCSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Syncs the folder that holds the path, so that an entry just created or renamed there
    // survives a crash; the file's own data is not synced.
    if (!syncFolder(folderOf(path))) {
        SetLastError(kesErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL IsFileImmutableA(LPCSTR path) {
    if (!path || !*path) return FALSE;
    // Opened without waiting and asked only once known to be a file or a folder: a device's own
    // driver would read the request as its own.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return FALSE;
    struct stat st;
    int attrs = 0;
    const bool asked =
        fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && ioctl(fd, FS_IOC_GETFLAGS, &attrs) == 0;
    close(fd);
    // Append-only counts as immutable too. A failure to open, to stat or to ask gives FALSE rather
    // than an error.
    return asked && (attrs & (FS_IMMUTABLE_FL | FS_APPEND_FL)) ? TRUE : FALSE;
}
