// The TLS client configuration of the "quic" transport: the pinned certificate is the only
// trusted root and the QUIC server name is the name it must carry. No system roots, no ALPN.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

#include "core/pkg/result/result.hpp"

namespace zarvex::certs {

// What a client trusts: one PEM certificate and the server name checked against it.
struct PinnedCertificate {
  std::string pem;
  std::string server_name;
};

// The certificate and name this build pins (settings::kQuicPinnedCertificate and
// settings::kQuicServerName).
PinnedCertificate builtin_pinned_certificate();

class TlsClientConfig {
 public:
  TlsClientConfig(gnutls_certificate_credentials_t credentials, std::string server_name)
      : credentials_(credentials), server_name_(std::move(server_name)) {}
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  const std::string& server_name() const { return server_name_; }

  // Puts the trust, the server name indication and the certificate and name check on a
  // client session. The session must not outlive this configuration.
  Result<void> apply(gnutls_session_t session) const;

 private:
  gnutls_certificate_credentials_t credentials_;
  std::string server_name_;
};

using TlsClientConfigPtr = std::shared_ptr<const TlsClientConfig>;

// Builds the configuration for `pinned`: "failed to decode server certificate" when the text
// holds no PEM block, "failed to parse server certificate: ..." when the block is no X.509
// certificate.
Result<TlsClientConfigPtr> make_tls_client_config(const PinnedCertificate& pinned);

// The configuration of the built-in pin, made anew on each call.
Result<TlsClientConfigPtr> zarvex_client_tls_config();

}  // namespace zarvex::certs
