// Whole-file and in-memory conversions to and from the media encoding.
#include <cstring>
#include <iostream>

#include <cryptopp/queue.h>

#include "media/CryptoMedia.h"
#include "media/MediaKey.h"

using CryptoPP::BufferedTransformation;

namespace {

const CryptoPP::lword kFilePump = 8192;
const size_t kEncryptStep = 16;
const size_t kDecryptStep = 4096;
const size_t kTextProgressEvery = 10 * 1024 * 1024;

void PrintProgress(const CryptoPP::MeterFilter& meter) {
    std::cout << "Processed: " << meter.GetTotalBytes() << std::endl;
}

// Pumps the source in fixed pieces until its file is exhausted, soft-flushing the chain's first
// filter after each, then ends the message at 'last'.
void PumpFile(CryptoPP::FileSource& source, BufferedTransformation& first, BufferedTransformation& last,
              const CryptoPP::MeterFilter& meter) {
    while (!CryptoMedia::IsSourceEof(source) && !source.SourceExhausted()) {
        source.Pump(kFilePump);
        first.Flush(false, -1, true);
        PrintProgress(meter);
    }
    last.MessageEnd(-1, true);
}

typedef CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption TextCipher;

void KeyTextCipher(TextCipher& cipher) {
    CryptoPP::byte key[media_key::kKeySize];
    CryptoPP::byte counter[media_key::kBlockSize];
    std::memset(key, media_key::kTextFill, sizeof key);
    std::memset(counter, media_key::kTextFill, sizeof counter);
    cipher.SetKeyWithIV(key, sizeof key, counter, sizeof counter);
}

enum class Progress { kOnceAtEnd, kEveryStep, kEvery10MiB };

// Steps through the input in fixed steps; move() moves the next step from the source into head.
template <class MoveStep>
void RunSteps(size_t length, size_t step, Progress progress, BufferedTransformation& head,
              const CryptoPP::MeterFilter& meter, MoveStep move) {
    for (size_t done = 0; done < length;) {
        move();
        head.Flush(false, -1, true);
        done += step;
        if (progress == Progress::kEveryStep || (progress == Progress::kEvery10MiB && done % kTextProgressEvery == 0))
            PrintProgress(meter);
    }
    if (progress == Progress::kOnceAtEnd) PrintProgress(meter);
    head.MessageEnd(-1, true);
}

// The four text routines: under the text key, gzip then the cipher (encrypting) or the cipher then
// gunzip. The Stream routines move each step out of a queue into the head, the Text routines pump it
// from a source linked ahead of the head.
void Convert(const std::string& in, std::string& out, bool encrypting, bool fromQueue) {
    TextCipher cipher;
    KeyTextCipher(cipher);
    MediaGzip gzip(nullptr, kGzipInitialLevel, kGzipLog2Window, true);
    CryptoPP::Gunzip gunzip;
    CryptoPP::StreamTransformationFilter cipherFilter(cipher);
    CryptoPP::MeterFilter meter(nullptr, true);
    CryptoPP::StringSink sink(out);
    const ChainWay way = encrypting ? ChainWay::Encode : ChainWay::Decode;
    BufferedTransformation* codec = encrypting ? static_cast<BufferedTransformation*>(&gzip) : &gunzip;
    const size_t step = encrypting ? kEncryptStep : kDecryptStep;
    if (fromQueue) {
        CryptoPP::ByteQueue queue;
        queue.Put(reinterpret_cast<const CryptoPP::byte*>(in.data()), in.size());
        BufferedTransformation& head = LinkMediaChain(way, nullptr, codec, &cipherFilter, meter, sink);
        RunSteps(in.size(), step, encrypting ? Progress::kOnceAtEnd : Progress::kEveryStep, head, meter,
                 [&] { queue.TransferTo(head, step); });
    } else {
        CryptoPP::StringSource source(in, false);
        BufferedTransformation& head = LinkMediaChain(way, &source, codec, &cipherFilter, meter, sink);
        RunSteps(in.size(), step, Progress::kEvery10MiB, head, meter, [&] { source.Pump(step); });
    }
}

}  // namespace

void CryptoMedia::EncryptFile(const char* inPath, const char* outPath, bool compress, bool encrypt) {
    if (!keyText || !*keyText) encrypt = false;
    CryptoPP::FileSource source(inPath, false, nullptr, true);
    CryptoPP::FileSink sink(outPath, true);
    CryptoPP::StreamTransformationFilter cipher(writeCipher);
    BufferedTransformation& head =
        LinkMediaChain(ChainWay::Encode, &source, compress ? &gzip : nullptr, encrypt ? &cipher : nullptr, meter, sink);
    PumpFile(source, head, head, meter);
}

void CryptoMedia::DecryptFile(const char* inPath, const char* outPath, bool decompress, bool decrypt) {
    if (!keyText || !*keyText) decrypt = false;
    CryptoPP::FileSource source(inPath, false, nullptr, true);
    CryptoPP::FileSink sink(outPath, true);
    CryptoPP::StreamTransformationFilter cipher(readCipher);
    BufferedTransformation& head = LinkMediaChain(ChainWay::Decode, &source, decompress ? &gunzip : nullptr,
                                                  decrypt ? &cipher : nullptr, meter, sink);
    // The cipher holds nothing back in counter mode, so the end can start at the decompressor.
    PumpFile(source, head, decompress ? static_cast<BufferedTransformation&>(gunzip) : head, meter);
}

void EncryptStream(void*, std::string in, std::string& out) { Convert(in, out, true, true); }
void DecryptStream(void*, std::string in, std::string& out) { Convert(in, out, false, true); }
void EncryptText(void*, std::string in, std::string& out) { Convert(in, out, true, false); }
void DecryptText(void*, std::string in, std::string& out) { Convert(in, out, false, false); }
