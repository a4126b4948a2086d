// The signature stand-in's programs, run as the agent, the app and the
// packaging run them: signing, verifying, the details and the approval.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "common/crypto.hpp"
#include "common/file.hpp"
#include "testing/process.hpp"
#include "testing/signing.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::RunResult;
using testkit::Signer;

// Creates any missing parent folders and replaces earlier contents; used for both item files and
// records.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs the built tool as a separate process, so each result holds its exit status and both output
// streams.
RunResult codesign(const std::vector<std::string>& args) {
  return testkit::run_program(testkit::codesign_program(), args);
}

// The full verify line; at --verbose=2 a pass reports two success lines, which the tests compare
// exactly.
RunResult verify(const fs::path& item) {
  return codesign({"--verify", "--deep", "--strict", "--verbose=2", item.string()});
}

// The one form spctl accepts: it refuses any type but execute.
RunResult assess(const fs::path& item) {
  return testkit::run_program(testkit::spctl_program(),
                              {"--assess", "--type", "execute", "--verbose=2", item.string()});
}

// A small bundle (a program, a plist, a data file over one 64 KiB read, an
// empty folder, links to a file and to a folder inside) and a single program.
struct Sample {
  // Each Sample is a fresh temporary tree, so every case starts from the same signed state. The
  // 70000 bytes of data.bin reach past offset 65536.
  Sample() {
    write_text(contents() / "MacOS/sample", "#!/bin/sh\necho sample\n");
    fs::permissions(contents() / "MacOS/sample", fs::perms(0755));
    write_text(contents() / "Info.plist", "<plist><dict/></plist>");
    fs::permissions(contents() / "Info.plist", fs::perms(0644));
    write_text(contents() / "Resources/data.bin", std::string(70000, 'd'));
    fs::create_directories(contents() / "Resources/empty");
    // Both links are relative and stay inside; the folder link is sealed as a link, not walked.
    fs::create_symlink("../Info.plist", contents() / "Resources/info-link");
    fs::create_directory_symlink("../MacOS", contents() / "Resources/programs");
    // The single program sits outside the bundle, so its records go to bin/tool.signature.
    write_text(tool(), "#!/bin/sh\necho tool\n");
    fs::permissions(tool(), fs::perms(0700));
  }

  fs::path bundle() const { return dir.path() / "Sample.app"; }
  fs::path contents() const { return bundle() / "Contents"; }
  fs::path tool() const { return dir.path() / "bin/tool"; }

  testkit::TempDir dir;
};

// Signs both kinds with the maker key, checks where each keeps its records and that the signature
// is 64 bytes, then expects both tools to pass with their exact messages.
TEST(StandIn, SignedBundleAndSingleFileVerifyAndAreApproved) {
  const Sample s;
  testkit::sign(s.bundle(), Signer::maker);
  testkit::sign(s.tool(), Signer::maker);
  EXPECT_TRUE(fs::is_regular_file(s.contents() / "_CodeSignature/manifest.json"));
  EXPECT_EQ(fs::file_size(s.contents() / "_CodeSignature/signature"), 64u);
  EXPECT_TRUE(fs::is_regular_file(s.dir.path() / "bin/tool.signature/manifest.json"));

  for (const fs::path& item : {s.bundle(), s.tool()}) {
    const RunResult verified = verify(item);
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_EQ(verified.err,
              item.string() + ": valid on disk\n" + item.string() + ": satisfies its Designated Requirement\n");
    // The agent's own form of the check.
    EXPECT_EQ(codesign({"--verify", "--strict", item.string()}).exit_status, 0);
    const RunResult assessed = assess(item);
    EXPECT_EQ(assessed.exit_status, 0) << assessed.err;
    EXPECT_EQ(assessed.err, item.string() + ": accepted\nsource=Tidewick maker key\n");
  }
  // A trailing "/" names the same bundle.
  EXPECT_EQ(verify(s.bundle().string() + "/").exit_status, 0);
}

