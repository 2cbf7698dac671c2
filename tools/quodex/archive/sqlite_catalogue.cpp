// The embedded catalogue: one SQLite file in the archive, in WAL mode so
// that finds read while an ingest writes, fixes found through an R*Tree of
// their positions and times.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "archive/catalogue.h"

namespace quodex::cli::inline archive {

namespace {

// Each step takes the schema from the version before it to its own.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE cards (
  id INTEGER PRIMARY KEY,
  vehicle TEXT NOT NULL,
  card TEXT NOT NULL,
  zone TEXT NOT NULL,
  ingested_utc_s INTEGER NOT NULL,
  tool_version TEXT NOT NULL,
  index_sha256 TEXT NOT NULL UNIQUE,
  verdict TEXT NOT NULL,
  UNIQUE (vehicle, card));
CREATE TABLE card_files (
  card_id INTEGER NOT NULL REFERENCES cards (id),
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (card_id, name));
CREATE TABLE fragments (
  card_id INTEGER NOT NULL REFERENCES cards (id),
  fragment TEXT NOT NULL,
  channel INTEGER NOT NULL,
  start_utc_us INTEGER NOT NULL,
  end_utc_us INTEGER NOT NULL,
  start_reading TEXT NOT NULL,
  end_reading TEXT NOT NULL,
  data_file TEXT NOT NULL);
CREATE INDEX fragments_time ON fragments (start_utc_us, end_utc_us);
CREATE TABLE fixes (
  id INTEGER PRIMARY KEY,
  card_id INTEGER NOT NULL REFERENCES cards (id),
  utc_us INTEGER NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  speed_kmh REAL NOT NULL);
CREATE INDEX fixes_card ON fixes (card_id, utc_us);
-- One box a fix, times in seconds: the R*Tree rounds its 32-bit bounds
-- outwards, so it finds a superset that the exact check then narrows.
CREATE VIRTUAL TABLE fix_boxes USING rtree (id, min_lat, max_lat, min_lon, max_lon, min_t, max_t);
CREATE TABLE findings (
  card_id INTEGER NOT NULL REFERENCES cards (id),
  kind TEXT NOT NULL,
  file TEXT NOT NULL,
  fragment INTEGER,
  problem TEXT NOT NULL);
)sql",
    // A box a card's ten seconds of fixes rather than one a fix, since the
    // tree's inserts were most of an ingest's catalogue time. A card's
    // pieces never overlap in time, so a fix is found through one box only.
    R"sql(
-- A card's longest fragment bounds how early one that overlaps a time can
-- start, so that a fragment is found by its start within the card.
ALTER TABLE cards ADD COLUMN longest_fragment_us INTEGER NOT NULL DEFAULT 0;
UPDATE cards SET longest_fragment_us = coalesce((SELECT max(max(end_utc_us - start_utc_us), 0)
  FROM fragments WHERE card_id = cards.id), 0);
CREATE INDEX fragments_card ON fragments (card_id, start_utc_us);
DROP TABLE fix_boxes;
CREATE VIRTUAL TABLE fix_pieces USING rtree (
  id, min_lat, max_lat, min_lon, max_lon, min_t, max_t, +card_id, +first_us, +last_us);
INSERT INTO fix_pieces (min_lat, max_lat, min_lon, max_lon, min_t, max_t, card_id, first_us,
  last_us)
  SELECT min(latitude), max(latitude), min(longitude), max(longitude), min(utc_us) / 1e6,
    max(utc_us) / 1e6, card_id, min(utc_us), max(utc_us)
  FROM fixes GROUP BY card_id, utc_us / 10000000;
