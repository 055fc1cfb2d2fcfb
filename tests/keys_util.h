// Helpers of the key and crypto tests: fixture files, their PEM contents and keys.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto.h"
#include "der.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"
#include "test_util.h"

namespace test {

inline std::string key_fixture(const std::string& name) { return data_path("keys/" + name); }

// The data of the first PEM block of a fixture.
inline brelvantix::Bytes pem_data(const std::string& name) {
  auto blocks = brelvantix::parse_pem(read_file(key_fixture(name)));
  if (!blocks.ok() || blocks.value().empty()) std::abort();
  return blocks.value().front().data;
}

// The public key (subjectPublicKey bytes) of a certificate fixture.
inline brelvantix::Bytes cert_public_key(const std::string& name) {
  brelvantix::Bytes cert = pem_data(name);
  size_t pos = 0;
  // Certificate, TBSCertificate, then walk to the SubjectPublicKeyInfo.
  auto outer = brelvantix::expect_der_tag(cert, 0, 0x30);
  auto tbs = brelvantix::expect_der_tag(cert, outer.value().content_start, 0x30);
  pos = tbs.value().content_start;
  if (cert[pos] == 0xa0) pos = brelvantix::skip_der_element(cert, pos).value();
  for (int i = 0; i < 5; ++i) pos = brelvantix::skip_der_element(cert, pos).value();
  auto spki = brelvantix::expect_der_tag(cert, pos, 0x30);
  brelvantix::ByteView spki_bytes(cert.data() + pos, spki.value().end() - pos);
  auto key = brelvantix::spki_public_key(spki_bytes);
  return brelvantix::Bytes(key.value().begin(), key.value().end());
}

}  // namespace test