// Each case signs a fresh sample and shows it passes, then makes one change. codesign must then
// fail with status 1 and the exact reason, and spctl with status 3 and the same reason after
// "source=".
TEST(StandIn, EveryChangeAfterSigningFailsTheCheckAndTheApproval) {
  struct Case {
    std::string name;
    std::function<void(const Sample&)> change;
    std::string reason;
  };
  const auto edit_manifest = [](const fs::path& manifest, const std::string& from, const std::string& to) {
    std::string text = tidewick::read_file(manifest);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_text(manifest, text);
  };
  const std::vector<Case> cases = {
      {"one changed byte",
       [](const Sample& t) {
         std::fstream file(t.contents() / "Resources/data.bin", std::ios::in | std::ios::out | std::ios::binary);
         // Offset 65536 is the first byte after the first 64 KiB, so the change lies beyond one
         // full read.
         file.seekp(65536);
         file.put('e');
       },
       "a sealed file was modified: Contents/Resources/data.bin"},
      {"an added file", [](const Sample& t) { write_text(t.contents() / "Resources/extra.txt", ""); },
       "a file was added after signing: Contents/Resources/extra.txt"},
      {"a file added beside the records",
       [](const Sample& t) { write_text(t.contents() / "_CodeSignature/CodeResources", "x"); },
       "a file was added after signing: Contents/_CodeSignature/CodeResources"},
      {"a removed file", [](const Sample& t) { fs::remove(t.contents() / "Info.plist"); },
       "a sealed file is missing: Contents/Info.plist"},
      {"a link leaving the bundle",
       [](const Sample& t) { fs::create_symlink("../../../outside", t.contents() / "Resources/out"); },
       "symbolic link leaves the bundle: Contents/Resources/out"},
      {"an absolute link", [](const Sample& t) { fs::create_symlink("/etc/passwd", t.contents() / "passwd"); },
       "symbolic link leaves the bundle: Contents/passwd"},
      {"a link pointed elsewhere inside",
       [](const Sample& t) {
         fs::remove(t.contents() / "Resources/info-link");
         // The new target still stays inside, so only the changed target is caught.
         fs::create_symlink("data.bin", t.contents() / "Resources/info-link");
       },
       "a sealed link was changed: Contents/Resources/info-link"},
      {"a file put in a link's place",
       [](const Sample& t) {
         fs::remove(t.contents() / "Resources/info-link");
         // The sealed entry is a link, so compare checks links first and reports the link, not a
         // modification.
         write_text(t.contents() / "Resources/info-link", "<plist><dict/></plist>");
       },
       "a sealed link was changed: Contents/Resources/info-link"},
      {"a mode change", [](const Sample& t) { fs::permissions(t.contents() / "Info.plist", fs::perms(0755)); },
       "a sealed file's mode was changed: Contents/Info.plist"},
      {"a manifest edited after signing",
       [&](const Sample& t) {
         // The edit seals the changed file anew, yet the signature covers the old bytes.
         write_text(t.contents() / "Info.plist", "changed");
         const fs::path manifest = t.contents() / "_CodeSignature/manifest.json";
         // After this edit the manifest's digest matches the file, so only the signature check,
         // which runs before the seal comparison, can fail.
         edit_manifest(manifest, crypto::sha256_hex("<plist><dict/></plist>"), crypto::sha256_hex("changed"));
       },
       "the signature does not match its manifest"},
      {"the team edited in the manifest",
       [&](const Sample& t) {
         // The team is checked before the signature, so this reports the team mismatch even though
         // the signed bytes changed too.
         edit_manifest(t.contents() / "_CodeSignature/manifest.json", testkit::team_of(Signer::maker), "ZZZZZZZZZZ");
       },
       "signed for team ZZZZZZZZZZ, not the key's team " + testkit::team_of(Signer::maker)},
      {"a short signature", [](const Sample& t) { fs::resize_file(t.contents() / "_CodeSignature/signature", 63); },
       "signature record is malformed"},
      {"a missing signature", [](const Sample& t) { fs::remove(t.contents() / "_CodeSignature/signature"); },
       "code object is not signed at all"},
      {"a manifest that is not JSON",
       [](const Sample& t) { write_text(t.contents() / "_CodeSignature/manifest.json", "{"); },
       "signature record is malformed"},
  };
  // SCOPED_TRACE puts the case name on any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample t;
    testkit::sign(t.bundle(), Signer::maker);
    ASSERT_EQ(verify(t.bundle()).exit_status, 0);
    c.change(t);
    const RunResult verified = verify(t.bundle());
    EXPECT_EQ(verified.exit_status, 1);
    EXPECT_EQ(verified.err, t.bundle().string() + ": " + c.reason + "\n");
    const RunResult assessed = assess(t.bundle());
    EXPECT_EQ(assessed.exit_status, 3);
    EXPECT_EQ(assessed.err, t.bundle().string() + ": rejected\nsource=" + c.reason + "\n");
  }
}

