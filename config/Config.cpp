/*
 * Builds the settings record in layers: defaults in the constructor, then the "Default" section of
 * config.ini beside the executable, then one named section over it. Every reader first asks
 * HasConfigItem, so a key that is absent or empty keeps the value of the layer before it. A text
 * value too long for its field is not stored. It is listed in Refused, for ReportRefusedSettings
 * to log once the log is open. MediaKindOf is the one place that reads the CompressType letter.
 */
#include "config/Config.h"

#include "support/Log.h"
#include "support/SysUtils.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <exception>

// Built by static initialisation. The constructor reads only the platform layer
// (whose state is built on first use) and, on a failure, Log (whose state needs
// no constructor), so no other file's global has to be built before it.
Config g_config("Default");

namespace {
// Only the first character counts, so "yes", "True" and "1" are true; "no", "0" and "" (its first
// character is the terminator) are false.
bool isTrueText(const char* v) { return v[0] == 'Y' || v[0] == 'y' || v[0] == 'T' || v[0] == 't' || v[0] == '1'; }
}  // namespace

// Fields not read from config.ini keep these values: ComputerName, LocalVersion, ShowVersion and
// ShowHelp. Every char array starts zeroed, so each field is an empty, terminated text until set.
Config::Config(const char* section)
    : ComputerName{},
      LocalVersion(0),
      Action{},
      BKType{},
      IsTrustedConn(true),
      Instance{},
      DB{},
      User{},
      Pass{},
      Files{},
      Host{},
      RPort(8080),
      LPort(0),
      Recovery(true),
      CopyOnly(false),
      CompressType{},
      CompressLevel(4),
      EncPass{},
      S3Key{},
      S3Secret{},
      CacheLocation{},
      MaxCacheSizeMB(4096),
      Cert{},
      AsynKey{},
      EncType{},
      Agent{},
      BlockSize(0),
      BufferCount(128),
      MaxTransferSize(524288),
      ValidIPs{},
      Debug(false),
      Singleton(true),
      BOption{},
      ROption{},
      Standby{},
      LocalFolder{},
      DNet(false),
      ShowVersion(false),
      ShowHelp(false) {
    char path[4096];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A return equal to the buffer size is taken as a cut path, so ModuleDir stays empty and no
    // settings file is read.
    if (n > 0 && n < sizeof path) {
        const char* slash = strrchr(path, '/');
        // Keeps the trailing slash: "/opt/tool/app" gives "/opt/tool/".
        if (slash) ModuleDir.assign(path, static_cast<size_t>(slash - path) + 1);
    }
    DWORD size = sizeof ComputerName;
    if (!GetComputerNameA(ComputerName, &size)) ComputerName[0] = '\0';
    strcpy(Action, "B");
    strcpy(BKType, "F");
    // "A" is none of the letters MediaKindOf looks for (G, L, B, N), so by default there is no
    // gzip, no zlib file and the server compresses as it does by default.
    strcpy(CompressType, "A");
    // Without the executable's folder there is no settings file to read: a
    // relative "config.ini" would read whatever the working folder holds.
    IniPath = ModuleDir.empty() ? std::string() : ModuleDir + "config.ini";
    LoadSection("Default");
    // A null, empty or "Default" name (in any case) is skipped, so "Default" is never read twice
    // and its refusals are not listed twice.
    if (section && *section && strcasecmp(section, "Default") != 0) LoadSection(section);
}

Config::~Config() = default;

MediaKind MediaKindOf(const Config& cfg) {
    const char letter = cfg.CompressType[0];
    MediaKind kind{};
    // Only the first letter is judged: "G" sets gzipChain and leaves server at Default.
    kind.gzipChain = letter == 'G';
    kind.zlibFile = letter == 'L';
    kind.encrypted = cfg.EncPass[0] != 0;
    kind.server = letter == 'B'   ? ServerCompression::On
                  : letter == 'N' ? ServerCompression::Off
                                  : ServerCompression::Default;
    kind.letter[0] = letter;
    return kind;
}

bool Config::HasConfigItem(const char* section, const char* key) {
    try {
        if (IniPath.empty()) return false;
        char value[2] = {};
        // A two-byte buffer is enough, because only whether the first character is non-empty
        // matters here.
        GetPrivateProfileStringA(section, key, "", value, sizeof value, IniPath.c_str());
        return value[0] != '\0';
    } catch (const std::exception&) {
        Log::WError("Failed to load config item[%s-%s].", section, key);
        return false;
    }
}

void Config::ReadText(const char* section, const char* key, char* field, DWORD width) {
    if (!HasConfigItem(section, key)) return;
    // A cut value would change the setting silently (a cut allow-list admits another address):
    // read it whole, and refuse one that does not fit.
    std::string value(width + 1, '\0');
    DWORD n = GetPrivateProfileStringA(section, key, "", &value[0], width + 1, IniPath.c_str());
    // width is sizeof field, and the buffer has one byte more. A return of width or more means the
    // value does not fit with its terminator: for Action (width 2), "B" gives n=1 and is stored,
    // while "BX" gives n=2 and is refused.
    if (n < width) {
        memcpy(field, value.data(), n + 1);
        return;
    }
    // The loop measures the true length by growing the buffer fourfold while the return equals
    // room-1, which is taken as a cut. For width 128 and a 600-character value: 129 gives 128, 516
    // gives 515, 2064 gives 600, and the loop stops.
    for (DWORD room = width + 1; n == room - 1 && room < (1u << 24);) {
        room *= 4;
        value.assign(room, '\0');
        n = GetPrivateProfileStringA(section, key, "", &value[0], room, IniPath.c_str());
    }
    // The field is left as it was, so the earlier layer's value stays. room is width-1, the most
    // characters the field holds.
    Refused.push_back(RefusedSetting{section, key, n, width - 1});
}

