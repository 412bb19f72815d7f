// What the system says of its roots, as Windows' certificate stores say it, decides what a TLS
// connection to the service trusts: the same certificates Windows itself would accept for a
// server, never one it has restricted, disabled or distrusted.
#include "platform/trust/system_trust.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "platform/trust/test_certificates.h"

namespace vvd {
namespace {

using test::MadeCertificate;

constexpr const char* EMAIL_USAGE = "1.3.6.1.5.5.7.3.4";
constexpr const char* CODE_SIGNING_USAGE = "1.3.6.1.5.5.7.3.3";
constexpr std::time_t HOUR = 3600;
using Usages = std::vector<std::string>;

struct Store {
    Store() : store(X509_STORE_new(), &X509_STORE_free) {}
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store;
};

TEST(SystemTrust, OnlyRootsTheSystemTrustsForAServerVerifyIt) {
    const std::time_t now = std::time(nullptr);
    MadeCertificate root = test::make_certificate({"Root"});
    MadeCertificate intermediate = test::make_certificate({"Intermediate", &root});
    MadeCertificate leaf = test::make_leaf("Leaf", root);
    MadeCertificate through = test::make_leaf("Leaf through the intermediate", intermediate);
    // Issued an hour ago.
    const std::time_t issued = now - HOUR;

    struct Case {
        const char* name;
        std::function<void(SystemRoot&, SystemTrust&)> say;
        bool accepted;
        bool via_intermediate = false;
    };
    const Case cases[] = {
        {"fit for every usage", [](SystemRoot&, SystemTrust&) {}, true},
        {"restricted to e-mail",
         [](SystemRoot& r, SystemTrust&) { r.usages = Usages{EMAIL_USAGE}; }, false},
        {"restricted to servers and e-mail",
         [](SystemRoot& r, SystemTrust&) {
             r.usages = Usages{EMAIL_USAGE, SERVER_AUTH_USAGE};
         },
         true},
        {"fit for no usage", [](SystemRoot& r, SystemTrust&) { r.usages = Usages{}; }, false},
        {"distrusted", [&](SystemRoot&, SystemTrust& t) { t.distrusted.push_back(root.der()); },
         false},
        {"with a distrusted intermediate",
         [&](SystemRoot&, SystemTrust& t) { t.distrusted.push_back(intermediate.der()); }, false,
         true},
        {"with an intermediate", [](SystemRoot&, SystemTrust&) {}, true, true},
        {"disabled an hour ago",
         [&](SystemRoot& r, SystemTrust&) {
             r.disabled = Withdrawal{now - HOUR, {}};
         },
         false},
        {"disabled in an hour",
         [&](SystemRoot& r, SystemTrust&) {
             r.disabled = Withdrawal{now + HOUR, {}};
         },
         true},
        {"disabled for servers",
         [&](SystemRoot& r, SystemTrust&) {
             r.disabled = Withdrawal{now - HOUR, {SERVER_AUTH_USAGE}};
         },
         false},
        {"disabled for code signing only",
         [&](SystemRoot& r, SystemTrust&) {
             r.disabled = Withdrawal{now - HOUR, {CODE_SIGNING_USAGE}};
         },
         true},
        {"cut off before the leaf was issued",
         [&](SystemRoot& r, SystemTrust&) {
             r.issued_before = Withdrawal{issued - HOUR, {}};
         },
         false},
        {"cut off before the leaf was issued, through an intermediate",
         [&](SystemRoot& r, SystemTrust&) {
             r.issued_before = Withdrawal{issued - HOUR, {}};
         },
         false, true},
        {"cut off after the leaf was issued",
         [&](SystemRoot& r, SystemTrust&) {
             r.issued_before = Withdrawal{issued + HOUR, {}};
         },
         true},
        {"cut off for code signing only",
         [&](SystemRoot& r, SystemTrust&) {
             r.issued_before = Withdrawal{issued - HOUR, {CODE_SIGNING_USAGE}};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemRoot system_root{root.der(), std::nullopt, std::nullopt, std::nullopt};
        SystemTrust trust;
        c.say(system_root, trust);
        trust.roots.push_back(system_root);
        Store made;
        trust_for_tls_server(made.store.get(), trust, now);
        std::string refusal = c.via_intermediate
                                  ? test::server_refusal(made.store.get(), through, {&intermediate})
                                  : test::server_refusal(made.store.get(), leaf);
        EXPECT_EQ(refusal.empty(), c.accepted) << refusal;
    }
}

// The bundle shipped with the program is trusted beside the system's roots, whatever the system
// says of a root it does not hold; a certificate the system distrusts stays distrusted there too.
TEST(SystemTrust, TheShippedBundleKeepsItsOwnTrust) {
    const std::time_t now = std::time(nullptr);
    MadeCertificate shipped = test::make_certificate({"Shipped root"});
    MadeCertificate intermediate = test::make_certificate({"Shipped intermediate", &shipped});
    MadeCertificate leaf = test::make_leaf("Leaf", intermediate);
    MadeCertificate other = test::make_certificate({"System root"});

    for (bool distrusted : {false, true}) {
        SCOPED_TRACE(distrusted ? "intermediate distrusted" : "nothing distrusted");
        SystemTrust trust;
        trust.roots.push_back({other.der(), Usages{EMAIL_USAGE}, std::nullopt, std::nullopt});
        if (distrusted) trust.distrusted.push_back(intermediate.der());
        Store made;
        trust_for_tls_server(made.store.get(), trust, now);
        X509_STORE_add_cert(made.store.get(), shipped.cert.get());
        EXPECT_EQ(test::server_refusal(made.store.get(), leaf, {&intermediate}).empty(),
                  !distrusted);
    }
}

// Each request builds its context afresh; a store given the system's trust twice holds it once.
TEST(SystemTrust, TrustGivenTwiceStillRefusesWhatItShould) {
    const std::time_t now = std::time(nullptr);
    MadeCertificate root = test::make_certificate({"Root"});
    MadeCertificate leaf = test::make_leaf("Leaf", root);
    SystemTrust trust;
    trust.roots.push_back({root.der(), std::nullopt, std::nullopt, Withdrawal{now - 2 * HOUR, {}}});
    Store made;
    trust_for_tls_server(made.store.get(), trust, now);
    trust_for_tls_server(made.store.get(), trust, now);
    EXPECT_FALSE(test::server_refusal(made.store.get(), leaf).empty());
}

}  // namespace
}  // namespace vvd
