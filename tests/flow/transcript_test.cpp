// The transcript workflows: a run names the file it wrote, whether it was
// asked for a folder or a file, and a search hands back its JSON text.
#include "flow/transcript.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace flow {
namespace {

namespace fs = std::filesystem;

// Answers the probe and writes WORK/{stem}.json (after "MEDIA --model tiny
// --output_format json --output_dir WORK").
constexpr const char* kWhisper = R"sh(case "$1" in --help|--version|-h|-V) exit 0;; esac
b=$(basename "$1"); printf '{"language":"en","segments":[{"start":0,"end":1.5,"text":"hi there"}]}' > "$7/${b%.*}.json")sh";

TEST(TranscriptFlow, RunNamesTheSidecarItWroteAndSearchFindsIt) {
  const vd_test::TempDir tmp("flow-transcript");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "media");
  fs::create_directories(dir / "into");
  std::ofstream(dir / "bin/whisper") << "#!/bin/sh\n" << kWhisper << "\n";
  fs::permissions(dir / "bin/whisper", fs::perms::owner_all);
  const std::string media = (dir / "media/talk.wav").string();
  std::ofstream(media) << "RIFF";

  const struct {
    fs::path out;
    fs::path written;
  } cases[] = {
      {dir / "into", dir / "into/talk.transcript.json"},
      {dir / "named.transcript.json", dir / "named.transcript.json"},
  };
  for (const auto& c : cases) {
    TranscriptRunRequest request;
    request.media_path = media;
    request.out_path = c.out.string();
    request.env = {};  // nothing from this process's environment
    request.env.search_path = (dir / "bin").string() + ":/usr/bin:/bin";
    request.env.home = dir.string();
    auto run = transcript_run(request);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->written_path, c.written.string());
    EXPECT_TRUE(fs::is_regular_file(c.written)) << c.written;
    EXPECT_EQ(run->sidecar.segments.size(), 1u);
  }

  TranscriptSearchRequest search;
  search.root = (dir / "into").string();
  search.query = "THERE";
  auto found = transcript_search(search);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_NE(found->text.find("\"hi there\""), std::string::npos) << found->text;
  EXPECT_NE(found->text.back(), '\n');
}

}  // namespace
}  // namespace flow
