#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "hexfile/FlashBuffer.h"
#include "sim/PtyBoard.h"
#include "tests/support/Faults.h"
#include "tests/support/Process.h"
#include "tests/support/SRecords.h"
#include "tests/support/TempDir.h"

namespace otp {
namespace {

using namespace std::chrono_literals;

// otpwriter-cli as a user runs it, against the simulated board on a pseudo-terminal, with
// a program folder of its own (monitor files, settings whose COM1 is the board).
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("m_otp.630", std::string(200, '\x4D'));
    dir.Write("m_otp.150", std::string(200, '\x4D'));
    dir.Write("DATAFILE.TXT", "[Ports]\nCOM1=" + link + "\n[Recent]\nCPU=1\nRATE=2\nCOM=1\n");
    StartBoard();
  }
  void StartBoard(bool pace = false) {
    pty.reset();
    board = std::make_unique<sim::TargetBoard>();
    pty = std::make_unique<sim::PtyBoard>(*board, sim::PtyBoard::Options{link, pace});
    std::string error;
    if (!pty->Start(&error)) GTEST_SKIP() << "no pseudo-terminal: " << error;
  }
  // Runs the command line with the test's settings and monitor folder.
  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  Run Cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--settings", (dir / "DATAFILE.TXT").string(), "--monitor-dir",
                               dir.path().string()});
    test::Process process(OTP_CLI_PROGRAM, args, input);
    const int status = process.Wait();
    return {status, process.Output(), process.Errors()};
  }
  template <typename F>
  auto WithBoard(F f) {
    return pty->WithBoard(f);
  }
  std::string Image(const std::map<std::uint32_t, std::vector<std::uint8_t>>& records,
                    const char* name = "image.mhx") {
    std::string text = "S00600004844521B\n";
    for (const auto& [address, bytes] : records)
      text += test::Record('1', address, bytes) + "\n";
    return dir.Write(name, text + "S9030000FC\n").string();
  }

  test::TempDir dir;
  std::string link = (dir / "ttyBOARD").string();
  std::unique_ptr<sim::TargetBoard> board;
  std::unique_ptr<sim::PtyBoard> pty;
};

// Each exit status from a real cause.
TEST_F(CliTest, ExitStatuses) {
  const std::string good = Image({{0xC000, {1, 2, 3}}, {0xD000, {4}}});
  const std::string bad = dir.Write("bad.mhx", "S00600004844521B\nS1zz\n").string();
  test::TempDir empty;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* fault;         // a fault of the board, or null
    std::uint32_t programmed;  // a byte of the device not blank, or 0
    int status;
    const char* says;  // on standard error or output
  };
  const Case cases[] = {
      {"blank part", {"blank-check"}, nullptr, 0, 0, " Blank Check OK !!"},
      {"programmed part", {"blank-check"}, nullptr, 0xC123, 1, "Address   : 0xC123"},
      {"difference",
       {"compare", good},
       nullptr,
       0,
       1,
       "difference at 0xC000: device 0xFF, file 0x01"},
      {"silent board", {"blank-check"}, "read-reply@2:silent", 0, 2, "No.003 Timeout error"},
      {"device error",
       {"program", good},
       "program-status@1:byte=0x04",
       0,
       2,
       "No.018 Device error"},
      {"short answers",
       {"blank-check", "--retries", "1"},
       "read-data:short=10",
       0,
       2,
       "stayed short after 1 retries"},
      {"bad line", {"program", bad}, nullptr, 0, 3, "bad.mhx: S-record: decode error in line 2"},
      {"no data",
       {"program", dir.Write("none.mhx", "S9030000FC\n").string()},
       nullptr,
       0,
       3,
       "no data in file"},
      {"missing file",
       {"compare", (dir / "missing.mhx").string()},
       nullptr,
       0,
       3,
       "missing.mhx: cannot be opened: no such file"},
      {"missing monitor",
       {"--monitor-dir", empty.path().string(), "blank-check"},
       nullptr,
       0,
       3,
       "No.007 Unable to open download file."},
      {"missing port",
       {"-p", (dir / "ttyNONE").string(), "blank-check"},
       nullptr,
       0,
       4,
       "No.006 Unable to open COM port."},
      {"DTR on a pseudo-terminal",
       {"--reset", "dtr", "blank-check"},
       nullptr,
       0,
       4,
       "no modem lines"},
      {"unknown model", {"-m", "KT99", "blank-check"}, nullptr, 0, 64, "unknown model KT99"},
      {"no command", {}, nullptr, 0, 64, "no command given"},
      {"bad option", {"--retries", "x", "blank-check"}, nullptr, 0, 64, "--retries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartBoard();
    if (c.fault)
      WithBoard([&](sim::TargetBoard& b) {
        b.AddFault(test::Fault(c.fault));
        return 0;
      });
    if (c.programmed) {
      WithBoard([&](sim::TargetBoard& b) { return b.memory()[c.programmed] = 0x42; });
    }
    // The monitor folder of a case comes last, so it wins over the test's own.
    const Run run = Cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find('\r'), std::string::npos);  // standard output is no terminal
  }
}

