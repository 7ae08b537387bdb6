// Detached CMS signatures by signers of every kind, made with the openssl
// command line: only a code-signing certificate that chains to the trusted
// root, is not a CA, is revoked by none of the CRLs at hand and names the
// publisher is accepted.

#include "platform/signature_posix.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "tests/child_runner.h"

namespace kalmet::platform {
namespace {

using ::testing::HasSubstr;

// Runs the openssl binary named by KALMET_OPENSSL_BINARY with `args` and waits for it, giving true
// only on exit code 0. A start failure or a nonzero exit is recorded as a non-fatal test failure,
// so setup goes on and the cases that need the missing output fail later. `args` must not be
// empty, since its first word names the command in the failure message.
bool RunOpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KALMET_OPENSSL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::Child child;
  if (!child.Start(argv)) {
    ADD_FAILURE() << "cannot start " << KALMET_OPENSSL_BINARY;
    return false;
  }
  // Waits up to 60000 ms, that is 60 seconds, for the child to finish.
  testing::RunResult result = child.Wait(60000);
  if (result.exit_code != 0) {
    ADD_FAILURE() << "openssl " << args[0] << ": " << result.err;
    return false;
  }
  return true;
}

// The certificates, CRLs and signatures, made once for the whole table.
class Pki {
 public:
  // Builds every file in a new temporary folder, and the order matters. Each issuer is created
  // before the certificates it signs: the roots first, then Intermediate and RevokedIntermediate,
  // then the leaves under them. The revocations fall between the first CRL and the current one, so
  // only the current CRL lists them.
  Pki() : d_(MakeTempFolder("kalmet-signature")) {
    Write("content.bin", "#!/bin/sh\necho installer\n");
    // Extension files given to `-extfile`, one for each kind of signer that the table tests.
    Write("codesign.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=codeSigning\n");
    Write("nokeyusage.ext",
          "basicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning\n");
    Write("tls.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=serverAuth\n");
    Write("keyenc.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\n"
          "extendedKeyUsage=codeSigning\n");
    Write("casigner.ext",
          "basicConstraints=critical,CA:TRUE\n"
          "keyUsage=critical,digitalSignature,keyCertSign\n"
          "extendedKeyUsage=codeSigning\n");
    Write("noeku.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n");
    Write("anyeku.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=anyExtendedKeyUsage\n");
    Write("intermediate.ext",
          "basicConstraints=critical,CA:TRUE\n"
          "keyUsage=critical,keyCertSign,cRLSign\n");

    // Each root gets its own key, self-signed certificate and `openssl ca` database.
    Root("TestRoot");
    Root("OtherRoot");
    Root("StrangerRoot");
    // Arguments are the file stem, the common name, the issuer's stem and the extension file's
    // stem.
    Issue("kalmet", "Kalmet", "TestRoot", "codesign");
    Issue("nokeyusage", "Kalmet", "TestRoot", "nokeyusage");
    Issue("mallory", "Mallory", "TestRoot", "codesign");
    Issue("tls", "Kalmet", "TestRoot", "tls");
    Issue("keyenc", "Kalmet", "TestRoot", "keyenc");
    Issue("casigner", "Kalmet", "TestRoot", "casigner");
    Issue("noeku", "Kalmet", "TestRoot", "noeku");
    Issue("anyeku", "Kalmet", "TestRoot", "anyeku");
    Issue("revoked", "Kalmet", "TestRoot", "codesign");
    Issue("stranger", "Kalmet", "StrangerRoot", "codesign");
    Issue("Intermediate", "Intermediate", "TestRoot", "intermediate");
    Issue("RevokedIntermediate", "Revoked Intermediate", "TestRoot",
          "intermediate");
    Issue("inter", "Kalmet", "Intermediate", "codesign");
    Issue("underrevoked", "Kalmet", "RevokedIntermediate", "codesign");
    // Valid through January 2020 only.
    Key("expired", "Kalmet");
    // Issued with `openssl ca` rather than `x509 -req` because it takes explicit start and end
    // dates, which places the validity window wholly in the past.
    RunOpenSsl({"ca", "-batch", "-config", P("TestRoot.cnf"), "-in",
                P("expired.csr"), "-out", P("expired.pem"), "-notext",
                "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
                "-extfile", P("codesign.ext")});

    // A CRL from before the revocations, the current one, and one whose
    // next update has passed.
    Crl("TestRoot", "TestRoot-before.crl", {});
    // Each `-revoke` marks the certificate as revoked in TestRoot's index.txt, which `-gencrl`
    // later lists.
    RunOpenSsl(
        {"ca", "-config", P("TestRoot.cnf"), "-revoke", P("revoked.pem")});
    RunOpenSsl({"ca", "-config", P("TestRoot.cnf"), "-revoke",
                P("RevokedIntermediate.pem")});
    Crl("TestRoot", "TestRoot.crl", {});
    Crl("TestRoot", "TestRoot-expired.crl",
        {"-crl_lastupdate", "20200101000000Z", "-crl_nextupdate",
         "20200201000000Z"});
    Crl("OtherRoot", "OtherRoot.crl", {});
    // Joins the root certificate and the current CRL into one PEM file, so that a ca_file alone
    // carries a CRL.
    std::string root, crl;
    ReadWholeFile(P("TestRoot.pem"), &root);
    ReadWholeFile(P("TestRoot.crl"), &crl);
    Write("TestRoot-and-crl.pem", root + crl);
    // Text with no PEM block at all, for the case of a crl_file that holds no CRL.
    Write("not-a-crl.pem", "neither a CRL\nnor anything else\n");
  }

