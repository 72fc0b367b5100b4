#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <Poco/Net/Context.h>

#include "App/TempFolder.h"

// A test certificate authority and two server certificates it signed, made with the
// openssl command line in a temporary folder: one for 127.0.0.1, one for the name
// "other.example" only. Clients trust `caFile()`.
class TestCertificates
{
public:
    TestCertificates()
    {
        const std::string dir = _folder.path();
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA"
            " -keyout " + dir + "/ca.key -out " + dir + "/ca.pem");
        issue("local", "127.0.0.1", "subjectAltName=IP:127.0.0.1");
        issue("other", "other.example", "subjectAltName=DNS:other.example");
    }

    std::string caFile() const { return _folder.path() + "/ca.pem"; }

    // A server context presenting the certificate made for 127.0.0.1 ("local") or for
    // another host ("other").
    Poco::Net::Context::Ptr serverContext(const std::string& which) const
    {
        const std::string base = _folder.path() + "/" + which;
        return new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, base + ".key", base + ".pem", "",
                                      Poco::Net::Context::VERIFY_NONE);
    }

private:
    static void run(const std::string& command)
    {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

    void issue(const std::string& name, const std::string& commonName, const std::string& extension)
    {
        const std::string dir = _folder.path();
        const std::string base = dir + "/" + name;
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + commonName +
            " -keyout " + base + ".key -out " + base + ".csr");
        run("sh -c 'echo " + extension + " > " + base + ".ext'");
        run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
            "/ca.key -CAcreateserial -out " + base + ".pem -extfile " + base + ".ext");
    }

    TempFolder _folder;
};