// program, read back in every format, compare against each file: on both models.
TEST_F(CliTest, ProgramReadCompareRoundTrip) {
  for (const char* model : {"KT47C630A", "KT47C150"}) {
    SCOPED_TRACE(model);
    StartBoard();
    const std::string image =
        Image({{0xC000, {0x00, 0x11, 0x22}}, {0xE7FF, {0x5A, 0xA5}}, {0xFFFF, {0x01}}});
    const Run program = Cli({"-m", model, "-c", "8MHz", "program", image});
    ASSERT_EQ(program.status, 0) << program.out << program.err;
    EXPECT_NE(program.out.find(" Program+Verify OK !!"), std::string::npos);
    EXPECT_NE(program.out.find(" Read+Compare  OK !!"), std::string::npos);
    WithBoard([](sim::TargetBoard& b) {
      EXPECT_EQ(b.memory()[0xC001], 0x11);
      EXPECT_EQ(b.memory()[0xE800], 0xA5);
      EXPECT_EQ(b.memory()[0xFFFF], 0x01);
      return 0;
    });
    for (const char* out : {"back.mhx", "back.hex", "back.ihx", "back.bin"}) {
      SCOPED_TRACE(out);
      const std::string path = (dir / out).string();
      const Run read = Cli({"-m", model, "read", path});
      ASSERT_EQ(read.status, 0) << read.err;
      EXPECT_NE(read.out.find(" Read to file  OK !!\n " + path), std::string::npos) << read.out;
      const Run compare = Cli({"-m", model, "compare", path});
      EXPECT_EQ(compare.status, 0) << compare.out << compare.err;
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "back.bin"), 0x4000u);
    // Blank records left out; the format named rather than taken from the name.
    const Run sparse = Cli(
        {"-m", model, "read", "--skip-blank", "--format", "ihex", (dir / "sparse.txt").string()});
    ASSERT_EQ(sparse.status, 0) << sparse.err;
    EXPECT_EQ(dir.Read("sparse.txt").substr(0, 1), ":");
    EXPECT_LT(dir.Read("sparse.txt").size(), 400u);
    EXPECT_EQ(Cli({"-m", model, "compare", (dir / "sparse.txt").string()}).status, 0);
  }
}

// --json: every line of standard output is one object with an event, and the last one is
// the result; prose stays off standard output.
TEST_F(CliTest, JsonLinesEndWithTheResult) {
  const std::string image = Image({{0xC010, {7}}});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "compare", image}, {"--json", "info", image}, {"--json", "blank-check"}}) {
    SCOPED_TRACE(args[1]);
    StartBoard();
    const Run run = Cli(args);
    std::istringstream lines(run.out);
    std::string line;
    std::vector<QJsonObject> events;
    while (std::getline(lines, line)) {
      QJsonParseError error{};
      const QJsonDocument document =
          QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
      ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
      ASSERT_TRUE(document.isObject()) << line;
      EXPECT_TRUE(document.object().contains("event")) << line;
      events.push_back(document.object());
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"].toString(), "result");
    EXPECT_EQ(events.back()["exit"].toInt(), run.status);
    if (args[1] == "compare") {
      EXPECT_EQ(run.status, 1);
      bool sawDifference = false;
      for (const QJsonObject& event : events) {
        if (event["event"].toString() != "difference") continue;
        sawDifference = true;
        EXPECT_EQ(event["address"].toInt(), 0xC010);
        EXPECT_EQ(event["device"].toInt(), 0xFF);
        EXPECT_EQ(event["file"].toInt(), 7);
      }
      EXPECT_TRUE(sawDifference);
    }
  }
}

