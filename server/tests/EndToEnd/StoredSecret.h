#pragma once

#include <string>

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>

// A secret as the server stores it in its configuration file under `passphrase` (the
// text of the key file beside it): AES-256-CBC, Base64 without line breaks.
inline std::string storedSecret(const std::string& passphrase, const std::string& text)
{
    Poco::Crypto::CipherKey key("aes-256-cbc", passphrase, "", 2000, "md5");
    Poco::Crypto::Cipher::Ptr cipher = Poco::Crypto::CipherFactory::defaultFactory().createCipher(key);
    return cipher->encryptString(text, Poco::Crypto::Cipher::ENC_BASE64_NO_LF);
}
