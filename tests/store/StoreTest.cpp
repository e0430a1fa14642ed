#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>

#include <cstdlib>
#include <set>
#include <sstream>

#include "store/ProductionStore.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestStore.h"

namespace otp {
namespace {

constexpr std::uint64_t kLimit = (std::uint64_t{1} << 63) - 1;

// Each test runs on SQLite, and on PostgreSQL when the test command started a server for it
// (OTP_TEST_POSTGRES holds its address).
class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!store_.Make(GetParam(), dir)) GTEST_SKIP() << "no PostgreSQL server (OTP_TEST_POSTGRES)";
    location = store_.location;
  }
  bool postgres() const { return GetParam(); }
  std::unique_ptr<ProductionStore> Open(
      ProductionStore::Access access = ProductionStore::Access::kWrite) {
    StoreError error;
    ProductionStore::Options options;
    options.access = access;
    auto store = ProductionStore::Open(location, error, options);
    EXPECT_TRUE(store) << error;
    return store;
  }
  static Attempt Unit(const std::string& id, const std::string& station = "A") {
    Attempt unit;
    unit.unitId = id;
    unit.counter = "serial";
    unit.station = station;
    unit.port = "COM1";
    unit.started = "2026-12-07T10:00:00Z";
    return unit;
  }
  // Settles `number` of `owner` to `state` and records the unit.
  static bool Settle(ProductionStore& store, Attempt unit, std::uint64_t number, SerialState state,
                     const std::string& owner) {
    unit.serial = number;
    unit.serialState = state;
    unit.outcome = state == SerialState::kUsed ? UnitOutcome::kPass : UnitOutcome::kFail;
    unit.ended = unit.started;
    StoreError error;
    return store.SettleAndRecord(unit, owner, error);
  }
  void Sql(const std::string& sql) {
    if (postgres()) {
      test::TestStore::Sql(location, sql);
    } else {
      test::Process sqlite("/usr/bin/sqlite3", {location, sql});
      EXPECT_EQ(sqlite.Wait(), 0) << sqlite.Errors();
    }
  }

  test::TempDir dir;
  std::string location;

 private:
  test::TestStore store_;
};

