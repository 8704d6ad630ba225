#include "engine/mediaset.h"

#include "platform/win32/win32.h"
#include "support/Log.h"
#include "support/SysUtils.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>

const char kTempSuffix[] = ".kestrune-tmp";
const char kFlushedSuffix[] = ".kestrune-flushed";
const char kRecordSuffix[] = ".kestrune-commit";
const char kKeptSuffix[] = ".kestrune-kept-";

std::string OptionsFileName(const std::string& firstEntry) { return firstEntry + "_opts"; }

namespace {

const char kRecordHead1[] = "kestrune commit record 1\n";
const char kRecordHead2[] = "kestrune commit record 2\n";

// How long a run waits for another run that is putting the same files in place right now.
const DWORD kHeldWaitMs = 10000;
const DWORD kHeldPollMs = 100;

// A kept first file leaves room for its options file's "_opts".
const size_t kOptionsTail = 5;

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string Hex64(uint64_t v) {
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

size_t NameMax(const std::string& path) { return GetMaxComponentLengthA(FolderOf(path).c_str()); }

// The name that `suffix` gives beside `target` on its own file system.
std::string Beside(const std::string& target, const std::string& suffix) {
    return SuffixedName(target, suffix, NameMax(target));
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string Reason() { return ErrorText(GetLastError()); }

std::string Bracketed(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "[" : ", [") + n + "]";
    return out;
}

// The components of an absolute path, "." and ".." taken as they read.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string c = path.substr(start, end - start);
        if (c == "..") {
            if (!out.empty()) out.pop_back();
        } else if (!c.empty() && c != ".") {
            out.push_back(c);
        }
        start = end + 1;
    }
    return out;
}

std::string NormalPath(const std::string& path) {
    std::string out;
    for (const std::string& c : Components(path)) out += "/" + c;
    return out.empty() ? "/" : out;
}

// `to` as seen from the folder `from` (both absolute).
std::string RelativePath(const std::string& from, const std::string& to) {
    const std::vector<std::string> a = Components(from), b = Components(to);
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    std::string out;
    for (size_t i = common; i < a.size(); ++i) out += "../";
    for (size_t i = common; i < b.size(); ++i) out += b[i] + (i + 1 < b.size() ? "/" : "");
    return out;
}

bool IsBareName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

bool SameFolder(const std::string& a, const std::string& b) {
    ULONGLONG va = 0, ia = 0, vb = 0, ib = 0;
    return GetFileIdA(a.c_str(), &va, &ia) && GetFileIdA(b.c_str(), &vb, &ib) && va == vb && ia == ib;
}

// The absolute path of the file that writing to `file` reaches. False (the error set) when the
// name leads nowhere.
bool ResolveTarget(const std::string& file, std::string* target) {
    char resolved[4096];
    char absolute[4096];
    if (file.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (ResolveFinalLinkA(file.c_str(), resolved, sizeof resolved) == 0) return false;
    if (GetAbsolutePathA(resolved, absolute, sizeof absolute) == 0) return false;
    *target = absolute;
    return true;
}

// Removes `path`; a file that is not there counts as removed.
bool RemoveIfThere(const std::string& path) {
    return DeleteFileA(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Syncs the folder of every path once; the reason of the first failure, else "".
std::string SyncFolders(const std::vector<std::string>& paths) {
    std::set<std::string> done;
    for (const std::string& p : paths) {
        if (!done.insert(FolderOf(p)).second) continue;
        if (!FlushFolderOfA(p.c_str())) return "syncing the folder " + FolderOf(p) + " failed (" + Reason() + ")";
    }
    return std::string();
}

// What lies at a name a run writes or acts on, looked at without following a link or waiting for
// a pipe's peer: nothing, a regular file (then held, so that no other run takes it meanwhile), a
// file a live run holds, or anything else, which no run acts on.
enum class Entry { Absent, Regular, Held, Other };

Entry HoldEntry(const std::string& path, HANDLE* hold) {
    *hold = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_NO_WAIT,
                        nullptr);
    if (*hold == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION) return Entry::Held;
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Entry::Absent;
        return Entry::Other;
    }
    if (GetFileType(*hold) == FILE_TYPE_DISK) return Entry::Regular;
    CloseHandle(*hold);
    *hold = INVALID_HANDLE_VALUE;
    return Entry::Other;
}

// Holds taken while a run acts on files, let go together.
struct Holds {
    std::vector<HANDLE> list;
    Holds() = default;
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;
    ~Holds() {
        for (HANDLE h : list) CloseHandle(h);
    }
    void Add(HANDLE h) {
        if (h != INVALID_HANDLE_VALUE) list.push_back(h);
    }
};

bool WriteRecord(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_OPEN_NO_WAIT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), nullptr, nullptr) && FlushFileBuffers(h);
    const DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return ok;
}

enum class RecordFile { Absent, Read, Refused, Failed };

// Reads the file at a record's name: a regular file of at most kRecordMax bytes, opened without
// waiting; *why says what else is there.
RecordFile ReadRecordFile(const std::string& path, std::string* text, std::string* why) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_NO_WAIT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return RecordFile::Absent;
        if (err == ERROR_CANT_RESOLVE_FILENAME) {
            *why = "it is a link";
            return RecordFile::Refused;
        }
        *why = "it cannot be opened (" + Reason() + ")";
        return RecordFile::Failed;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        *why = "it is no regular file";
        return RecordFile::Refused;
    }
    std::string buffer(kRecordMax + 1, '\0');
    DWORD got = 0;
    const bool ok = ReadFile(h, &buffer[0], static_cast<DWORD>(buffer.size()), &got, nullptr);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) {
        *why = "reading it failed (" + ErrorText(err) + ")";
        return RecordFile::Failed;
    }
    if (got > kRecordMax) {
        *why = "it holds more than the " + std::to_string(kRecordMax >> 10) + " KiB of any record";
        return RecordFile::Refused;
    }
    buffer.resize(got);
    *text = buffer;
    return RecordFile::Read;
}

