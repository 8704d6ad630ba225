// How a backup writes its media set without putting the previous one at risk: every media file,
// and the operation-options file, is written under a temporary name beside the file it replaces
// and takes that file's name only once the whole run has succeeded. A run holds its temporary
// files while it writes them, so that a second run naming any of the same files is refused
// before it has done anything.
//
// The server cannot count a backup before every device's flush has completed, so a stream file
// is renamed to a second name, its flushed name, before the set lets its flush complete: a
// temporary file still under its first name holds nothing the server counted, and a later run
// may take it over; a flushed file that no live run holds may hold a counted backup, and a later
// run keeps it aside (never empties it) and says so.
//
// The replacement is all or nothing: before the first rename, a commit record naming, relative
// to its own folder, every file of that folder to rename (and the other folders' files of the
// set) is written and synced beside every final file of the set; the records go once the renames
// are done. A run that meets a complete set of records for any of its files first completes the
// renames they name (rolls forward), so that a kill or a failure at any point leaves either the
// whole previous set or the whole new one. A record acts only on the set's own files beside it;
// one that does not pass that test is refused and nothing it names is touched.
//
// Once the server has counted the backup (its statement succeeded), nothing of the new set is
// removed any more: a run that cannot put it in place keeps its files under names no later run
// writes, and says where they are.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Beside a final file: its temporary file, the same file once flushed for the server, its commit
// record, and the start of a kept file's suffix (the local time "yyyymmddhhmmss" follows).
extern const char kTempSuffix[];
extern const char kFlushedSuffix[];
extern const char kRecordSuffix[];
extern const char kKeptSuffix[];
// Beside the set's first file: the operation-options file, the first stream entry followed by
// "_opts".
std::string OptionsFileName(const std::string& firstEntry);

// The most bytes a commit record may hold. The largest a run writes, eight streams and an options
// file named by absolute paths of 4096 characters (the old form), takes under 80 KiB.
constexpr size_t kRecordMax = 128u << 10;

// "<path><suffix>" in the folder of `path`. When that name would pass `nameMax` characters, a cut
// of the name of `path`, "~", 16 hexadecimal digits of a hash of the whole name, then `suffix`:
// every run derives the same name for the same file, so that leftovers and records are found.
std::string SuffixedName(const std::string& path, const std::string& suffix, size_t nameMax);

// What a commit record says. Version 2 names files relative to the record's folder: each source
// (a final file's temporary or flushed name) and its final name, the options file removed with
// the replacement (the set's first file's, when the new set has none), and one final file of each
// other folder of the set, whose records must be there too. Version 1, written by earlier builds,
// named every file of the set by its absolute path and had no other folders' list.
struct CommitRecord {
    int version = 2;
    std::string id;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> removals;
    std::vector<std::string> parts;
};
// The record's text; it ends with a line holding a checksum of all before it.
std::string FormatCommitRecord(const CommitRecord& record);
// False for anything that is not a whole record, a cut one included.
bool ParseCommitRecord(const std::string& text, CommitRecord* record);

// Completes the interrupted commits that any of `files` belongs to (devices and files without a
// record are left as they are) and logs a Warn line naming the files put in place; the flushed
// files of a commit whose records are not all there are kept aside, with a Warn line. A commit
// that a live run is carrying out is waited for, a few seconds at most. False, with an Error line,
// when that run is still at it, a step fails, or a record is refused (nothing it names touched).
bool RollForwardMediaSets(const std::vector<std::string>& files);

// Before a restore or verify reads `files`: completes interrupted commits as RollForwardMediaSets
// does, except that a refused record is passed over (its Error line says so) and the files are
// read as they are; then waits, as long as for a commit, while a live run is writing any of the
// files, since it replaces them when it ends; and keeps a dead run's flushed files aside as a
// backup claim does. False, with an Error line, when a live run still writes them or a flushed
// file cannot be kept aside.
bool PrepareMediaSetsForReading(const std::vector<std::string>& files);

// For a restore or verify file that does not exist: an Error line naming what earlier backups
// left beside it (temporary, flushed or kept files) and what they may hold; nothing when there is
// none.
void ReportLeftoversOf(const std::string& file);

// Claims the files a backup writes before anything is submitted: the stream files `mediaFiles`
// and, when not empty, the options file `optionsFile`, whose final name is either replaced by the
// list the run writes or removed (CommitMediaSet). Interrupted commits of these files are rolled
// forward first. A dead run's flushed file is kept aside (its options file beside it goes with
// it), with a Warn line; its temporary file is taken over and emptied. A file that is no regular
// file (a device, a pipe) is written in place. Refused, with an Error line and nothing of another
// run touched, when a file is named twice (in any spelling), is being written by another run, is
// a folder, cannot be replaced (immutable or append-only, or in such a folder), lies in a folder
// that is missing or takes no new file, has a name too long for its file system, or when its
// temporary or flushed name holds something that is no file of a backup; what the call claimed is
// then released. The first claim also makes every ending of the process end the set as
// DiscardMediaSet does.
bool ClaimMediaSet(const std::vector<std::string>& mediaFiles, const std::string& optionsFile);

// The path that the writer of `file` opens: its temporary file when the run claimed it, else the
// file itself.
std::string MediaWritePath(const std::string& file);

// The writer of `file` has flushed it for the server: everything the server wrote is on the disk,
// and the server may count the backup once it hears so. Renames a claimed stream file to its
// flushed name and syncs the folder first. Called before the server hears; false (logged) fails
// the flush: also once the set is stopping or has ended.
bool NoteMediaFlushed(const std::string& file);

// The statement's outcome: the server has counted the backup (it succeeded), from now on nothing
// of the claimed set is removed; or it failed, so the server counted nothing. Any thread.
void NoteBackupCounted();
void NoteBackupNotCounted();

// A stop: unless the server has counted the backup already (then true, and nothing changes),
// every later flush fails, so that the server cannot count it any more. Any thread.
bool StopMediaSetUnlessCounted();

// Puts the claimed set in place of the previous one: syncs every temporary file, writes the
// commit records, renames each temporary file over its final name (each folder synced once),
// removes the options file's final name instead when `keepOptions` is false, then the records.
// False, with Error lines, when a step fails: before the records are complete the new files are
// kept aside (as DiscardMediaSet does once the backup is counted); after, everything is left for
// the next run to complete, and the lines say which files hold the new backup.
bool CommitMediaSet(bool keepOptions);

// Ends a set that was not committed. When the server may have counted the backup (it did, or the
// outcome is unknown while every stream was flushed for it) its files are renamed aside to kept
// names beside their final names, and Error lines say why, which files they are, and what the
// server has recorded, while the previous set stays as it is; otherwise its temporary files are
// removed. Then releases the set.
void DiscardMediaSet();
