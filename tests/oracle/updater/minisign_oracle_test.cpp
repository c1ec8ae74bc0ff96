// Signatures made by the minisign tool verify here, and ours verify there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "integrations/updater/minisign.h"
#include "unit/updater/minisign_signer.h"

namespace tessaryn::updater {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class MinisignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tsu-minisign-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(run("-G -W -f -p " + q(dir_ / "key.pub") + " -s " + q(dir_ / "key.sec")), 0);
    pubkey_ = testing::base64(read(dir_ / "key.pub"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string q(const fs::path& p) {
    std::string quoted = "'";
    quoted += p.string();
    quoted += '\'';
    return quoted;
  }
  static int run(const std::string& args) {
    return std::system(("'" TESSARYN_MINISIGN "' " + args + " >/dev/null 2>&1").c_str());
  }
  // The tool's signature of `data`, as the release manifest carries it.
  std::string tool_signature(std::string_view data, bool legacy, const std::string& trusted) {
    write(dir_ / "data", data);
    EXPECT_EQ(run(std::string("-S ") + (legacy ? "-l " : "") + "-s " + q(dir_ / "key.sec") + " -m " + q(dir_ / "data") +
                  " -x " + q(dir_ / "data.sig") + " -t '" + trusted + "'"),
              0);
    return read(dir_ / "data.sig");
  }
  std::string verdict(std::string_view data, const std::string& sig_file) {
    auto r = verify_update_signature(testing::bytes_of(data), testing::base64(sig_file), pubkey_);
    return r ? "ok" : updater_error_debug_text(r.error());
  }

  fs::path dir_;
  std::string pubkey_;
};

TEST_F(MinisignTool, ItsSignaturesVerifyAndTamperingIsCaught) {
  const std::string sizes_data[] = {"", "x", std::string(1000, '\0'), std::string(70000, 'q') + "MZ"};
  for (const bool legacy : {false, true}) {
    for (const auto& data : sizes_data) {
      const std::string sig = tool_signature(data, legacy, "timestamp:1 file:data");
      EXPECT_EQ(verdict(data, sig), "ok") << "legacy " << legacy << " size " << data.size();
      EXPECT_EQ(verdict(data + "!", sig), "Minisign(InvalidSignature)") << data.size();
      std::string comment_changed = sig;
      comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");
      EXPECT_EQ(verdict(data, comment_changed), "Minisign(InvalidSignature)") << data.size();
    }
  }
}

TEST_F(MinisignTool, OurTestSignaturesVerifyWithTheTool) {
  // Our signer's files, with the tool's key format, checked by the tool:
  // both sides read the same format.
  const auto key = testing::TestKey::generate();
  write(dir_ / "ours.pub", key.public_key_file());
  for (const bool prehashed : {true, false}) {
    const std::string data = "MZ payload " + std::to_string(prehashed);
    write(dir_ / "payload", data);
    testing::SignOptions o;
    o.prehashed = prehashed;
    write(dir_ / "payload.sig", testing::signature_file(key, data, o));
    EXPECT_EQ(run("-V -p " + q(dir_ / "ours.pub") + " -m " + q(dir_ / "payload") + " -x " + q(dir_ / "payload.sig")), 0)
        << "prehashed " << prehashed;
  }
}

}  // namespace
}  // namespace tessaryn::updater