  // The path of `name` inside the temporary folder.
  std::string P(const std::string& name) const { return d_ + "/" + name; }

  // The detached DER signature of content.bin by `signer`, made once.
  std::string Signature(const std::string& signer) {
    // The result is cached, an empty one included. A signing that failed is therefore not retried,
    // and every case using that signer stops at its empty-signature assertion.
    auto found = signatures_.find(signer);
    if (found != signatures_.end()) return found->second;
    // `-binary` signs the file's bytes exactly as they are, with no text line-ending conversion,
    // so the signature covers what the verifier reads from the descriptor.
    std::vector<std::string> args = {"cms",
                                     "-sign",
                                     "-binary",
                                     "-in",
                                     P("content.bin"),
                                     "-signer",
                                     P(signer + ".pem"),
                                     "-inkey",
                                     P(signer + ".key"),
                                     "-outform",
                                     "DER",
                                     "-out",
                                     P(signer + ".p7s")};
    // Signers under an intermediate embed the intermediate's certificate with `-certfile`, because
    // ca_file holds only the root and the chain could not be built otherwise. The substring test
    // matches both "Intermediate" and "RevokedIntermediate". Roots have no entry, so operator[]
    // yields "".
    const std::string issuer = issuers_[signer];
    if (issuer.find("Intermediate") != std::string::npos) {
      args.push_back("-certfile");
      args.push_back(P(issuer + ".pem"));
    }
    std::string der;
    if (RunOpenSsl(args)) ReadWholeFile(P(signer + ".p7s"), &der);
    signatures_[signer] = der;
    return der;
  }