// What a writer that died while writing a record leaves: a beginning of one.
bool LooksCut(const std::string& text) {
    for (const char* head : {kRecordHead1, kRecordHead2}) {
        const size_t n = std::min(strlen(head), text.size());
        if (text.compare(0, n, head, n) == 0) return true;
    }
    return false;
}

std::string Field(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Reads what Field wrote.
bool ReadField(const std::string& s, size_t* pos, std::string* out) {
    size_t p = *pos;
    size_t n = 0;
    const size_t digits = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - digits < 6) n = n * 10 + static_cast<size_t>(s[p++] - '0');
    if (p == digits || p >= s.size() || s[p] != ':' || s.size() - (p + 1) < n) return false;
    *out = s.substr(p + 1, n);
    *pos = p + 1 + n;
    return true;
}

std::string Stamp() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
             now.wSecond);
    return stamp;
}

// A kept name beside `target` that nothing holds yet, with `room` characters left for a tail.
std::string FreeKeptName(const std::string& target, const std::string& stamp, size_t room) {
    const size_t nameMax = NameMax(target);
    const size_t max = nameMax > room ? nameMax - room : nameMax;
    const std::string suffix = std::string(kKeptSuffix) + stamp;
    std::string name = SuffixedName(target, suffix, max);
    for (int k = 2; k < 10 && Exists(name); ++k) name = SuffixedName(target, suffix + "-" + std::to_string(k), max);
    return name;
}

// A dead run's flushed file `source` of the final file `target` may hold a backup the server
// counted: it is renamed to a kept name beside `target`, the options file that run wrote beside
// it with it, and a Warn line says so. False, with an Error line, when it cannot be moved.
// The caller holds `source`; the options file goes with it, held by the caller too or by nobody,
// since a live run holds both or neither.
bool KeepLeftover(const std::string& target, const std::string& source, const std::string& stamp) {
    const std::string optionsTemp = Beside(OptionsFileName(target), kTempSuffix);
    const DWORD attrs = GetFileAttributesA(optionsTemp.c_str());
    const bool withOptions =
        attrs != INVALID_FILE_ATTRIBUTES && !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    const std::string kept = FreeKeptName(target, stamp, withOptions ? kOptionsTail : 0);
    if (!MoveFileExA(source.c_str(), kept.c_str(), 0)) {
        Log::WError(
            "An earlier backup's file [%s] may hold a backup the server has counted, and it cannot be kept aside (%s): "
            "move it elsewhere before running again on [%s].",
            source.c_str(), Reason().c_str(), target.c_str());
        return false;
    }
    std::string options;
    if (withOptions && MoveFileExA(optionsTemp.c_str(), OptionsFileName(kept).c_str(), 0))
        options = " with its options file as [" + OptionsFileName(kept) + "]";
    const std::string synced = SyncFolders({kept});
    Log::WWarn(
        "An earlier backup of [%s] ended after its file had been flushed for the server, so it may hold a backup the "
        "server has counted: it is kept as [%s]%s, which no later run writes or removes; restore from it by naming "
        "it. The previous file is in place.%s",
        target.c_str(), kept.c_str(), options.c_str(), synced.empty() ? "" : (" Then " + synced + ".").c_str());
    return true;
}

}  // namespace

std::string SuffixedName(const std::string& path, const std::string& suffix, size_t nameMax) {
    const size_t slash = path.rfind('/');
    const std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(head.size());
    if (name.size() + suffix.size() <= nameMax) return path + suffix;
    const std::string tag = "~" + Hex64(Fnv1a(name));
    const size_t room = nameMax > tag.size() + suffix.size() ? nameMax - tag.size() - suffix.size() : 0;
    return head + name.substr(0, room) + tag + suffix;
}

std::string FormatCommitRecord(const CommitRecord& record) {
    std::string body = record.version == 1 ? kRecordHead1 : kRecordHead2;
    body += "id " + Field(record.id) + "\n";
    for (const auto& r : record.renames) body += "rename " + Field(r.first) + " " + Field(r.second) + "\n";
    for (const std::string& f : record.removals) body += "remove " + Field(f) + "\n";
    if (record.version != 1)
        for (const std::string& p : record.parts) body += "part " + Field(p) + "\n";
    return body + "end " + Hex64(Fnv1a(body)) + "\n";
}

bool ParseCommitRecord(const std::string& text, CommitRecord* record) {
    size_t pos = 0;
    CommitRecord r;
    if (SkipLiteral(text, &pos, kRecordHead1))
        r.version = 1;
    else if (!SkipLiteral(text, &pos, kRecordHead2))
        return false;
    if (!SkipLiteral(text, &pos, "id ") || !ReadField(text, &pos, &r.id) || !SkipLiteral(text, &pos, "\n"))
        return false;
    for (;;) {
        const size_t line = pos;
        std::string a, b;
        if (SkipLiteral(text, &pos, "rename ")) {
            if (!ReadField(text, &pos, &a) || !SkipLiteral(text, &pos, " ") || !ReadField(text, &pos, &b) ||
                !SkipLiteral(text, &pos, "\n") || a.empty() || b.empty())
                return false;
            r.renames.emplace_back(a, b);
        } else if (SkipLiteral(text, &pos, "remove ")) {
            if (!ReadField(text, &pos, &a) || !SkipLiteral(text, &pos, "\n") || a.empty()) return false;
            r.removals.push_back(a);
        } else if (r.version != 1 && SkipLiteral(text, &pos, "part ")) {
            if (!ReadField(text, &pos, &a) || !SkipLiteral(text, &pos, "\n") || a.empty()) return false;
            r.parts.push_back(a);
        } else if (SkipLiteral(text, &pos, "end ")) {
            if (text.compare(pos, std::string::npos, Hex64(Fnv1a(text.substr(0, line))) + "\n") != 0) return false;
            break;
        } else {
            return false;
        }
    }
    if (r.renames.empty()) return false;
    *record = r;
    return true;
}