// Reserved, then used, released (and issued again, but only to a rule that can hold it)
// or spoiled (never again); the numbers of a dead owner are leftovers, a live one's not.
TEST_P(StoreTest, SerialNumberStatesAndOwners) {
  auto store = Open();
  ASSERT_TRUE(store);
  StoreError error;
  Counter counter;
  bool made = false;
  ASSERT_TRUE(store->Claim(LeaseHolder{"live", "A", "here", "", 1, ""}, error)) << error;
  ASSERT_TRUE(store->EnsureCounter("serial", 100, 5, counter, made, error)) << error;
  EXPECT_TRUE(made);
  EXPECT_EQ(store->Reserve(Unit("u1"), 1000, "live", error), 100u);
  EXPECT_TRUE(Settle(*store, Unit("u1"), 100, SerialState::kUsed, "live"));
  EXPECT_EQ(store->Reserve(Unit("u2"), 1000, "live", error), 105u);
  EXPECT_FALSE(Settle(*store, Unit("u2x"), 105, SerialState::kUsed, "other"));  // not its own
  EXPECT_TRUE(Settle(*store, Unit("u2"), 105, SerialState::kReleased, "live"));
  EXPECT_FALSE(store->Reserve(Unit("u3"), 104, "live", error));  // neither 105 nor 110 fits
  EXPECT_EQ(error.kind, StoreError::Kind::kNone);
  EXPECT_EQ(store->Reserve(Unit("u4"), 1000, "live", error), 105u);  // released: again
  EXPECT_TRUE(Settle(*store, Unit("u4"), 105, SerialState::kSpoiled, "live"));
  EXPECT_EQ(store->Reserve(Unit("u5"), 1000, "dead-1", error), 110u);  // spoiled: never again
  EXPECT_EQ(store->Reserve(Unit("u6", "B"), 1000, "dead-2", error), 115u);
  EXPECT_EQ(store->Reserve(Unit("u7"), 1000, "live", error), 120u);
  EXPECT_FALSE(store->Reserve(Unit("u8"), 120, "live", error));  // 125 does not fit
  EXPECT_EQ(error.kind, StoreError::Kind::kNone);
  // The numbers each owner holds: 110 of dead-1 with the unit it was reserved for.
  const auto holders = store->Holders(error);
  ASSERT_TRUE(holders) << error;
  EXPECT_EQ(std::set<std::string>(holders->begin(), holders->end()),
            (std::set<std::string>{"dead-1", "dead-2", "live"}));
  const auto orphans = store->Reserved({"dead-1"}, error);
  ASSERT_TRUE(orphans) << error;
  ASSERT_EQ(orphans->size(), 1u);
  EXPECT_EQ((*orphans)[0].unit.serial, 110u);
  EXPECT_EQ((*orphans)[0].unit.unitId, "u5");
  EXPECT_EQ((*orphans)[0].unit.port, "COM1");
  EXPECT_EQ((*orphans)[0].owner, "dead-1");
  EXPECT_FALSE((*orphans)[0].held);
  // Recording the same unit twice (a journal replayed after its commit) keeps one row.
  EXPECT_TRUE(Settle(*store, Unit("u5"), 110, SerialState::kSpoiled, "dead-1"));
  EXPECT_TRUE(Settle(*store, Unit("u5"), 110, SerialState::kSpoiled, "dead-1"));
  const auto recorded = store->Recorded({"u5", "u1", "nobody"}, error);
  EXPECT_EQ(*recorded, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(store->Attempts({}, error)->size(), 4u);
  // A counter that exists keeps its start and step, whatever a later run asks.
  ASSERT_TRUE(store->EnsureCounter("serial", 7, 9, counter, made, error)) << error;
  EXPECT_FALSE(made);
  EXPECT_EQ(counter.start, 100u);
  EXPECT_EQ(counter.step, 5u);
  EXPECT_EQ(counter.next, 125u);
}

// The largest numbers: 2^63 - 1 is given once, then the counter gives no more.
TEST_P(StoreTest, NumbersEndBelowTwoToThe63) {
  auto store = Open();
  ASSERT_TRUE(store);
  StoreError error;
  Counter counter;
  bool made = false;
  ASSERT_TRUE(store->EnsureCounter("big", kLimit - 1, 1, counter, made, error)) << error;
  Attempt unit = Unit("b1");
  unit.counter = "big";
  EXPECT_EQ(store->Reserve(unit, kLimit, "live", error), kLimit - 1);
  unit.unitId = "b2";
  EXPECT_EQ(store->Reserve(unit, kLimit, "live", error), kLimit);
  unit.unitId = "b3";
  EXPECT_FALSE(store->Reserve(unit, kLimit, "live", error));
  EXPECT_EQ(error.kind, StoreError::Kind::kNone);
  bool found = false;
  ASSERT_TRUE(store->ReadCounter("big", counter, found, error)) << error;
  EXPECT_TRUE(found);
  EXPECT_TRUE(counter.exhausted);
}

TEST_P(StoreTest, AttemptsAreKeptAndFiltered) {
  auto store = Open();
  ASSERT_TRUE(store);
  Attempt pass = Unit("p1", "line-1");
  pass.counter.clear();
  pass.ended = "2026-12-07T10:00:19Z";
  pass.device = "/dev/ttyUSB0";
  pass.model = "KT47C150";
  pass.clock = "8MHz";
  pass.image = "app.mhx";
  pass.crc32 = 0xDEADBEEF;
  pass.job = "BRAKE";
  pass.jobSum = "3f9a21c7";
  pass.outcome = UnitOutcome::kPass;
  pass.verdict = UnitVerdict::kPass;
  pass.seconds = 19.5;
  Attempt fail = pass;
  fail.unitId = "p2";
  fail.station = "line-2";
  fail.job.clear();
  fail.jobSum.clear();
  fail.started = "2026-12-07T11:00:00Z";
  fail.outcome = UnitOutcome::kBoardGone;
  fail.verdict = UnitVerdict::kLinkFailed;
  fail.reportId = 203;
  fail.reportText = " No.003 Timeout error";
  fail.firstDifference = 0xC010;
  fail.failedBlock = 0xC100;
  StoreError error;
  ASSERT_TRUE(store->SettleAndRecord(pass, "live", error)) << error;
  ASSERT_TRUE(store->SettleAndRecord(fail, "live", error)) << error;
  const auto all = store->Attempts({}, error);
  ASSERT_TRUE(all) << error;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].crc32, 0xDEADBEEFu);
  EXPECT_EQ((*all)[0].job, "BRAKE");
  EXPECT_EQ((*all)[0].jobSum, "3f9a21c7");
  EXPECT_EQ((*all)[0].seconds, 19.5);
  EXPECT_FALSE((*all)[1].serial);
  EXPECT_EQ((*all)[1].reportId, 203u);
  EXPECT_EQ((*all)[1].firstDifference, 0xC010u);
  EXPECT_EQ((*all)[1].failedBlock, 0xC100u);
  EXPECT_EQ((*all)[1].verdict, UnitVerdict::kLinkFailed);
  EXPECT_EQ((*all)[1].outcome, UnitOutcome::kBoardGone);
  struct Case {
    AttemptFilter filter;
    std::size_t count;
  };
  auto filter = [](std::string AttemptFilter::*field, const char* value) {
    AttemptFilter f;
    f.*field = value;
    return f;
  };
  const Case cases[] = {
      {filter(&AttemptFilter::since, "2026-12-07T10:30:00Z"), 1},
      {filter(&AttemptFilter::until, "2026-12-07T10:30:00Z"), 1},
      {filter(&AttemptFilter::job, "BRAKE"), 1},
      {filter(&AttemptFilter::station, "line-2"), 1},
      {filter(&AttemptFilter::job, "OTHER"), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store->Attempts(c.filter, error)->size(), c.count);
}