 private:
  // ASSERT_TRUE returns only from this helper, so the constructor continues after a failed write.
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteWholeFile(P(name), text));
  }

  // An unencrypted (`-nodes`) P-256 EC key and a CSR whose subject carries the given common name.
  void Key(const std::string& file, const std::string& cn) {
    RunOpenSsl({"req", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                P(file + ".key"), "-out", P(file + ".csr"), "-subj",
                "/O=Test/CN=" + cn});
  }

  // A self-signed root that issues CRLs, with what `openssl ca` needs.
  void Root(const std::string& name) {
    // The root is valid for 2 days and is marked as a CA that may sign certificates and CRLs.
    RunOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                P(name + ".key"), "-out", P(name + ".pem"), "-subj",
                "/CN=" + name, "-days", "2", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
    // `openssl ca` needs an index, a serial file and a crlnumber file. It fails if the folder
    // cannot be made, which includes a folder that already exists.
    const std::string db = P(name + "-db");
    ASSERT_EQ(MakeFolder(db), true);
    Write(name + "-db/index.txt", "");
    Write(name + "-db/serial", "1000\n");
    Write(name + "-db/crlnumber", "1000\n");
    // `unique_subject = no` lets the index hold several entries with the same subject.
    // `policy_any` requires only a commonName, so CSRs with or without an O field are accepted.
    Write(name + ".cnf",
          "[ca]\ndefault_ca = ca_default\n[ca_default]\n"
          "database = " +
              db +
              "/index.txt\n"
              "new_certs_dir = " +
              db +
              "\n"
              "serial = " +
              db +
              "/serial\n"
              "crlnumber = " +
              db +
              "/crlnumber\n"
              "certificate = " +
              P(name + ".pem") +
              "\n"
              "private_key = " +
              P(name + ".key") +
              "\n"
              "default_md = sha256\ndefault_days = 2\ndefault_crl_days = 2\n"
              "unique_subject = no\npolicy = policy_any\n"
              "[policy_any]\norganizationName = optional\n"
              "commonName = supplied\n");
  }

  // Makes a key and CSR for `file`, then has `issuer` sign it with the extensions in
  // `extensions`.ext. It records the issuer for Signature. `-CAcreateserial` creates the issuer's
  // serial file on first use.
  void Issue(const std::string& file, const std::string& cn,
             const std::string& issuer, const std::string& extensions) {
    Key(file, cn);
    issuers_[file] = issuer;
    RunOpenSsl({"x509", "-req", "-in", P(file + ".csr"), "-CA",
                P(issuer + ".pem"), "-CAkey", P(issuer + ".key"),
                "-CAcreateserial", "-days", "2", "-extfile",
                P(extensions + ".ext"), "-out", P(file + ".pem")});
  }

  // Generates a CRL from `root`'s database. `extra` can override the update times, as the expired
  // CRL does.
  void Crl(const std::string& root, const std::string& out,
           const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"ca",      "-config", P(root + ".cnf"),
                                     "-gencrl", "-out",    P(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOpenSsl(args);
  }

  // Makes the folder with mode 0700 and gives true only if mkdir succeeded.
  static bool MakeFolder(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0;
  }

  // The temporary folder that holds every generated file.
  std::string d_;
  // Maps each issued certificate's stem to its issuer's stem.
  std::map<std::string, std::string> issuers_;
  // Maps each signer to its DER signature, possibly empty.
  std::map<std::string, std::string> signatures_;
};

// `signature` with the CRL of `crl_file` added among its CRLs (outside the
// signed part, so the signature still holds).
std::string WithCrl(const std::string& signature, const std::string& crl_file) {
  // d2i_CMS_ContentInfo advances `p`, so a copy of the data pointer is passed, not the string
  // itself.
  const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, signature.size()), CMS_ContentInfo_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> file(
      BIO_new_file(crl_file.c_str(), "r"), BIO_free);
  // Any failure gives "", which the test treats as a fatal error.
  if (!cms || !file) return "";
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(
      PEM_read_bio_X509_CRL(file.get(), nullptr, nullptr, nullptr),
      X509_CRL_free);
  // Reads only the first PEM CRL in the file and adds it to the SignedData CRL set. That set lies
  // outside the signed content and attributes.
  if (!crl || CMS_add1_crl(cms.get(), crl.get()) != 1) return "";
  unsigned char* der = nullptr;
  // i2d allocates `der` with OpenSSL's allocator, so it is released with OPENSSL_free after being
  // copied.
  int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), length);
  OPENSSL_free(der);
  return out;
}

// One row of the table. `why` is checked only when `accepted` is false, and only as a substring of
// the verifier's message.
struct Case {
  const char* name;
  const char* signer;
  const char* ca_file;   // in the PKI folder
  const char* crl_file;  // in the PKI folder, or "" for none
  bool accepted;
  const char* why;                // a part of `why` when refused
  // Defaults to "", so only the row that tests an embedded CRL names one.
  const char* embedded_crl = "";  // a CRL carried inside the signature
};