namespace {

// One record and what it makes a run do in its folder, every name checked to be the set's own
// file beside it: the paths are absolute.
struct Part {
    std::string path;
    std::string folder;
    std::string text;
    CommitRecord record;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> removals;
    std::vector<std::string> others;  // final files of the set in other folders
};

enum class Found { Absent, Cut, Valid, Refused, Failed };

// Checks a version 1 record's absolute names against the folder it lies in: only the files of
// that folder are acted on, those of other folders through their own records.
bool CheckOldNames(Part* part, std::string* why) {
    const CommitRecord& r = part->record;
    const std::string& folder = part->folder;
    for (const auto& rn : r.renames) {
        if (rn.first[0] != '/' || rn.second[0] != '/') {
            *why = "it names [" + rn.second + "] by a relative path";
            return false;
        }
        if (!SameFolder(FolderOf(rn.second), folder)) {
            part->others.push_back(rn.second);
            continue;
        }
        const std::string final = Join(folder, NameOf(rn.second));
        if (FolderOf(rn.first) != FolderOf(rn.second) || NameOf(rn.first) != NameOf(Beside(final, kTempSuffix))) {
            *why = "it renames [" + rn.first + "], which is not the temporary file of [" + rn.second + "]";
            return false;
        }
        part->renames.emplace_back(Join(folder, NameOf(rn.first)), final);
    }
    for (const std::string& f : r.removals) {
        if (f != OptionsFileName(r.renames[0].second)) {
            *why = "it removes [" + f + "], which is not the options file of the set's first file";
            return false;
        }
        if (SameFolder(FolderOf(f), folder)) part->removals.push_back(Join(folder, NameOf(f)));
    }
    return true;
}

bool CheckNames(Part* part, std::string* why) {
    const CommitRecord& r = part->record;
    const std::string& folder = part->folder;
    for (const auto& rn : r.renames) {
        if (!IsBareName(rn.first) || !IsBareName(rn.second)) {
            *why = "it names [" + (IsBareName(rn.first) ? rn.second : rn.first) + "], which is no file of its folder";
            return false;
        }
        const std::string final = Join(folder, rn.second);
        if (rn.first != NameOf(Beside(final, kTempSuffix)) && rn.first != NameOf(Beside(final, kFlushedSuffix))) {
            *why = "it renames [" + rn.first + "], which is not a temporary file of [" + rn.second + "]";
            return false;
        }
        part->renames.emplace_back(Join(folder, rn.first), final);
    }
    for (const std::string& f : r.removals) {
        if (f != OptionsFileName(r.renames[0].second)) {
            *why = "it removes [" + f + "], which is not the options file of the set's first file";
            return false;
        }
        part->removals.push_back(Join(folder, f));
    }
    for (const std::string& p : r.parts) {
        if (p[0] == '/' || p.find('\0') != std::string::npos) {
            *why = "it names [" + p + "] as a file of the set by an absolute path";
            return false;
        }
        part->others.push_back(NormalPath(Join(folder, p)));
    }
    return true;
}

// Reads the record at `path` and checks that all it would act on is the set's own files beside it.
Found ReadPart(const std::string& path, Part* part, std::string* why) {
    part->path = path;
    part->folder = FolderOf(path);
    switch (ReadRecordFile(path, &part->text, why)) {
        case RecordFile::Absent: return Found::Absent;
        case RecordFile::Refused: return Found::Refused;
        case RecordFile::Failed: return Found::Failed;
        case RecordFile::Read: break;
    }
    if (!ParseCommitRecord(part->text, &part->record)) {
        if (LooksCut(part->text)) return Found::Cut;
        *why = "it is no commit record";
        return Found::Refused;
    }
    if (!(part->record.version == 1 ? CheckOldNames(part, why) : CheckNames(part, why))) return Found::Refused;
    if (part->renames.empty()) {
        *why = "it names no file of its own folder";
        return Found::Refused;
    }
    std::set<std::string> finals;
    bool beside = false;
    for (const auto& rn : part->renames) {
        if (!finals.insert(rn.second).second) {
            *why = "it names [" + rn.second + "] twice";
            return Found::Refused;
        }
        beside = beside || NameOf(Beside(rn.second, kRecordSuffix)) == NameOf(path);
    }
    if (!beside) {
        *why = "it lies beside none of the files it names";
        return Found::Refused;
    }
    for (const std::string& f : part->removals) {
        const DWORD attrs = GetFileAttributesA(f.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
            *why = "[" + f + "], which it removes, is no regular file";
            return Found::Refused;
        }
    }
    return Found::Valid;
}

// Whether every final file of the part has the part's record beside it.
bool AllCopies(const Part& part) {
    for (const auto& rn : part.renames) {
        std::string text, why;
        if (ReadRecordFile(Beside(rn.second, kRecordSuffix), &text, &why) != RecordFile::Read || text != part.text)
            return false;
    }
    return true;
}

// The records to remove once a part is done: its copies and cut ones beside its files; the one
// found first goes last, so that one cut short is found again.
std::vector<std::string> RecordsOf(const Part& part) {
    std::vector<std::string> out;
    for (const auto& rn : part.renames) {
        const std::string path = Beside(rn.second, kRecordSuffix);
        std::string text, why;
        if (path == part.path || ReadRecordFile(path, &text, &why) != RecordFile::Read) continue;
        CommitRecord other;
        if (text == part.text || (!ParseCommitRecord(text, &other) && LooksCut(text))) out.push_back(path);
    }
    out.push_back(part.path);
    return out;
}

enum class Look { Clear, Held, Refused, Failed };

// Holds every source of a part that is there; Held when a live run holds one, Refused (why set)
// when one is no regular file.
Look HoldSources(const Part& part, Holds* holds, std::string* why) {
    for (const auto& rn : part.renames) {
        HANDLE h = INVALID_HANDLE_VALUE;
        switch (HoldEntry(rn.first, &h)) {
            case Entry::Held: return Look::Held;
            case Entry::Other: *why = "[" + rn.first + "], which it renames, is no regular file"; return Look::Refused;
            case Entry::Regular: holds->Add(h); break;
            case Entry::Absent: break;
        }
    }
    return Look::Clear;
}

// A part whose commit is not whole: its run stopped before the last record was written (nothing
// was renamed yet), or after the renames while it removed the records. Its flushed files may hold
// a backup the server counted: they are kept aside, never left for a later run to take over.
Look EndUnfinished(const Part& part) {
    const std::string stamp = Stamp();
    for (const auto& rn : part.renames)
        if (NameOf(rn.first) == NameOf(Beside(rn.second, kFlushedSuffix)) && Exists(rn.first) &&
            !KeepLeftover(rn.second, rn.first, stamp))
            return Look::Failed;
    const std::vector<std::string> records = RecordsOf(part);
    std::string why;
    for (size_t i = 0; i < records.size() && why.empty(); ++i)
        if (!RemoveIfThere(records[i])) why = "removing [" + records[i] + "] failed (" + Reason() + ")";
    if (why.empty()) why = SyncFolders(records);
    if (why.empty()) return Look::Clear;
    Log::WError("Failed to remove the records of a set that an earlier backup did not finish: %s.", why.c_str());
    return Look::Failed;
}

// Completes the commit whose record beside `target` is `recordPath`, when there is one. Refused:
// *why says why the record is not acted on.
Look RollForwardRecord(const std::string& target, const std::string& recordPath, std::string* why) {
    Part part;
    const Found found = ReadPart(recordPath, &part, why);
    if (found == Found::Absent) return Look::Clear;
    if (found == Found::Refused) return Look::Refused;
    if (found == Found::Failed) {
        Log::WError("Failed to read the commit record [%s]: %s.", recordPath.c_str(), why->c_str());
        return Look::Failed;
    }
    Holds holds;
    if (found == Found::Cut) {
        // Its run died while writing it, unless that run is still at it.
        for (const char* suffix : {kTempSuffix, kFlushedSuffix}) {
            HANDLE h = INVALID_HANDLE_VALUE;
            if (HoldEntry(Beside(target, suffix), &h) == Entry::Held) return Look::Held;
            holds.Add(h);
        }
        if (RemoveIfThere(recordPath)) return Look::Clear;
        Log::WError("Failed to remove the unfinished commit record [%s] (%s)", recordPath.c_str(), Reason().c_str());
        return Look::Failed;
    }
    // Every source held first: a live run that is writing these records is waited for.
    Look look = HoldSources(part, &holds, why);
    if (look != Look::Clear) return look;
    // The commit counts only when every final file of the set, in every folder, has its record.
    std::vector<Part> parts{part};
    bool whole = AllCopies(part);
    std::set<std::string> folders{NormalPath(part.folder)};
    for (size_t i = 0; i < part.others.size() && whole; ++i) {
        const std::string& other = part.others[i];
        if (!folders.insert(NormalPath(FolderOf(other))).second) continue;
        Part p;
        std::string otherWhy;
        if (ReadPart(Beside(other, kRecordSuffix), &p, &otherWhy) != Found::Valid || p.record.id != part.record.id ||
            p.record.version != part.record.version || !AllCopies(p)) {
            whole = false;
            break;
        }
        look = HoldSources(p, &holds, &otherWhy);
        if (look == Look::Held) return look;
        if (look == Look::Refused) whole = false;
        parts.push_back(p);
    }
    if (!whole) return EndUnfinished(part);

    std::vector<std::string> finals, records;
    std::string failed;
    for (const Part& p : parts)
        for (const auto& rn : p.renames) {
            finals.push_back(rn.second);
            if (failed.empty() && Exists(rn.first) &&
                !MoveFileExA(rn.first.c_str(), rn.second.c_str(), MOVEFILE_REPLACE_EXISTING))
                failed = "renaming [" + rn.first + "] over [" + rn.second + "] failed (" + Reason() + ")";
        }
    if (failed.empty()) failed = SyncFolders(finals);
    for (const Part& p : parts)
        for (size_t i = 0; i < p.removals.size() && failed.empty(); ++i)
            if (!RemoveIfThere(p.removals[i])) failed = "removing [" + p.removals[i] + "] failed (" + Reason() + ")";
    // The other folders' records first, the one found here last.
    for (size_t k = parts.size(); k-- > 0;)
        for (const std::string& r : RecordsOf(parts[k])) records.push_back(r);
    for (size_t i = 0; i < records.size() && failed.empty(); ++i)
        if (!RemoveIfThere(records[i])) failed = "removing [" + records[i] + "] failed (" + Reason() + ")";
    if (failed.empty()) failed = SyncFolders(records);
    if (!failed.empty()) {
        Log::WError("Failed to complete the replacement of a set that an earlier backup began: %s.", failed.c_str());
        return Look::Failed;
    }
    Log::WWarn("An earlier backup had not finished putting its set in place; it is in place now: %s.",
               Bracketed(finals).c_str());
    return Look::Clear;
}

// How a run treats a record it refuses: a backup stops there, since its own commit could not
// complete beside it; a restore or verify reads the files as they are.
enum class Use { Backup, Read };

// *refused (when given) tells a record passed over.
bool RollForwardFile(const std::string& file, Use use, bool* refused = nullptr) {
    std::string target;
    if (!ResolveTarget(file, &target)) return true;  // nothing there to complete
    const DWORD attrs = GetFileAttributesA(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_DIRECTORY))) return true;
    const std::string record = Beside(target, kRecordSuffix);
    const DWORD start = GetTickCount();
    for (;;) {
        std::string why;
        const Look look = RollForwardRecord(target, record, &why);
        if (look == Look::Refused) {
            Log::WError(
                "The commit record [%s] is not one that a backup of these files wrote (%s): nothing it names was "
                "touched. Remove it, then run again%s.",
                record.c_str(), why.c_str(), use == Use::Read ? "; this run reads the files as they are" : "");
            if (refused) *refused = true;
            return use == Use::Read;
        }
        if (look != Look::Held) return look == Look::Clear;
        if (GetTickCount() - start >= kHeldWaitMs) {
            Log::WError("The media file [%s] is being written by another run.", file.c_str());
            return false;
        }
        Sleep(kHeldPollMs);
    }
}

