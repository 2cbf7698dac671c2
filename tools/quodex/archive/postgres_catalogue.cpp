// The fleet's catalogue: PostgreSQL with PostGIS, reached through libpq.
// Its errors are libpq's own messages; the connection string given is never
// repeated, since it may name more than the user meant to show.
#include <libpq-fe.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "archive/catalogue.h"

namespace quodex::cli::inline archive {

namespace {

// Taken for the schema's creation and changes, by every quodex alike.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7305863241170912529)";

// Each step takes the schema from the version before it to its own.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE quodex.cards (
  id bigserial PRIMARY KEY,
  vehicle text NOT NULL,
  card text NOT NULL,
  zone text NOT NULL,
  ingested_at timestamptz NOT NULL,
  tool_version text NOT NULL,
  index_sha256 text NOT NULL UNIQUE,
  verdict text NOT NULL,
  UNIQUE (vehicle, card));
CREATE TABLE quodex.card_files (
  card_id bigint NOT NULL REFERENCES quodex.cards (id),
  name text NOT NULL,
  role text NOT NULL,
  size bigint NOT NULL,
  sha256 text NOT NULL,
  PRIMARY KEY (card_id, name));
CREATE TABLE quodex.fragments (
  card_id bigint NOT NULL REFERENCES quodex.cards (id),
  fragment text NOT NULL,
  channel integer NOT NULL,
  start_utc_us bigint NOT NULL,
  end_utc_us bigint NOT NULL,
  start_reading text NOT NULL,
  end_reading text NOT NULL,
  data_file text NOT NULL);
CREATE INDEX fragments_time ON quodex.fragments (start_utc_us, end_utc_us);
CREATE TABLE quodex.fixes (
  card_id bigint NOT NULL REFERENCES quodex.cards (id),
  utc_us bigint NOT NULL,
  position geography(Point, 4326) NOT NULL,
  speed_kmh double precision NOT NULL);
CREATE INDEX fixes_position ON quodex.fixes USING gist (position);
CREATE INDEX fixes_time ON quodex.fixes (utc_us);
CREATE TABLE quodex.findings (
  card_id bigint NOT NULL REFERENCES quodex.cards (id),
  kind text NOT NULL,
  file text NOT NULL,
  fragment integer,
  problem text NOT NULL);
)sql",
    R"sql(
ALTER TABLE quodex.cards ADD COLUMN longest_fragment_us bigint NOT NULL DEFAULT 0;
UPDATE quodex.cards c SET longest_fragment_us = coalesce((SELECT greatest(max(end_utc_us -
  start_utc_us), 0) FROM quodex.fragments g WHERE g.card_id = c.id), 0);
CREATE INDEX fragments_card ON quodex.fragments (card_id, start_utc_us);
-- Fixes are found through a box a card's ten seconds of them, in degrees:
-- a tree entry a fix made most of an ingest's time.
CREATE TABLE quodex.fix_pieces (
  card_id bigint NOT NULL,
  first_us bigint NOT NULL,
  last_us bigint NOT NULL,
  area geometry(Geometry, 4326) NOT NULL);
INSERT INTO quodex.fix_pieces (card_id, first_us, last_us, area)
  SELECT card_id, min(utc_us), max(utc_us), ST_SetSRID(ST_Extent(position::geometry), 4326)
  FROM quodex.fixes GROUP BY card_id, utc_us / 10000000;
