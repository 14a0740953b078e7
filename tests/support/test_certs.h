#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tn::test {

// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost signed by it, made with the openssl tool.
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& folder) : dir(folder)
    {
        std::filesystem::create_directories(dir);
        const std::string d = dir.string();
        const std::string script =
            "set -e; cd '" + d + "'; "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tn-test-ca -keyout ca.key -out ca.pem "
            "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null; "
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
            "  -out server.pem 2>/dev/null";
        if (std::system(("sh -c \"" + script + "\"").c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificates");
    }

    std::string ca() const { return (dir / "ca.pem").string(); }
    std::string certificate() const { return (dir / "server.pem").string(); }
    std::string key() const { return (dir / "server.key").string(); }

    std::filesystem::path dir;
};

} // namespace tn::test
