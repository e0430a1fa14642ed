#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ops/RecordStore.h"
#include "ops/Station.h"

namespace otp {

/// Production records and serial numbers in a database: an SQLite file, or a PostgreSQL
/// server that several stations share. The schema carries a version; an older one is
/// upgraded in one transaction, a newer one refused, never altered.
class ProductionStore final : public RecordStore {
 public:
  /// The schema version this program writes.
  static constexpr int kSchemaVersion = 5;

  enum class Access {
    kWrite,  // made on first use, upgraded when older
    kRead,   // only read: never made, upgraded or changed (a missing store is an error)
  };
  struct Options {
    Access access = Access::kWrite;
  };

  /// Opens `location`: "postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME[?PARAM=VALUE&...]"
  /// (the password also from PGPASSWORD or ~/.pgpass; PARAM any connection parameter of
  /// libpq, such as sslmode, or one of the server's time-outs statement_timeout,
  /// lock_timeout and idle_in_transaction_session_timeout), else the name of an SQLite
  /// file. Null, with `error` saying what failed and where, when it cannot be reached, is
  /// no production store, or holds a newer schema.
  static std::unique_ptr<ProductionStore> Open(const std::string& location, StoreError& error,
                                               Options options);
  static std::unique_ptr<ProductionStore> Open(const std::string& location, StoreError& error) {
    return Open(location, error, Options());
  }
  /// What a store service opens `location` with, for writing.
  static std::function<std::unique_ptr<RecordStore>(StoreError&)> OpenerFor(
      const std::string& location, Options options);
  static std::function<std::unique_ptr<RecordStore>(StoreError&)> OpenerFor(
      const std::string& location) {
    return OpenerFor(location, Options());
  }
  /// `location` with an SQLite file's full path, every link resolved: one name for one
  /// file, whatever folder a process runs in.
  static std::string Absolute(const std::string& location);
  /// `location` as it may be shown: read into its parts and written again, every
  /// password as ***, whatever the spelling; nothing of a URL that cannot be read.
  static std::string Printable(const std::string& location);
  /// `location` as it may be kept in a file: the same without any password (the next
  /// start takes it from PGPASSWORD, ~/.pgpass or a service file).
  static std::string Storable(const std::string& location);

  ~ProductionStore() override;
  ProductionStore(const ProductionStore&) = delete;
  ProductionStore& operator=(const ProductionStore&) = delete;

  /// The schema version the store holds (older ones only when opened for reading).
  int version() const;

  std::string Location() const override;
  std::string Identity() const override;
  bool Created() const override;
  bool Claim(const LeaseHolder& holder, StoreError& error) override;
  bool Heartbeat(const std::string& owner, const std::string& live, StoreError& error) override;
  bool Release(const std::string& owner, StoreError& error) override;
  std::optional<std::vector<Lease>> Leases(StoreError& error) override;
  std::optional<long long> Setting(const std::string& name, StoreError& error) override;
  bool SetSetting(const std::string& name, long long value, StoreError& error) override;
  bool ReadCounter(const std::string& name, Counter& counter, bool& found,
                   StoreError& error) override;
  bool EnsureCounter(const std::string& name, std::uint64_t start, std::uint64_t step,
                     Counter& counter, bool& made, StoreError& error) override;
  std::optional<std::uint64_t> NextNumber(const std::string& counter, std::uint64_t max,
                                          StoreError& error) override;
  std::optional<std::vector<std::uint64_t>> ReserveBlock(const std::string& counter,
                                                         std::size_t count, std::uint64_t max,
                                                         const std::string& owner,
                                                         const std::string& station,
                                                         StoreError& error) override;
  std::optional<std::uint64_t> Reserve(const Attempt& unit, std::uint64_t max,
                                       const std::string& owner, StoreError& error) override;
  bool ReturnNumbers(const std::string& counter, const std::vector<std::uint64_t>& numbers,
                     const std::string& owner, SerialState state, StoreError& error) override;
  bool SettleAndRecord(const Attempt& attempt, const std::string& owner,
                       StoreError& error) override;
  std::optional<std::vector<Leftover>> Reserved(const std::vector<std::string>& owners,
                                                StoreError& error) override;
  std::optional<std::vector<std::string>> Holders(StoreError& error) override;
  std::optional<std::vector<bool>> Recorded(const std::vector<std::string>& unitIds,
                                            StoreError& error) override;
  bool EnsureLot(const std::string& name, std::uint64_t quantity, const std::string& job, Lot& lot,
                 StoreError& error) override;
  bool ReadLot(const std::string& name, Lot& lot, bool& found, StoreError& error) override;
  std::optional<std::vector<std::uint64_t>> TakePlaces(const std::string& name, std::size_t count,
                                                       const std::string& owner,
                                                       const std::string& station,
                                                       StoreError& error) override;
  bool ReturnPlaces(const std::string& name, const std::vector<std::uint64_t>& places,
                    const std::string& owner, PlaceState state, StoreError& error) override;
  std::optional<std::vector<HeldPlace>> HeldPlaces(const std::vector<std::string>& owners,
                                                   StoreError& error) override;
  bool ForEachAttempt(const AttemptFilter& filter, const std::function<bool(const Attempt&)>& each,
                      StoreError& error) override;
  std::optional<BatchFigures> Figures(const AttemptFilter& filter, StoreError& error) override;
  std::optional<UnitCounts> OutcomeCounts(const AttemptFilter& filter, StoreError& error) override;
  std::optional<std::vector<std::string>> StationNames(StoreError& error) override;

  /// The connection and what the store's parts share (store/Connection.h).
  struct Connection;

 private:
  explicit ProductionStore(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

/// Where a station at `location` keeps its records and journals, for both faces: the
/// store opened for writing, the journals in `dataDir`, and the store's identity that the
/// job binds its counter to (`boundStore`, empty for none).
Station::Options StationOptionsFor(const std::string& location, const std::string& dataDir,
                                   const std::string& boundStore);

}  // namespace otp