CREATE INDEX fix_pieces_area ON quodex.fix_pieces USING gist (area);
DROP INDEX quodex.fixes_position;
DROP INDEX quodex.fixes_time;
CREATE INDEX fixes_card ON quodex.fixes (card_id, utc_us);
-- A fix's reference to its card was checked row by row, most of a COPY's
-- time; fixes are only written in the transaction that inserts their card.
ALTER TABLE quodex.fixes DROP CONSTRAINT IF EXISTS fixes_card_id_fkey;
ANALYZE quodex.fix_pieces;
ANALYZE quodex.cards;
ANALYZE quodex.fragments;
ANALYZE quodex.fixes;
)sql",
};
// Migrate indexes the array by the version it finds: entry 0 builds version 1, entry 1 builds
// version 2. A new step therefore goes at the end, together with a higher kSchemaVersion.
static_assert(std::size(kMigrations) == kSchemaVersion);

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Owns one libpq handle from construction to destruction, and cannot be copied because two owners
// would finish it twice. Both Exec forms pass their result through Checked, so a caller that gets
// a result back may read it without testing its status.
class Connection {
 public:
  explicit Connection(const std::string& conninfo) {
    // Runs before the connection is opened, so a refused string never reaches a server and there
    // is no handle to release.
    RefusePassword(conninfo);
    connection_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) {
      // The message is copied first because PQfinish frees the memory it lives in. The handle must
      // be finished here, since a constructor that throws never reaches the destructor.
      const std::string reason = Message();
      PQfinish(connection_);
      throw std::runtime_error("the PostgreSQL catalogue cannot be reached: " + reason);
    }
    // The server's notices (a shutdown under way) said as the tool's own lines.
    PQsetNoticeProcessor(
        connection_,
        [](void*, const char* message) {
          // libpq's notices already end in a newline, so the format adds none.
          std::fprintf(stderr, "quodex: the PostgreSQL server says: %s", message);
        },
        nullptr);
  }
  ~Connection() { PQfinish(connection_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* get() const { return connection_; }

  // libpq ends its messages with a newline; it is cut here so that the text can close an
  // exception's message.
  std::string Message() const {
    std::string text = PQerrorMessage(connection_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return text.empty() ? "no reason given" : text;
  }
  // Reports the connection's latest error, so it has to be called before another libpq call
  // replaces that text.
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("the PostgreSQL catalogue " + what + ": " + Message());
  }

  // PQexec accepts several statements in one string, which the migrations and the constructor's
  // SET line depend on. The form with bound values takes a single statement.
  Result Exec(const char* sql) {
    Result result(PQexec(connection_, sql), &PQclear);
    return Checked(std::move(result));
  }
  // Every value as text in a bound parameter; a null pointer is SQL's NULL.
  // The result as text, or in binary for many numbers (read by the Binary
  // functions below).
  Result Exec(const char* sql, const std::vector<std::optional<std::string>>& values,
              bool binary = false) {
    // The pointers borrow from values, which outlives the blocking call below. No parameter types
    // are passed, so the server infers them from the SQL; casts such as $1::bigint settle the type
    // where the context would not.
    std::vector<const char*> pointers;
    for (const auto& value : values) {
      pointers.push_back(value ? value->c_str() : nullptr);
    }
    Result result(PQexecParams(connection_, sql, static_cast<int>(pointers.size()), nullptr,
                               pointers.data(), nullptr, nullptr, binary ? 1 : 0),
                  &PQclear);
    return Checked(std::move(result));
  }

 private:
  // A password belongs in PGPASSWORD, ~/.pgpass or a service file: on the
  // command line every user of the machine can read it.
  static void RefusePassword(const std::string& conninfo) {
    // libpq's explanation of a parse failure can quote the string, so it is freed unread and a
    // fixed text is thrown instead. On success the pointer stays null, which PQfreemem accepts.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    if (options == nullptr) {
      throw std::invalid_argument("--db: not a libpq connection string or URI");
    }
    bool password = false;
    // Parsing yields the same option list for a URI and for keyword=value text, ended by a null
    // keyword. Options that were not given have a null value, and an empty password counts as
    // none.
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      password = password || (std::string(option->keyword) == "password" &&
                              option->val != nullptr && *option->val != '\0');
    }
    // Freed before the throw below, which would otherwise leak the list.
    PQconninfoFree(options);
    if (password) {
      throw std::invalid_argument(
          "--db: a password is not taken on the command line; give it through PGPASSWORD, "
          "~/.pgpass or a service file");
    }
  }

  Result Checked(Result result) {
    // COPY_IN counts as success because CopyRows starts its COPY through Exec. A null result, as
    // when libpq runs out of memory, reads as a fatal error and so fails here too.
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
      Fail("cannot be used");
    }
    return result;
  }

  PGconn* connection_ = nullptr;
};