// Two stations reserving at once never share a number.
TEST_P(StoreTest, TwoStationsNeverShareANumber) {
  Open();  // the schema, before both start
  test::Process a(OTP_STORE_RESERVER, {location, "A", "500"});
  test::Process b(OTP_STORE_RESERVER, {location, "B", "500"});
  ASSERT_EQ(a.Wait(), 0) << a.Errors();
  ASSERT_EQ(b.Wait(), 0) << b.Errors();
  std::set<std::uint64_t> numbers;
  for (const std::string& out : {a.Output(), b.Output()}) {
    std::istringstream lines(out);
    std::uint64_t number = 0;
    while (lines >> number)
      EXPECT_TRUE(numbers.insert(number).second) << number << " issued twice";
  }
  EXPECT_EQ(numbers.size(), 1000u);
  EXPECT_EQ(*numbers.rbegin(), 1000u);
}

// A schema newer than this program knows is refused and left alone; a file of other
// tables is no store of ours and is left alone too.
TEST_P(StoreTest, NewerSchemaAndStrangersAreRefused) {
  Open();
  Sql("UPDATE otp_schema SET version = 99");
  StoreError error;
  EXPECT_FALSE(ProductionStore::Open(location, error));
  EXPECT_NE(error.text.find("schema version 99 is newer"), std::string::npos) << error;
  if (postgres()) return;
  const std::string stranger = (dir / "other.db").string();
  test::Process make("/usr/bin/sqlite3", {stranger, "CREATE TABLE recipes (name TEXT)"});
  ASSERT_EQ(make.Wait(), 0);
  const auto before = test::TempDir::ReadFile(stranger);
  EXPECT_FALSE(ProductionStore::Open(stranger, error));
  EXPECT_NE(error.text.find("holds other tables"), std::string::npos) << error;
  EXPECT_EQ(test::TempDir::ReadFile(stranger), before);
}

// Used numbers shown as ranges in the counter's steps: a step so large that a number
// times the row count would pass 2^63 still gives one range, and a gap breaks it.
TEST_P(StoreTest, RangesOfNumbersWithAnyStep) {
  auto store = Open();
  ASSERT_TRUE(store);
  StoreError error;
  Counter counter;
  bool made = false;
  const std::uint64_t step = std::uint64_t{1} << 61;
  ASSERT_TRUE(store->EnsureCounter("wide", 1, step, counter, made, error)) << error;
  ASSERT_TRUE(store->EnsureCounter("serial", 10, 1, counter, made, error)) << error;
  int id = 0;
  auto use = [&](const char* name, bool pass) {
    Attempt unit = Unit("w" + std::to_string(++id));
    unit.counter = name;
    const auto number = store->Reserve(unit, kLimit, "live", error);
    ASSERT_TRUE(number) << error;
    ASSERT_TRUE(
        Settle(*store, unit, *number, pass ? SerialState::kUsed : SerialState::kSpoiled, "live"));
  };
  for (int i = 0; i < 3; ++i)
    use("wide", true);
  use("serial", true);   // 10
  use("serial", true);   // 11
  use("serial", false);  // 12, spoiled
  use("serial", true);   // 13
  const auto figures = store->Figures({}, error);
  ASSERT_TRUE(figures) << error;
  ASSERT_EQ(figures->used.size(), 3u);
  EXPECT_EQ(figures->used[0].counter, "serial");
  EXPECT_EQ(figures->used[0].first, 10u);
  EXPECT_EQ(figures->used[0].last, 11u);
  EXPECT_EQ(figures->used[1].first, 13u);
  EXPECT_EQ(figures->used[2].counter, "wide");
  EXPECT_EQ(figures->used[2].first, 1u);
  EXPECT_EQ(figures->used[2].last, 1 + 2 * step);
  EXPECT_EQ(figures->used[2].count, 3);
}

