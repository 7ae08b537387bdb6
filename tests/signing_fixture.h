// For end-to-end tests of signed installers: a throwaway certificate
// authority made with the openssl command, signers under it with the
// extensions a test asks for, revocation lists, detached CMS signatures, and
// script installers that record how they were started.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "json/json_util.h"
#include "platform/env.h"
#include "platform/files.h"
#include "tests/child_runner.h"
#include "tests/updater_sandbox.h"

namespace kalmet::testing {

/// Runs a tool and waits for it; a failure is a test failure.
inline int RunTool(const std::vector<std::string>& argv) {
  Child child;
  if (!child.Start(argv)) return -1;
  RunResult result = child.Wait(60000);
  if (result.exit_code != 0) ADD_FAILURE() << result.err;
  return result.exit_code;
}

/// What a certificate says about its use: openssl extension lines.
inline constexpr char kCodeSigningProfile[] =
    "basicConstraints=CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=codeSigning\n";

/// Certificates and keys in a folder of their own, "<name>.pem" and
/// "<name>.key".
class TestPki {
 public:
  TestPki() : folder_(platform::MakeTempFolder("kalmet-pki")) {}

  std::string Pem(const std::string& name) const {
    return folder_ + "/" + name + ".pem";
  }
  std::string Key(const std::string& name) const {
    return folder_ + "/" + name + ".key";
  }
  const std::string& folder() const { return folder_; }

  /// A self-signed root that may sign certificates and revocation lists,
  /// with the records `Revoke` and `WriteCrl` keep.
  void MakeRoot(const std::string& name) const {
    RunTool({KALMET_OPENSSL_BINARY,
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             Key(name),
             "-out",
             Pem(name),
             "-subj",
             "/CN=" + name,
             "-days",
             "2",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    const std::string records = folder_ + "/" + name + ".ca";
    platform::CreateOneDirectory(records);
    ASSERT_TRUE(platform::WriteWholeFile(records + "/index.txt", ""));
    ASSERT_TRUE(platform::WriteWholeFile(records + "/crlnumber", "01\n"));
    ASSERT_TRUE(platform::WriteWholeFile(
        records + "/ca.cnf",
        "[ca]\ndefault_ca = root\n[root]\ndatabase = " + records +
            "/index.txt\ncrlnumber = " + records +
            "/crlnumber\ndefault_md = sha256\n"
            "default_crl_days = 2\ncertificate = " +
            Pem(name) + "\nprivate_key = " + Key(name) + "\n"));
  }

  /// A certificate "/O=Test/CN=<cn>" issued by `issuer`, carrying the
  /// extension lines `profile`.
  void MakeSigner(const std::string& name, const std::string& cn,
                  const std::string& issuer,
                  const std::string& profile = kCodeSigningProfile) const {
    const std::string extensions = folder_ + "/" + name + ".ext";
    ASSERT_TRUE(platform::WriteWholeFile(extensions, profile));
    RunTool({KALMET_OPENSSL_BINARY, "req", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Key(name),
             "-out", folder_ + "/" + name + ".csr", "-subj",
             "/O=Test/CN=" + cn});
    RunTool({KALMET_OPENSSL_BINARY, "x509", "-req", "-in",
             folder_ + "/" + name + ".csr", "-CA", Pem(issuer), "-CAkey",
             Key(issuer), "-CAcreateserial", "-out", Pem(name), "-days", "2",
             "-extfile", extensions});
  }

  /// Records `name`'s certificate as revoked by its issuer `issuer`.
  void Revoke(const std::string& issuer, const std::string& name) const {
    RunTool({KALMET_OPENSSL_BINARY, "ca", "-config",
             folder_ + "/" + issuer + ".ca/ca.cnf", "-revoke", Pem(name)});
  }

  /// Writes the revocation list of `issuer` (PEM) to `out`.
  void WriteCrl(const std::string& issuer, const std::string& out) const {
    RunTool({KALMET_OPENSSL_BINARY, "ca", "-config",
             folder_ + "/" + issuer + ".ca/ca.cnf", "-gencrl", "-out", out});
  }

  /// Signs `file` as `who` into `file` + ".p7s" (DER or PEM).
  void Sign(const std::string& who, const std::string& file,
            const std::string& form = "DER") const {
    RunTool({KALMET_OPENSSL_BINARY, "cms", "-sign", "-binary", "-in", file,
             "-signer", Pem(who), "-inkey", Key(who), "-outform", form, "-out",
             file + ".p7s"});
  }

 private:
  std::string folder_;
};

/// A script installer that writes its arguments, one per line, to `record`.
inline std::string RecordingInstaller(const std::string& record,
                                      const std::string& variant) {
  return "#!/bin/sh\n# " + variant + "\nprintf '%s\\n' \"$@\" > '" + record +
         "'\n";
}

/// The text of the file at `path` once it is not empty, waiting up to
/// `timeout_ms`; "" when it stays missing or empty.
inline std::string WaitForFileText(const std::string& path, int timeout_ms) {
  std::string text;
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (platform::ReadWholeFile(path, &text) == platform::ReadStatus::kOk &&
        !text.empty()) {
      return text;
    }
    platform::SleepMillis(20);
  }
  return "";
}

/// Announces `installer` (version 3.7.10) with `digest`, asks for the
/// install, and tells whether the service kept the connection (a successful
/// launch). `before_install` runs between the announcement and the install.
inline bool AnnounceAndInstall(const std::string& installer,
                               const std::string& digest,
                               const std::function<void()>& before_install) {
  FrameClient client;
  EXPECT_TRUE(client.Connect());
  EXPECT_TRUE(client.Send(
      Message("new_install_package", {{"package_full_path", installer},
                                      {"package_target_version", "3.7.10"},
                                      {"package_sha256", digest}})));
  Json::Value reply;
  EXPECT_TRUE(
      client.Send(Message("is_update_needed", {{"current_version", "3.7.2"}})));
  EXPECT_TRUE(client.Read(&reply));
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":true}");
  if (before_install) before_install();
  EXPECT_TRUE(client.Send(Message("start_update_install")));
  EXPECT_TRUE(
      client.Send(Message("is_update_needed", {{"current_version", "3.7.2"}})));
  if (!client.Read(&reply)) return false;
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":false}");
  return true;
}

}  // namespace kalmet::testing