// Waits while a live run holds the temporary or flushed file of `file`: it replaces the file when
// it ends. False, logged, when it still does at the bound.
bool AwaitWriters(const std::string& file) {
    std::string target;
    if (!ResolveTarget(file, &target)) return true;
    const DWORD start = GetTickCount();
    for (;;) {
        bool held = false;
        for (const char* suffix : {kTempSuffix, kFlushedSuffix}) {
            HANDLE h = INVALID_HANDLE_VALUE;
            held = HoldEntry(Beside(target, suffix), &h) == Entry::Held || held;
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        if (!held) return true;
        if (GetTickCount() - start >= kHeldWaitMs) {
            Log::WError(
                "The media file [%s] is being written by another run, which replaces it when it ends: restore or "
                "verify it once that run has ended.",
                file.c_str());
            return false;
        }
        Sleep(kHeldPollMs);
    }
}

struct Claimed {
    std::string file;               // as the run names it
    std::string target;             // the absolute path of the file that name leads to, which the set replaces
    std::string temp;               // written instead of target; empty: written in place
    std::string flushed;            // the temporary file's name once flushed for the server
    bool isFlushed = false;         // renamed to `flushed`
    bool flushedForServer = false;  // a flush of it completed: the server may count it
    ULONGLONG folderVolume = 0, folderIndex = 0;  // the folder of target, whatever its spelling
    HANDLE hold = INVALID_HANDLE_VALUE;
    bool options = false;
    bool done = false;  // renamed, kept aside or removed: nothing of it is left to handle
    const std::string& At() const { return isFlushed ? flushed : temp; }
};

// The run's set. The process's ending may come from any thread, so the table is locked; it is
// made once and never destroyed, since threads may outlive main.
struct MediaSet {
    std::mutex lock;
    std::vector<Claimed> files;
    bool counted = false;     // the server has counted the backup
    bool notCounted = false;  // its statement failed: the server counted nothing
    bool stopping = false;    // no flush completes any more
    bool ended = false;       // committed or discarded: no flush completes any more
};
MediaSet& Set() {
    static MediaSet* set = new MediaSet;
    return *set;
}

// The callers below hold the set's lock.
void Release(MediaSet& set) {
    for (Claimed& c : set.files)
        if (c.hold != INVALID_HANDLE_VALUE) CloseHandle(c.hold);
    set.ended = !set.files.empty() || set.ended;
    set.files.clear();
    set.counted = set.notCounted = false;
}

void RemoveTemporaries(MediaSet& set) {
    for (Claimed& c : set.files) {
        // Removed while still held, so that no other run can take the file in between.
        if (!c.done && !c.temp.empty()) DeleteFileA(c.At().c_str());
        c.done = true;
    }
}

// Whether the server may have counted the backup: it did, or it did not say while every stream
// was flushed for it (it cannot count one before every flush has completed).
bool MayBeCounted(const MediaSet& set) {
    if (set.counted) return true;
    if (set.notCounted) return false;
    bool any = false;
    for (const Claimed& c : set.files) {
        if (c.options || c.temp.empty()) continue;
        if (!c.flushedForServer) return false;
        any = true;
    }
    return any;
}

// The options file goes with the media files when it was written (a claimed options file that
// stays empty belongs to a set that writes none).
void KeepAside(MediaSet& set, const std::string& why) {
    const std::string stamp = Stamp();
    if (set.counted)
        Log::WError(
            "The server has recorded this backup, but its files were not put in place: %s. The previous set is as it "
            "was; the new backup is kept in the files named below, which no later run writes or removes.",
            why.c_str());
    else
        Log::WError(
            "The server may have recorded this backup (every stream was flushed for it before the run learned the "
            "outcome), but its files were not put in place: %s. The previous set is as it was; the files named below, "
            "which no later run writes or removes, may hold the new backup.",
            why.c_str());
    bool withOptions = false;
    for (const Claimed& c : set.files) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        withOptions = withOptions || (c.options && !c.done && !c.temp.empty() &&
                                      GetFileAttributesExA(c.temp.c_str(), GetFileExInfoStandard, &data) &&
                                      (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0));
    }
    std::string keptFirst;
    std::vector<std::string> kept;
    for (Claimed& c : set.files) {
        if (c.done || c.temp.empty()) continue;
        c.done = true;
        if (c.options && !withOptions) {
            DeleteFileA(c.temp.c_str());
            continue;
        }
        // The options file goes beside the kept first file under the name a restore of it reads;
        // the first file's kept name leaves room for it.
        std::string name = c.options && !keptFirst.empty() ? OptionsFileName(keptFirst) : std::string();
        bool moved = !name.empty() && MoveFileExA(c.At().c_str(), name.c_str(), 0);
        if (!moved) {
            name = FreeKeptName(c.target, stamp, withOptions && keptFirst.empty() && !c.options ? kOptionsTail : 0);
            moved = MoveFileExA(c.At().c_str(), name.c_str(), 0);
        }
        const char* what = c.options ? "options file" : "media file";
        if (moved) {
            Log::WError("The new backup's %s [%s] is kept as [%s].", what, c.file.c_str(), name.c_str());
            if (!c.options && keptFirst.empty()) keptFirst = name;
            kept.push_back(name);
        } else {
            Log::WError(
                "The new backup's %s [%s] could not be kept aside (%s): it is [%s]; move it elsewhere before the "
                "next run on these files, which keeps that name aside too.",
                what, c.file.c_str(), Reason().c_str(), c.At().c_str());
        }
    }
    const std::string synced = SyncFolders(kept);
    if (!synced.empty()) Log::WError("Keeping the new backup's files: %s.", synced.c_str());
}