// A part whose writing began counts as written whatever ended it, with or without a
// number and in rows of earlier schemas; the next free number is the lowest released
// one, as the store gives it.
TEST_P(StoreTest, EveryPartWrittenCountsAndReleasedNumbersComeFirst) {
  auto store = Open();
  ASSERT_TRUE(store);
  StoreError error;
  Counter counter;
  bool made = false;
  ASSERT_TRUE(store->EnsureCounter("serial", 100, 1, counter, made, error)) << error;
  struct Case {
    UnitOutcome outcome;
    bool wrote;
    bool numbered;
  };
  const Case cases[] = {
      {UnitOutcome::kPass, true, true},        // 100 used
      {UnitOutcome::kFail, true, true},        // 101 spoiled
      {UnitOutcome::kBoardGone, true, true},   // 102 spoiled
      {UnitOutcome::kBoardGone, false, true},  // 103 released
      {UnitOutcome::kStopped, false, true},    // 103 again, released again
      {UnitOutcome::kBoardGone, true, false},  // no number: only its own word tells
      {UnitOutcome::kWrongPart, false, false}, {UnitOutcome::kPortProblem, false, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    Attempt unit = Unit("u" + std::to_string(++id));
    unit.outcome = c.outcome;
    unit.wrote = c.wrote;
    unit.ended = unit.started;
    if (c.numbered) {
      const auto number = store->Reserve(unit, kLimit, "live", error);
      ASSERT_TRUE(number) << error;
      unit.serial = *number;
      unit.serialState = c.outcome == UnitOutcome::kPass ? SerialState::kUsed
                         : c.wrote                       ? SerialState::kSpoiled
                                                         : SerialState::kReleased;
    } else {
      unit.counter.clear();
    }
    ASSERT_TRUE(store->SettleAndRecord(unit, "live", error)) << error;
  }
  const auto figures = store->Figures({}, error);
  ASSERT_TRUE(figures) << error;
  const auto counts = store->OutcomeCounts({}, error);
  ASSERT_TRUE(counts) << error;
  for (const UnitCounts& c : {figures->counts, *counts}) {
    EXPECT_EQ(c.units(), 7);
    EXPECT_EQ(c.written(), 4);
    EXPECT_EQ(c.passed(), 1);
    EXPECT_EQ(c.failed(), 3);
    EXPECT_DOUBLE_EQ(*c.YieldPercent(), 25.0);
    EXPECT_EQ(c.NotWrittenOf(UnitOutcome::kBoardGone), 1);
    EXPECT_EQ(c.NotWrittenOf(UnitOutcome::kStopped), 1);
  }
  ASSERT_EQ(figures->nextFree.size(), 1u);
  EXPECT_EQ(figures->nextFree[0].next, 103u);
  EXPECT_EQ(figures->releasedNumbers, 1);
  EXPECT_EQ(store->NextNumber("serial", kLimit, error), 103u);
  // Rows of an earlier schema carry no word of their own: their numbers and outcomes tell.
  Sql("UPDATE otp_attempts SET wrote = NULL");
  const auto earlier = store->OutcomeCounts({}, error);
  ASSERT_TRUE(earlier) << error;
  EXPECT_EQ(earlier->written(), 3);  // the unit without a number cannot tell
  const auto attempts = store->Attempts({}, error);
  ASSERT_TRUE(attempts) << error;
  for (const Attempt& a : *attempts)
    EXPECT_EQ(a.Wrote(), a.unitId != "u6" && (a.outcome == UnitOutcome::kPass ||
                                              a.serialState == SerialState::kSpoiled))
        << a.unitId;
}

// A role that may read and write the records but owns no table starts a station on a
// current store.
TEST_P(StoreTest, AWriterThatOwnsNoTable) {
  if (!postgres()) GTEST_SKIP() << "roles are PostgreSQL's";
  ASSERT_TRUE(Open());
  test::TestStore::Sql(location,
                       "DROP ROLE IF EXISTS otp_writer; CREATE ROLE otp_writer LOGIN; GRANT "
                       "SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO otp_writer; "
                       "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO otp_writer");
  const std::string writer = "postgresql://otp_writer@" + location.substr(location.find('@') + 1);
  StoreError error;
  auto store = ProductionStore::Open(writer, error);
  EXPECT_TRUE(store) << error;
  if (store) {
    Counter counter;
    bool made = false;
    EXPECT_TRUE(store->EnsureCounter("serial", 1, 1, counter, made, error)) << error;
    EXPECT_TRUE(store->Reserve(Unit("o1"), 100, "writer", error)) << error;
  }
  store.reset();
  test::TestStore::Sql(location,
                       "REVOKE ALL ON ALL TABLES IN SCHEMA public FROM otp_writer; REVOKE ALL ON "
                       "ALL SEQUENCES IN SCHEMA public FROM otp_writer; DROP ROLE otp_writer");
}

// Blocks of numbers and guesses: a block is reserved for a station without a unit; a
// start that took its owner for gone spoils it and guesses its unit; the owner's own
// records replace the guess (which they name) and settle the spoiled numbers of its block;
// numbers given back are issued again first.
TEST_P(StoreTest, BlocksGuessesAndTheirCorrection) {
  auto store = Open();
  ASSERT_TRUE(store);
  StoreError error;
  Counter counter;
  bool made = false;
  ASSERT_TRUE(store->Claim(LeaseHolder{"A-1", "A", "far", "boot", 7, "1"}, error)) << error;
  ASSERT_TRUE(store->EnsureCounter("serial", 100, 1, counter, made, error)) << error;
  const auto block = store->ReserveBlock("serial", 4, 1000, "A-1", "A", error);
  ASSERT_TRUE(block) << error;
  EXPECT_EQ(*block, (std::vector<std::uint64_t>{100, 101, 102, 103}));
  const auto held = store->Reserved({"A-1"}, error);
  ASSERT_TRUE(held) << error;
  ASSERT_EQ(held->size(), 4u);
  EXPECT_TRUE((*held)[0].held);
  const auto leases = store->Leases(error);
  ASSERT_TRUE(leases) << error;
  ASSERT_EQ(leases->size(), 1u);
  EXPECT_EQ((*leases)[0].holder.host, "far");
  EXPECT_LE((*leases)[0].silent, 2);
  // Another start guesses the unit of 100 and spoils the rest of the block.
  Attempt guess = Unit("A-1-1");
  guess.serial = 100;
  guess.serialState = SerialState::kSpoiled;
  guess.outcome = UnitOutcome::kBoardGone;
  guess.guess = true;
  ASSERT_TRUE(store->SettleAndRecord(guess, "A-1", error)) << error;
  ASSERT_TRUE(store->ReturnNumbers("serial", {101, 102}, "A-1", SerialState::kSpoiled, error))
      << error;
  ASSERT_TRUE(store->ReturnNumbers("serial", {103}, "A-1", SerialState::kReleased, error)) << error;
  ASSERT_TRUE(store->Release("A-1", error)) << error;
  // A-1 comes back with the truth of 100 and a unit burned from its block meanwhile.
  EXPECT_TRUE(Settle(*store, Unit("A-1-1"), 100, SerialState::kUsed, "A-1"));
  EXPECT_TRUE(Settle(*store, Unit("A-1-2"), 101, SerialState::kUsed, "A-1"));
  EXPECT_FALSE(Settle(*store, Unit("B-1"), 102, SerialState::kUsed, "B-1"));  // not B's
  const auto all = store->Attempts({}, error);
  ASSERT_TRUE(all) << error;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].unitId, "A-1-1");
  EXPECT_EQ((*all)[0].outcome, UnitOutcome::kPass);
  EXPECT_FALSE((*all)[0].guess);
  EXPECT_EQ((*all)[0].corrected, UnitOutcome::kBoardGone);
  EXPECT_EQ((*all)[0].serialState, SerialState::kUsed);
  EXPECT_EQ(store->NextNumber("serial", 1000, error), 103u);  // given back: first again
  const auto again = store->ReserveBlock("serial", 2, 1000, "B-1", "B", error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(*again, (std::vector<std::uint64_t>{103, 104}));
  ASSERT_TRUE(store->SetSetting("grace_seconds", 300, error)) << error;
  EXPECT_EQ(store->Setting("grace_seconds", error), 300);
}