ANALYZE;
)sql",
};
// Entry n takes a catalogue at version n to n + 1, so the array's length is the version it ends
// at. Adding a step without raising kSchemaVersion fails to compile here, and Migrate relies on
// the match when it indexes the array by version.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Owns one connection and closes it once, hence no copies. It is opened with SQLITE_OPEN_NOMUTEX,
// so SQLite does no locking of its own around it: two threads must not use the same Database at
// the same time.
class Database {
 public:
  Database(const std::string& path, bool create) : path_(path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty catalogue.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // SQLite mostly hands back a handle even when the open fails. The message belongs to that
      // handle, so it is copied before the close, and the close is needed here because a
      // constructor that throws never gets its destructor run. A null handle means there was no
      // memory for one.
      const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error(path + ": the catalogue cannot be opened: " + reason);
    }
    // From here on results carry detail above the low byte, so a comparison with a primary code
    // such as SQLITE_BUSY has to mask with 0xff first, as SqliteCatalogue's constructor does.
    sqlite3_extended_result_codes(db_, 1);
    // Ingests of several cards at once wait for each other's transaction.
    sqlite3_busy_timeout(db_, 60000);
  }
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return db_; }
  const std::string& path() const { return path_; }
  // Reads the connection's latest error, so it has to be called straight after the call that
  // failed: another SQLite call in between could replace the message.
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(path_ + ": " + what + ": " + sqlite3_errmsg(db_));
  }
  // Runs every statement in the text in turn and stops at the first that fails. The migrations
  // need this, since each is one string of many statements.
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      Fail("the catalogue cannot be written");
    }
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// One prepared statement, finalised with the object. It keeps a reference to its Database and must
// not outlive it. Parameters count from 1 in Bind, columns from 0 in Int, Real and Text.
class Statement {
 public:
  // Only the first statement in sql is compiled, so a text of several belongs in Database::Exec.
  // Preparing also checks the names in it: a table that does not exist fails here, not at the
  // first Step.
  Statement(Database& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &statement_, nullptr) != SQLITE_OK) {
      db.Fail("the catalogue cannot be read");
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int at, int64_t value) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so a loop that
    // reuses one goes through Run or Reset between rows.
    return Check(sqlite3_bind_int64(statement_, at, value));
  }
  Statement& Bind(int at, double value) {
    return Check(sqlite3_bind_double(statement_, at, value));
  }
  Statement& Bind(int at, const std::string& value) {
    // SQLITE_TRANSIENT has SQLite copy the text at once, so the caller's string may be a temporary
    // or change before Step.
    return Check(sqlite3_bind_text(statement_, at, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT));
  }
  Statement& Bind(int at, const std::optional<std::string>& value) {
    // An empty optional becomes NULL, which the searches test with IS NULL to mean that no vehicle
    // was named.
    return value ? Bind(at, *value) : Check(sqlite3_bind_null(statement_, at));
  }
  Statement& Bind(int at, const std::optional<int>& value) {
    // The cast picks the int64_t overload; a plain int would convert equally well to double and
    // the call would be ambiguous.
    return value ? Bind(at, static_cast<int64_t>(*value))
                 : Check(sqlite3_bind_null(statement_, at));
  }
  // True while there is a row.
  bool Step() {
    // Anything but a row or the end throws, including SQLITE_BUSY once the connection's 60 seconds
    // of waiting are over, so a false result means the rows ran out.
    const int result = sqlite3_step(statement_);
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
      db_.Fail("the catalogue cannot be used");
    }
    return result == SQLITE_ROW;
  }
  // Runs an insert and readies the statement for the next row.
  void Run() {
    Step();
    Reset();
  }
  void Reset() {
    // sqlite3_reset repeats the error of the last step; it is ignored because Step has already
    // thrown for it. Clearing the bindings sets each parameter to NULL, so a value from one row
    // cannot slip into the next.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  std::string Text(int column) const {
    // The text is fetched before its length, because that call may convert the value and the
    // length has to be that of the converted form. NULL reads as an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text == nullptr ? "" : std::string(text, sqlite3_column_bytes(statement_, column));
  }

 private:
  Statement& Check(int result) {
    if (result != SQLITE_OK) {
      db_.Fail("the catalogue cannot be used");
    }
    return *this;
  }
  Database& db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Rolls back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so the wait for another writer happens here. A
  // plain BEGIN would start as a reader, and turning into a writer later fails at once if someone
  // else has committed since. What is read after this line cannot be changed by another connection
  // until the end.
  explicit Transaction(Database& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) {
      // The result is ignored: a destructor must not throw, and after some errors SQLite has
      // already rolled back by itself, which makes this call fail harmlessly.
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() {
    // done_ is set only after COMMIT has succeeded, so a commit that throws is still followed by
    // the rollback.
    db_.Exec("COMMIT");
    done_ = true;
  }

 private:
  Database& db_;
  bool done_ = false;
};

