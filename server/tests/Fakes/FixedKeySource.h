#pragma once

#include <string>
#include <utility>

#include "Model/PacketCodec.h"

// A key source that answers every connection and the server password with one key text.
// Shared by codec tests and benchmarks; safe on any thread (it never changes).
class FixedKeySource : public CryptoKeySource
{
public:
    explicit FixedKeySource(std::string keyText) : _keyText(std::move(keyText)) {}
    std::string getCryptoKeyForConnection(const Poco::UUID&) override { return _keyText; }
    std::string getServerPassword() override { return _keyText; }

private:
    std::string _keyText;
};