// Rolls back unless committed; a connection that is lost rolls back itself.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {
    connection_.Exec("BEGIN");
  }
  // Calls PQexec directly, since Exec can throw and this destructor may be running while another
  // exception unwinds the stack. The outcome of the rollback is ignored.
  ~Transaction() {
    if (!done_ && PQstatus(connection_.get()) == CONNECTION_OK) {
      PQclear(PQexec(connection_.get(), "ROLLBACK"));
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // done_ is set after the statement succeeds, so a COMMIT that throws still leads to the rollback
  // attempt.
  void Commit() {
    connection_.Exec("COMMIT");
    done_ = true;
  }

 private:
  Connection& connection_;
  bool done_ = false;
};

std::string Text(int64_t value) {
  return std::to_string(value);
}

// Shortest text that reads back as the same double.
std::string Text(double value) {
  // Seventeen significant digits tell any two doubles apart: 0.1 becomes 0.10000000000000001. The
  // longest finite text, such as -1.7976931348623157e+308, has 24 characters and fits with its
  // terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A bigint or double precision of a binary result: eight bytes, most
// significant first.
uint64_t BinaryBits(const PGresult* result, int row, int column) {
  // A SQL NULL has length 0, so it is refused here as well instead of being read as a number.
  if (PQgetlength(result, row, column) != 8) {
    throw std::runtime_error("the PostgreSQL catalogue gave a number of an unexpected size");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    // Shifting gives the same number on hosts of either byte order: six zero bytes followed by 01
    // 02 make 258.
    bits = bits << 8 | bytes[i];
  }
  return bits;
}

// The server sends a bigint in two's complement, so the cast restores the sign: eight FF bytes
// become -1.
int64_t BinaryInt(const PGresult* result, int row, int column) {
  return static_cast<int64_t>(BinaryBits(result, row, column));
}

// A double arrives as its IEEE 754 bits in the same byte order as a bigint, so the word is
// reinterpreted, not converted: 0x3FF0000000000000 reads as 1.0.
double BinaryDouble(const PGresult* result, int row, int column) {
  return std::bit_cast<double>(BinaryBits(result, row, column));
}

// A geography point of a binary result, as PostGIS sends it (extended WKB:
// byte order, type with flags, SRID when flagged, then x and y): its
// longitude and latitude.
std::pair<double, double> BinaryPoint(const PGresult* result, int row, int column) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  const auto length = static_cast<size_t>(PQgetlength(result, row, column));
  // The first byte names the byte order of what follows, 1 for little-endian. An empty value is
  // not read here; the first call of word then throws, because 1 + 4 exceeds its length of 0.
  const bool little = length > 0 && bytes[0] == 1;
  size_t at = 1;
  // Reads the next size bytes as one number in the value's own byte order and steps past them, so
  // the calls below must follow the layout's order. Little-endian bytes E6 10 00 00 give 0x10E6,
  // which is 4326.
  const auto word = [&](size_t size) {
    if (at + size > length) {
      throw std::runtime_error("the PostgreSQL catalogue gave a point it does not hold");
    }
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      value |= uint64_t{bytes[at + i]} << (8 * (little ? i : size - 1 - i));
    }
    at += size;
    return value;
  };
  const uint64_t type = word(4);
  constexpr uint64_t kSrid = 0x20000000;
  constexpr uint64_t kZ = 0x80000000;
  constexpr uint64_t kM = 0x40000000;
  // The flags are masked off before the type is compared, so 0x20000001, a point with an SRID,
  // leaves 1 and passes. Height or measure values would come after x and y and are left unread.
  if ((type & ~(kSrid | kZ | kM)) != 1) {
    throw std::runtime_error("the PostgreSQL catalogue gave a position that is not a point");
  }
  if ((type & kSrid) != 0) {
    // The SRID is stepped over without a check; the column's type already fixes it at 4326.
    word(4);
  }
  const double x = std::bit_cast<double>(word(8));
  const double y = std::bit_cast<double>(word(8));
  return {x, y};
}

// PQgetvalue gives an empty string for a SQL NULL, which this cannot tell from empty text. The
// queries that use it select NOT NULL columns or expressions that always have a value. The
// returned copy outlives the result.
std::string Value(const PGresult* result, int row, int column) {
  return PQgetvalue(result, row, column);
}

// Relies on vehicle, card and zone being the first three columns. Queries that begin with another
// column, as in FragmentsOfSpans and CardsById, build their CardRef by hand.
CardRef RefAt(const PGresult* result, int row) {
  return {Value(result, row, 0), Value(result, row, 1), Value(result, row, 2)};
}

// A catalogue on one connection, which the constructor opens and brings to the current schema, so
// the other methods can count on their tables. Ingests are written by Record in one transaction,
// while the lookups run as single statements outside any. Since all methods share the connection,
// calls must not overlap.
class PostgresCatalogue : public Catalogue {
 public:
  explicit PostgresCatalogue(const std::string& conninfo) : connection_(conninfo) {
    // Compiling a plan costs more than any of these short queries runs, and
    // caching what each piece or span of a lateral join read costs as much
    // again, since no two of them read the same; all set in one round trip.
    connection_.Exec("SET client_min_messages = warning; SET jit = off; SET enable_memoize = off");
    // Comes after the SET line, because the IF NOT EXISTS statements in Migrate raise notices that
    // would otherwise be printed to the user.
    Migrate();
  }

