#include "ca_bundle.h"
#include "fixture.h"
#include "temp_home.h"
#include "test_certs.h"
#include "tn/client.h"
#include "wait.h"

#include <gtest/gtest.h>

namespace tn {
namespace {

using namespace std::chrono_literals;

// The bundle path is kept for the whole process once written, so every step of
// its life in one run is checked here, in order, in one test.
TEST(CertificateBundle, WrittenOncePerRunAndOnlyTrustedSource)
{
    test::TempHome home;
    test::TestPki pki(home.root / "certs");
    pki.makeCa("ca");
    const auto leaf = pki.makeLeaf("server", "IP:127.0.0.1");
    server::RoomFixture::Options options;
    options.certificatePemFile = leaf.certificate;
    options.keyPemFile = leaf.key;
    server::RoomFixture room(options);
    ASSERT_EQ(room.url().rfind("wss://", 0), 0u);
    const auto bundle = home.file("ca-bundle.pem");

    // No preferences folder: nothing can be verified, the first open fails.
    test::TempHome::set("XDG_DATA_HOME", "/proc/no-such-folder");
    Client client;
    client.connect(room.url(), "Ana", "12345-67890", true, std::string(64, 'a'));
    ClientStatus s = test::waitFor(client, [](auto& x) { return x.status.rfind("Connection failed", 0) == 0; });
    EXPECT_EQ(s.status, "Connection failed: Could not access certificate storage");
    EXPECT_FALSE(s.reconnecting);

    // A write that fails is tried again at the next secure open.
    test::TempHome::set("XDG_DATA_HOME", home.root.string());
    std::filesystem::create_directories(bundle);
    client.connect(room.url(), "Ana", "12345-67890", true, std::string(64, 'a'));
    s = test::waitFor(client, [](auto& x) { return x.status.rfind("Connection failed", 0) == 0; });
    EXPECT_EQ(s.status, "Connection failed: Could not write trusted CA bundle");
    std::filesystem::remove(bundle);

    // The test CA is not in the bundle: the handshake fails readably and is retried.
    test::writeFile(bundle, "an older file");
    client.connect(room.url(), "Ana", "12345-67890", true, std::string(64, 'a'));
    s = test::waitFor(client, test::retrying);
    ASSERT_TRUE(s.reconnecting) << s.status;
    ASSERT_FALSE(s.lines.empty());
    EXPECT_EQ(s.lines[0].rfind("Server: TLS handshake with 127.0.0.1:", 0), 0u) << s.lines[0];
    EXPECT_NE(s.lines[0].find("certificate verify failed"), std::string::npos) << s.lines[0];
    EXPECT_EQ(s.status, "Reconnecting in 1s: " + s.lines[0]);

    std::string expected;
    for (size_t i = 0; i < caBundlePieceCount; ++i)
        expected += std::string(caBundlePieces[i]) + "\n";
    EXPECT_EQ(test::readFile(bundle), expected);
    EXPECT_EQ(expected.rfind("##", 0), 0u);
    EXPECT_EQ(expected.substr(expected.size() - 4), "-\n\n\n") << "the last piece is one line feed";
    size_t certificates = 0;
    for (size_t at = expected.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = expected.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++certificates;
    EXPECT_EQ(certificates, caBundlePieceCount - 1);

    // Deleted later in the run, it is not written again, by this engine or a new
    // one: the socket then cannot load its trust store. On a busy machine a
    // retry may still have found the file: the one after the deletion tells.
    std::filesystem::remove(bundle);
    s = test::waitFor(
        client, [&](auto& x) { return test::retrying(x) && x.status.find(bundle.string()) != std::string::npos; }, 60s);
    EXPECT_EQ(s.status.rfind("Reconnecting in ", 0), 0u) << s.status;
    EXPECT_NE(s.status.find(bundle.string()), std::string::npos) << "a retry names the missing bundle: " << s.status;
    client.connect(room.url(), "Ana", "12345-67890", true, std::string(64, 'a'));
    s = test::waitFor(client, [](auto& x) { return x.status.rfind("Connection failed", 0) == 0; });
    EXPECT_NE(s.status.find(bundle.string()), std::string::npos) << s.status;
    EXPECT_FALSE(std::filesystem::exists(bundle));
}

} // namespace
} // namespace tn