// The same checks for a signed single file; each change returns the path to verify, and spctl must
// reject each one with status 3.
TEST(StandIn, EveryChangeToASignedSingleFileFailsTheCheck) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> change;  // returns the file to check
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"one changed byte",
       [](const fs::path& file) {
         // Same length, with one letter's case changed, so only the digest differs.
         write_text(file, "#!/bin/sh\necho tooL\n");
         return file;
       },
       "a sealed file was modified: tool"},
      {"a mode change",
       [](const fs::path& file) {
         // The file was signed at 0700, so 0755 is a mode change.
         fs::permissions(file, fs::perms(0755));
         return file;
       },
       "a sealed file's mode was changed: tool"},
      {"the file and its record renamed",
       [](const fs::path& file) {
         // The records stay beside the renamed file, but the fresh seal names it "other" while the
         // manifest seals "tool". Sealed names are walked first, so "tool" is reported missing.
         fs::rename(file, file.parent_path() / "other");
         fs::rename(file.string() + ".signature", file.parent_path() / "other.signature");
         return file.parent_path() / "other";
       },
       "a sealed file is missing: tool"},
      {"a sidecar manifest edited after signing",
       [](const fs::path& file) {
         const fs::path manifest = file.string() + ".signature/manifest.json";
         // A trailing space still parses to the same manifest, but the signed bytes no longer
         // match.
         write_text(manifest, tidewick::read_file(manifest) + " ");
         return file;
       },
       "the signature does not match its manifest"},
      {"no sidecar",
       [](const fs::path& file) {
         // With the whole sidecar gone, reading the manifest fails with ENOENT, which counts as
         // unsigned.
         fs::remove_all(file.string() + ".signature");
         return file;
       },
       "code object is not signed at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample t;
    testkit::sign(t.tool(), Signer::maker);
    ASSERT_EQ(verify(t.tool()).exit_status, 0);
    const fs::path checked = c.change(t.tool());
    const RunResult verified = verify(checked);
    EXPECT_EQ(verified.exit_status, 1);
    EXPECT_EQ(verified.err, checked.string() + ": " + c.reason + "\n");
    EXPECT_EQ(assess(checked).exit_status, 3);
  }
}