void Config::ReadNumber(const char* section, const char* key, int32_t* field, bool port) {
    if (!HasConfigItem(section, key)) return;
    char value[32] = {};
    GetPrivateProfileStringA(section, key, "", value, sizeof value, IniPath.c_str());
    // Up to 31 characters are passed on; a longer text reaches ReadInt32 cut.
    int32_t v = ReadInt32(value);
    *field = port ? v % 65535 : v;
}

void Config::ReadSwitch(const char* section, const char* key, bool* field) {
    if (!HasConfigItem(section, key)) return;
    char value[32] = {};
    GetPrivateProfileStringA(section, key, "", value, sizeof value, IniPath.c_str());
    *field = isTrueText(value);
}

bool ReportRefusedSettings() {
    // Reads the global record, so it reports every section loaded so far.
    for (const RefusedSetting& r : g_config.Refused)
        Log::WError(
            "The value of %s in section [%s] of config.ini is too long: %zu characters, at most %zu are allowed.",
            r.key.c_str(), r.section.c_str(), r.length, r.room);
    return g_config.Refused.empty();
}

bool Config::LoadSection(const char* section) {
    // Each key is read on its own. If an exception stops the reading partway, such as a failed
    // allocation in ReadText, the keys read before it keep their new values.
    try {
        ReadText(section, "Action", Action, sizeof Action);
        ReadText(section, "BKType", BKType, sizeof BKType);
        ReadSwitch(section, "IsTrustedConn", &IsTrustedConn);
        ReadText(section, "Instance", Instance, sizeof Instance);
        ReadText(section, "DB", DB, sizeof DB);
        ReadText(section, "User", User, sizeof User);
        ReadText(section, "Pass", Pass, sizeof Pass);
        ReadText(section, "Files", Files, sizeof Files);
        ReadText(section, "Host", Host, sizeof Host);
        ReadNumber(section, "RPort", &RPort, true);
        ReadNumber(section, "LPort", &LPort, true);
        ReadSwitch(section, "Recovery", &Recovery);
        ReadSwitch(section, "CopyOnly", &CopyOnly);
        ReadText(section, "CompressType", CompressType, sizeof CompressType);
        ReadNumber(section, "CompressLevel", &CompressLevel, false);
        ReadText(section, "EncPass", EncPass, sizeof EncPass);
        ReadText(section, "S3Key", S3Key, sizeof S3Key);
        ReadText(section, "S3Secret", S3Secret, sizeof S3Secret);
        ReadText(section, "CacheLocation", CacheLocation, sizeof CacheLocation);
        ReadNumber(section, "MaxCacheSizeMB", &MaxCacheSizeMB, false);
        ReadText(section, "Cert", Cert, sizeof Cert);
        ReadText(section, "AsynKey", AsynKey, sizeof AsynKey);
        ReadText(section, "EncType", EncType, sizeof EncType);
        ReadText(section, "Agent", Agent, sizeof Agent);
        ReadNumber(section, "BlockSize", &BlockSize, false);
        ReadNumber(section, "BufferCount", &BufferCount, false);
        ReadNumber(section, "MaxTransferSize", &MaxTransferSize, false);
        ReadText(section, "ValidIPs", ValidIPs, sizeof ValidIPs);
        ReadSwitch(section, "Debug", &Debug);
        ReadSwitch(section, "Singleton", &Singleton);
        ReadText(section, "BOption", BOption, sizeof BOption);
        ReadText(section, "ROption", ROption, sizeof ROption);
        ReadText(section, "Standby", Standby, sizeof Standby);
        ReadText(section, "LocalFolder", LocalFolder, sizeof LocalFolder);
        ReadSwitch(section, "DNet", &DNet);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool Config::GetConfigBool(const char* section, const char* key) {
    try {
        char value[8] = {};
        // Unlike ReadSwitch, there is no check that the key exists: an absent key reads as "" and
        // gives false.
        GetPrivateProfileStringA(section, key, "", value, sizeof value, IniPath.c_str());
        return isTrueText(value);
    } catch (const std::exception&) {
        Log::WError("Failed to load config item[%s-%s].", section, key);
        return false;
    }
}

int Config::GetConfigInt(const char* section, const char* key) {
    try {
        char value[32] = {};
        GetPrivateProfileStringA(section, key, "", value, sizeof value, IniPath.c_str());
        return ReadInt32(value);
    } catch (const std::exception&) {
        Log::WError("Failed to load config item[%s-%s].", section, key);
        // -1 is returned only when an exception escapes the read, not when the key is absent.
        return -1;
    }
}

bool Config::GetConfigString(const char* section, const char* key, DWORD size, char* out) {
    try {
        // out must hold size bytes. A value too long is not refused as in ReadText, and true is
        // returned even when the key is absent.
        GetPrivateProfileStringA(section, key, "", out, size, IniPath.c_str());
        return true;
    } catch (const std::exception&) {
        Log::WError("Failed to load config item[%s-%s].", section, key);
        return false;
    }
}