  // The digest column is unique, so there is at most one row. Record stores whole seconds, so the
  // epoch comes back as the number that was written.
  std::optional<KnownCard> FindCard(const std::string& index_sha256) override {
    const Result found = connection_.Exec(
        "SELECT vehicle, card, zone, extract(epoch FROM ingested_at)::bigint "
        "FROM quodex.cards WHERE index_sha256 = $1",
        {index_sha256});
    if (PQntuples(found.get()) == 0) {
      return std::nullopt;
    }
    return KnownCard{RefAt(found.get(), 0), std::stoll(Value(found.get(), 0, 3))};
  }

  // The unique index digest decides between two ingests of one card: the
  // later insert waits for the earlier transaction and then inserts nothing.
  bool Record(const CardRecord& card, const IngestFacts& facts) override {
    // Covers the card's row and all rows that refer to it: an exception from any insert or COPY
    // below leaves nothing of the card behind.
    Transaction transaction(connection_);
    // Just a repeated index digest is passed over. The same vehicle and card under a different
    // digest breaks the table's other unique rule, so Exec throws.
    const Result inserted = connection_.Exec(
        "INSERT INTO quodex.cards (vehicle, card, zone, ingested_at, tool_version, "
        "index_sha256, verdict, longest_fragment_us) "
        "VALUES ($1, $2, $3, to_timestamp($4::bigint), $5, $6, $7, $8) "
        "ON CONFLICT (index_sha256) DO NOTHING RETURNING id",
        {facts.vehicle, facts.card, card.zone, Text(facts.ingested_utc_s), facts.tool_version,
         card.index_sha256, card.verdict, Text(LongestFragmentUs(card))});
    // RETURNING gives no row when the insert was skipped, which means this digest is already
    // recorded. Returning here lets the transaction roll back with nothing written.
    if (PQntuples(inserted.get()) == 0) {
      return false;
    }
    // The key stays in the text form libpq gave, as it goes back to the server both as a parameter
    // and inside COPY rows.
    const std::string id = Value(inserted.get(), 0, 0);
    for (const CardFileRecord& f : card.files) {
      connection_.Exec(
          "INSERT INTO quodex.card_files (card_id, name, role, size, sha256) "
          "VALUES ($1, $2, $3, $4, $5)",
          {id, f.name, f.role, Text(static_cast<int64_t>(f.size)), f.sha256});
    }
    for (const FragmentRecordRow& f : card.fragments) {
      connection_.Exec(
          "INSERT INTO quodex.fragments (card_id, fragment, channel, start_utc_us, end_utc_us, "
          "start_reading, end_reading, data_file) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
          {id, f.id, Text(static_cast<int64_t>(f.channel)), Text(f.start_utc_us),
           Text(f.end_utc_us), f.start_reading, f.end_reading, f.data_file});
    }
    // The fragment number is the one column here that may be NULL; a missing number is bound as
    // NULL and not as 0.
    for (const FindingRecord& f : card.findings) {
      connection_.Exec(
          "INSERT INTO quodex.findings (card_id, kind, file, fragment, problem) "
          "VALUES ($1, $2, $3, $4, $5)",
          {id, f.kind, f.file,
           f.fragment ? std::optional(Text(static_cast<int64_t>(*f.fragment))) : std::nullopt,
           f.problem});
    }
    // Both tables must be filled in the same transaction. A search by place reaches fixes through
    // their pieces, so fixes without pieces would not be found by it.
    CopyFixes(id, card);
    CopyPieces(id, card);
    transaction.Commit();
    return true;
  }