// The burn plan before programming: a conflict or a part that holds part of the image
// already gets no program block (the board's own record shows it); --resume finishes an
// interrupted part.
TEST_F(CliTest, PlanBeforeProgramming) {
  const std::string image = Image({{0xC000, {0x10, 0x20}}, {0xC100, {0x30}}, {0xE000, {0x40}}});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::uint32_t, std::uint8_t> device;
    int status;
    std::vector<std::uint32_t> programmed;
    const char* says;
  };
  const Case cases[] = {
      {"plan of a blank part", {"plan", image}, {}, 0, {}, "plan: 3 to write, 0 done"},
      {"plan of a foreign part",
       {"plan", image},
       {{0xC001, 0x00}},
       5,
       {},
       "0xC001: device 0x00, file 0x20"},
      {"conflict refuses", {"program", image}, {{0xE000, 0x00}}, 5, {}, "can never hold"},
      {"started part refused",
       {"program", image},
       {{0xC000, 0x10}, {0xC001, 0x20}},
       5,
       {},
       "--resume finishes it"},
      {"resume finishes it",
       {"program", "--resume", image},
       {{0xC000, 0x10}, {0xC001, 0x20}, {0xC100, 0x31}},
       0,
       {0xC100, 0xE000},
       " Read+Compare  OK !!"},
      {"no plan: the old way",
       {"program", "--no-plan", image},
       {{0xC000, 0x10}, {0xC001, 0x20}},
       0,
       {0xC000, 0xC100, 0xE000},
       " Program+Verify OK !!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartBoard();
    WithBoard([&](sim::TargetBoard& b) {
      for (const auto& [address, value] : c.device)
        b.memory()[address] = value;
      return 0;
    });
    const Run run = Cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    WithBoard([&](sim::TargetBoard& b) {
      EXPECT_EQ(b.programAddresses, c.programmed);
      return 0;
    });
  }
  // The plan for a script: counts, the 64 classes in address order, the conflicts.
  StartBoard();
  WithBoard([](sim::TargetBoard& b) { return b.memory()[0xC001] = 0x00; });
  const Run run = Cli({"--json", "plan", image});
  EXPECT_EQ(run.status, 5);
  const QJsonObject plan =
      QJsonDocument::fromJson(QByteArray::fromStdString(run.out.substr(
                                  run.out.find("{\"event\":\"plan\""),
                                  run.out.find('\n', run.out.find("{\"event\":\"plan\"")) -
                                      run.out.find("{\"event\":\"plan\""))))
          .object();
  EXPECT_EQ(plan["write"].toInt(), 2);
  EXPECT_EQ(plan["conflict"].toInt(), 1);
  EXPECT_EQ(plan["skip"].toInt(), 61);
  ASSERT_EQ(plan["blocks"].toArray().size(), 64);
  EXPECT_EQ(plan["blocks"].toArray()[0].toString(), "conflict");
  EXPECT_EQ(plan["blocks"].toArray()[32].toString(), "write");
  ASSERT_EQ(plan["conflicts"].toArray().size(), 1);
  EXPECT_EQ(plan["conflicts"].toArray()[0].toObject()["address"].toInt(), 0xC001);
}

// --read image: the plan and the compare read only the blocks that the image touches, and
// no other (the board's own record of what it was asked); a conflict in those blocks still
// refuses the part, data elsewhere does not (the plan says what it did not read), and a
// wrong byte in a written block is still found.
TEST_F(CliTest, ReadingOnlyTheImage) {
  const std::string image = Image({{0xC000, {0x10, 0x20}}, {0xC100, {0x30}}, {0xE000, {0x40}}});
  const std::set<std::uint32_t> imageBlocks = {0xC000, 0xC100, 0xE000};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::uint32_t, std::uint8_t> device;
    const char* fault;
    int status;
    std::size_t reads;  // block reads asked of the board
    bool programmed;
    const char* says;
  };
  const Case cases[] = {
      {"a blank part",
       {"program", "--read", "image", image},
       {},
       nullptr,
       0,
       6,
       true,
       " Not read 61 (outside the image)"},
      {"other data outside the image",
       {"program", "--read", "image", image},
       {{0xD000, 0x12}, {0xFF80, 0x00}},
       nullptr,
       0,
       6,
       true,
       " Read+Compare  OK !!"},
      {"the same part read whole: the compare finds the other data",
       {"program", image},
       {{0xD000, 0x12}},
       nullptr,
       1,
       128,
       true,
       "difference at 0xD000: device 0x12, file 0xFF"},
      {"a conflict in the image's blocks",
       {"program", "--read", "image", image},
       {{0xC100, 0x00}},
       nullptr,
       5,
       3,
       false,
       "can never hold"},
      {"a wrong byte in a written block",
       {"program", "--read", "image", image},
       {},
       "read-data@5:byte=0x22",
       1,
       6,
       true,
       " Read+Compare  NG !!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartBoard();
    WithBoard([&](sim::TargetBoard& b) {
      for (const auto& [address, value] : c.device)
        b.memory()[address] = value;
      if (c.fault) b.AddFault(test::Fault(c.fault));
      return 0;
    });
    const Run run = Cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    WithBoard([&](sim::TargetBoard& b) {
      EXPECT_EQ(b.readAddresses.size(), c.reads);
      if (c.reads < 64) {
        for (const std::uint32_t address : b.readAddresses)
          EXPECT_EQ(imageBlocks.count(address), 1u) << std::hex << address;
      }
      EXPECT_EQ(!b.programAddresses.empty(), c.programmed);
      return 0;
    });
  }
}