// Reading never makes, upgrades or changes a store: a missing one is an error, an old one
// is read as it is.
TEST_P(StoreTest, ReadingChangesNothing) {
  if (!postgres()) {
    StoreError error;
    ProductionStore::Options reading;
    reading.access = ProductionStore::Access::kRead;
    EXPECT_FALSE(ProductionStore::Open(location, error, reading));
    EXPECT_NE(error.text.find("no such store"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(location));
  }
  auto store = Open();
  ASSERT_TRUE(store);
  StoreError error;
  ASSERT_TRUE(store->SettleAndRecord(Unit("r1"), "live", error)) << error;
  store.reset();
  if (postgres()) {
    // A role that may only read.
    test::TestStore::Sql(location,
                         "DROP ROLE IF EXISTS otp_reader; CREATE ROLE otp_reader LOGIN; GRANT "
                         "SELECT ON ALL TABLES IN SCHEMA public TO otp_reader");
    const std::string reader = "postgresql://otp_reader@" + location.substr(location.find('@') + 1);
    ProductionStore::Options reading;
    reading.access = ProductionStore::Access::kRead;
    auto readOnly = ProductionStore::Open(reader, error, reading);
    ASSERT_TRUE(readOnly) << error;
    EXPECT_EQ(readOnly->Attempts({}, error)->size(), 1u) << error;
    readOnly.reset();
    test::TestStore::Sql(location,
                         "REVOKE ALL ON ALL TABLES IN SCHEMA public FROM otp_reader; "
                         "DROP ROLE otp_reader");
    return;
  }
  ASSERT_EQ(::chmod(location.c_str(), 0444), 0);
  const auto before = test::TempDir::ReadFile(location);
  auto readOnly = Open(ProductionStore::Access::kRead);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly->Attempts({}, error)->size(), 1u) << error;
  EXPECT_EQ(test::TempDir::ReadFile(location), before);
}

