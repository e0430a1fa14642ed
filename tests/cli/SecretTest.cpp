#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/PtyBoard.h"
#include "tests/support/Process.h"
#include "tests/support/SRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestStore.h"

namespace otp {
namespace {

// Every password below holds this mark, in every spelling: whatever shows or keeps a
// store's location must never hold it.
constexpr const char* kMark = "Qz8Kv";

// A store's location in one of the shapes a user may write it, with its password, and
// whether the test server (which trusts everyone) takes it.
struct Shape {
  const char* what;
  std::string location;  // with SERVER for the server's host and port, DB for its database
  bool connects;
  std::vector<std::string> environment;  // NAME=VALUE for the program
};

class SecretTest : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    if (!store.Make(true, dir)) GTEST_SKIP() << "no PostgreSQL server (OTP_TEST_POSTGRES)";
    // postgresql://postgres@HOST:PORT/DB
    const std::string prefix = "postgresql://postgres@";
    const std::string rest = store.location.substr(prefix.size());
    server = rest.substr(0, rest.find('/'));
    database = rest.substr(rest.find('/') + 1);
    location = GetParam().location;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"SERVER", server}, {"DB", database}}) {
      for (auto at = location.find(from); at != std::string::npos; at = location.find(from))
        location.replace(at, from.size(), to);
    }
    for (std::string setting : GetParam().environment) {
      const std::string file = (dir / "pg_service.conf").string();
      if (setting.rfind("PGSERVICEFILE=", 0) == 0) {
        dir.Write("pg_service.conf", "[otp]\nuser=postgres\npassword=Qz8Kv-service\n");
        setting = "PGSERVICEFILE=" + file;
      }
      environment.push_back(setting);
    }
  }
  // The command line run with the shape's environment.
  test::Ran Cli(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = environment;
    all.push_back(OTP_CLI_PROGRAM);
    all.insert(all.end(), args.begin(), args.end());
    return test::RunToEnd("/usr/bin/env", all, input);
  }
  void ExpectNoMark(const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find(kMark), std::string::npos) << where << ":\n" << text;
  }

  test::TempDir dir;
  test::TestStore store;
  std::string server;
  std::string database;
  std::string location;
  std::vector<std::string> environment;
};

// Every place that shows a location, for every shape: --version -v, produce's header and
// JSON (the first makes the store), store show (and its JSON), log, serve's start line, its page
// and its JSON, and the names of the journal folders. A shape the server takes works; one it does
// not fails with a message, and neither shows the password.
TEST_P(SecretTest, NoPlaceShowsThePassword) {
  const Shape& shape = GetParam();
  const test::Ran version = Cli({"--db", location, "--version", "-v"});
  EXPECT_EQ(version.status, 0) << version.err;
  ExpectNoMark("--version -v", version.out + version.err);
  // produce: its header says where its records go; it ends at the prompt.
  dir.Write("m_otp.150", std::string(100, 'm'));
  const std::string image = dir.Write("app.mhx", test::Record('1', 0xC000, {1}) + "\n").string();
  sim::TargetBoard board;
  const std::string link = (dir / "ttyS").string();
  sim::PtyBoard pty(board, sim::PtyBoard::Options{link});
  if (!pty.Start(nullptr)) GTEST_SKIP() << "no pseudo-terminal";
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"--settings",
                                     dir.Write("none.txt", "").string(),
                                     "--monitor-dir",
                                     dir.path().string(),
                                     "-m",
                                     "KT47C150",
                                     "-c",
                                     "8MHz",
                                     "-p",
                                     link,
                                     "--db",
                                     location,
                                     "produce",
                                     image};
    if (json) args.insert(args.end() - 2, "--json");
    const test::Ran produce = Cli(args, "q\n");
    EXPECT_EQ(produce.status, shape.connects ? 0 : 3) << produce.err;
    if (shape.connects && !json)
      EXPECT_NE(produce.out.find("records in postgresql://"), std::string::npos) << produce.out;
    ExpectNoMark("produce", produce.out + produce.err);
  }
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"--db", location, "store", "show"};
    if (json) args.insert(args.begin() + 2, "--json");
    const test::Ran show = Cli(args);
    EXPECT_EQ(show.status, shape.connects ? 0 : 3) << show.out << show.err;
    ExpectNoMark("store show", show.out + show.err);
  }
  const test::Ran log = Cli({"--db", location, "log"});
  ExpectNoMark("log", log.out + log.err);

  // No journal folder is named after a password.
  const auto journals = std::filesystem::path(OTP_CLI_PROGRAM).parent_path() / "journals";
  std::error_code ec;
  for (const auto& item : std::filesystem::recursive_directory_iterator(journals, ec))
    ExpectNoMark("a journal folder", item.path().string());

  // serve: its start line, its page and its JSON.
  std::vector<std::string> all = environment;
  all.insert(all.end(),
             {OTP_CLI_PROGRAM, "--db", location, "--json", "serve", "--listen", "127.0.0.1:0"});
  test::Process serve("/usr/bin/env", all);
  if (!shape.connects) {
    EXPECT_EQ(serve.Wait(), 3);
    ExpectNoMark("serve", serve.Output() + serve.Errors());
    return;
  }
  const std::string url = test::WaitForJsonText(serve, "url");
  ASSERT_FALSE(url.empty()) << serve.Errors();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  httplib::Client client("127.0.0.1", port);
  for (const char* path : {"/", "/api/stations", "/report"}) {
    const auto answer = client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
    ExpectNoMark(path, answer->body);
  }
  serve.Signal(SIGINT);
  EXPECT_EQ(serve.Wait(), 0);
  ExpectNoMark("serve", serve.Output() + serve.Errors());
}

const Shape kShapes[] = {
    {"password in the user information", "postgresql://postgres:Qz8Kv-user@SERVER/DB", true, {}},
    {"password as a parameter, its key encoded",
     "postgresql://postgres@SERVER/DB?pass%77ord=Qz8Kv-encoded-key",
     true,
     {}},
    {"password as a parameter, its value encoded",
     "postgresql://postgres@SERVER/DB?password=Qz8Kv%2D%41b",
     true,
     {}},
    {"the password given twice",
     "postgresql://postgres@SERVER/DB?password=Qz8Kv-1&password=Qz8Kv-2",
     true,
     {}},
    {"an encoded password in the user information",
     "postgresql://postgres:Qz8Kv%40%2F%3Fx@SERVER/DB",
     true,
     {}},
    {"the scheme in capitals", "POSTGRESQL://postgres:Qz8Kv-caps@SERVER/DB", true, {}},
    {"a key in capitals (unknown to libpq)",
     "postgresql://postgres@SERVER/DB?PASSWORD=Qz8Kv-caps",
     false,
     {}},
    {"another password parameter",
     "postgresql://postgres@SERVER/DB?sslpassword=Qz8Kv-ssl",
     false,
     {}},
    {"a password with a bare slash", "postgresql://postgres:Qz8Kv/x@SERVER/DB", false, {}},
    {"a password with a bare at sign", "postgresql://postgres:Qz8Kv@x@SERVER/DB", false, {}},
    {"PGPASSWORD", "postgresql://postgres@SERVER/DB", true, {"PGPASSWORD=Qz8Kv-environment"}},
    {"a service file", "postgresql://SERVER/DB?service=otp", true, {"PGSERVICEFILE="}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, SecretTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.what))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace otp