// Signing needs only a readable Ed25519 key and a valid team, so every signature here is written,
// and every refusal comes from verify.
TEST(StandIn, OnlyTheMakersKeyForTheMakersTeamIsTrusted) {
  const Sample s;
  // The other team's key, signing for its own team and claiming the maker's.
  for (const std::string& team : {testkit::team_of(Signer::other_team), testkit::team_of(Signer::maker)}) {
    SCOPED_TRACE(team);
    // The other team's key is not among the maker keys, whatever team it claims, so the key check
    // fails before the team is compared.
    const RunResult signed_item =
        codesign({"--sign", testkit::signing_key(Signer::other_team).string(), "--team", team, s.bundle().string()});
    ASSERT_EQ(signed_item.exit_status, 0) << signed_item.err;
    const RunResult verified = verify(s.bundle());
    EXPECT_EQ(verified.exit_status, 1);
    EXPECT_TRUE(verified.err.find(": signed by a key this build does not trust: ") != std::string::npos)
        << verified.err;
    EXPECT_EQ(assess(s.bundle()).exit_status, 3);
  }
  // The maker's key signing for another team.
  ASSERT_EQ(codesign({"--sign", testkit::signing_key(Signer::maker).string(), "--team",
                      testkit::team_of(Signer::other_team), s.bundle().string()})
                .exit_status,
            0);
  // The maker's key is trusted, so the team is the first fault reported.
  EXPECT_EQ(verify(s.bundle()).err, s.bundle().string() + ": signed for team " + testkit::team_of(Signer::other_team) +
                                        ", not the key's team " + testkit::team_of(Signer::maker) + "\n");
  EXPECT_EQ(assess(s.bundle()).exit_status, 3);

  // Signing again replaces the records.
  testkit::sign(s.bundle(), Signer::maker);
  // Signing again rewrites both records in place, so the item passes once more.
  EXPECT_EQ(verify(s.bundle()).exit_status, 0);
  EXPECT_EQ(assess(s.bundle()).exit_status, 0);
}

// Details come from the record alone: each signer's key id and team are shown, and only the
// bundle's identifier drops ".app".
TEST(StandIn, DetailsNameTheTeamOfAWellFormedRecordWhoeverSignedIt) {
  const Sample s;
  for (const Signer signer : {Signer::maker, Signer::other_team}) {
    testkit::sign(s.bundle(), signer);
    testkit::sign(s.tool(), signer);
    for (const auto& [item, identifier] : {std::pair{s.bundle(), "Sample"}, std::pair{s.tool(), "tool"}}) {
      const RunResult details = codesign({"-dv", "--verbose=4", item.string()});
      EXPECT_EQ(details.exit_status, 0) << details.err;
      EXPECT_EQ(details.out, "");
      const std::string manifest =
          tidewick::read_file(item == s.bundle() ? s.contents() / "_CodeSignature/manifest.json"
                                                 : fs::path(s.tool().string() + ".signature/manifest.json"));
      // The quoted "keyId": " prefix is ten characters, so the id's 64 hex digits start right
      // after it.
      const std::size_t key = manifest.find("\"keyId\": \"") + 10;
      EXPECT_EQ(details.err, "Identifier=" + std::string(identifier) + "\nAuthority=Ed25519 key " +
                                 manifest.substr(key, 64) + "\nTeamIdentifier=" + testkit::team_of(signer) + "\n");
    }
  }
  // A changed file does not matter to the details; a broken record does.
  write_text(s.contents() / "Info.plist", "changed");
  EXPECT_EQ(codesign({"-dv", "--verbose=4", s.bundle().string()}).exit_status, 0);
  // A manifest holding one of the three required keys is malformed, and display reports that with
  // status 1.
  write_text(s.contents() / "_CodeSignature/manifest.json", "{\"teamIdentifier\": \"TIDEWICK00\"}");
  const RunResult broken = codesign({"-dv", "--verbose=4", s.bundle().string()});
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_EQ(broken.err, s.bundle().string() + ": signature record is malformed\n");
  fs::remove_all(s.contents() / "_CodeSignature");
  EXPECT_EQ(codesign({"-dv", "--verbose=4", s.bundle().string()}).err,
            s.bundle().string() + ": code object is not signed at all\n");
}