// A store written by release 0.1.0.8 (schema 1): read as it is, then upgraded in one
// transaction without losing a row; its number held by a station that died is a leftover.
TEST_P(StoreTest, UpgradeFromTheFirstSchema) {
  const std::string fixtures = std::string(OTP_SOURCE_DIR) + "/tests/fixtures/";
  if (postgres()) {
    test::Process restore("/usr/bin/psql", {location, "-q", "-v", "ON_ERROR_STOP=1", "-f",
                                            fixtures + "store-v1.sql"});
    ASSERT_EQ(restore.Wait(), 0) << restore.Errors();
  } else {
    std::filesystem::copy_file(fixtures + "store-v1.sqlite", location);
  }
  StoreError error;
  {
    auto old = Open(ProductionStore::Access::kRead);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->version(), 1);
    const auto attempts = old->Attempts({}, error);
    ASSERT_TRUE(attempts) << error;
    EXPECT_EQ(attempts->size(), 6u);
    EXPECT_EQ((*attempts)[2].exitStatus, 2);
  }
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->version(), ProductionStore::kSchemaVersion);
  EXPECT_FALSE(store->Identity().empty());
  const auto attempts = store->Attempts({}, error);
  ASSERT_TRUE(attempts) << error;
  ASSERT_EQ(attempts->size(), 6u);
  const UnitVerdict verdicts[] = {UnitVerdict::kPass,       UnitVerdict::kLinkFailed,
                                  UnitVerdict::kLinkFailed, UnitVerdict::kPass,
                                  UnitVerdict::kPass,       UnitVerdict::kLinkFailed};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*attempts)[i].verdict, verdicts[i]);
    EXPECT_EQ((*attempts)[i].outcome,
              verdicts[i] == UnitVerdict::kPass ? UnitOutcome::kPass : UnitOutcome::kFail);
    EXPECT_EQ((*attempts)[i].job, "");
  }
  EXPECT_EQ((*attempts)[0].serial, 1000u);
  EXPECT_EQ((*attempts)[0].counter, "serial");
  EXPECT_EQ((*attempts)[2].serialState, SerialState::kSpoiled);
  EXPECT_EQ((*attempts)[5].reportId, 238u);
  // The station that died holding 1004 left a number without an owner.
  const auto holders = store->Holders(error);
  ASSERT_TRUE(holders) << error;
  ASSERT_EQ(*holders, std::vector<std::string>{""});
  const auto orphans = store->Reserved({""}, error);
  ASSERT_TRUE(orphans) << error;
  ASSERT_EQ(orphans->size(), 1u);
  EXPECT_EQ((*orphans)[0].unit.serial, 1004u);
  // The counter goes on where it stood, and learns the step of the first run.
  Counter counter;
  bool made = true;
  ASSERT_TRUE(store->EnsureCounter("serial", 1, 1, counter, made, error)) << error;
  EXPECT_FALSE(made);
  EXPECT_EQ(counter.next, 1005u);
  EXPECT_EQ(store->Reserve(Unit("n1"), 99999999, "live", error), 1005u);
  store.reset();
  EXPECT_EQ(Open()->version(), ProductionStore::kSchemaVersion);  // opened again: nothing more
}

