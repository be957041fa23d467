/*
 * Checks the three steps of a launch through WMI as plain text: the PowerShell script, its
 * encoding for the command line, and the reading of what the run printed. No PowerShell is needed,
 * since the outcomes of a run are written out by hand.
 */
#include "wmi.hpp"

#include <gtest/gtest.h>

namespace mox::launcher::wmi {
namespace {

TEST(WmiScript, IsTheFourStatementsAroundTheCommandLine) {
  EXPECT_EQ(wmi_script("cmd.exe /c start \"\" /b x"),
            "$ProgressPreference='SilentlyContinue'; "
            "$si = New-CimInstance -ClassName Win32_ProcessStartup -ClientOnly -Property "
            "@{CreateFlags=[uint32]8; ShowWindow=[uint16]0}; "
            "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
            "@{CommandLine='cmd.exe /c start \"\" /b x'; ProcessStartupInformation=$si}; "
            "Write-Output \"$($r.ReturnValue) $($r.ProcessId)\"");
}

// "A" becomes the bytes 41 00, hence QQA=. The emoji U+1F600 becomes the units D83D DE00, stored
// as 3D D8 00 DE.
TEST(EncodeCommand, IsUtf16LittleEndianInBase64) {
  EXPECT_EQ(encode_command("A"), "QQA=");
  EXPECT_EQ(encode_command("\xc3\xa9"), "6QA=");
  EXPECT_EQ(encode_command("\xf0\x9f\x98\x80"), "PdgA3g==");  // a surrogate pair
  EXPECT_EQ(encode_command(""), "");
}

// The exit code is judged first, then the return value, then the pid, so "0 4242" with exit code 1
// is still a failure. 4294967296 is one more than 32 bits hold and must be refused, because
// cutting it down would give 0, the value for success.
TEST(ParseResult, ReadsTheAnswerOrSaysWhatWasWrong) {
  const struct {
    ToolRun run;
    std::optional<std::uint32_t> pid;
    std::string error;
  } cases[] = {
      {{0, "0 4242\r\n", ""}, 4242, ""},
      {{0, "  0\t4242 extra", ""}, 4242, ""},
      {{0,
        "0\xc2\xa0"
        "4242",
        ""},
       4242,
       ""},  // no-break space is white space
      {{0, "0\n", ""}, {}, "WMI launch: ReturnValue=0 but no ProcessId parsed"},
      {{0, "0 abc", ""}, {}, "WMI launch: ReturnValue=0 but no ProcessId parsed"},
      {{0, "2 0", ""}, {}, "WMI launch: Win32_Process.Create ReturnValue=2"},
      {{0, "9 4242", ""}, {}, "WMI launch: Win32_Process.Create ReturnValue=9"},
      {{0, "", ""}, {}, R"(WMI launch: unparseable result "")"},
      {{0, "x 1\n", ""}, {}, R"(WMI launch: unparseable result "x 1\n")"},
      {{0, "4294967296 1", ""}, {}, R"(WMI launch: unparseable result "4294967296 1")"},
      {{0, "-1 5", ""}, {}, R"(WMI launch: unparseable result "-1 5")"},
      {{1, "0 4242", "  access denied \r\n"},
       {},
       "WMI launch: powershell exited Some(1): access denied"},
      {{std::nullopt, "", "killed"}, {}, "WMI launch: powershell exited None: killed"},
  };
  for (const auto& c : cases) {
    const auto result = parse_result(c.run);
    // A row without a pid is a failure, and only then is its error text compared.
    if (c.pid) {
      ASSERT_TRUE(result) << c.run.out << ": " << result.error().message;
      EXPECT_EQ(*result, *c.pid);
    } else {
      ASSERT_FALSE(result) << c.run.out;
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().kind, platform::IoErrorKind::Other);
    }
  }
}

}  // namespace
}  // namespace mox::launcher::wmi
