// Payload codec against raw OpenSSL EVP AES-256-CBC on the same bytes, in one run.
// Prints, after the table, the ratio of each codec benchmark to its raw EVP twin.

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "Fakes/FixedKeySource.h"
#include "Model/ModelTestSupport.h"
#include "Model/PacketCodec.h"
#include "PairedBench.h"

namespace {

const Poco::UUID kConnection("6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8");
const char* const kKeyText = "alice:correct horse battery staple";

using model_test::rootBytes;

// Every connection uses one key text.
class BenchKeySource : public FixedKeySource
{
public:
    BenchKeySource() : FixedKeySource(kKeyText) {}
};

// An action request of about 200 bytes, as a phone sends it.
Packet smallPacket()
{
    Extras extras;
    std::vector<Extra> values;
    for (const char* value : {"left", "120", "-35"}) {
        Extra extra;
        extra.setValue(value);
        values.push_back(extra);
    }
    extras.setValues(values);
    Action run;
    run.setName("move");
    run.setTarget("Unified.Mouse");
    run.setExtras(extras);
    Packet packet;
    packet.setAction(7);
    packet.setRequest(3);
    packet.setSource("phone-7f3c9a21");
    packet.setDestination("Unified.Mouse");
    packet.setSession("b1946ac9-2492-4d2f-8c1e-5f0c0b0f5a6e");
    packet.setRun(run);
    return packet;
}

// A layout of 50 buttons, as the server sends it.
Packet layoutPacket()
{
    std::vector<Control> controls;
    for (int i = 0; i < 50; ++i) {
        Action tap;
        tap.setName("key_" + std::to_string(i));
        Control control;
        control.setID("button" + std::to_string(i));
        control.setType(1);
        control.setText("Key " + std::to_string(i));
        control.setX(i % 5);
        control.setY(i / 5);
        control.setW(1);
        control.setH(1);
        control.setOnTap(tap);
        controls.push_back(control);
    }
    Layout layout;
    layout.setControls(controls);
    layout.setHash(123456789);
    Packet packet;
    packet.setAction(4);
    packet.setLayout(layout);
    return packet;
}

Packet packetFor(int which)
{
    return which == 0 ? smallPacket() : layoutPacket();
}

const char* labelFor(int which)
{
    return which == 0 ? "action" : "layout50";
}

void BM_Encode(benchmark::State& state, bool encrypted)
{
    BenchKeySource keys;
    const PacketHolder holder{packetFor(static_cast<int>(state.range(0))), encrypted};
    ByteVector out;
    for (auto _ : state) {
        out.clear();
        encodePacket(keys, kConnection, holder, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(labelFor(static_cast<int>(state.range(0))));
    state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_Decode(benchmark::State& state, bool encrypted)
{
    BenchKeySource keys;
    ByteVector payload;
    encodePacket(keys, kConnection,
                 PacketHolder{packetFor(static_cast<int>(state.range(0))), encrypted}, payload);
    Poco::UUID id;
    for (auto _ : state) {
        PacketHolder holder;
        decodePacket(keys, id, payload, holder);
        benchmark::DoNotOptimize(&holder);
    }
    state.SetLabel(labelFor(static_cast<int>(state.range(0))));
}

void BM_EncodeDecode(benchmark::State& state, bool encrypted)
{
    BenchKeySource keys;
    const PacketHolder sent{packetFor(static_cast<int>(state.range(0))), encrypted};
    ByteVector payload;
    Poco::UUID id;
    for (auto _ : state) {
        payload.clear();
        encodePacket(keys, kConnection, sent, payload);
        PacketHolder holder;
        decodePacket(keys, id, payload, holder);
        benchmark::DoNotOptimize(&holder);
    }
    state.SetLabel(labelFor(static_cast<int>(state.range(0))));
}

// Raw EVP on the plain object bytes of the same packet: a context and a derived key made
// once, re-keyed per message, as lean as direct OpenSSL use gets.
class RawEvp
{
public:
    RawEvp()
        : _cipher(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr))
        , _encrypt(EVP_CIPHER_CTX_new())
        , _decrypt(EVP_CIPHER_CTX_new())
    {
        unsigned int length = 0;
        const std::string keyText = kKeyText;
        EVP_Digest(keyText.data(), keyText.size(), _key, &length, EVP_sha256(), nullptr);
        EVP_EncryptInit_ex(_encrypt, _cipher, nullptr, nullptr, nullptr);
        EVP_DecryptInit_ex(_decrypt, _cipher, nullptr, nullptr, nullptr);
    }
    ~RawEvp()
    {
        EVP_CIPHER_CTX_free(_encrypt);
        EVP_CIPHER_CTX_free(_decrypt);
        EVP_CIPHER_free(_cipher);
    }

    int encrypt(const ByteVector& in, ByteVector& out)
    {
        out.resize(in.size() + 16);
        auto* target = reinterpret_cast<unsigned char*>(out.data());
        int written = 0;
        int last = 0;
        EVP_EncryptInit_ex(_encrypt, nullptr, nullptr, _key, kPacketIV.data());
        EVP_EncryptUpdate(_encrypt, target, &written, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(_encrypt, target + written, &last);
        out.resize(static_cast<std::size_t>(written + last));
        return written + last;
    }

    int decrypt(const ByteVector& in, ByteVector& out)
    {
        out.resize(in.size() + 16);
        auto* target = reinterpret_cast<unsigned char*>(out.data());
        int written = 0;
        int last = 0;
        EVP_DecryptInit_ex(_decrypt, nullptr, nullptr, _key, kPacketIV.data());
        EVP_DecryptUpdate(_decrypt, target, &written, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
        EVP_DecryptFinal_ex(_decrypt, target + written, &last);
        out.resize(static_cast<std::size_t>(written + last));
        return written + last;
    }

private:
    EVP_CIPHER* _cipher;
    EVP_CIPHER_CTX* _encrypt;
    EVP_CIPHER_CTX* _decrypt;
    unsigned char _key[32] = {};
};

void BM_RawEvpEncrypt(benchmark::State& state)
{
    RawEvp evp;
    const ByteVector plain = rootBytes(packetFor(static_cast<int>(state.range(0))));
    ByteVector cipher;
    for (auto _ : state)
        benchmark::DoNotOptimize(evp.encrypt(plain, cipher));
    state.SetLabel(labelFor(static_cast<int>(state.range(0))));
    state.counters["bytes"] = static_cast<double>(plain.size());
}

void BM_RawEvpDecrypt(benchmark::State& state)
{
    RawEvp evp;
    ByteVector cipher;
    evp.encrypt(rootBytes(packetFor(static_cast<int>(state.range(0)))), cipher);
    ByteVector plain;
    for (auto _ : state)
        benchmark::DoNotOptimize(evp.decrypt(cipher, plain));
    state.SetLabel(labelFor(static_cast<int>(state.range(0))));
}

void BM_RawEvpEncryptDecrypt(benchmark::State& state)
{
    RawEvp evp;
    const ByteVector plain = rootBytes(packetFor(static_cast<int>(state.range(0))));
    ByteVector cipher;
    ByteVector back;
    for (auto _ : state) {
        evp.encrypt(plain, cipher);
        benchmark::DoNotOptimize(evp.decrypt(cipher, back));
    }
    state.SetLabel(labelFor(static_cast<int>(state.range(0))));
}

BENCHMARK_CAPTURE(BM_Encode, plain, false)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_Encode, encrypted, true)->Arg(0)->Arg(1);
BENCHMARK(BM_RawEvpEncrypt)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_Decode, plain, false)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_Decode, encrypted, true)->Arg(0)->Arg(1);
BENCHMARK(BM_RawEvpDecrypt)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_EncodeDecode, plain, false)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_EncodeDecode, encrypted, true)->Arg(0)->Arg(1);
BENCHMARK(BM_RawEvpEncryptDecrypt)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char** argv)
{
    struct Pair { const char* title; const char* codec; const char* raw; };
    const Pair pairs[] = {
        {"encrypted encode", "BM_Encode/encrypted", "BM_RawEvpEncrypt"},
        {"encrypted decode", "BM_Decode/encrypted", "BM_RawEvpDecrypt"},
        {"encrypted encode+decode", "BM_EncodeDecode/encrypted", "BM_RawEvpEncryptDecrypt"},
        {"plain encode+decode", "BM_EncodeDecode/plain", "BM_RawEvpEncryptDecrypt"},
    };
    PairedBench bench;
    if (!bench.initialize(&argc, argv))
        return 1;
    for (int which = 0; which < 2; ++which)
        for (const Pair& pair : pairs) {
            const std::string arg = "/" + std::to_string(which);
            bench.add(pair.codec + arg, pair.raw + arg);
        }
    bench.run();
    benchmark::Shutdown();

    std::printf("\nratio to raw EVP AES-256-CBC on the same bytes (1.0 = as fast as raw EVP)\n");
    for (int which = 0; which < 2; ++which) {
        for (const Pair& pair : pairs) {
            const std::string arg = "/" + std::to_string(which);
            const PairedBench::Result result = bench.result(pair.codec + arg, pair.raw + arg);
            if (result.rounds == 0)
                continue;
            std::printf("  %-9s %-24s %6.2fx\n", labelFor(which), pair.title, result.ratio);
        }
    }
    // What encryption adds to the codec, beside what raw EVP needs for the same bytes;
    // the rest of the codec's time is writing and reading the records themselves.
    std::printf("\ncodec's encryption cost (encrypted - plain) over raw EVP\n");
    for (int which = 0; which < 2; ++which) {
        const std::string arg = "/" + std::to_string(which);
        const char* const steps[][3] = {
            {"encode", "BM_Encode/", "BM_RawEvpEncrypt"},
            {"decode", "BM_Decode/", "BM_RawEvpDecrypt"},
        };
        for (const auto& step : steps) {
            const double encrypted = bench.median(std::string(step[1]) + "encrypted" + arg);
            const double plain = bench.median(std::string(step[1]) + "plain" + arg);
            const double raw = bench.median(step[2] + arg);
            if (encrypted <= 0 || plain <= 0 || raw <= 0)
                continue;
            std::printf("  %-9s %-24s %6.2fx\n", labelFor(which), step[0], (encrypted - plain) / raw);
        }
    }
    return 0;
}
