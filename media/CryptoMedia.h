// Backup media through a chain of gzip (or zlib) compression and AES-128-CTR encryption.
//
// Stored form, innermost first: the raw stream; then, with compression, gzip members
// (RFC 1952) holding it in order: one member, ended at the server's flush after its last data
// (a flush before more data ends a member, and the next write begins another); then, with a
// non-empty key text, AES-128 in CTR mode over all of that, one key stream for the whole file.
// Nothing else is stored. Failures are exceptions: the library's (derived from
// std::exception), or a const char* for a call in the wrong direction.
#pragma once

#include <cstdint>
#include <string>

#include <cryptopp/aes.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/modes.h>
#include <cryptopp/zlib.h>

struct tstream;
class MediaFileIn;
class MediaFileOut;

// The library's gzip compressor with the media's fixed member header: no name, no time stamp,
// operating system 0; the extra flags tell level 1 (04) and level 9 (02).
class MediaGzip : public CryptoPP::Gzip {
public:
    using CryptoPP::Gzip::Gzip;

protected:
    void WritePrestreamHeader() override;
};

// The library's gzip decompressor, reading members in series, so that a stream may end after any
// whole member. An input with no member, or one that ends inside a member, fails at its end as it
// does with a single member.
class MediaGunzip : public CryptoPP::Gunzip {
public:
    MediaGunzip() : CryptoPP::Gunzip(nullptr, true, -1) {}
    size_t Put2(const CryptoPP::byte* inString, size_t length, int messageEnd, bool blocking) override;
    bool IsolatedFlush(bool hardFlush, bool blocking) override;

protected:
    void ProcessPrestreamHeader() override;
    void ProcessPoststreamTail() override;

private:
    bool inMember_ = false;
    bool memberSeen_ = false;
};

// The compressor's construction, the media's and the text routines' alike; a writing media then
// sets its own level.
constexpr unsigned kGzipInitialLevel = 6;
constexpr unsigned kGzipLog2Window = 15;

// Which way a chain runs: Encode compresses, then encrypts; Decode decrypts, then decompresses.
enum class ChainWay { Encode, Decode };

// Links one chain of stages that the caller owns and keeps: source (null when the caller puts data
// into the head itself), then for Encode the compressor and the cipher filter, for Decode the
// cipher filter and the decompressor (a null codec or cipher leaves that step out), then meter,
// then sink. Each link passes data and every signal on to a stage it does not own. Returns the
// head: the first stage behind the source.
CryptoPP::BufferedTransformation& LinkMediaChain(ChainWay way, CryptoPP::Source* source,
                                                 CryptoPP::BufferedTransformation* codec,
                                                 CryptoPP::StreamTransformationFilter* cipher,
                                                 CryptoPP::MeterFilter& meter, CryptoPP::BufferedTransformation& sink);

class CryptoMedia {
public:
    // Opens (readMode) or creates the file at once; a name starting with "tcp://" (any case)
    // makes a writing media send to 127.0.0.1:8080 instead, a form offered without a caller (the
    // movers send TCP streams through the restore service's protocol).
    CryptoMedia(const char* name, bool readMode, bool compress, bool useGzip, int32_t level, const char* keyText);
    // Keys both ciphers and nothing else: for EncryptFile / DecryptFile.
    explicit CryptoMedia(const char* keyText);
    ~CryptoMedia();
    CryptoMedia(const CryptoMedia&) = delete;
    CryptoMedia& operator=(const CryptoMedia&) = delete;

    int32_t Read(void* buffer, int32_t n);
    int32_t Write(const void* buffer, int32_t n);
    // A hard flush of a writing media is the server's, which then counts what it flushed: the
    // stream is ended there (the gzip member's last block and trailer, all of it through the
    // cipher) and the file synced to the disk, so that nothing that can fail for want of space
    // comes after the count. A later Write begins a new gzip member. (The zlib format, which
    // holds one stream only, gets a sync point instead.) Failures throw like Write.
    void Flush(bool hard);
    // Ends the stream: every stage finishes its output (a writing media whose last hard flush came
    // after its last data has nothing left to add); a writing media's file is then synced to the
    // disk and closed, and a reading media with compression reads to the end of its file so that
    // the stream's CRC and length are checked. Failures throw like Write and Read.
    void Close();
    // The errno of the first failure of the media file (its opening or creation included), 0
    // while there was none.
    int FileError() const;
    // Offered without a caller, like IsEof.
    bool IsDrained() const;
    bool IsEof() const;
    static bool IsSourceEof(CryptoPP::FileSource& source);

    // Whole-file conversions through the media's own ciphers and (de)compressor, offered without a
    // caller. They re-link those members, so an object used for them serves nothing else.
    void EncryptFile(const char* inPath, const char* outPath, bool compress, bool encrypt);
    void DecryptFile(const char* inPath, const char* outPath, bool decompress, bool decrypt);

    // Every chain moves data in pieces of this size.
    static const int32_t kPiece = 8192;

    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption writeCipher;
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption readCipher;
    CryptoPP::MeterFilter meter;
    MediaGzip gzip;
    MediaGunzip gunzip;
    CryptoPP::ZlibCompressor zlibCompressor;
    CryptoPP::ZlibDecompressor zlibDecompressor;
    CryptoPP::StreamTransformationFilter* cipherFilter;
    const char* name;
    const char* keyText;
    bool readMode;
    bool compress;
    bool encrypt;
    bool useGzip;
    tstream* tcpStream;
    CryptoPP::FileSink* fileSink;
    CryptoPP::FileSource* fileSource;
    bool endOfSource;
    std::string readAhead;
    int32_t readPos;
    CryptoPP::StringSink* stringSink;

private:
    // The output stream under fileSink when it writes a named file; the input under fileSource.
    MediaFileOut* fileOut = nullptr;
    MediaFileIn* fileIn = nullptr;
    // A writing media: the stream has been ended by a hard flush and nothing written since.
    bool ended = false;
    // Where Write puts data and Flush and Close act; for a reading media the first stage behind
    // fileSource.
    CryptoPP::BufferedTransformation* head = nullptr;

    // Pumps the next piece of the file into the chain; a failed read of the file throws.
    void PumpSource();
    void ReleaseChain();
};

// In-memory conversions under one built-in key, offered without a caller; the first argument is
// not used.
void EncryptStream(void* unused, std::string in, std::string& out);
void DecryptStream(void* unused, std::string in, std::string& out);
void EncryptText(void* unused, std::string in, std::string& out);
void DecryptText(void* unused, std::string in, std::string& out);
