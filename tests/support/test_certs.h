#pragma once

#include "child_spawn.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tn::test {

// Throwaway certificate authorities and server certificates made with the
// openssl tool in a folder of the test's own.
class TestPki {
public:
    explicit TestPki(std::filesystem::path folder) : dir(std::move(folder))
    {
        std::filesystem::create_directories(dir);
    }

    // A CA certificate name.pem with its key name.key; returns the certificate's path.
    std::string makeCa(const std::string& name)
    {
        const std::string p = path(name);
        run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj /CN=" + name + " -keyout "
            + p + ".key -out " + p
            + ".pem -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign,cRLSign");
        return p + ".pem";
    }

    struct Leaf {
        std::string certificate;
        std::string key;
    };

    // A server certificate for `san` (e.g. "IP:127.0.0.1" or "DNS:localhost")
    // signed by the CA `ca` made before.
    Leaf makeLeaf(const std::string& name, const std::string& san, const std::string& ca = "ca")
    {
        const std::string p = path(name);
        std::ofstream(p + ".ext") << "subjectAltName=" << san
                                  << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        run("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " + p
            + ".key -out " + p + ".csr");
        const std::string c = path(ca);
        run("x509 -req -days 3 -in " + p + ".csr -CA " + c + ".pem -CAkey " + c + ".key -CAcreateserial -extfile " + p
            + ".ext -out " + p + ".pem");
        return {p + ".pem", p + ".key"};
    }

    std::filesystem::path dir;

private:
    std::string path(const std::string& name) const { return (dir / name).string(); }

    static void run(const std::string& arguments)
    {
        std::vector<std::string> argv{"openssl"};
        std::istringstream words(arguments);
        for (std::string word; words >> word;)
            argv.push_back(word);
        const RunResult result = runProgram(argv);
        if (result.status != 0)
            throw std::runtime_error("could not make test certificates: openssl " + arguments + ": " + result.err);
    }
};

} // namespace tn::test