// Takes columns 0 to 2, so each query whose rows come here has to select vehicle, card and zone
// first and in that order; further columns start at 3.
CardRef RefAt(const Statement& row) {
  return {row.Text(0), row.Text(1), row.Text(2)};
}

// The catalogue over one connection. Record writes a whole card in one transaction; the other
// overrides only read. Queries run often keep their statements in cached_, the rest prepare one
// for each call.
class SqliteCatalogue : public Catalogue {
 public:
  SqliteCatalogue(const std::string& path, bool create) : db_(path, create) {
    // Two first ingests into a new file may both try to switch it to WAL;
    // SQLite then fails one at once rather than wait, so it tries again.
    for (int tries = 0;; ++tries) {
      const int result =
          sqlite3_exec(db_.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
      if (result == SQLITE_OK) {
        break;
      }
      // The mask strips the extended part: SQLITE_BUSY_RECOVERY is 261, and 261 & 0xff is 5,
      // SQLITE_BUSY. With 100 ms between tries, 600 of them make about 60 seconds, as long as the
      // busy timeout. Any other error gives up at once.
      if ((result & 0xff) != SQLITE_BUSY || tries == 600) {
        db_.Fail("the catalogue cannot be written");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // In WAL mode FULL syncs the log at each commit, so a card whose Record returned true survives
    // a power cut; NORMAL could lose the latest commits.
    db_.Exec("PRAGMA synchronous = FULL");
    // SQLite sets this for each connection, and ignores it inside a transaction, so it comes
    // before Migrate opens one.
    db_.Exec("PRAGMA foreign_keys = ON");
    Migrate();
  }

  // index_sha256 is UNIQUE, so there is one row at most. Record calls this too, inside its own
  // transaction, to see whether the card is already in.
  std::optional<KnownCard> FindCard(const std::string& index_sha256) override {
    Statement find(db_,
                   "SELECT vehicle, card, zone, ingested_utc_s FROM cards WHERE index_sha256 = ?1");
    find.Bind(1, index_sha256);
    if (!find.Step()) {
      return std::nullopt;
    }
    return KnownCard{RefAt(find), find.Int(3)};
  }

  bool Record(const CardRecord& card, const IngestFacts& facts) override {
    // The lock is taken before the check for a known card. The other way round, two ingests of one
    // card could both find it absent. Now the second waits, finds the first's row and returns
    // false with nothing written. A different index under the same vehicle and card breaks the
    // UNIQUE pair, and throws.
    Transaction transaction(db_);
    if (FindCard(card.index_sha256)) {
      return false;
    }
    Statement insert(
        db_,
        "INSERT INTO cards (vehicle, card, zone, ingested_utc_s, tool_version, "
        "index_sha256, verdict, longest_fragment_us) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // longest_fragment_us must be no shorter than any of the card's fragments: Fragments subtracts
    // it from the window's start and would miss a longer one that began earlier.
    insert.Bind(1, facts.vehicle)
        .Bind(2, facts.card)
        .Bind(3, card.zone)
        .Bind(4, facts.ingested_utc_s)
        .Bind(5, facts.tool_version)
        .Bind(6, card.index_sha256)
        .Bind(7, card.verdict)
        .Bind(8, LongestFragmentUs(card))
        .Run();
    // Read before the next insert, which would replace it. The card's row has to exist first in
    // any case, since the rows below refer to its id and foreign keys are enforced.
    const int64_t id = sqlite3_last_insert_rowid(db_.get());
    RecordFiles(id, card);
    RecordFixes(id, card);
    // A throw anywhere above skips this line, and the transaction's destructor then removes the
    // card with all its rows.
    transaction.Commit();
    return true;
  }

  // Works in two stages: the tree yields the pieces whose boxes overlap the area, and the join
  // reads each piece's fixes by card and time through the fixes_card index. Overlap means that a
  // piece's maximum reaches the area's minimum and its minimum does not pass the area's maximum.
  std::vector<FixHit> Fixes(const SearchArea& area,
                            const std::optional<std::string>& vehicle) override {
    // Each fix is checked against the box too, so that only the few in it
    // of a piece's box come back; their cards are named afterwards, once each.
    Statement query(db_,
                    "SELECT b.card_id, f.utc_us, f.latitude, f.longitude, f.speed_kmh "
                    "FROM fix_pieces b JOIN fixes f ON f.card_id = b.card_id "
                    "AND f.utc_us BETWEEN b.first_us AND b.last_us "
                    "WHERE b.max_lat >= ?1 AND b.min_lat <= ?2 AND b.max_lon >= ?3 "
                    "AND b.min_lon <= ?4 AND b.max_t >= ?5 AND b.min_t <= ?6 "
                    "AND f.latitude BETWEEN ?1 AND ?2 AND f.longitude BETWEEN ?3 AND ?4 "
                    "AND f.utc_us BETWEEN ?7 AND ?8 "
                    "AND (?9 IS NULL OR b.card_id IN (SELECT id FROM cards WHERE vehicle = ?9))");
    // The tree holds seconds, so the bounds are divided by 1e6 and widened by a second on each
    // side: from 1611561600000000 us, ?5 becomes 1611561599. The margin costs a few more
    // candidates and no wrong hits, because ?7 and ?8 compare whole microseconds, both ends
    // included.
    query.Bind(1, area.box.min_latitude)
        .Bind(2, area.box.max_latitude)
        .Bind(3, area.box.min_longitude)
        .Bind(4, area.box.max_longitude)
        .Bind(5, static_cast<double>(area.from_utc_us) / 1e6 - 1)
        .Bind(6, static_cast<double>(area.to_utc_us) / 1e6 + 1)
        .Bind(7, area.from_utc_us)
        .Bind(8, area.to_utc_us)
        .Bind(9, vehicle);
    std::vector<CardFix> fixes;
    while (query.Step()) {
      fixes.push_back({query.Int(0), query.Int(1), query.Real(2), query.Real(3), query.Real(4)});
    }
    std::map<int64_t, CardRef> cards;
    Statement& card = Cached("SELECT vehicle, card, zone FROM cards WHERE id = ?1");
    for (const int64_t id : CardIdsOf(fixes)) {
      // The statement still stands on the previous card's row, and binding would be refused
      // without this.
      card.Reset();
      card.Bind(1, id);
      if (!card.Step()) {
        throw std::runtime_error(db_.path() + ": a fix's card is missing from the catalogue");
      }
      cards.emplace(id, RefAt(card));
    }
    // The query asks for no order, so the fixes come in whatever order SQLite's plan yields until
    // this call. They are moved out and not to be used after it.
    return SortedFixHits(std::move(fixes), cards);
  }

  // Finds fragments that overlap the window, ends included. With a window of 100 to 200 and a
  // longest fragment of 30, the first form looks at starts from 70 to 200 and keeps those that end
  // at 100 or later: 80 to 105 is a hit, 75 to 95 is not.
  std::vector<FragmentHit> Fragments(int64_t from_utc_us, int64_t to_utc_us,
                                     const std::optional<std::string>& vehicle) override {
    // One vehicle's fragments through its cards, not all that began before
    // the window's end.
    Statement& query = Cached(vehicle ? "SELECT c.vehicle, c.card, c.zone, g.channel, g.fragment, "
                                        "g.start_utc_us, g.end_utc_us FROM cards c "
                                        "JOIN fragments g ON g.card_id = c.id "
                                        "WHERE c.vehicle = ?3 AND g.start_utc_us "
                                        "BETWEEN ?1 - c.longest_fragment_us AND ?2 "
                                        "AND g.end_utc_us >= ?1 "
                                        "ORDER BY g.channel, g.start_utc_us, c.card"
                                      : "SELECT c.vehicle, c.card, c.zone, g.channel, g.fragment, "
                                        "g.start_utc_us, g.end_utc_us FROM fragments g "
                                        "JOIN cards c ON c.id = g.card_id "
                                        "WHERE g.end_utc_us >= ?1 AND g.start_utc_us <= ?2 "
                                        "AND ?3 IS NULL "
                                        "ORDER BY c.vehicle, g.channel, g.start_utc_us, c.card");
    // Both texts number their parameters alike, so one chain serves both. The second names ?3 only
    // in a test that is true there; without it SQLite would reject the bind as out of range.
    query.Bind(1, from_utc_us).Bind(2, to_utc_us).Bind(3, vehicle);
    std::vector<FragmentHit> hits;
    while (query.Step()) {
      hits.push_back({RefAt(query), static_cast<int>(query.Int(3)), query.Text(4), query.Int(5),
                      query.Int(6)});
    }
    return hits;
  }

  std::vector<KnownCard> CardsOf(const std::string& vehicle) override {
    Statement query(db_,
                    "SELECT vehicle, card, zone, ingested_utc_s FROM cards WHERE vehicle = ?1 "
                    "ORDER BY card");
    query.Bind(1, vehicle);
    std::vector<KnownCard> cards;
    while (query.Step()) {
      cards.push_back({RefAt(query), query.Int(3)});
    }
    return cards;
  }

  // The pair of vehicle and card is UNIQUE and so picks one card; the zone in the reference is not
  // compared. A card that is not in the catalogue gives an empty list, not an error.
  std::vector<CardFileRecord> FilesOf(const CardRef& card) override {
    Statement query(db_,
                    "SELECT f.name, f.role, f.size, f.sha256 FROM card_files f "
                    "JOIN cards c ON c.id = f.card_id WHERE c.vehicle = ?1 AND c.card = ?2 "
                    "ORDER BY f.name");
    query.Bind(1, card.vehicle).Bind(2, card.card);
    std::vector<CardFileRecord> files;
    while (query.Step()) {
      files.push_back(
          {query.Text(0), query.Text(1), static_cast<uint64_t>(query.Int(2)), query.Text(3)});
    }
    return files;
  }

  std::vector<KnownCard> Cards() override {
    Statement query(db_,
                    "SELECT vehicle, card, zone, ingested_utc_s FROM cards ORDER BY vehicle, card");
    std::vector<KnownCard> cards;
    while (query.Step()) {
      cards.push_back({RefAt(query), query.Int(3)});
    }
    return cards;
  }

  // A day is the first ten characters of a fragment's start reading, the length of 2021-01-25, so
  // a fragment that runs past midnight counts wholly towards the day it began. Each row spans the
  // card's earliest start to its latest end on that day; pauses in between do not show.
  std::vector<CardDay> CardDays(const std::string& vehicle) override {
    Statement query(db_,
                    "SELECT c.vehicle, c.card, c.zone, substr(g.start_reading, 1, 10) AS day, "
                    "min(g.start_utc_us), max(g.end_utc_us) FROM fragments g "
                    "JOIN cards c ON c.id = g.card_id WHERE c.vehicle = ?1 "
                    "GROUP BY c.id, day ORDER BY day, c.card");
    query.Bind(1, vehicle);
    std::vector<CardDay> days;
    while (query.Step()) {
      days.push_back({RefAt(query), query.Text(3), query.Int(4), query.Int(5)});
    }
    return days;
  }

 private:
  // Gives 0 both for a file without the schema_version table and for an empty table. The table is
  // looked up first, since preparing a SELECT on a missing one would throw. Both queries are
  // aggregates and return exactly one row, so the results of Step need no test.
  int Version() {
    Statement exists(db_,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                     "AND name = 'schema_version'");
    exists.Step();
    if (exists.Int(0) == 0) {
      return 0;
    }
    Statement read(db_, "SELECT coalesce(max(version), 0) FROM schema_version");
    read.Step();
    return static_cast<int>(read.Int(0));
  }

  // Read first without a lock, so that a find does not wait for an ingest;
  // changed under a write transaction, so that two first ingests do not
  // both create the schema.
  void Migrate() {
    if (Version() == kSchemaVersion) {
      return;
    }
    Transaction transaction(db_);
    db_.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    // Read again under the lock: another process may have brought the schema up to date while this
    // one waited for it.
    const int found = Version();
    CheckSchemaVersion(found, db_.path());
    if (found == kSchemaVersion) {
      // Leaving without a commit rolls back, which loses nothing: a version was found, so the
      // CREATE TABLE above had found its table in place.
      return;
    }
    // A new file is at 0 and runs every entry; one at version 1 starts with kMigrations[1].
    // SQLite's schema changes are transactional, so a failing step leaves the file at the version
    // it had.
    for (int version = found; version < kSchemaVersion; ++version) {
      db_.Exec(kMigrations[version]);
    }
    db_.Exec("DELETE FROM schema_version");
    Statement write(db_, "INSERT INTO schema_version (version) VALUES (?1)");
    write.Bind(1, static_cast<int64_t>(kSchemaVersion)).Run();
    transaction.Commit();
  }

  // Prepared once a run: find asks for fragments once a pass.
  Statement& Cached(const char* sql) {
    // The key is the pointer, not the text. That works for string literals, whose address stays
    // the same; a text built at run time could reuse an address and get another query's statement.
    std::unique_ptr<Statement>& statement = cached_[sql];
    if (statement == nullptr) {
      statement = std::make_unique<Statement>(db_, sql);
    }
    // Drops the rows and bindings of the last use. A text has one statement, so a second call with
    // it ends any loop still stepping through the first.
    statement->Reset();
    return *statement;
  }

  // Writes the card's files, fragments and findings under its id. It opens no transaction and
  // relies on Record's. Two files of the same name break the table's primary key, and the throw
  // then undoes the whole card.
  void RecordFiles(int64_t id, const CardRecord& card) {
    Statement file(db_,
                   "INSERT INTO card_files (card_id, name, role, size, sha256) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const CardFileRecord& f : card.files) {
      file.Bind(1, id).Bind(2, f.name).Bind(3, f.role).Bind(4, static_cast<int64_t>(f.size));
      file.Bind(5, f.sha256).Run();
    }
    Statement fragment(db_,
                       "INSERT INTO fragments (card_id, fragment, channel, start_utc_us, "
                       "end_utc_us, start_reading, end_reading, data_file) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (const FragmentRecordRow& f : card.fragments) {
      fragment.Bind(1, id).Bind(2, f.id).Bind(3, static_cast<int64_t>(f.channel));
      fragment.Bind(4, f.start_utc_us).Bind(5, f.end_utc_us).Bind(6, f.start_reading);
      fragment.Bind(7, f.end_reading).Bind(8, f.data_file).Run();
    }
    Statement finding(db_,
                      "INSERT INTO findings (card_id, kind, file, fragment, problem) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const FindingRecord& f : card.findings) {
      // A finding without a fragment number stores NULL here through the optional overload.
      finding.Bind(1, id).Bind(2, f.kind).Bind(3, f.file).Bind(4, f.fragment);
      finding.Bind(5, f.problem).Run();
    }
  }

  void RecordFixes(int64_t id, const CardRecord& card) {
    Statement fix(db_,
                  "INSERT INTO fixes (card_id, utc_us, latitude, longitude, speed_kmh) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const FixRecord& f : card.fixes) {
      fix.Bind(1, id).Bind(2, f.utc_us).Bind(3, f.latitude).Bind(4, f.longitude);
      fix.Bind(5, f.speed_kmh).Run();
    }
    Statement piece(db_,
                    "INSERT INTO fix_pieces (min_lat, max_lat, min_lon, max_lon, min_t, max_t, "
                    "card_id, first_us, last_us) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // Fixes joins on first_us and last_us with both ends included, so the pieces of a card must
    // not share a time: a fix at a shared one would come back twice.
    for (const FixPiece& p : FixPieces(card.fixes)) {
      piece.Bind(1, p.box.min_latitude).Bind(2, p.box.max_latitude);
      piece.Bind(3, p.box.min_longitude).Bind(4, p.box.max_longitude);
      // The tree's own columns are 32-bit floats, too coarse for microseconds, so they get
      // seconds. The exact times go into the extra columns first_us and last_us, which the tree
      // stores unchanged.
      piece.Bind(5, static_cast<double>(p.first_us) / 1e6);
      piece.Bind(6, static_cast<double>(p.last_us) / 1e6).Bind(7, id);
      piece.Bind(8, p.first_us).Bind(9, p.last_us).Run();
    }
  }

  Database db_;
  std::map<const char*, std::unique_ptr<Statement>> cached_;  // after db_: finalised first
};

}  // namespace

std::unique_ptr<Catalogue> OpenSqliteCatalogue(const std::string& path, bool create) {
  // Checked before the open so that the user is told what to do next; SQLite's own message would
  // only say that it could not open the file.
  if (!create && !std::filesystem::exists(path)) {
    throw std::runtime_error(path +
                             ": no catalogue here; ingest a card into the archive first, or "
                             "name its PostgreSQL catalogue with --db");
  }
  return std::make_unique<SqliteCatalogue>(path, create);
}

}  // namespace quodex::cli::inline archive
