#include "core/internal/certs/tls_config.hpp"

#include <gtest/gtest.h>

#include "core/settings.hpp"

namespace zarvex::certs {
namespace {

// A throw-away key: a PEM block that is not a certificate.
constexpr const char* kKeyBlock = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgi16X3sNL/HCKTL+i
L3q0O58mLt7E4o+AjVqbxDbOYxShRANCAAS3vcuycd+hGJPZ4dSDai21OmVWobPe
5w9phGZVvncIgFMvCgHCaDMgzLjxFitLzvnjHiNVRza624oxJ0XuklzI
-----END PRIVATE KEY-----
)";

TEST(TlsConfig, RefusesWhatIsNotOneCertificate) {
  struct Case {
    const char* title;
    std::string pem;
    std::string error_prefix;
  };
  const std::string builtin(settings::kQuicPinnedCertificate);
  // The certificate's first 48 bytes: still Base64, no longer a whole X.509 structure.
  const auto body = builtin.find('\n') + 1;
  const std::string truncated = "-----BEGIN CERTIFICATE-----\n" + builtin.substr(body, 64) +
                                "\n-----END CERTIFICATE-----\n";
  const Case cases[] = {
      {"empty", "", "failed to decode server certificate"},
      {"no block", "MIIDazCCAlOgAwIBAgIU", "failed to decode server certificate"},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "failed to decode server certificate"},
      {"unterminated block", "-----BEGIN CERTIFICATE-----\nMIID\n",
       "failed to decode server certificate"},
      {"key block", kKeyBlock, "failed to parse server certificate: "},
      {"truncated certificate", truncated, "failed to parse server certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto cfg = make_tls_client_config({c.pem, "node.test"});
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text().rfind(c.error_prefix, 0), 0u) << cfg.error().text();
  }
}

TEST(TlsConfig, BuiltInPinParsesAndCarriesTheServerName) {
  auto pinned = builtin_pinned_certificate();
  EXPECT_EQ(pinned.server_name, settings::kQuicServerName);
  auto cfg = zarvex_client_tls_config();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->server_name(), settings::kQuicServerName);

  // Text around the block is skipped, as a PEM reader does.
  auto with_text = make_tls_client_config({"pinned node:\n" + pinned.pem + "\n", "x.test"});
  ASSERT_TRUE(with_text) << with_text.error().text();

  gnutls_session_t session = nullptr;
  ASSERT_EQ(gnutls_init(&session, GNUTLS_CLIENT), 0);
  EXPECT_TRUE((*cfg)->apply(session));
  gnutls_deinit(session);
}

}  // namespace
}  // namespace zarvex::certs
