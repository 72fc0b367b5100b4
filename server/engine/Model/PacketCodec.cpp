#include "Model/PacketCodec.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <Poco/Exception.h>

#include "Model/BinaryObjectReader.h"
#include "Model/ObjectWriter.h"

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kConnectionIdSize = 16;
constexpr unsigned char kModePlain = 0;
constexpr unsigned char kModeServerPassword = 1;
// Scratch buffers that grew past this (a large layout) are released after use.
constexpr std::size_t kScratchKeep = 1 << 20;

// Fetched once: an implicit fetch on every initialisation costs a lock and a lookup.
const EVP_CIPHER* aes256Cbc()
{
    static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (cipher == nullptr)
        throw Poco::IllegalStateException("AES-256-CBC is not available");
    return cipher;
}

const EVP_MD* sha256()
{
    static const EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (digest == nullptr)
        throw Poco::IllegalStateException("SHA-256 is not available");
    return digest;
}

void wipe(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

// Derived keys of the last few key texts of one thread: a connection sends many packets
// under one key text, and digesting it anew each time costs more than the cipher does.
// Holds secrets in memory only, and wipes them when they leave.
class KeyCache
{
public:
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache()
    {
        for (Entry& entry : _entries)
            forget(entry);
    }

    const unsigned char* keyFor(const std::string& text)
    {
        for (Entry& entry : _entries)
            if (entry.used && entry.text == text)
                return entry.key;
        Entry& entry = _entries[_next];
        _next = (_next + 1) % kEntries;
        forget(entry);
        unsigned int length = 0;
        if (EVP_Digest(text.data(), text.size(), entry.key, &length, sha256(), nullptr) != 1
            || length != kKeySize)
            throw Poco::IllegalStateException("SHA-256 digest failed");
        entry.text = text;
        entry.used = true;
        return entry.key;
    }

private:
    static constexpr std::size_t kEntries = 8;

    struct Entry
    {
        std::string text;
        unsigned char key[kKeySize] = {};
        bool used = false;
    };

    static void forget(Entry& entry)
    {
        wipe(entry.text);
        OPENSSL_cleanse(entry.key, sizeof(entry.key));
        entry.used = false;
    }

    Entry _entries[kEntries];
    std::size_t _next = 0;
};

// One encrypting and one decrypting context per thread, bound to the cipher once and
// re-keyed per packet.
class CipherContexts
{
public:
    CipherContexts()
        : _encrypt(EVP_CIPHER_CTX_new())
        , _decrypt(EVP_CIPHER_CTX_new())
    {
        if (_encrypt == nullptr || _decrypt == nullptr
            || EVP_EncryptInit_ex(_encrypt, aes256Cbc(), nullptr, nullptr, nullptr) != 1
            || EVP_DecryptInit_ex(_decrypt, aes256Cbc(), nullptr, nullptr, nullptr) != 1) {
            release();
            throw Poco::IllegalStateException("cannot set up AES-256-CBC");
        }
    }
    CipherContexts(const CipherContexts&) = delete;
    CipherContexts& operator=(const CipherContexts&) = delete;
    ~CipherContexts() { release(); }

    EVP_CIPHER_CTX* encryptor() { return _encrypt; }
    EVP_CIPHER_CTX* decryptor() { return _decrypt; }

private:
    void release()
    {
        EVP_CIPHER_CTX_free(_encrypt);
        EVP_CIPHER_CTX_free(_decrypt);
        _encrypt = _decrypt = nullptr;
    }

    EVP_CIPHER_CTX* _encrypt;
    EVP_CIPHER_CTX* _decrypt;
};

struct ThreadState
{
    KeyCache keys;
    CipherContexts ciphers;
    ByteVector scratch;
};

ThreadState& threadState()
{
    thread_local ThreadState state;
    return state;
}

void releaseIfLarge(ByteVector& scratch)
{
    if (scratch.capacity() > kScratchKeep)
        ByteVector().swap(scratch);
    else
        scratch.clear();
}

// The binary object format appended straight to a byte vector: the same bytes as
// BinaryObjectWriter over a VectorOutputStream, without a stream call per item.
class AppendingObjectWriter : public ObjectWriter
{
public:
    explicit AppendingObjectWriter(ByteVector& out) : _out(out) {}

    void writeTag(const int& tag) override { _out.push_back(static_cast<char>(tag & 0xFF)); }
    void writeName(const std::string& name) override
    {
        // Written whole, with the terminator, as BinaryObjectWriter does.
        _out.insert(_out.end(), name.c_str(), name.c_str() + name.size() + 1);
    }
    void writeInt(const std::string& key, const int32_t& value) override
    {
        member(3, key);
        int32(value);
    }
    void writeBool(const std::string& key, const bool& value) override
    {
        member(4, key);
        _out.push_back(value ? 1 : 0);
    }
    void writeString(const std::string& key, const std::string& value) override
    {
        member(5, key);
        writeName(value);
    }
    void writeData(const std::string& key, const ByteVector& value) override
    {
        if (value.size() > static_cast<std::size_t>(INT32_MAX))
            throw Poco::RangeException("data member too long for the binary object format", key);
        member(7, key);
        int32(static_cast<int32_t>(value.size()));
        _out.insert(_out.end(), value.begin(), value.end());
    }
    void writeByte(const std::string& key, const char& value) override
    {
        member(8, key);
        _out.push_back(value);
    }
    void writeDouble(const std::string& key, const double& value) override
    {
        member(9, key);
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        for (int shift = 56; shift >= 0; shift -= 8)
            _out.push_back(static_cast<char>(bits >> shift));
    }

private:
    void member(int tag, const std::string& key)
    {
        writeTag(tag);
        writeName(key);
    }
    void int32(int32_t value)
    {
        const auto bits = static_cast<uint32_t>(value);
        const char bytes[4] = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                               static_cast<char>(bits >> 8), static_cast<char>(bits)};
        _out.insert(_out.end(), bytes, bytes + 4);
    }

    ByteVector& _out;
};

