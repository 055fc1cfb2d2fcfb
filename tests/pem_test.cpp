#include "pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys_util.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::bytes_of;
using test::key_fixture;
using test::read_file;
using test::to_hex;

std::string pem(const std::string& label, const std::string& body) {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

TEST(Pem, ParsePem) {
  struct Block {
    std::string label;
    std::string hex;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Block> blocks;
    const char* error = nullptr;
  };
  const Case kCases[] = {
      {"plain", pem("CERTIFICATE", "QUJD"), {{"CERTIFICATE", "414243"}}},
      {"crlf, indented, trailing blanks",
       "  -----BEGIN CERTIFICATE-----  \r\n\tQU\r\n  JD  \r\n-----END CERTIFICATE-----\r\n",
       {{"CERTIFICATE", "414243"}}},
      {"unicode white space around lines",
       "\u3000-----BEGIN X-----\u00a0\n\u2003QUJD\u205f\n-----END X-----",
       {{"X", "414243"}}},
      {"header lines skipped",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n\n"
       "QUJD\n-----END RSA PRIVATE KEY-----\n",
       {{"RSA PRIVATE KEY", "414243"}}},
      {"second BEGIN drops the first block",
       "-----BEGIN A-----\nQUJD\n-----BEGIN B-----\nRA==\n-----END B-----\n",
       {{"B", "44"}}},
      {"END label not compared", "-----BEGIN A-----\nRA==\n-----END B-----\n", {{"A", "44"}}},
      {"two blocks in order",
       pem("ONE", "QQ") + "text between\n" + pem("TWO", "Qg"),
       {{"ONE", "41"}, {"TWO", "42"}}},
      {"label trailing hyphens and blanks",
       "-----BEGIN  A B ---\nQQ\n-----END X\n",
       {{"A B", "41"}}},
      {"empty label", "-----BEGIN -----\nQQ\n-----END X-----", {{"", "41"}}},
      {"BEGIN without END", "-----BEGIN A-----\nQUJD\n", {}},
      {"empty file", "", {}},
      {"no blocks", "just text\n", {}},
      {"QQ== is one byte", pem("A", "QQ=="), {{"A", "41"}}},
      {"blanks and padding anywhere", pem("A", "Q Q = ="), {{"A", "41"}}},
      {"Q alone is nothing", pem("A", "Q"), {{"A", ""}}},
      {"url-safe and standard alphabets mixed", pem("A", "-_+/"), {{"A", "fbffbf"}}},
      {"no space after BEGIN is text",
       "-----BEGINA-----\nQQ\n-----END A-----\n",
       {},
       "PEM END without BEGIN"},
      {"second END", pem("A", "QQ") + "-----END A-----\n", {}, "PEM END without BEGIN"},
      {"bad character", pem("A", "QQ*Q"), {}, "invalid base64 character '*'"},
      {"quote", pem("A", "Q'"), {}, "invalid base64 character '\\''"},
      {"backslash", pem("A", "Q\\"), {}, "invalid base64 character '\\\\'"},
      {"vertical tab inside a line", pem("A", "Q\vQ"), {}, "invalid base64 character '\\u{b}'"},
      {"non-ASCII", pem("A", "Q\u00e9"), {}, "invalid base64 character '\u00c3'"},
      {"NUL",
       std::string("-----BEGIN A-----\nQ") + '\0' + "Q\n-----END A-----\n",
       {},
       "invalid base64 character '\\0'"},
      {"control character", pem("A", "Q\x01Q"), {}, "invalid base64 character '\\u{1}'"},
      {"not UTF-8", pem("A", "QQ") + "\xff\n", {}, "PEM file is not valid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto blocks = parse_pem(bytes_of(c.text));
    if (c.error != nullptr) {
      ASSERT_FALSE(blocks.ok());
      EXPECT_EQ(blocks.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(blocks.ok()) << blocks.error().message;
    ASSERT_EQ(blocks.value().size(), c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(blocks.value()[i].label, c.blocks[i].label);
      EXPECT_EQ(to_hex(blocks.value()[i].data), c.blocks[i].hex);
    }
  }
}

TEST(Pem, ParsePemOfOpensslOutput) {
  // The certificate openssl wrote decodes to the same bytes as its DER output.
  auto blocks = parse_pem(read_file(key_fixture("rsa2048.crt.pem")));
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks.value().size(), 1u);
  EXPECT_EQ(blocks.value()[0].label, "CERTIFICATE");
  EXPECT_EQ(blocks.value()[0].data, read_file(key_fixture("rsa2048.crt.der")));
}

}  // namespace
}  // namespace brelvantix
