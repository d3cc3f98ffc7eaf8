// A real host's plug-in scanner run on the built library: qtractor's scanner loads it through
// its CLAP entry in a process of its own and prints what it found, one line per plug-in.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char SCANNER[] = "/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan";

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
    parts.push_back(s.substr(from, at - from));
  parts.push_back(s.substr(from));
  return parts;
}

TEST(QtractorScanTest, ScannerSeesOnePluginWithItsPortsParametersAndEditor) {
  ASSERT_EQ(access(SCANNER, X_OK), 0) << SCANNER << " is missing: scripts/deps.sh --test installs it";
  const std::string path = VKT_CLAP_PATH;
  ASSERT_EQ(path.find('\''), std::string::npos);
  // Without a display, as on a build machine; the scanner is stopped if it hangs.
  const std::string cmd = "printf 'CLAP:%s\\n' '" + path + "' | env -u DISPLAY timeout -k 5 60 " +
                          SCANNER + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int status = pclose(f);
  // A crash inside the scanner shows as a signal exit status passed on by timeout.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;

  std::vector<std::string> lines = split(out, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), 1u) << "scanner output: '" << out << "'";
  const std::vector<std::string> fields = split(lines[0], '|');
  ASSERT_GE(fields.size(), 7u) << lines[0];
  EXPECT_EQ(fields[0], "CLAP");
  EXPECT_EQ(fields[1], "Tarvel VKT 50 Preamp");
  EXPECT_EQ(fields[2], "2:2") << "audio inputs:outputs";
  EXPECT_EQ(fields[3], "0:0") << "note inputs:outputs";
  EXPECT_EQ(fields[4], "31:0") << "parameters in:out";
  // An editor, state (the plug-in's settings saved with the session) and real-time processing.
  EXPECT_EQ(fields[5], "GUI,EXT,RT");
  EXPECT_EQ(fields[6], path);
}

}  // namespace