// Keeps a set that was not committed aside when the server may have counted it, else removes it.
// `how`: how the run ended ("failed", "ended").
void EndUncommitted(MediaSet& set, const char* how) {
    if (!MayBeCounted(set)) {
        RemoveTemporaries(set);
        return;
    }
    KeepAside(set, std::string("the run ") + how +
                       (set.counted ? " after the server had finished the backup"
                                    : " before the server said whether it had finished the backup"));
}

// Once every record is complete: leaves everything where it is for the next run to complete and
// says where the new backup is. `renamed` pairs have their final names already.
void ReportHalfway(const std::vector<std::pair<std::string, std::string>>& moves, size_t renamed,
                   const std::string& why) {
    Log::WError("Failed to put the new set in place: %s.", why.c_str());
    for (size_t i = 0; i < moves.size(); ++i) {
        const auto& r = moves[i];
        if (i < renamed)
            Log::WError("The new backup is in [%s].", r.second.c_str());
        else
            Log::WError("The new backup is in [%s], not yet renamed to [%s].", r.first.c_str(), r.second.c_str());
    }
    Log::WError("The next run on these files completes the replacement.");
}

void EndAtProcessEnd(UINT) {
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    if (set.files.empty()) return;
    EndUncommitted(set, "ended");
}

// Claims one file into `out`; logs and gives false when it cannot.
bool ClaimOne(const std::string& file, bool options, const std::vector<Claimed>& already, const std::string& stamp,
              Claimed* out) {
    out->file = file;
    out->options = options;
    const char* what = options ? "operation options file" : "media file";
    auto refuse = [&](const std::string& reason) {
        Log::WError("The %s [%s] cannot be written: %s.", what, file.c_str(), reason.c_str());
        return false;
    };
    auto another = [&] {
        Log::WError("The media file [%s] is being written by another run.", file.c_str());
        return false;
    };
    for (const Claimed& c : already) {
        if (c.file == file) {
            Log::WError("The media file [%s] is named more than once.", file.c_str());
            return false;
        }
    }
    if (!ResolveTarget(file, &out->target)) {
        Log::WError("Failed to open: %s (%s)", file.c_str(), Reason().c_str());
        return false;
    }
    const std::string folder = FolderOf(out->target);
    const DWORD folderAttrs = GetFileAttributesA(folder.c_str());
    if (folderAttrs == INVALID_FILE_ATTRIBUTES || !(folderAttrs & FILE_ATTRIBUTE_DIRECTORY))
        return refuse("its folder " + folder + " does not exist");
    if (!GetFileIdA(folder.c_str(), &out->folderVolume, &out->folderIndex))
        return refuse("its folder " + folder + " cannot be examined (" + Reason() + ")");
    // A device keeps nothing, so several streams may write to one (links to /dev/null).
    const DWORD attrs = GetFileAttributesA(out->target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DEVICE)) return true;
    // Two spellings of one file (a link, "./"): the same folder and the same name.
    for (const Claimed& c : already) {
        if (c.folderVolume == out->folderVolume && c.folderIndex == out->folderIndex &&
            NameOf(c.target) == NameOf(out->target)) {
            Log::WError("The media file [%s] is named more than once.", file.c_str());
            return false;
        }
    }
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return refuse("it is a folder");
    // The commit renames over the file and removes records beside it: what the system would refuse
    // then is refused now, before anything is created.
    if (IsFileImmutableA(folder.c_str()))
        return refuse("its folder " + folder + " is immutable or append-only, so no file in it can be replaced");
    if (IsFileImmutableA(out->target.c_str()))
        return refuse("it is immutable or append-only, so no new set can replace it");
    const size_t nameMax = NameMax(out->target);
    if (NameOf(out->target).size() > nameMax) {
        char reason[160];
        snprintf(reason, sizeof reason, "its name holds %zu characters, more than the %zu its file system takes%s",
                 NameOf(out->target).size(), nameMax, options ? "; give the first media file a shorter name" : "");
        return refuse(reason);
    }
    out->temp = SuffixedName(out->target, kTempSuffix, nameMax);
    out->flushed = SuffixedName(out->target, kFlushedSuffix, nameMax);
    auto noFile = [&](const std::string& name) {
        return refuse("[" + name + "] is in the way and is no file of a backup; remove it");
    };
    // A dead run's flushed file may hold a backup the server counted: kept aside, never taken over.
    HANDLE h = INVALID_HANDLE_VALUE;
    switch (HoldEntry(out->flushed, &h)) {
        case Entry::Held: return another();
        case Entry::Other: return noFile(out->flushed);
        case Entry::Regular: {
            const bool kept = KeepLeftover(out->target, out->flushed, stamp);
            CloseHandle(h);
            if (!kept) return false;
            break;
        }
        case Entry::Absent: break;
    }
    // A dead run's temporary file never reached its flush: the server counted nothing of it, and
    // only now, held, may it be emptied.
    switch (HoldEntry(out->temp, &out->hold)) {
        case Entry::Held: return another();
        case Entry::Other: return noFile(out->temp);
        case Entry::Regular: break;
        case Entry::Absent:
            out->hold = CreateFileA(out->temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_FLAG_OPEN_NO_WAIT, nullptr);
            if (out->hold == INVALID_HANDLE_VALUE) {
                if (GetLastError() == ERROR_SHARING_VIOLATION) return another();
                return refuse("its folder " + folder + " takes no new file (" + Reason() + ")");
            }
            break;
    }
    if (!SetEndOfFile(out->hold)) {
        Log::WError("Failed to open: %s (%s)", file.c_str(), Reason().c_str());
        DeleteFileA(out->temp.c_str());
        CloseHandle(out->hold);
        return false;
    }
    return true;
}

