// The catalogue's search by place: the box asked of the index must hold
// every fix the exact distance keeps, also across the antimeridian and near
// the poles, where the CLI's sample track never goes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/catalogue.h"

namespace quodex::cli {
namespace {

// Each case records a card with a single GPS fix in a fresh SQLite catalogue, then searches a
// circle near it and expects that fix back. The circle goes in twice, as itself and as the box
// around it, so a box that is cut off at ±180 degrees or at a pole shows up as a lost fix. The
// distance function that the cases lean on is checked separately against known lengths.
struct NearCase {
  const char* where;
  Circle circle;
  double latitude;
  double longitude;
};

class CatalogueSearchTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quodex-catalogue-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
    // call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(CatalogueSearchTest, FindsEveryFixWithinTheRadius) {
  const NearCase cases[] = {
      {"mid-latitudes", {48.777, 9.191, 50}, 48.7773, 9.1913},
      {"across the antimeridian", {0, 179.9999, 50}, 0, -179.9999},
      {"at the antimeridian itself", {-16.5, -180, 50}, -16.5002, 179.9998},
      {"near the north pole", {89.9999, 0, 50}, 89.9999, 180},
      {"near the south pole", {-89.99995, 90, 50}, -89.99995, -90},
      {"a wide radius in the far north", {78.2, 15.6, 100000}, 78.9, 17.9},
  };
  const std::unique_ptr<Catalogue> catalogue =
      OpenSqliteCatalogue((folder_ / "catalogue.sqlite").string(), true);
  // Microseconds, one later for each case. All cards stay in the one catalogue, and a search from
  // at to at leaves only this case's fix in range.
  int64_t at = 1611561600000000;
  for (const NearCase& c : cases) {
    // Checks the case itself first: a fix outside the radius would make a miss correct.
    ASSERT_LE(HaversineMetres(c.circle.latitude, c.circle.longitude, c.latitude, c.longitude),
              c.circle.radius_m)
        << c.where;
    CardRecord card;
    card.zone = "UTC";
    card.verdict = "clean";
    card.index_sha256 = std::string(64, 'a' + static_cast<char>(&c - cases));
    card.fixes.push_back({at, c.latitude, c.longitude, 30});
    ASSERT_TRUE(catalogue->Record(card, {"V", card.Name(), 0, "test"}));
    const SearchArea area{c.circle, BoxAround(c.circle), at, at};
    const std::vector<FixHit> hits = catalogue->Fixes(area, std::nullopt);
    EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const FixHit& hit) {
      return hit.ref.card == card.Name() && hit.utc_us == at;
    })) << c.where;
    ++at;
  }
}

TEST(Haversine, KnownDistances) {
  EXPECT_NEAR(HaversineMetres(0, 0, 0, 1), 111195, 1);
  // One degree apart across the antimeridian, not 359, so the result equals the line above.
  EXPECT_NEAR(HaversineMetres(0, 179.5, 0, -179.5), 111195, 1);
  EXPECT_NEAR(HaversineMetres(90, 0, -90, 0), 20015114, 1);  // half the mean circumference
  EXPECT_EQ(HaversineMetres(48.777, 9.191, 48.777, 9.191), 0);
}

}  // namespace
}  // namespace quodex::cli