// A lot's parts are places: taken up to its quantity and no further, places given back
// taken first, a place passed with its unit's record (a unit that did not pass leaves it
// held), an unknown place counted against the lot, and the owners that hold places
// named as holders.
TEST_P(StoreTest, LotPlacesHoldTheQuantity) {
  auto store = Open();
  ASSERT_TRUE(store);
  StoreError error;
  Lot lot;
  ASSERT_TRUE(store->EnsureLot("L", 5, "BRAKE", lot, error)) << error;
  EXPECT_EQ(lot.quantity, 5u);
  EXPECT_EQ(lot.Free(), 5u);
  EXPECT_EQ(store->TakePlaces("L", 3, "A-1", "A", error), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(store->TakePlaces("L", 3, "B-1", "B", error), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(store->TakePlaces("L", 3, "B-1", "B", error), std::vector<std::uint64_t>{});
  EXPECT_TRUE(error.kind == StoreError::Kind::kNone) << error;
  EXPECT_FALSE(store->TakePlaces("no-such-lot", 1, "B-1", "B", error));
  EXPECT_TRUE(error.refused());
  error = StoreError{};
  Attempt passed = Unit("A-1-1");
  passed.counter.clear();
  passed.lot = "L";
  passed.lotPlace = 1;
  passed.outcome = UnitOutcome::kPass;
  ASSERT_TRUE(store->SettleAndRecord(passed, "A-1", error)) << error;
  Attempt failed = Unit("A-1-2");
  failed.counter.clear();
  failed.lot = "L";
  failed.lotPlace = 2;
  failed.outcome = UnitOutcome::kFail;
  ASSERT_TRUE(store->SettleAndRecord(failed, "A-1", error)) << error;
  bool found = false;
  ASSERT_TRUE(store->ReadLot("L", lot, found, error)) << error;
  ASSERT_TRUE(found);
  EXPECT_EQ(lot.passed, 1);
  EXPECT_EQ(lot.held, 4);  // the failed unit's place stays with its station
  EXPECT_EQ(store->Attempts({}, error)->back().lotPlace, 2u);
  // A's places that no unit passed on go back, and are taken first.
  ASSERT_TRUE(store->ReturnPlaces("L", {2, 3}, "A-1", PlaceState::kFree, error)) << error;
  ASSERT_TRUE(store->ReturnPlaces("L", {4}, "A-1", PlaceState::kFree, error)) << error;  // B's
  EXPECT_EQ(store->TakePlaces("L", 5, "C-1", "C", error), (std::vector<std::uint64_t>{2, 3}));
  // B is gone without a word: its places may be on parts that passed.
  ASSERT_TRUE(store->ReturnPlaces("L", {4, 5}, "B-1", PlaceState::kUnknown, error)) << error;
  ASSERT_TRUE(store->ReadLot("L", lot, found, error)) << error;
  EXPECT_EQ(lot.passed, 1);
  EXPECT_EQ(lot.held, 2);
  EXPECT_EQ(lot.unknown, 2);
  EXPECT_EQ(lot.Free(), 0u);
  const auto held = store->HeldPlaces({"B-1", "C-1"}, error);
  ASSERT_TRUE(held) << error;
  ASSERT_EQ(held->size(), 4u);
  EXPECT_EQ((*held)[0].owner, "B-1");
  EXPECT_EQ((*held)[0].state, PlaceState::kUnknown);
  const auto holders = store->Holders(error);
  ASSERT_TRUE(holders) << error;
  EXPECT_EQ(*holders, std::vector<std::string>{"C-1"});
  // B's own word comes at last: its unit on place 4 passed, place 5 was never burned.
  Attempt late = Unit("B-1-1");
  late.counter.clear();
  late.lot = "L";
  late.lotPlace = 4;
  late.outcome = UnitOutcome::kPass;
  ASSERT_TRUE(store->SettleAndRecord(late, "B-1", error)) << error;
  ASSERT_TRUE(store->ReturnPlaces("L", {5}, "B-1", PlaceState::kFree, error)) << error;
  ASSERT_TRUE(store->ReadLot("L", lot, found, error)) << error;
  EXPECT_EQ(lot.passed, 2);
  EXPECT_EQ(lot.unknown, 0);
  EXPECT_EQ(lot.Free(), 1u);
}

// Stations taking a lot's last places at once never share one, and never take more than
// its quantity between them.
TEST_P(StoreTest, StationsRacingForALotsPlaces) {
  auto store = Open();
  ASSERT_TRUE(store);
  StoreError error;
  Lot lot;
  ASSERT_TRUE(store->EnsureLot("RACE", 150, "", lot, error)) << error;
  std::vector<std::unique_ptr<test::Process>> racers;
  for (const char* station : {"A", "B", "C", "D"})
    racers.push_back(std::make_unique<test::Process>(
        OTP_STORE_RESERVER, std::vector<std::string>{location, station, "100", "RACE"}));
  std::set<std::uint64_t> places;
  for (const auto& racer : racers) {
    ASSERT_EQ(racer->Wait(), 0) << racer->Errors();
    std::istringstream lines(racer->Output());
    std::uint64_t place = 0;
    while (lines >> place) {
      EXPECT_LE(place, 150u);
      EXPECT_TRUE(places.insert(place).second) << "place " << place << " taken twice";
    }
  }
  EXPECT_EQ(places.size(), 150u);
}

// A store of schema 3 learns places: each unit of a lot that passed is given one, and the
// lot's count goes on from them.
TEST_P(StoreTest, UpgradeGivesALotsPassedUnitsTheirPlaces) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    StoreError error;
    Lot lot;
    ASSERT_TRUE(store->EnsureLot("OLD", 4, "", lot, error)) << error;
    for (int i = 0; i < 3; ++i) {
      Attempt unit = Unit("old-" + std::to_string(i));
      unit.counter.clear();
      unit.lot = "OLD";
      unit.outcome = i == 1 ? UnitOutcome::kFail : UnitOutcome::kPass;
      ASSERT_TRUE(store->SettleAndRecord(unit, "old", error)) << error;
    }
  }
  // As release 0.1.0.8's third schema left it.
  Sql("DROP TABLE otp_lot_places");
  Sql("ALTER TABLE otp_lots DROP COLUMN next_place");
  Sql("ALTER TABLE otp_attempts DROP COLUMN lot_place");
  Sql("UPDATE otp_schema SET version = 3");
  {
    auto old = Open(ProductionStore::Access::kRead);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->version(), 3);
    StoreError error;
    Lot lot;
    bool found = false;
    ASSERT_TRUE(old->ReadLot("OLD", lot, found, error)) << error;
    EXPECT_EQ(lot.passed, 2);
    ASSERT_TRUE(old->Attempts({}, error)) << error;
  }
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->version(), ProductionStore::kSchemaVersion);
  StoreError error;
  Lot lot;
  bool found = false;
  ASSERT_TRUE(store->ReadLot("OLD", lot, found, error)) << error;
  EXPECT_EQ(lot.passed, 2);
  EXPECT_EQ(store->TakePlaces("OLD", 5, "new", "N", error), (std::vector<std::uint64_t>{3, 4}));
}