  // Both queries give the same four columns in the same order, so one loop reads either. A piece
  // is a coarse match: if its box touches the search box, all its fixes within the window come
  // back, and the loop drops those outside. Two pieces of one card covering the same time would
  // make the query return a fix twice.
  std::vector<FixHit> Fixes(const SearchArea& area,
                            const std::optional<std::string>& vehicle) override {
    // Through the pieces' boxes near a place; along the vehicle's cards by
    // time for a track. Each fix is checked against the box here, and the
    // caller's exact check on the sphere decides, as for every catalogue:
    // a distance on the geography would cost a lookup of its spheroid in
    // every new connection, more than the whole query, and the server's
    // casts to read a point's degrees as much again.
    const Result found =
        area.circle
            ? connection_.Exec(
                  "SELECT p.card_id, f.utc_us, f.position, f.speed_kmh FROM quodex.fix_pieces p "
                  // Kept apart by OFFSET 0, so that each piece is read through
                  // the card's index by its times, not merged with all fixes.
                  "CROSS JOIN LATERAL (SELECT * FROM quodex.fixes f WHERE f.card_id = p.card_id "
                  "AND f.utc_us BETWEEN greatest(p.first_us, $1::bigint) "
                  "AND least(p.last_us, $2::bigint) OFFSET 0) f "
                  "WHERE p.area && ST_MakeEnvelope($4::float8, $5::float8, $6::float8, "
                  "$7::float8, 4326) AND p.last_us >= $1::bigint AND p.first_us <= $2::bigint "
                  "AND ($3::text IS NULL OR p.card_id IN "
                  "(SELECT id FROM quodex.cards WHERE vehicle = $3::text))",
                  {Text(area.from_utc_us), Text(area.to_utc_us), vehicle,
                   Text(area.box.min_longitude), Text(area.box.min_latitude),
                   Text(area.box.max_longitude), Text(area.box.max_latitude)},
                  true)
            : connection_.Exec(
                  "SELECT f.card_id, f.utc_us, f.position, f.speed_kmh FROM quodex.fixes f "
                  "WHERE f.utc_us BETWEEN $1::bigint AND $2::bigint "
                  "AND ($3::text IS NULL OR f.card_id IN "
                  "(SELECT id FROM quodex.cards WHERE vehicle = $3::text))",
                  {Text(area.from_utc_us), Text(area.to_utc_us), vehicle}, true);
    // In binary: reading ten thousand fixes' numbers from text took longer
    // than the query.
    const PGresult* r = found.get();
    std::vector<CardFix> fixes;
    fixes.reserve(static_cast<size_t>(PQntuples(r)));
    for (int row = 0; row < PQntuples(r); ++row) {
      // The point holds longitude before latitude, while CardFix is filled with latitude first.
      const auto [longitude, latitude] = BinaryPoint(r, row, 2);
      // The edges are inclusive. A search without a circle passes through this check too, so its
      // box has to be wide enough for the whole track wanted.
      if (latitude >= area.box.min_latitude && latitude <= area.box.max_latitude &&
          longitude >= area.box.min_longitude && longitude <= area.box.max_longitude) {
        fixes.push_back({BinaryInt(r, row, 0), BinaryInt(r, row, 1), latitude, longitude,
                         BinaryDouble(r, row, 3)});
      }
    }
    // Fetching the cards once by id saves repeating their names on each fix's row. The ids have to
    // be collected before the next line moves the fixes away.
    std::map<int64_t, CardRef> cards = CardsById(CardIdsOf(fixes));
    return SortedFixHits(std::move(fixes), cards);
  }