// CRC-32 the slow way: one bit at a time, no table.
std::uint32_t BitwiseCrc32(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

TEST_F(CliTest, InfoFigures) {
  // Two records overlap at 0xC402; one empty line; a skipped header.
  const std::string file =
      dir.Write("info.mhx", "S00600004844521B\n" + test::Record('1', 0xC400, {1, 2, 3}) + "\n\n" +
                                test::Record('2', 0x00C402, {9, 8}) + "\n" +
                                test::Record('1', 0xF0FF, {0x10}) + "\nS9030000FC\n")
          .string();
  std::vector<std::uint8_t> area(0x4000, 0xFF);
  area[0x400] = 1;
  area[0x401] = 2;
  area[0x402] = 9;
  area[0x403] = 8;
  area[0x30FF] = 0x10;
  unsigned sum = 0;
  for (const auto b : area)
    sum += b;
  const Run run = Cli({"--json", "info", file});
  ASSERT_EQ(run.status, 0) << run.err;
  const QJsonObject info =
      QJsonDocument::fromJson(QByteArray::fromStdString(run.out.substr(0, run.out.find('\n'))))
          .object();
  EXPECT_EQ(info["lines"].toInt(), 6);
  EXPECT_EQ(info["dataBytes"].toInt(), 5);
  EXPECT_EQ(info["nonBlankBlocks"].toInt(), 2);
  EXPECT_EQ(info["lowest"].toInt(), 0xC400);
  EXPECT_EQ(info["highest"].toInt(), 0xF0FF);
  EXPECT_EQ(static_cast<std::uint32_t>(info["crc32"].toDouble()), BitwiseCrc32(area));
  EXPECT_EQ(info["sum"].toInt(), static_cast<int>(sum & 0xFF));
  // The same file for a person: one figure a line.
  const Run text = Cli({"info", file});
  char crc[16];
  std::snprintf(crc, sizeof(crc), "0x%08X", BitwiseCrc32(area));
  EXPECT_NE(text.out.find(crc), std::string::npos) << text.out;
}

// Ctrl-C stops between blocks as Cancel does: the cancel text, the port closed, status 6.
TEST_F(CliTest, InterruptStopsBetweenBlocks) {
  StartBoard(true);  // paced: 2400 bit/s makes a Blank Check take more than a minute
  test::Process process(OTP_CLI_PROGRAM,
                        {"--settings", (dir / "DATAFILE.TXT").string(), "--monitor-dir",
                         dir.path().string(), "-m", "KT47C630A", "-c", "2MHz", "blank-check"});
  // Ctrl-C once the Blank Check has read its first block.
  for (int i = 0;
       i < 1000 && WithBoard([](sim::TargetBoard& b) { return b.readAddresses.empty(); }); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto signalled = std::chrono::steady_clock::now();
  process.Signal(SIGINT);
  EXPECT_EQ(process.Wait(), 6) << process.Output() << process.Errors();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  EXPECT_NE(process.Output().find("Blank Check Canceled"), std::string::npos) << process.Output();
  const int reads =
      WithBoard([](sim::TargetBoard& b) { return static_cast<int>(b.readAddresses.size()); });
  EXPECT_GT(reads, 0);
  EXPECT_LT(reads, 64);
}

// Run by a user who may write neither the program's folder nor the port: the settings and
// monitor folders are the user's, and a port closed to the user gets a hint naming its
// group. Needs root, to become another user.
TEST_F(CliTest, InstalledProgramRunByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const group* dialout = ::getgrnam("dialout");
  if (!dialout || !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(OTP_CLI_PROGRAM, bin / "otpwriter-cli");
  // A serial port's device node (ttyS0's numbers) of group dialout, and a file of group
  // dialout that is no serial port.
  const std::string port = (dir / "ttyCLOSED").string();
  if (::mknod(port.c_str(), S_IFCHR | 0660, makedev(4, 64)) != 0) GTEST_SKIP() << "no mknod";
  if (!std::filesystem::exists("/sys/dev/char/4:64/subsystem")) GTEST_SKIP() << "no ttyS0 class";
  const std::string notPort = dir.Write("notaport", "").string();
  for (const std::string& node : {port, notPort}) {
    ASSERT_EQ(::chown(node.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(::chmod(node.c_str(), 0660), 0);
  }
  auto asNobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "env",
                 "HOME=" + (dir / "home").string(), "XDG_DATA_DIRS=" + (dir / "site").string(),
                 (bin / "otpwriter-cli").string()});
    test::Process process("/usr/bin/setpriv", args);
    const int status = process.Wait();
    return Run{status, process.Output(), process.Errors()};
  };
  const Run version = asNobody({"--version", "-v"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("settings file     " + (dir / "home").string() +
                             "/.config/otpwriter/DATAFILE.TXT\n"),
            std::string::npos)
      << version.out;
  EXPECT_NE(
      version.out.find("monitor folder    " + (dir / "site").string() + "/otpwriter/ (absent)"),
      std::string::npos)
      << version.out;

  const Run closed = asNobody({"--reset", "none", "-p", port, "blank-check"});
  EXPECT_EQ(closed.status, 4);
  EXPECT_NE(closed.err.find("No.006"), std::string::npos) << closed.err;
  EXPECT_NE(closed.err.find("belongs to group dialout; join the group with: sudo usermod -aG "
                            "dialout nobody"),
            std::string::npos)
      << closed.err;
  const Run file = asNobody({"--reset", "none", "-p", notPort, "blank-check"});
  EXPECT_EQ(file.status, 4);
  EXPECT_NE(
      file.err.find("permission denied on " + notPort + " (owner root, group dialout, mode 0660)"),
      std::string::npos)
      << file.err;
  EXPECT_EQ(file.err.find("usermod"), std::string::npos) << file.err;
}

// The manual page lists every command, option and exit status that --help lists.
TEST(CliManual, ListsWhatTheHelpLists) {
  test::Process help(OTP_CLI_PROGRAM, {"--help"});
  ASSERT_EQ(help.Wait(), 0);
  const std::string page =
      test::TempDir::ReadFile(std::string(OTP_SOURCE_DIR) + "/packaging/man/otpwriter-cli.1");
  ASSERT_FALSE(page.empty());
  const std::string completion = test::TempDir::ReadFile(
      std::string(OTP_SOURCE_DIR) + "/packaging/otpwriter-cli.bash-completion");
  // In the page a '-' is written "\-".
  auto roff = [](const std::string& text) {
    std::string out;
    for (const char c : text)
      out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  std::istringstream lines(help.Output());
  std::string line;
  std::string part;
  int checked = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == ':') part = line;
    std::istringstream words(line);
    std::string first;
    words >> first;
    const bool item = line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ';
    if (part == "Commands:" && item) {
      EXPECT_TRUE(page.find(".B " + roff(first) + "\n") != std::string::npos ||
                  page.find(".BI " + roff(first) + " ") != std::string::npos)
          << first;
      ++checked;
    } else if (part == "Options:") {
      std::istringstream again(line);
      std::string option;
      while (again >> option && option.rfind("-", 0) == 0) {
        if (option.back() == ',') option.pop_back();
        EXPECT_NE(page.find(roff(option)), std::string::npos) << option;
        // The completion offers it too, as a word of its own.
        bool offered = false;
        for (auto at = completion.find(option); at != std::string::npos && !offered;
             at = completion.find(option, at + 1)) {
          const char after = completion[at + option.size()];
          offered = std::isspace(static_cast<unsigned char>(completion[at - 1])) &&
                    (std::isspace(static_cast<unsigned char>(after)) || after == '"');
        }
        EXPECT_TRUE(offered) << option;
        ++checked;
      }
    } else if (part == "Exit status:" && item) {
      EXPECT_NE(page.find(".B " + first + "\n"), std::string::npos) << first;
      ++checked;
    }
  }
  EXPECT_GT(checked, 45);
}

// Whatever shape a store's URL has, its password shows neither in --version -v nor in
// the error of a store out of reach.
TEST(CliStore, NoPasswordIsPrinted) {
  for (const char* url : {"postgresql://line@127.0.0.1:1/prod?password=Zq9xWp7",
                          "postgresql://line:p@9xWp7@127.0.0.1:1/prod",
                          "postgresql://line:Zq9xWp7@127.0.0.1:1/prod"}) {
    SCOPED_TRACE(url);
    test::Process version(OTP_CLI_PROGRAM, {"--db", url, "--version", "-v"});
    EXPECT_EQ(version.Wait(), 0);
    EXPECT_NE(version.Output().find("production store  postgresql://line"), std::string::npos)
        << version.Output();
    test::Process log(OTP_CLI_PROGRAM, {"--db", url, "log"});
    EXPECT_EQ(log.Wait(), 3);
    for (const std::string& text : {version.Output(), log.Output(), log.Errors()})
      EXPECT_EQ(text.find("9xWp7"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace otp

namespace otp {
namespace {

// Several boards at once, one engine a port: a board that fails mid-programme stops only
// its own port; Ctrl-C stops them all between blocks.
class GangTest : public ::testing::Test {
 protected:
  void Start(std::size_t count, const char* faultOnLast, bool pace) {
    for (std::size_t i = 0; i < count; ++i) {
      boards.push_back(std::make_unique<sim::TargetBoard>());
      if (faultOnLast && i + 1 == count) boards.back()->AddFault(test::Fault(faultOnLast));
      links.push_back((dir / ("ttyBOARD" + std::to_string(i))).string());
      ptys.push_back(std::make_unique<sim::PtyBoard>(*boards.back(),
                                                     sim::PtyBoard::Options{links.back(), pace}));
      std::string error;
      if (!ptys.back()->Start(&error)) GTEST_SKIP() << "no pseudo-terminal: " << error;
    }
    dir.Write("m_otp.630", std::string(100, '\x4D'));
    dir.Write("m_otp.150", std::string(100, '\x4D'));
  }
  std::vector<std::string> Args(std::vector<std::string> tail) const {
    std::vector<std::string> args{"--settings",
                                  dir.Write("none.txt", "").string(),
                                  "--monitor-dir",
                                  dir.path().string(),
                                  "--reset",
                                  "none",
                                  "-p",
                                  links[0] + "," + links[1]};
    for (std::size_t i = 2; i < links.size(); ++i)
      args.insert(args.end(), {"-p", links[i]});
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  test::TempDir dir;
  std::vector<std::string> links;
  std::vector<std::unique_ptr<sim::TargetBoard>> boards;
  std::vector<std::unique_ptr<sim::PtyBoard>> ptys;
};

TEST_F(GangTest, OneFailingBoardStopsOnlyItsPort) {
  Start(4, "program-status@2:byte=0x04", false);
  const std::string image = dir.Write("app.mhx", test::Record('1', 0xC000, {1, 2}) + "\n" +
                                                     test::Record('1', 0xD000, {3}) + "\n" +
                                                     test::Record('1', 0xE000, {4}) + "\n")
                                .string();
  test::Process run(OTP_CLI_PROGRAM,
                    Args({"-m", "KT47C150", "-c", "8MHz", "--json", "program", image}));
  EXPECT_EQ(run.Wait(), 2) << run.Errors();
  std::map<std::string, int> results;
  int summaries = 0;
  bool everyEventNamesItsPort = true;
  bool deviceError = false;
  std::istringstream lines(run.Output());
  std::string line;
  while (std::getline(lines, line)) {
    const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (!event.contains("port")) everyEventNamesItsPort = false;
    if (event["event"].toString() == "result") {
      if (event["port"].isNull()) {
        ++summaries;
        EXPECT_EQ(event["exit"].toInt(), 2);
      } else {
        results[event["port"].toString().toStdString()] = event["exit"].toInt();
      }
    }
    if (event["event"].toString() == "report" &&
        event["port"].toString().toStdString() == links[3] && event["id"].toInt() == 236) {
      deviceError = true;
    }
  }
  EXPECT_TRUE(everyEventNamesItsPort);
  EXPECT_EQ(summaries, 1);
  EXPECT_TRUE(deviceError);
  EXPECT_EQ(results, (std::map<std::string, int>{
                         {links[0], 0}, {links[1], 0}, {links[2], 0}, {links[3], 2}}));
  for (std::size_t i = 0; i < 3; ++i) {
    ptys[i]->WithBoard([](sim::TargetBoard& b) {
      EXPECT_EQ(b.memory()[0xC001], 2);
      EXPECT_EQ(b.memory()[0xE000], 4);
      return 0;
    });
  }
}

TEST_F(GangTest, InterruptStopsEveryPort) {
  Start(4, nullptr, true);  // paced: 2400 bit/s, a Blank Check takes more than a minute
  test::Process run(OTP_CLI_PROGRAM, Args({"-m", "KT47C630A", "-c", "2MHz", "blank-check"}));
  for (auto& pty : ptys) {
    for (int i = 0;
         i < 1000 && pty->WithBoard([](sim::TargetBoard& b) { return b.readAddresses.empty(); });
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 6) << run.Output() << run.Errors();
  for (std::size_t i = 0; i < ptys.size(); ++i) {
    EXPECT_NE(run.Output().find(links[i] + ": Blank Check Canceled"), std::string::npos)
        << run.Output();
    EXPECT_LT(ptys[i]->WithBoard([](sim::TargetBoard& b) { return b.readAddresses.size(); }), 64u);
  }
}

// ports names each port with what survives a reboot: its place on the hub and the adapter's
// own name, read from the system's /dev/serial tree (a fake one here), in text and JSON; a
// stable name whose adapter is gone lists nothing.
TEST(CliPorts, StableNamesOfEachPort) {
  test::TempDir dir;
  const std::string first = dir.Write("ttyUSB7", "").string();
  const std::string second = dir.Write("ttyUSB8", "").string();
  const std::filesystem::path byPath = dir / "serial" / "by-path";
  const std::filesystem::path byId = dir / "serial" / "by-id";
  std::filesystem::create_directories(byPath);
  std::filesystem::create_directories(byId);
  const std::string hub1 = (byPath / "pci-0000:00:14.0-usb-0:2.1:1.0-port0").string();
  const std::string hub2 = (byPath / "pci-0000:00:14.0-usb-0:2.2:1.0-port0").string();
  const std::string adapter = (byId / "usb-FTDI_FT232R_USB_UART_A10K3XQ2-if00-port0").string();
  std::filesystem::create_symlink(first, hub1);
  std::filesystem::create_symlink(first, adapter);
  std::filesystem::create_symlink("../../ttyUSB8", hub2);
  std::filesystem::create_symlink(dir / "ttyUSB9", byId / "usb-gone-if00-port0");
  const std::string settings = dir.Write("none.txt", "").string();
  auto run = [&](bool json) {
    std::vector<std::string> args = {"OTP_SERIAL_DIR=" + (dir / "serial").string(), OTP_CLI_PROGRAM,
                                     "--settings", settings};
    if (json) args.push_back("--json");
    args.push_back("ports");
    return test::RunToEnd("/usr/bin/env", args);
  };
  const test::Ran json = run(true);
  ASSERT_EQ(json.status, 0) << json.err;
  std::map<std::string, QJsonObject> ports;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (event["event"] == "port") ports[event["device"].toString().toStdString()] = event;
  }
  ASSERT_EQ(ports.count(first), 1u) << json.out;
  ASSERT_EQ(ports.count(second), 1u) << json.out;
  EXPECT_EQ(ports.count((dir / "ttyUSB9").string()), 0u);
  EXPECT_EQ(ports[first]["byPath"].toArray(), QJsonArray{QString::fromStdString(hub1)});
  EXPECT_EQ(ports[first]["byId"].toArray(), QJsonArray{QString::fromStdString(adapter)});
  EXPECT_EQ(ports[first]["stable"].toString().toStdString(), hub1);
  EXPECT_EQ(ports[second]["byId"].toArray(), QJsonArray{});
  EXPECT_EQ(ports[second]["stable"].toString().toStdString(), hub2);
  const test::Ran text = run(false);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(first + "\n    hub place   " + hub1 + "\n    adapter     " + adapter),
            std::string::npos)
      << text.out;
}

}  // namespace
}  // namespace otp
