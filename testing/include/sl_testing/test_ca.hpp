#pragma once
// Certificates made in the test with the OpenSSL API: a test CA and the
// server certificates it issues, all in PEM.

#include <string>

namespace sl_testing {

/// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

/// A fresh CA (P-256 key, valid from an hour ago for a day).
class TestCa {
 public:
  explicit TestCa(const std::string& name = "sl test CA");

  /// The CA certificate, as a client's trust roots.
  const std::string& cert_pem() const { return ca_.cert_pem; }
  /// A server certificate for 127.0.0.1 and localhost signed by this CA.
  TlsIdentity issue_server() const;
  /// A server certificate for the names of `subject_alt_names` (in the
  /// form "DNS:broker.test,IP:127.0.0.1") signed by this CA.
  TlsIdentity issue_for(const std::string& subject_alt_names) const;

 private:
  TlsIdentity ca_;
};

/// A self-signed server certificate for 127.0.0.1 and localhost that chains
/// to no root.
TlsIdentity self_signed_server();

}  // namespace sl_testing