// Names the case in test names and messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Rows that share a signer share one signature, because Pki caches signatures.
// RevokedDespiteOlderCrlInSignature embeds a CRL from before the revocation, to show that the
// crl_file still decides. OnlyAnotherCasCrl and UnderIntermediateWithoutCrl pass because no CRL at
// hand comes from the leaf's issuer.
const Case kCases[] = {
    {"CodeSigning", "kalmet", "TestRoot.pem", "", true, ""},
    {"CodeSigningWithoutKeyUsage", "nokeyusage", "TestRoot.pem", "", true, ""},
    {"TlsServerOnly", "tls", "TestRoot.pem", "", false,
     "the signer's certificate is not for code signing"},
    {"KeyEnciphermentOnly", "keyenc", "TestRoot.pem", "", false,
     "does not allow digital signatures"},
    {"CaCertificate", "casigner", "TestRoot.pem", "", false,
     "the signer's certificate is a CA certificate"},
    {"NoExtendedKeyUsage", "noeku", "TestRoot.pem", "", false,
     "the signer's certificate is not for code signing"},
    {"AnyExtendedKeyUsageOnly", "anyeku", "TestRoot.pem", "", false,
     "the signer's certificate is not for code signing"},
    {"RevokedByCrlInCaFile", "revoked", "TestRoot-and-crl.pem", "", false,
     "certificate revoked"},
    {"RevokedByCrlFile", "revoked", "TestRoot.pem", "TestRoot.crl", false,
     "certificate revoked"},
    {"RevokedDespiteOlderCrlInSignature", "revoked", "TestRoot.pem",
     "TestRoot.crl", false, "certificate revoked", "TestRoot-before.crl"},
    {"NotListedByCrlInCaFile", "kalmet", "TestRoot-and-crl.pem", "", true, ""},
    {"NotListedByCrlFile", "kalmet", "TestRoot.pem", "TestRoot.crl", true, ""},
    {"OnlyAnotherCasCrl", "kalmet", "TestRoot.pem", "OtherRoot.crl", true, ""},
    {"UnderIntermediateWithoutCrl", "inter", "TestRoot.pem", "TestRoot.crl",
     true, ""},
    {"UnderRevokedIntermediate", "underrevoked", "TestRoot.pem", "TestRoot.crl",
     false, "certificate revoked"},
    {"ExpiredCrl", "kalmet", "TestRoot.pem", "TestRoot-expired.crl", false,
     "CRL has expired"},
    {"CrlFileMissing", "kalmet", "TestRoot.pem", "missing.crl", false,
     "cannot read the CRL file"},
    {"CrlFileWithoutCrl", "kalmet", "TestRoot.pem", "not-a-crl.pem", false,
     "holds no CRL"},
    {"CrlFileHoldingOnlyCertificates", "kalmet", "TestRoot.pem", "TestRoot.pem",
     false, "holds no CRL"},
    {"ExpiredSigner", "expired", "TestRoot.pem", "", false,
     "certificate has expired"},
    {"AnotherPublisher", "mallory", "TestRoot.pem", "", false,
     "signed by \"Mallory\", not by \"Kalmet\""},
    {"UntrustedRoot", "stranger", "TestRoot.pem", "", false,
     "the signer's certificate is not trusted"},
};

class SignatureTest : public ::testing::TestWithParam<Case> {
 public:
  // The PKI is built once for all cases, because generating it takes dozens of openssl runs. It is
  // shared through a raw static pointer that is freed in TearDownTestSuite.
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

 protected:
  static Pki* pki_;
};

Pki* SignatureTest::pki_ = nullptr;

TEST_P(SignatureTest, SignerIsCheckedForPurposeTrustAndRevocation) {
  const Case& c = GetParam();
  std::string signature = pki_->Signature(c.signer);
  // An empty signature means the openssl signing step failed earlier.
  ASSERT_FALSE(signature.empty());
  if (*c.embedded_crl != '\0') {
    signature = WithCrl(signature, pki_->P(c.embedded_crl));
    ASSERT_FALSE(signature.empty());
  }
  TrustPolicy policy;
  policy.publisher = "Kalmet";
  policy.ca_file = pki_->P(c.ca_file);
  // An empty crl_file in the row leaves the policy's crl_file unset.
  if (*c.crl_file != '\0') policy.crl_file = pki_->P(c.crl_file);
  // The verifier reads the content from this descriptor. The descriptor is closed after
  // verification whatever the outcome.
  int content = open(pki_->P("content.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(content, 0);
  std::string why;
  bool accepted = VerifyDetachedSignature(content, signature, policy, &why);
  close(content);
  // Streams `why` so that a wrong verdict shows the verifier's reason.
  EXPECT_EQ(accepted, c.accepted) << why;
  if (!c.accepted) {
    EXPECT_THAT(why, HasSubstr(c.why));
  }
}

// Uses each row's name as the test name, so those names must stay unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Signers, SignatureTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kalmet::platform