std::string NewRecordId() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    static unsigned serial = 0;
    char id[64];
    snprintf(id, sizeof id, "%04u%02u%02u%02u%02u%02u.%03u-%08x-%u", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond, now.wMilliseconds, GetTickCount(), ++serial);
    return id;
}

// The texts of a commit's records, one per folder of the set, each naming that folder's files by
// name and one final file of each other folder relative to it. `moves` pairs each source with its
// final name, the first media file first; `removal` (may be empty) lies beside it.
std::vector<std::pair<std::string, std::string>> RecordTexts(
    const std::vector<std::pair<std::string, std::string>>& moves, const std::string& removal) {
    struct Group {
        std::string folder;
        CommitRecord record;
        std::vector<std::string> finals;
    };
    std::vector<Group> groups;
    const std::string id = NewRecordId();
    for (const auto& m : moves) {
        Group* g = nullptr;
        for (Group& each : groups)
            if (SameFolder(each.folder, FolderOf(m.second))) g = &each;
        if (!g) {
            groups.push_back(Group{FolderOf(m.second), CommitRecord{}, {}});
            g = &groups.back();
            g->record.id = id;
        }
        g->record.renames.emplace_back(NameOf(m.first), NameOf(m.second));
        g->finals.push_back(m.second);
    }
    if (!removal.empty() && !groups.empty() && SameFolder(groups[0].folder, FolderOf(removal)))
        groups[0].record.removals.push_back(NameOf(removal));
    std::vector<std::pair<std::string, std::string>> out;
    for (Group& g : groups) {
        for (const Group& other : groups)
            if (&other != &g) g.record.parts.push_back(RelativePath(NormalPath(g.folder), NormalPath(other.finals[0])));
        const std::string text = FormatCommitRecord(g.record);
        for (const std::string& f : g.finals) out.emplace_back(Beside(f, kRecordSuffix), text);
    }
    return out;
}

}  // namespace