void writePlain(const Packet& packet, ByteVector& out)
{
    AppendingObjectWriter writer(out);
    Packet::writeRoot(packet, writer);
}

void encryptAppend(EVP_CIPHER_CTX* ctx, const unsigned char* key, const ByteVector& plain,
                   ByteVector& out)
{
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - kBlockSize)
        throw Poco::RangeException("packet too large to encrypt");
    const std::size_t start = out.size();
    out.resize(start + plain.size() + kBlockSize);
    auto* target = reinterpret_cast<unsigned char*>(out.data() + start);
    int written = 0;
    int last = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, kPacketIV.data()) != 1
        || EVP_EncryptUpdate(ctx, target, &written,
                             reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx, target + written, &last) != 1) {
        out.resize(start);
        throw Poco::IllegalStateException("packet encryption failed");
    }
    out.resize(start + static_cast<std::size_t>(written + last));
}

// The whole encrypted part is decrypted before anything is read, so a wrong key or a
// damaged tail (bad padding) rejects the packet instead of yielding garbage members.
bool decrypt(EVP_CIPHER_CTX* ctx, const unsigned char* key, const char* data, std::size_t size,
             ByteVector& plain)
{
    if (size == 0 || size % kBlockSize != 0 || size > static_cast<std::size_t>(INT_MAX))
        return false;
    plain.resize(size + kBlockSize);
    auto* target = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    int last = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, kPacketIV.data()) != 1
        || EVP_DecryptUpdate(ctx, target, &written, reinterpret_cast<const unsigned char*>(data),
                             static_cast<int>(size)) != 1
        || EVP_DecryptFinal_ex(ctx, target + written, &last) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return false;
    }
    plain.resize(static_cast<std::size_t>(written + last));
    return true;
}

} // namespace

void encodePacket(CryptoKeySource& keys, const Poco::UUID& connectionId,
                  const PacketHolder& holder, ByteVector& out)
{
    if (!holder.encrypted) {
        const std::size_t start = out.size();
        try {
            out.push_back(static_cast<char>(kModePlain));
            writePlain(holder.packet, out);
        } catch (...) {
            out.resize(start);
            throw;
        }
        return;
    }
    std::string keyText = keys.getCryptoKeyForConnection(connectionId);
    ThreadState& state = threadState();
    const unsigned char* key = state.keys.keyFor(keyText);
    wipe(keyText);

    ByteVector& plain = state.scratch;
    plain.clear();
    writePlain(holder.packet, plain);
    out.push_back(static_cast<char>(kModeServerPassword));
    try {
        encryptAppend(state.ciphers.encryptor(), key, plain, out);
    } catch (...) {
        out.pop_back();
        releaseIfLarge(plain);
        throw;
    }
    releaseIfLarge(plain);
}

void decodePacket(CryptoKeySource& keys, Poco::UUID& connectionId, const char* data,
                  std::size_t size, PacketHolder& holder)
{
    const unsigned char mode = size > 0 ? static_cast<unsigned char>(data[0]) : kModePlain;
    holder.encrypted = mode != kModePlain;
    // The frame it came in, its length included.
    holder.frameBytes = size + 4;
    if (mode == kModePlain) {
        BinaryObjectReader reader(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
        Packet::readRoot(reader, holder.packet);
        holder.numberWasText = reader.textReadAsNumber();
        return;
    }

    std::size_t offset = 1;
    std::string keyText;
    if (mode == kModeServerPassword) {
        keyText = keys.getServerPassword();
    } else {
        if (size < 1 + kConnectionIdSize)
            return;
        connectionId.copyFrom(data + 1);
        offset += kConnectionIdSize;
        keyText = keys.getCryptoKeyForConnection(connectionId);
    }
    ThreadState& state = threadState();
    const unsigned char* key = state.keys.keyFor(keyText);
    wipe(keyText);

    ByteVector& plain = state.scratch;
    if (decrypt(state.ciphers.decryptor(), key, data + offset, size - offset, plain)) {
        // Requests carry passwords: leave no decrypted copy behind, also when reading fails.
        try {
            BinaryObjectReader reader(plain.data(), plain.size());
            Packet::readRoot(reader, holder.packet);
            holder.numberWasText = reader.textReadAsNumber();
        } catch (...) {
            OPENSSL_cleanse(plain.data(), plain.size());
            releaseIfLarge(plain);
            throw;
        }
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    releaseIfLarge(plain);
}

void decodePacket(CryptoKeySource& keys, Poco::UUID& connectionId, const ByteVector& payload,
                  PacketHolder& holder)
{
    decodePacket(keys, connectionId, payload.data(), payload.size(), holder);
}