// Stations that open a new shared store at the same moment all start.
TEST_P(StoreTest, StationsMakeANewStoreAtOnce) {
  if (!postgres()) GTEST_SKIP() << "SQLite takes its write lock at once";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    test::TestStore fresh;
    ASSERT_TRUE(fresh.Make(true, dir));
    std::vector<std::unique_ptr<test::Process>> stations;
    for (const char* name : {"A", "B", "C"}) {
      stations.push_back(std::make_unique<test::Process>(
          OTP_STORE_RESERVER, std::vector<std::string>{fresh.location, name, "1"}));
    }
    for (auto& station : stations)
      EXPECT_EQ(station->Wait(), 0) << station->Errors();
  }
}

// A PostgreSQL URL: its password is never shown, libpq's parameters in its query are
// taken (and an unknown one refused), a store out of reach says what and where.
TEST(Store, LocationsAndTheirMessages) {
  EXPECT_EQ(ProductionStore::Printable("postgresql://line:s3cret@db1:5432/production"),
            "postgresql://line@db1:5432/production");
  EXPECT_EQ(ProductionStore::Printable("postgresql://line:s3cret@db1/production?sslmode=require"),
            "postgresql://line@db1/production?sslmode=require");
  EXPECT_EQ(ProductionStore::Printable("production.db"), "production.db");
  StoreError error;
  EXPECT_FALSE(
      ProductionStore::Open("postgresql://line:s3cret@127.0.0.1:1/none?colour=red", error));
  EXPECT_NE(error.text.find("unknown connection parameter colour"), std::string::npos) << error;
  EXPECT_EQ(error.text.find("s3cret"), std::string::npos) << error;
  EXPECT_FALSE(ProductionStore::Open("postgresql://line:s3cret@127.0.0.1:1/none", error));
  EXPECT_NE(error.text.find("postgresql://line@127.0.0.1:1/none: cannot open"), std::string::npos)
      << error;
  EXPECT_EQ(error.text.find("s3cret"), std::string::npos) << error;
  EXPECT_FALSE(ProductionStore::Open("/no/such/folder/production.db", error));
  EXPECT_NE(error.text.find("/no/such/folder/production.db: cannot open"), std::string::npos)
      << error;
  // sslmode reaches libpq: the test server speaks no TLS, so requiring it fails.
  if (const char* server = std::getenv("OTP_TEST_POSTGRES")) {
    EXPECT_FALSE(ProductionStore::Open(std::string(server) + "?sslmode=require", error));
    EXPECT_NE(error.text.find("SSL"), std::string::npos) << error;
    auto plain = ProductionStore::Open(std::string(server) + "?sslmode=disable", error);
    EXPECT_TRUE(plain) << error;
  }
}

// No password is shown, whatever the URL's shape: in the userinfo, as a parameter (in
// any case), holding '@', '/' or '?' as typed or encoded, in a URL that cannot be read.
TEST(Store, NoPasswordInAnyShape) {
  const char* urls[] = {
      "postgresql://line:Zq9xWp7@127.0.0.1:1/prod",
      "postgresql://line@127.0.0.1:1/prod?password=Zq9xWp7",
      "postgresql://line@127.0.0.1:1/prod?sslmode=disable&PASSWORD=Zq9xWp7",
      "postgresql://line:p@9xWp7@127.0.0.1:1/prod",
      "postgresql://line:p/9xWp7@127.0.0.1:1/prod",
      "postgresql://line:p?9xWp7@127.0.0.1:1/prod",
      "postgresql://line:p%409xWp7@127.0.0.1:1/prod",
      "postgresql://line:Zq9xWp7@127.0.0.1:1",
      "postgres://line:Zq9xWp7@127.0.0.1:1/prod?colour=red",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const std::string shown = ProductionStore::Printable(url);
    EXPECT_EQ(shown.find("9xWp7"), std::string::npos) << shown;
    EXPECT_NE(shown.find("line"), std::string::npos) << shown;
    StoreError error;
    EXPECT_FALSE(ProductionStore::Open(url, error));
    EXPECT_FALSE(error.text.empty());
    EXPECT_EQ(error.text.find("9xWp7"), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace otp

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