bool RollForwardMediaSets(const std::vector<std::string>& files) {
    for (const std::string& f : files)
        if (!RollForwardFile(f, Use::Backup)) return false;
    return true;
}

bool PrepareMediaSetsForReading(const std::vector<std::string>& files) {
    std::vector<char> refused(files.size(), 0);
    for (size_t i = 0; i < files.size(); ++i) {
        bool r = false;
        if (!RollForwardFile(files[i], Use::Read, &r)) return false;
        refused[i] = r;
    }
    const std::string stamp = Stamp();
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i];
        if (!AwaitWriters(f)) return false;
        if (refused[i]) continue;  // nothing beside a refused record is touched
        // A dead run's flushed file may hold a newer backup the server counted: kept aside, with its
        // options file, under a name a restore of it can be given.
        std::string target;
        if (!ResolveTarget(f, &target)) continue;
        HANDLE h = INVALID_HANDLE_VALUE;
        const std::string flushed = Beside(target, kFlushedSuffix);
        if (HoldEntry(flushed, &h) != Entry::Regular) continue;
        const bool kept = KeepLeftover(target, flushed, stamp);
        CloseHandle(h);
        if (!kept) return false;
    }
    return true;
}

void ReportLeftoversOf(const std::string& file) {
    std::string target;
    if (!ResolveTarget(file, &target)) return;
    std::vector<std::string> kept;
    const std::string flushed = Beside(target, kFlushedSuffix), temp = Beside(target, kTempSuffix);
    if (Exists(flushed)) kept.push_back(flushed);
    // Kept names as FreeKeptName gives them: any time, any variant, with or without room for an
    // options file.
    const std::string stamp(14, '?');
    std::set<std::string> patterns;
    for (const std::string& tail : {std::string(), std::string("-?")})
        for (size_t room : {size_t(0), kOptionsTail})
            patterns.insert(SuffixedName(target, kKeptSuffix + stamp + tail, NameMax(target) - room));
    for (const std::string& pattern : patterns) {
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(pattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        do kept.push_back(Join(FolderOf(target), data.cFileName));
        while (FindNextFileA(find, &data));
        FindClose(find);
    }
    const bool unflushed = Exists(temp);
    if (kept.empty() && !unflushed) return;
    std::string text = "Beside the missing media file [" + file + "] lie files that earlier backups left";
    if (!kept.empty())
        text += ": " + Bracketed(kept) +
                ". They may hold a backup the server has counted: restore from them by naming them";
    if (unflushed)
        text += std::string(kept.empty() ? ": " : ". ") + "[" + temp +
                "] was never flushed for the server and holds no backup it counted";
    Log::WError("%s.", text.c_str());
}

bool ClaimMediaSet(const std::vector<std::string>& mediaFiles, const std::string& optionsFile) {
    std::vector<std::string> names = mediaFiles;
    if (!optionsFile.empty()) names.push_back(optionsFile);
    if (!RollForwardMediaSets(names)) return false;
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    AddProcessEndHandler(EndAtProcessEnd);
    set.counted = set.notCounted = set.stopping = set.ended = false;
    const std::string stamp = Stamp();
    for (size_t i = 0; i < names.size(); ++i) {
        Claimed c;
        if (!ClaimOne(names[i], !optionsFile.empty() && i + 1 == names.size(), set.files, stamp, &c)) {
            RemoveTemporaries(set);
            Release(set);
            return false;
        }
        set.files.push_back(c);
    }
    return true;
}

std::string MediaWritePath(const std::string& file) {
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    for (const Claimed& c : set.files)
        if (c.file == file && !c.done) return c.temp.empty() ? c.file : c.At();
    return file;
}

bool NoteMediaFlushed(const std::string& file) {
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    Claimed* c = nullptr;
    for (Claimed& each : set.files)
        if (each.file == file && !each.options) c = &each;
    if (!c && !set.ended) return true;  // not a file of a claimed set
    if (!c || c->done || set.stopping) {
        Log::WError("The flush of [%s] fails: the run is %s, so that the server counts nothing more.", file.c_str(),
                    set.stopping ? "stopping" : "over");
        return false;
    }
    if (c->temp.empty()) return true;  // written in place
    if (!c->isFlushed) {
        if (!MoveFileExA(c->temp.c_str(), c->flushed.c_str(), 0)) {
            Log::WError("Media failure: renaming %s to %s failed (%s)", c->temp.c_str(), c->flushed.c_str(),
                        Reason().c_str());
            return false;
        }
        c->isFlushed = true;
    }
    const std::string synced = SyncFolders({c->flushed});
    if (!synced.empty()) {
        Log::WError("Media failure: %s (%s)", synced.c_str(), file.c_str());
        return false;
    }
    c->flushedForServer = true;
    return true;
}

void NoteBackupCounted() {
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    set.counted = !set.files.empty();
}

void NoteBackupNotCounted() {
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    set.notCounted = !set.files.empty() && !set.counted;
}

bool StopMediaSetUnlessCounted() {
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    if (set.counted) return true;
    set.stopping = true;
    return false;
}

bool CommitMediaSet(bool keepOptions) {
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    std::vector<std::pair<std::string, std::string>> moves;
    std::string removal;
    for (Claimed& c : set.files) {
        if (c.done || c.temp.empty()) continue;
        if (c.options && !keepOptions) {
            // A list of an earlier set must not pair with this one.
            DeleteFileA(c.temp.c_str());  // never written
            c.done = true;
            removal = c.target;
            continue;
        }
        if (!FlushFileBuffers(c.hold)) {
            KeepAside(set, "syncing " + c.file + " failed (" + Reason() + ")");
            Release(set);
            return false;
        }
        // The media files first, the options file that describes them last.
        moves.emplace_back(c.At(), c.target);
    }
    if (moves.empty()) {
        Release(set);
        return true;
    }

    const std::vector<std::pair<std::string, std::string>> texts = RecordTexts(moves, removal);
    std::vector<std::string> records;
    std::string why;
    for (const auto& t : texts) {
        records.push_back(t.first);
        if (!WriteRecord(t.first, t.second)) {
            why = "writing the commit record " + t.first + " failed (" + Reason() + ")";
            break;
        }
    }
    if (why.empty()) why = SyncFolders(records);
    if (!why.empty()) {
        for (const std::string& r : records) DeleteFileA(r.c_str());
        KeepAside(set, why);
        Release(set);
        return false;
    }

    // From here on the records finish the replacement whatever happens to this run.
    std::vector<std::string> finals;
    size_t renamed = 0;
    for (; renamed < moves.size(); ++renamed) {
        const auto& r = moves[renamed];
        finals.push_back(r.second);
        if (!MoveFileExA(r.first.c_str(), r.second.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            why = "renaming " + r.first + " over " + r.second + " failed (" + Reason() + ")";
            break;
        }
    }
    if (why.empty()) why = SyncFolders(finals);
    if (why.empty() && !removal.empty() && !RemoveIfThere(removal))
        why = "removing the earlier " + removal + " failed (" + Reason() + ")";
    // Last written, first removed: what a kill leaves in between lies beside the media files,
    // where the next run naming them finds it.
    for (size_t i = records.size(); i-- > 0 && why.empty();)
        if (!RemoveIfThere(records[i])) why = "removing the commit record " + records[i] + " failed (" + Reason() + ")";
    if (why.empty()) why = SyncFolders(records);
    if (!why.empty()) ReportHalfway(moves, renamed, why);
    for (Claimed& c : set.files) c.done = true;
    Release(set);
    return why.empty();
}

void DiscardMediaSet() {
    MediaSet& set = Set();
    std::lock_guard<std::mutex> g(set.lock);
    EndUncommitted(set, "failed");
    Release(set);
}