  // A fragment matches if it starts no later than the window's end and ends no earlier than its
  // start. With a vehicle, the card's longest fragment also bounds the start from below: if that
  // is 60 s and the window opens at 1000 s, nothing starting before 940 s can reach it, so the
  // index scan begins there. Three values are bound in either case, so the query without a vehicle
  // has to mention $3 as well.
  std::vector<FragmentHit> Fragments(int64_t from_utc_us, int64_t to_utc_us,
                                     const std::optional<std::string>& vehicle) override {
    // One vehicle's fragments through its cards, not all that began before
    // the window's end.
    const Result found = connection_.Exec(
        vehicle ? "SELECT c.vehicle, c.card, c.zone, g.channel, g.fragment, g.start_utc_us, "
                  "g.end_utc_us FROM quodex.cards c JOIN quodex.fragments g ON g.card_id = c.id "
                  "WHERE c.vehicle = $3::text AND g.start_utc_us BETWEEN $1::bigint - "
                  "c.longest_fragment_us AND $2::bigint AND g.end_utc_us >= $1::bigint ORDER BY "
                  "g.channel, g.start_utc_us, c.card"
                : "SELECT c.vehicle, c.card, c.zone, g.channel, g.fragment, g.start_utc_us, "
                  "g.end_utc_us FROM quodex.fragments g JOIN quodex.cards c ON c.id = g.card_id "
                  "WHERE g.end_utc_us >= $1::bigint AND g.start_utc_us <= $2::bigint "
                  "AND $3::text IS NULL ORDER BY c.vehicle, g.channel, g.start_utc_us, c.card",
        {Text(from_utc_us), Text(to_utc_us), vehicle});
    std::vector<FragmentHit> hits;
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      hits.push_back({RefAt(found.get(), row), std::stoi(Value(found.get(), row, 3)),
                      Value(found.get(), row, 4), std::stoll(Value(found.get(), row, 5)),
                      std::stoll(Value(found.get(), row, 6))});
    }
    return hits;
  }

  // Asks for all spans in one statement, with the spans sent as three parallel arrays. The answer
  // has one list for each span in the order given, and NearPasses depends on that position. The
  // list is sized up front because a span without fragments produces no row.
  std::vector<std::vector<FragmentHit>> FragmentsOfSpans(
      const std::vector<VehicleSpan>& spans) override {
    std::vector<std::vector<FragmentHit>> out(spans.size());
    if (spans.empty()) {
      return out;
    }
    std::string vehicles = "{";
    std::string froms = "{";
    std::string tos = "{";
    for (const VehicleSpan& span : spans) {
      // Each string already holds its opening brace, so a size above 1 means an element is
      // present; one test serves all three because they grow together. Spans A from 5 to 9 and B
      // from 7 to 8 become {"A","B"}, {5,7} and {9,8}.
      const char* comma = vehicles.size() > 1 ? "," : "";
      vehicles += comma + ArrayElement(span.vehicle);
      froms += comma + Text(span.from_utc_us);
      tos += comma + Text(span.to_utc_us);
    }
    const Result found = connection_.Exec(
        "SELECT p.n, c.vehicle, c.card, c.zone, g.channel, g.fragment, g.start_utc_us, "
        "g.end_utc_us FROM unnest($1::text[], $2::bigint[], $3::bigint[]) WITH ORDINALITY "
        "AS p (vehicle, from_us, to_us, n) JOIN quodex.cards c ON c.vehicle = p.vehicle "
        // Kept apart by OFFSET 0, so that the span's times bound the card's
        // index scan instead of filtering all its fragments.
        "CROSS JOIN LATERAL (SELECT * FROM quodex.fragments f WHERE f.card_id = c.id "
        "AND f.start_utc_us BETWEEN p.from_us - c.longest_fragment_us AND p.to_us "
        "AND f.end_utc_us >= p.from_us OFFSET 0) g "
        "ORDER BY p.n, g.channel, g.start_utc_us, c.card",
        {vehicles + "}", froms + "}", tos + "}"});
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      const PGresult* r = found.get();
      // WITH ORDINALITY counts from 1, hence the subtraction. A list can hold fragments of several
      // cards of the vehicle, so callers that want one card must compare the refs.
      out.at(std::stoull(Value(r, row, 0)) - 1)
          .push_back({{Value(r, row, 1), Value(r, row, 2), Value(r, row, 3)},
                      std::stoi(Value(r, row, 4)),
                      Value(r, row, 5),
                      std::stoll(Value(r, row, 6)),
                      std::stoll(Value(r, row, 7))});
    }
    return out;
  }

  std::vector<KnownCard> CardsOf(const std::string& vehicle) override {
    const Result found = connection_.Exec(
        "SELECT vehicle, card, zone, extract(epoch FROM ingested_at)::bigint "
        "FROM quodex.cards WHERE vehicle = $1 ORDER BY card",
        {vehicle});
    std::vector<KnownCard> cards;
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      cards.push_back({RefAt(found.get(), row), std::stoll(Value(found.get(), row, 3))});
    }
    return cards;
  }

  // Vehicle and card alone identify the card, as the schema keeps the pair unique; the zone is not
  // compared. An unknown card gives an empty list, the same as a card without files.
  std::vector<CardFileRecord> FilesOf(const CardRef& card) override {
    const Result found = connection_.Exec(
        "SELECT f.name, f.role, f.size, f.sha256 FROM quodex.card_files f "
        "JOIN quodex.cards c ON c.id = f.card_id WHERE c.vehicle = $1 AND c.card = $2 "
        "ORDER BY f.name",
        {card.vehicle, card.card});
    std::vector<CardFileRecord> files;
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      files.push_back({Value(found.get(), row, 0), Value(found.get(), row, 1),
                       std::stoull(Value(found.get(), row, 2)), Value(found.get(), row, 3)});
    }
    return files;
  }

  std::vector<KnownCard> Cards() override {
    const Result found = connection_.Exec(
        "SELECT vehicle, card, zone, extract(epoch FROM ingested_at)::bigint "
        "FROM quodex.cards ORDER BY vehicle, card");
    std::vector<KnownCard> cards;
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      cards.push_back({RefAt(found.get(), row), std::stoll(Value(found.get(), row, 3))});
    }
    return cards;
  }

  // The day is the first ten characters of the start reading, not a date worked out from UTC. A
  // fragment counts wholly towards the day it starts on, so a day's last end may lie past
  // midnight. Two cards used on one day give two rows.
  std::vector<CardDay> CardDays(const std::string& vehicle) override {
    const Result found = connection_.Exec(
        "SELECT c.vehicle, c.card, c.zone, left(g.start_reading, 10) AS day, "
        "min(g.start_utc_us), max(g.end_utc_us) FROM quodex.fragments g "
        "JOIN quodex.cards c ON c.id = g.card_id WHERE c.vehicle = $1::text "
        "GROUP BY c.id, c.vehicle, c.card, c.zone, day ORDER BY day, c.card",
        {vehicle});
    std::vector<CardDay> days;
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      days.push_back({RefAt(found.get(), row), Value(found.get(), row, 3),
                      std::stoll(Value(found.get(), row, 4)),
                      std::stoll(Value(found.get(), row, 5))});
    }
    return days;
  }

 private:
  std::map<int64_t, CardRef> CardsById(const std::vector<int64_t>& ids) {
    std::map<int64_t, CardRef> cards;
    if (ids.empty()) {
      return cards;
    }
    std::string list = "{";
    for (const int64_t id : ids) {
      list += (list.size() > 1 ? "," : "") + Text(id);
    }
    const Result found = connection_.Exec(
        "SELECT id, vehicle, card, zone FROM quodex.cards WHERE id = ANY($1::bigint[])",
        {list + "}"});
    const PGresult* r = found.get();
    for (int row = 0; row < PQntuples(r); ++row) {
      cards.emplace(std::stoll(Value(r, row, 0)),
                    CardRef{Value(r, row, 1), Value(r, row, 2), Value(r, row, 3)});
    }
    // The ids must be distinct: for 3 and 3 the map would hold one card against a count of two,
    // and this would throw.
    if (cards.size() != ids.size()) {
      throw std::runtime_error("the PostgreSQL catalogue names a card that is not in it");
    }
    return cards;
  }

  // An element of an array's text form, quoted so that any vehicle id
  // stays one element.
  static std::string ArrayElement(const std::string& text) {
    // Within quotes just the quote and the backslash have a meaning, so commas, braces and the
    // word NULL pass as plain text. A"B becomes "A\"B".
    std::string quoted = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
      }
      quoted += c;
    }
    return quoted + '"';
  }

  // Gives 0 both when the version table is missing and when it is still empty, so either case
  // starts from the first migration. to_regclass answers NULL for an unknown name where a plain
  // SELECT would fail, and a failed statement would abort the transaction Migrate calls this in.
  int Version() {
    const Result exists = connection_.Exec("SELECT to_regclass('quodex.schema_version') IS NULL");
    if (Value(exists.get(), 0, 0) == "t") {
      return 0;
    }
    const Result version =
        connection_.Exec("SELECT coalesce(max(version), 0) FROM quodex.schema_version");
    return std::stoi(Value(version.get(), 0, 0));
  }

  // Under an advisory lock, so that first ingests from several machines do
  // not race to create it.
  void Migrate() {
    // An up-to-date schema needs no lock and no right to create anything.
    if (Version() == kSchemaVersion) {
      return;
    }
    Transaction transaction(connection_);
    // The lock belongs to the transaction, so the server releases it at commit or rollback and no
    // unlock call is needed.
    connection_.Exec(kSchemaLock);
    connection_.Exec("CREATE EXTENSION IF NOT EXISTS postgis");
    connection_.Exec("CREATE SCHEMA IF NOT EXISTS quodex");
    connection_.Exec("CREATE TABLE IF NOT EXISTS quodex.schema_version (version integer NOT NULL)");
    // Read again under the lock, because another machine may have finished the migration while
    // this one waited for it.
    const int found = Version();
    CheckSchemaVersion(found, "the PostgreSQL catalogue");
    if (found == kSchemaVersion) {
      return;
    }
    // A new database starts at 0 and runs both steps; one at version 1 runs just the second.
    for (int version = found; version < kSchemaVersion; ++version) {
      connection_.Exec(kMigrations[version]);
    }
    // The table keeps a single row. It is replaced in the same transaction as the migrations, so a
    // failed step leaves the old tables together with the old version.
    connection_.Exec("DELETE FROM quodex.schema_version");
    connection_.Exec("INSERT INTO quodex.schema_version (version) VALUES ($1)",
                     {Text(static_cast<int64_t>(kSchemaVersion))});
    transaction.Commit();
  }

  // A point as hex extended WKB: exact, and read faster than its WKT.
  static std::string PointHex(double longitude, double latitude) {
    // The doubles' bytes are copied as they lie in memory, while the header below declares
    // little-endian order, so the host must match. A value of 1.0 is written as 000000000000F03F.
    static_assert(std::endian::native == std::endian::little);
    std::string hex = "0101000020E6100000";  // little-endian point, SRID 4326
    for (const double value : {longitude, latitude}) {
      uint8_t bytes[sizeof value];
      std::memcpy(bytes, &value, sizeof value);
      for (const uint8_t b : bytes) {
        hex += "0123456789ABCDEF"[b >> 4];
        hex += "0123456789ABCDEF"[b & 15];
      }
    }
    return hex;
  }

  // COPY's text rows hold only numbers formatted here, the points' hex WKB
  // and the boxes' extended WKT: no outside text reaches the server this way.
  void CopyFixes(const std::string& id, const CardRecord& card) {
    std::string rows;
    CopyRows("COPY quodex.fixes (card_id, utc_us, position, speed_kmh) FROM STDIN", [&] {
      for (const FixRecord& f : card.fixes) {
        rows += id + '\t' + Text(f.utc_us) + '\t' + PointHex(f.longitude, f.latitude) + '\t' +
                Text(f.speed_kmh) + '\n';
        // Sending at about 1 MiB keeps memory bounded for cards with many fixes and keeps the size
        // well within the int that PQputCopyData takes.
        if (rows.size() > (1 << 20)) {
          PutCopy(&rows);
        }
      }
      // Sends what is left over. For a card without fixes the buffer is empty, nothing is sent and
      // the COPY ends with no rows.
      PutCopy(&rows);
    });
  }

  void CopyPieces(const std::string& id, const CardRecord& card) {
    std::string rows;
    CopyRows("COPY quodex.fix_pieces (card_id, first_us, last_us, area) FROM STDIN", [&] {
      for (const FixPiece& p : FixPieces(card.fixes)) {
        const std::string west = Text(p.box.min_longitude);
        const std::string east = Text(p.box.max_longitude);
        const std::string south = Text(p.box.min_latitude);
        const std::string north = Text(p.box.max_latitude);
        // A polygon's ring has to end where it began, so the south-west corner is written twice:
        // 10 to 11 east and 50 to 51 north gives 10 50,11 50,11 51,10 51,10 50. The search
        // compares bounding boxes with &&, so a box without width or height still serves.
        rows += id + '\t' + Text(p.first_us) + '\t' + Text(p.last_us) + "\tSRID=4326;POLYGON((" +
                west + ' ' + south + ',' + east + ' ' + south + ',' + east + ' ' + north + ',' +
                west + ' ' + north + ',' + west + ' ' + south + "))\n";
        if (rows.size() > (1 << 20)) {
          PutCopy(&rows);
        }
      }
      PutCopy(&rows);
    });
  }

  // Valid only while a COPY is open, that is, inside the callback given to CopyRows. libpq copies
  // the data into its own buffer, so the string can be emptied at once and filled again.
  void PutCopy(std::string* rows) {
    if (!rows->empty() &&
        PQputCopyData(connection_.get(), rows->data(), static_cast<int>(rows->size())) != 1) {
      connection_.Fail("cannot be written");
    }
    rows->clear();
  }

  // Opens the COPY, lets put send the rows, then ends it. While the COPY is open the connection
  // takes no other command, so put must not call Exec. A row the server rejects may show up as
  // late as the result read after PQputCopyEnd, so the rows are known to be stored in the
  // transaction only once that result is good.
  template <typename Put>
  void CopyRows(const char* copy, Put put) {
    connection_.Exec(copy);
    put();
    if (PQputCopyEnd(connection_.get(), nullptr) != 1) {
      connection_.Fail("cannot be written");
    }
    Result result(PQgetResult(connection_.get()), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      connection_.Fail("cannot be written");
    }
    // Reading until libpq returns null brings the connection back to idle, ready for the next COPY
    // or the COMMIT.
    while (PGresult* rest = PQgetResult(connection_.get())) {
      PQclear(rest);
    }
  }

  Connection connection_;
};

}  // namespace

// Connects and, where needed, migrates the schema before it returns, so a refused string, an
// unreachable server or a failed migration shows up here as an exception and not as a null
// pointer.
std::unique_ptr<Catalogue> OpenPostgresCatalogue(const std::string& conninfo) {
  return std::make_unique<PostgresCatalogue>(conninfo);
}

}  // namespace quodex::cli::inline archive