// No refusal may leave a signature file, since sign writes nothing until sealing and signing
// succeed.
TEST(StandIn, SigningRefusesWhatCouldNotBeVerified) {
  struct Case {
    std::string name;
    std::function<void(const Sample&)> prepare;
    std::vector<std::string> args;  // before the path
    std::string reason;
  };
  const std::string maker_key = testkit::signing_key(Signer::maker).string();
  const std::vector<Case> cases = {
      {"a link leaving the bundle",
       [](const Sample& t) { fs::create_symlink("../../x", t.contents() / "escape"); },
       {"--sign", maker_key, "--team", "TIDEWICK00"},
       "symbolic link leaves the bundle: Contents/escape"},
      {"two links pointing at each other",
       [](const Sample& t) {
         fs::create_symlink("b", t.contents() / "a");
         // The two links name each other, and the expected reason stops at "Contents/" so that
         // either name matches.
         fs::create_symlink("a", t.contents() / "b");
       },
       // Either link may be found first.
       {"--sign", maker_key, "--team", "TIDEWICK00"},
       "symbolic link leaves the bundle: Contents/"},
      {"a named pipe",
       [](const Sample& t) { ASSERT_EQ(::mkfifo((t.contents() / "pipe").c_str(), 0600), 0); },
       {"--sign", maker_key, "--team", "TIDEWICK00"},
       "not a file, folder or symbolic link: Contents/pipe"},
      {"a folder that is no bundle",
       [](const Sample& t) { fs::rename(t.contents(), t.bundle() / "Other"); },
       {"--sign", maker_key, "--team", "TIDEWICK00"},
       "not a bundle (no Contents folder): "},
      {"a short team",
       {},
       {"--sign", maker_key, "--team", "TIDEWICK"},
       "team identifier must be 10 upper-case letters or digits"},
      {"a lower-case team",
       {},
       {"--sign", maker_key, "--team", "tidewick00"},
       "team identifier must be 10 upper-case letters or digits"},
      {"a public key",
       {},
       {"--sign", std::string(TESTKIT_SIGNING_DIR) + "/maker.pem", "--team", "TIDEWICK00"},
       "Key unreadable"},
      {"a key of another kind",
       {},
       {"--sign", std::string(TESTKIT_TEST_CERT_DIR) + "/ca.key", "--team", "TIDEWICK00"},
       "Key is not an Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample t;
    // Cases without a prepare step leave the sample as built.
    if (c.prepare) c.prepare(t);
    std::vector<std::string> args = c.args;
    args.push_back(t.bundle().string());
    const RunResult result = codesign(args);
    EXPECT_EQ(result.exit_status, 1);
    // Only a prefix is compared, since some reasons go on with a path that depends on the
    // temporary folder.
    EXPECT_TRUE(result.err.starts_with(t.bundle().string() + ": " + c.reason)) << result.err;
    EXPECT_FALSE(fs::exists(t.contents() / "_CodeSignature/signature"));
  }
}

// Every refused line must print that tool's usage and exit with status 2 before anything on disk
// is touched.
TEST(StandInUsage, CommandLinesOutsideTheToolsFormsAreRefused) {
  // In order: no action, no path, two paths, two actions, an unknown option, sign without a team,
  // verify with a team, and --verbose=x.
  const std::vector<std::vector<std::string>> codesign_lines = {
      {},
      {"--verify"},
      {"--verify", "a", "b"},
      {"--verify", "-dv", "a"},
      {"--verify", "--force", "a"},
      {"--sign", "key.pem", "a"},  // no team
      {"--verify", "--team", "TIDEWICK00", "a"},
      {"--verbose=x", "--verify", "a"},
  };
  for (const auto& args : codesign_lines) {
    const RunResult result = codesign(args);
    EXPECT_EQ(result.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(result.err.starts_with("usage: tidewick-codesign")) << result.err;
  }
  // In order: nothing, no path, no --assess, a type other than execute, and --type with no value.
  const std::vector<std::vector<std::string>> spctl_lines = {
      {}, {"--assess"}, {"--type", "execute", "a"}, {"--assess", "--type", "install", "a"}, {"--assess", "--type"},
  };
  for (const auto& args : spctl_lines) {
    const RunResult result = testkit::run_program(testkit::spctl_program(), args);
    EXPECT_EQ(result.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(result.err.starts_with("usage: tidewick-spctl")) << result.err;
  }
}

}  // namespace
